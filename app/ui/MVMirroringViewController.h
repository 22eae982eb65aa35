#pragma once

#include "core/AlertPresenter.h"
#include "platform/ObserverToken.h"

#include <QWidget>

#include <functional>
#include <vector>

class MVImageButton;
class QLabel;
class QMenu;
class QSlider;

namespace mv {
class PanelHost;
}

// The mirroring panel: which screen is live, a stop button, the volume slider with its mute
// button, and a "more" menu (stop mirroring; "enable audio" while the stream has no sound). When
// mirroring runs without sound, the mute button and the menu entry lead the user to install the
// loopback driver or to allow the microphone, then offer to restart mirroring with sound.
// Every command goes through the controller (PanelHost).
//
// What the panel shows is the sound of the running capture: none when the capture records
// silence (a driver installed since changes nothing until mirroring restarts), and none while the
// driver's sink that the capture records is gone from the sound server; once the user installs
// the driver again from here, none until mirroring starts again (the capture's recording of the
// old sink ended with it).
class MVMirroringViewController : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kPanelHeight = 76;
    // The line that says the sound is missing, shown under the screen's name when it applies; a
    // note wider than the panel wraps, and the panel grows by its lines.
    static constexpr int kSoundNoteHeight = 18;

    explicit MVMirroringViewController(mv::PanelHost* host, QWidget* parent = nullptr);
    ~MVMirroringViewController() override;

    QLabel* lblDisplayInfo() const { return m_displayInfo; }
    // "No sound: …" with the offer to install the audio driver, or to restart mirroring once it is
    // installed; hidden while the sound goes out.
    QLabel* lblSoundNote() const { return m_soundNote; }
    // The height the panel needs now (taller while the sound note shows).
    int panelHeight() const;
    QSlider* volumeSlider() const { return m_volumeSlider; }
    MVImageButton* btnToggleMute() const { return m_mute; }

    // Whether the main view shows this panel now (set by the main view; by default: visible).
    void setIsCurrentPanel(std::function<bool()> isCurrent) { m_isCurrent = std::move(isCurrent); }

    void setDisplayInfo(const QString& text);
    void updateToolTips();
    void updateVolumeControls();
    void updateVolumeButtonImage();
    void updateVolumeControlsIfNeeded();
    void volumeDidChange();

    // Actions.
    void stopMirroring();
    void toggleSound();
    void enableAudio();
    void microphoneAccessGranted();
    // 1000 for Yes, 1001 for No.
    int runAlertRestartRequired();
    // The "more" menu, built anew; showMoreSettings() pops it up.
    QMenu* buildMoreMenu();
    void showMoreSettings();

signals:
    void panelHeightChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Whether the running capture sends no sound.
    bool isWithoutSound();
    void mirroringStateChanged();
    void userDidSetVolume(int value);
    void showSoundNote(bool show, bool driverInstalled = false);
    void fitSoundNote();
    int runAlert(const mv::AlertRequest& request);

    mv::PanelHost* m_host = nullptr;
    QLabel* m_displayInfo = nullptr;
    QLabel* m_soundNote = nullptr;
    MVImageButton* m_stop = nullptr;
    MVImageButton* m_more = nullptr;
    MVImageButton* m_mute = nullptr;
    QSlider* m_volumeSlider = nullptr;
    std::function<bool()> m_isCurrent;
    // The driver's sink went while the capture recorded it and the user installed the driver
    // again: no sound until mirroring starts again.
    bool m_captureLostItsSound = false;
    // What updateVolumeControls() showed last: the stream has no sound.
    bool m_showsNoSound = false;
    std::vector<mv::ObserverToken> m_observers;
};
