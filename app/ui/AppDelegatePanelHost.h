#pragma once

#include "ui/MainViewHost.h"

#include <QDBusConnection>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class AppDelegate;

namespace mv {

class AnalyticsInterface;

// The popover's host in the program: the application controller, its current sender, the audio
// manager, the receivers that discovery found and the desktop (browser, file manager).
class AppDelegatePanelHost : public MainViewHost
{
public:
    using DeviceLister = std::function<QList<DeviceListEntry>(MVDeviceType)>;

    explicit AppDelegatePanelHost(AppDelegate& controller, AnalyticsInterface* analytics = nullptr);
    ~AppDelegatePanelHost() override;

    // The receivers of each kind (none without a lister).
    void setDeviceLister(DeviceLister lister) { m_devices = std::move(lister); }
    // What "Send feedback" opens; the feedback page of the web site without one.
    void setFeedbackHandler(std::function<void()> handler) { m_feedback = std::move(handler); }
    // The application's name, version and build, for the About window and the status item.
    void setBundleInfo(const QString& name, const QString& shortVersion, const QString& build);

    PlaylistItemPtr playingItem() const override;
    bool isStreamingActive() const override;
    bool isMirroring() const override;
    float currentPosition() const override;
    bool isVolumeMuted() const override;
    void setVolumeMuted(bool muted) override;
    float volumeBeforeMute() const override;
    void setVolumeBeforeMute(float volume) override;
    MVDeviceType senderDeviceType() const override;
    bool senderAllowsVolumeControl() const override;
    bool isMirroringWithoutAudio() const override;
    double streamingMediaDuration() const override;
    void togglePlayPause() override;
    void playPreviousItem() override;
    void playNextItem() override;
    void seek(float seconds) override;
    void setVolume(float volume) override;
    void setMute(bool mute) override;
    void stopPlayback() override;
    void restartMirroring() override;
    void closePopover() override;
    AlertResponse runModal(const AlertRequest& request) override;
    void runAlertWithTitle(const QString& title, const QString& infoText) override;
    const MVTrackMenu* subtitleTracksMenu() override;
    const MVTrackMenu* audioTracksMenu() override;
    MVTrackMenu mediaInfoMenu() override;
    bool isAudioDriverInstalled() override;
    MicrophoneAuthorization microphoneAuthorizationStatus() override;
    void requestMicrophoneAccess(std::function<void(bool granted)> done) override;
    bool openAudioDriverInstaller() override;
    void openUrl(const QUrl& url) override;
    void revealFile(const QString& path) override;
    void sendAnalyticsEvent(const QString& action, const QString& label, qint64 value) override;

    std::vector<PlaylistItemPtr> playlist() const override;
    bool isLookingForDevices() const override;
    DeviceSelection selectedDevice() const override;
    void setSelectedDevice(const DeviceSelection& selection) override;
    QList<DeviceListEntry> devices(MVDeviceType type) const override;
    QString deviceFriendlyName() const override;
    int senderState() const override;
    QScreen* mirroredScreen() const override;
    void playByForceItem(const PlaylistItemPtr& item, std::optional<float> startTime) override;
    void playByForceOrShowLocateDialogIfNotFoundItem(const PlaylistItemPtr& item) override;
    void startMirroringScreen(QScreen* screen) override;
    void openFile() override;
    void openFiles(const QStringList& paths) override;
    void removePlaylistItemsAtIndexes(const QList<qsizetype>& indexes) override;
    bool removePlaylistItem(const PlaylistItemPtr& item) override;
    void clearPlaylist() override;
    void movePlaylistItems(const QList<qsizetype>& indexes, qsizetype target) override;
    void restartDiscovery() override;
    void setStatusItemImage(const QString& name) override;
    void setMenuBarItemToolTip(const QString& text) override;
    void updateMenuBarItemToolTip() override;
    void showAboutWindow() override;
    void showPreferences() override;
    void checkForUpdates() override;
    bool autoLaunchAtLogin() const override;
    void toggleAutoLaunchAtLogin() override;
    void openHomePage() override;
    void showHelp() override;
    void sendFeedback() override;
    void quit() override;

    // How long the file manager may take to answer "show this file" before the folder opens.
    static constexpr int kRevealTimeoutMs = 3000;
    // The bus the file manager is asked on; the session bus by default.
    void setSessionBus(const QDBusConnection& bus) { m_sessionBus = bus; }

private:
    void openPage(const QUrl& url);

    AppDelegate& m_controller;
    AnalyticsInterface* m_analytics = nullptr;
    std::function<void()> m_feedback;
    DeviceLister m_devices;
    QString m_name = QStringLiteral("Mirvane");
    QString m_shortVersion;
    QString m_build;
    QPointer<QWidget> m_about;
    // Answers that arrive after this host is gone are dropped.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<QDBusConnection> m_sessionBus;
};

} // namespace mv
