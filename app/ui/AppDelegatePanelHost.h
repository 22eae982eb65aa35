#pragma once

#include "ui/PanelHost.h"

class AppDelegate;

namespace mv {

class AnalyticsInterface;

// The panels' host in the program: the application controller, its current sender, the audio
// manager and the desktop (browser, file manager).
class AppDelegatePanelHost : public PanelHost
{
public:
    explicit AppDelegatePanelHost(AppDelegate& controller, AnalyticsInterface* analytics = nullptr);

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

private:
    AppDelegate& m_controller;
    AnalyticsInterface* m_analytics = nullptr;
};

} // namespace mv
