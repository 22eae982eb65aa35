#pragma once

#include "base/PlaylistItem.h"
#include "core/MainViewInterface.h"
#include "core/SenderFactory.h"
#include "platform/ObserverToken.h"

#include <QPersistentModelIndex>
#include <QTimer>
#include <QWidget>

#include <map>
#include <optional>
#include <vector>

class MVButton;
class MVDeviceButton;
class MVImageButton;
class MVMirroringViewController;
class MVPreparingToStreamViewController;
class MVStreamingMediaViewController;
class QAction;
class QMenu;
class QScreen;
class MVOutlineView;
class OutlineDelegate;
class PlaylistOutlineModel;
class ScreenMirroringInfoViewController;

namespace mv {
class MainViewHost;
}

// The popover's content and the one user-interface object that the controller and the senders
// call (MainViewInterface): the settings button and its menu, the device button and its menu,
// the add-files button, the start/stop button, the list of screens and playlist items, and the
// controls area that shows one of three panels (preparing, now playing, mirroring). It turns the
// user's clicks into the controller's calls (MainViewHost) and follows the controller's
// notifications. Main thread only.
//
// Menus are built by functions that return them unshown; the device menu's entries carry the
// receiver's identity (address and port, or UDN), never a position in a list that may change
// while the menu is open.
class MainViewController : public QWidget, public mv::MainViewInterface
{
    Q_OBJECT
public:
    // MVControlsPanelTag
    enum PanelTag
    {
        PanelNone = -1,
        PanelPreparing = 0,
        PanelNowPlaying = 1,
        PanelMirroring = 2,
    };
    static constexpr int kStatusMessageHideDelayMs = 1500;
    static constexpr int kAnimationIntervalMs = 500;
    // The sender state of a receiver that plays (MVDeviceSenderState 10).
    static constexpr int kSenderStatePlaying = 10;

    explicit MainViewController(mv::MainViewHost* host, QWidget* parent = nullptr);
    ~MainViewController() override;

    // ---- MainViewInterface
    void prepareToStream() override;
    void showControls() override;
    void updateUIAfterPlaybackFinish() override;
    void showScreenMirroringTip() override;
    void setPhaseTitle(const QString& title, double maxProgressValue, mv::ButtonAction cancel,
                       mv::ButtonAction skip) override;
    void setActionTitle(const QString& title, double maxProgressValue, mv::ButtonAction cancel,
                        mv::ButtonAction skip) override;
    void updateProgress(double progress) override;
    void willStartCaching() override;
    void updateCachingProgress(double progress) override;
    void didFinishCaching() override;
    void updateStatusMessage(const QString& message, bool shouldHideAfterDelay) override;
    void setupUIForStreamingMediaWithStartTime(double seconds) override;
    void setupUIForMirroring() override;

    // ---- Panels
    void changeViewController(int tag);
    void hideControls();
    int currentViewTag() const { return m_currentViewTag; }
    QWidget* currentViewController() const { return m_currentPanel; }
    QWidget* controlsTargetView() const { return m_controlsTarget; }
    MVPreparingToStreamViewController* prepareToStreamVC() const { return m_preparing; }
    MVStreamingMediaViewController* streamingMediaVC() const { return m_streaming; }
    MVMirroringViewController* mirroringVC() const { return m_mirroring; }
    const std::optional<QString>& currentActionTitle() const { return m_currentActionTitle; }
    void setCancelButtonAction(mv::ButtonAction cancel, mv::ButtonAction skip);
    void hideStatusMessage();
    QTimer& statusMessageHideTimer() { return m_hideStatusTimer; }
    // "percentDone" for a progress from 0 to 1: the whole percentage rounded up (0.501 shows 51),
    // with 0.07 showing 7 (the product's binary error is not rounded up).
    static QString percentDoneText(double progress);

    // ---- Start/stop button
    void setStartButton(bool start, bool enabled);
    void setStartStopButtonWidth();
    MVButton* btnToggleStreaming() const { return m_toggleStreaming; }

    // ---- User actions
    void toggleStreaming();
    // A playlist item plays (offering to locate a missing file); a screen is mirrored unless it is
    // the mirrored one. Other rows do nothing.
    void outlineViewDoubleClicked(const QModelIndex& index);
    // Return on the selected row: an item plays from its resume point; a screen as double-click.
    void outlineViewDidReceiveEnterKey();
    // Delete: the selected playlist items are removed (after the controller's confirmation).
    void outlineViewDidReceiveDeleteKey();
    // The row's context menu (unshown; null for groups and special rows); the item menu also comes
    // from the More button (rightClicked false: Delete removes that item rather than the selection).
    QMenu* contextualMenuForRow(const QModelIndex& index);
    QMenu* contextualMenuForPlaylistItem(const PlaylistItemPtr& item, bool rightClicked);
    QMenu* contextualMenuForScreen(QScreen* screen);
    void showInFinder(const PlaylistItemPtr& item);
    // The row buttons.
    void removeButtonClicked(const PlaylistItemPtr& item);
    void moreButtonClicked(const QModelIndex& index, const QRect& globalRect);
    void infoButtonClicked(const QModelIndex& index, const QRect& globalRect);
    void addFiles();
    void cancelOperation();
    MVOutlineView* outlineView() const { return m_outline; }
    PlaylistOutlineModel* outlineModel() const { return m_outlineModel; }
    OutlineDelegate* outlineDelegate() const { return m_outlineDelegate; }
    ScreenMirroringInfoViewController* tipPopover() const { return m_tip; }
    // The rows of the outline (screens, then playlist items) read again.
    void reloadPlaylist();

    // ---- Device button and menu
    MVDeviceButton* btnDevice() const { return m_device; }
    QTimer& animationTimer() { return m_animationTimer; }
    void updateDeviceButton();
    // Follows the controller's "looking for devices" state (starts or stops the animation).
    void lookingForDevicesChanged();
    void startAnimatingStreamingIcon();
    void stopAnimatingStreamingIcon();
    void animationTimerFired();
    QMenu* constructDeviceMenu(bool sameNetworkOnly);
    QMenu* constructNoDevicesFoundMenu();
    // The line that says which kinds of receiver cannot be searched for and why; empty when every
    // search runs.
    QString discoveryProblemText() const;
    void btnDeviceClicked();
    void selectDevice(QAction* item);
    void refreshDevices();
    void showFAQ();

    // ---- Settings menu
    QMenu* settingsMenu() const { return m_settingsMenu; }
    void btnSettingsAction();

protected:
    // Keeps a shown tip beside the window when the window moves or changes size (a window manager
    // places a new window only after it was shown).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fillMainMenu();
    void setStartButtonLook(bool start, bool enabled);
    void selectItems(const std::vector<PlaylistItemPtr>& items);
    void mirrorScreenUnlessMirrored(QScreen* screen);
    void showTipAt(const QModelIndex& row, const QPoint& globalPos);
    // Places the shown tip beside its row; false when the row is not laid out.
    bool placeTipBesideRow();

    mv::MainViewHost* m_host = nullptr;
    MVImageButton* m_settings = nullptr;
    MVDeviceButton* m_device = nullptr;
    MVImageButton* m_addFiles = nullptr;
    MVButton* m_toggleStreaming = nullptr;
    MVOutlineView* m_outline = nullptr;
    PlaylistOutlineModel* m_outlineModel = nullptr;
    OutlineDelegate* m_outlineDelegate = nullptr;
    QPersistentModelIndex m_tipRow; // the screen row the mirroring tip points at
    QWidget* m_controlsTarget = nullptr;
    MVPreparingToStreamViewController* m_preparing = nullptr;
    MVStreamingMediaViewController* m_streaming = nullptr;
    MVMirroringViewController* m_mirroring = nullptr;
    QWidget* m_currentPanel = nullptr;
    int m_currentViewTag = PanelNone;
    std::optional<QString> m_currentActionTitle;
    QMenu* m_settingsMenu = nullptr;
    QAction* m_autoLaunchItem = nullptr;
    ScreenMirroringInfoViewController* m_tip = nullptr;
    QTimer m_hideStatusTimer;
    QTimer m_animationTimer;
    bool m_lookingForDevices = false;
    // Why searching for a kind of receiver failed, until discovery restarts or finds one.
    std::map<MVDeviceType, QString> m_discoveryProblems;
    std::vector<mv::ObserverToken> m_observers;
};
