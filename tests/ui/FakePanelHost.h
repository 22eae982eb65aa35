#pragma once

#include "core/MVTrackMenu.h"
#include "ui/PanelHost.h"

#include <QStringList>

#include <vector>

// A controller stand-in for the panels: answers from its fields and records every command. The
// base is the panel host or an interface derived from it (the main view's host).
template <class Base = mv::PanelHost> struct FakePanelHostOf : Base
{
    PlaylistItemPtr item;
    bool streamingActive = false;
    bool mirroring = false;
    float position = 0;
    bool muted = false;
    // Starts at 10, so a value written through setVolumeBeforeMute can be told from the default.
    float beforeMute = 10;
    MVDeviceType deviceType = MVDeviceTypeDlna;
    bool allowsVolume = true;
    bool withoutAudio = false;
    double duration = 0;
    bool driverInstalled = true;
    mv::MicrophoneAuthorization microphone = mv::MicrophoneAuthorization::Authorized;
    // Holds the last access callback, so a test can answer it later and on any thread.
    std::function<void(bool)> pendingMicrophoneRequest;
    MVTrackMenu subtitles;
    MVTrackMenu audio;
    MVTrackMenu info;
    // Answers of the alerts in order (button indexes); -1 when none is left.
    std::vector<int> alertAnswers;
    std::vector<mv::AlertRequest> alerts;
    bool installerStarts = true;

    QStringList calls; // "seek 12", "setVolume 40", "closePopover", ...
    std::vector<float> seeks;
    std::vector<QUrl> openedUrls;

    PlaylistItemPtr playingItem() const override { return item; }
    bool isStreamingActive() const override { return streamingActive; }
    bool isMirroring() const override { return mirroring; }
    float currentPosition() const override { return position; }
    bool isVolumeMuted() const override { return muted; }
    void setVolumeMuted(bool value) override { muted = value; }
    float volumeBeforeMute() const override { return beforeMute; }
    void setVolumeBeforeMute(float volume) override { beforeMute = volume; }
    MVDeviceType senderDeviceType() const override { return deviceType; }
    bool senderAllowsVolumeControl() const override { return allowsVolume; }
    bool isMirroringWithoutAudio() const override { return withoutAudio; }
    double streamingMediaDuration() const override { return duration; }
    void togglePlayPause() override { calls << QStringLiteral("togglePlayPause"); }
    void playPreviousItem() override { calls << QStringLiteral("playPreviousItem"); }
    void playNextItem() override { calls << QStringLiteral("playNextItem"); }
    void seek(float seconds) override
    {
        seeks.push_back(seconds);
        calls << QStringLiteral("seek %1").arg(seconds);
    }
    void setVolume(float volume) override { calls << QStringLiteral("setVolume %1").arg(volume); }
    void setMute(bool mute) override { calls << QStringLiteral("setMute %1").arg(mute); }
    void stopPlayback() override { calls << QStringLiteral("stopPlayback"); }
    void restartMirroring() override { calls << QStringLiteral("restartMirroring"); }
    void closePopover() override { calls << QStringLiteral("closePopover"); }
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        alerts.push_back(request);
        mv::AlertResponse response;
        // Answers are consumed from the front, so one list scripts a sequence of alerts.
        if (!alertAnswers.empty()) {
            response.button = alertAnswers.front();
            alertAnswers.erase(alertAnswers.begin());
        }
        return response;
    }
    void runAlertWithTitle(const QString& title, const QString&) override
    {
        calls << QStringLiteral("alert %1").arg(title);
    }
    // Both menus are members returned by pointer, so the panel reads what the test filled in for
    // as long as the fake lives.
    const MVTrackMenu* subtitleTracksMenu() override { return &subtitles; }
    const MVTrackMenu* audioTracksMenu() override { return &audio; }
    // Returned by value, unlike the two track menus above.
    MVTrackMenu mediaInfoMenu() override { return info; }
    bool isAudioDriverInstalled() override { return driverInstalled; }
    mv::MicrophoneAuthorization microphoneAuthorizationStatus() override { return microphone; }
    void requestMicrophoneAccess(std::function<void(bool)> done) override
    {
        calls << QStringLiteral("requestMicrophoneAccess");
        // The callback is stored, not run, so the test decides when and on which thread access is
        // answered.
        pendingMicrophoneRequest = std::move(done);
    }
    bool openAudioDriverInstaller() override
    {
        calls << QStringLiteral("openAudioDriverInstaller");
        // installerStarts lets a test make the installer fail to start.
        return installerStarts;
    }
    void openUrl(const QUrl& url) override { openedUrls.push_back(url); }
    void revealFile(const QString& path) override { calls << QStringLiteral("revealFile %1").arg(path); }
    void sendAnalyticsEvent(const QString& action, const QString& label, qint64 value) override
    {
        // The label is quoted so an empty one still shows, as in "event InstallAudioDriver '' 1".
        calls << QStringLiteral("event %1 '%2' %3").arg(action, label).arg(value);
    }
};

using FakePanelHost = FakePanelHostOf<>;
