#pragma once

#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"
#include "core/SenderFactory.h"

#include <QString>
#include <QUrl>

#include <functional>

class MVTrackMenu;

namespace mv {

// Microphone access as the desktop reports it.
enum class MicrophoneAuthorization
{
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    Authorized = 3,
};

// What the popover's panels ask of the application controller: its state, the commands that
// their controls send (the same calls the controller offers everywhere, so nothing reaches a
// sender past it), and the desktop services behind a few menu entries. The program fills it
// from the controller (AppDelegatePanelHost); tests use a fake. Main thread only.
class PanelHost
{
public:
    virtual ~PanelHost() = default;

    // ---- Controller state
    virtual PlaylistItemPtr playingItem() const = 0;
    virtual bool isStreamingActive() const = 0;
    virtual bool isMirroring() const = 0;
    virtual float currentPosition() const = 0;
    virtual bool isVolumeMuted() const = 0;
    virtual void setVolumeMuted(bool muted) = 0;
    virtual float volumeBeforeMute() const = 0;
    virtual void setVolumeBeforeMute(float volume) = 0;

    // ---- The current sender (without one: type none, volume allowed, no audio, no duration)
    virtual MVDeviceType senderDeviceType() const = 0;
    virtual bool senderAllowsVolumeControl() const = 0;
    virtual bool isMirroringWithoutAudio() const = 0;
    // The duration of the sender's media in seconds; 0 when unknown.
    virtual double streamingMediaDuration() const = 0;

    // ---- Commands
    virtual void togglePlayPause() = 0;
    virtual void playPreviousItem() = 0;
    virtual void playNextItem() = 0;
    virtual void seek(float seconds) = 0;
    virtual void setVolume(float volume) = 0;
    virtual void setMute(bool mute) = 0;
    virtual void stopPlayback() = 0;
    // Mirrors the sender's screen again (on the selected receiver, with sound when it can).
    virtual void restartMirroring() = 0;
    virtual void closePopover() = 0;
    // Modal alerts, with the popover lowered meanwhile.
    virtual AlertResponse runModal(const AlertRequest& request) = 0;
    virtual void runAlertWithTitle(const QString& title, const QString& infoText) = 0;

    // ---- Track menus of the stream that plays (null without a controller)
    virtual const MVTrackMenu* subtitleTracksMenu() = 0;
    virtual const MVTrackMenu* audioTracksMenu() = 0;
    virtual MVTrackMenu mediaInfoMenu() = 0;

    // ---- Sound of mirroring
    virtual bool isAudioDriverInstalled() = 0;
    virtual MicrophoneAuthorization microphoneAuthorizationStatus() = 0;
    // `done` may be called on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> done) = 0;

    // ---- Desktop
    // Starts the loopback driver's installer; false when it could not be started.
    virtual bool openAudioDriverInstaller() = 0;
    virtual void openUrl(const QUrl& url) = 0;
    // Shows the file selected in the file manager.
    virtual void revealFile(const QString& path) = 0;
    virtual void sendAnalyticsEvent(const QString& action, const QString& label, qint64 value) = 0;
};

} // namespace mv
