#pragma once

#include "core/PreferencesInterface.h"
#include "platform/ObserverToken.h"
#include "ui/DSPreferencesController.h"

#include <QLocale>
#include <QMap>
#include <QUrl>

#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class MVPreferencesColorWell;

// The application's preferences window: five panes (General, Mirroring, Media streaming, DLNA,
// Subtitles) over the user's settings. Every control shows its stored value when the window is
// built and stores a new value as soon as the user changes it; nothing is written without the
// user's action. Settings are read where they are used, so a change takes effect at the next
// read; the few that act at once (analytics, discovery, the Chromecast subtitle style) go
// through Services.
//
// Controls carry the object names of their roles ("checkBoxResumePlayback",
// "popUpBtnStreamingQuality", ...), the pane views "generalView", "mirroringView",
// "mediaStreamingView", "dlnaSettingsView" and "subtitlesView".
class MVPreferencesWindowController : public DSPreferencesController, public mv::PreferencesInterface
{
    Q_OBJECT

public:
    // What the window asks of the rest of the program. Empty entries take the defaults below.
    struct Services
    {
        std::function<void()> restartDiscovery;              // default: nothing
        std::function<void()> updateChromecastSubtitleStyle; // default: nothing
        std::function<void()> restartAnalytics;              // default: nothing
        // Whether usage statistics can be sent at all; default: the analytics library is loaded.
        std::function<bool()> analyticsAvailable;
        std::function<void(const QString& action, const QString& label, qint64 value)> sendAnalyticsEvent;
        std::function<bool()> isAudioDriverInstalled; // default: the audio manager
        std::function<bool()> hasMicrophoneAccess;    // default: the audio manager
        std::function<bool()> installAudioDriver;     // default: the audio manager
        std::function<void(const QUrl&)> openUrl;     // default: the desktop's browser
        // Interface name -> display name; default: the usable interfaces of this computer.
        std::function<QMap<QString, QString>()> networkInterfaces;
    };

    static inline const QString kFrameKey = QStringLiteral("PreferencesWindowFrame");

    explicit MVPreferencesWindowController(Services services = {}, QWidget* parent = nullptr);
    ~MVPreferencesWindowController() override;

    // mv::PreferencesInterface
    bool isWindowLoaded() const override { return DSPreferencesController::isWindowLoaded(); }
    void updateAudioStatus() override;
    void showWindow() override;

    // The title of a bitrate item (bits per second, -1 automatic) in the locale.
    static QString bitrateTitle(qint64 bitrate, const QLocale& locale = QLocale());

    // The help page of a pane ("general", "mirroring", "streaming", "dlna", "subtitles").
    static QUrl helpPage(const QString& pane);

protected:
    void loadWindow() override;
    void windowDidLoad() override;
    bool paneShouldChange() override;
    void moveEvent(QMoveEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* makeGeneralPane();
    QWidget* makeMirroringPane();
    QWidget* makeMediaStreamingPane();
    QWidget* makeDlnaPane();
    QWidget* makeSubtitlesPane();
    void buildNetworkInterfaceMenu();

    QCheckBox* boundCheckBox(const char* objectName, const QString& titleKey, const QString& settingsKey);
    QComboBox* tagComboBox(const char* objectName, const QList<QPair<qint64, QString>>& items,
                           qint64 selectedTag);
    QPushButton* helpButton(const char* objectName, const QString& pane);
    MVPreferencesColorWell* colorWell(const char* objectName, const QString& settingsKey);

    void toggleSubtitles();
    void resetAllDialogWarnings();
    void fixAudio();
    void subtitlesEncodingDidChange(int index);
    void preferredNetworkInterfaceDidChange(int index);
    void chromecastSubtitleStyleDidChange();
    void restoreFrame();
    void saveFrame();

    Services m_services;
    std::vector<mv::ObserverToken> m_observers;

    QCheckBox* m_checkBoxEnableEmbeddedSubsExtraction = nullptr;
    QComboBox* m_popUpBtnNetworkInterfaces = nullptr;
    QComboBox* m_popUpBtnEncoding = nullptr;
    QLabel* m_imageViewAudioStatus = nullptr;
    QLabel* m_lblAudioStatusValue = nullptr;
    QLabel* m_lblAudioStatusInfo = nullptr;
    QPushButton* m_btnFixAudio = nullptr;
    QLineEdit* m_fontFamily = nullptr;
    QTimer* m_frameSaveTimer = nullptr;
};
