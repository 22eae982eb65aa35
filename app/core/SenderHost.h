#pragma once

#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"

#include <QString>

#include <QtGlobal>

class MVDeviceSender;

namespace mv {

class AnalyticsInterface;
class MainViewInterface;

// What a sender asks of the controller that made it: the user interface, the playing item, the
// one stop operation, modal alerts, analytics, and the controller's services that senders share
// (file server, track menus, playlist, discovery). Every sender of every kind reaches the
// controller only through this interface. The controller gives it to every sender it makes;
// tests give a fake. Every call is made on the main thread.
class SenderHost
{
public:
    virtual ~SenderHost() = default;

    // The popover's content; null when there is no user interface.
    virtual MainViewInterface* mainView() const = 0;
    // The item being streamed; null while idle and while mirroring.
    virtual PlaylistItemPtr playingItem() const = 0;
    // Whether the sender is still the controller's current one (a sender that was replaced or
    // stopped leaves the running stream alone).
    virtual bool isCurrentSender(const MVDeviceSender* sender) const = 0;
    // The controller's one stop operation. It stops and releases the current sender; the sender
    // object itself is destroyed later, from the event loop, never inside this call.
    virtual void stopPlayback() = 0;
    // An alert that tells the user something. The controller queues it and shows it from the
    // main queue after the caller has returned: a sender calls this from its sockets' and
    // timers' handlers, and the alert's event loop must not run with them on the stack.
    virtual void runAlertWithTitle(const QString& title, const QString& infoText,
                                   AlertStyle style = AlertStyle::Warning) = 0;
    // Null when analytics are off.
    virtual AnalyticsInterface* analytics() const { return nullptr; }

    // ---- Services; a host without one does nothing (no file server: no native playback and
    // no mirroring to DLNA renderers).

    // A modal alert that answers which button was pressed; the controller keeps the popover below
    // it while it runs. Without a presenter the first button counts as pressed.
    virtual AlertResponse runModalAlert(const AlertRequest& request)
    {
        (void)request;
        return {0, false};
    }
    // The alert about a subtitle file that could not be added.
    virtual void runAlertCouldNotAddSubtitles(const QString& path) { (void)path; }
    // The lost-target handling: alert and stop.
    virtual void handleTargetDeviceDisappeared() {}
    virtual void restartDlnaDevicesDiscovery() {}
    virtual void playNextItemFromPlaylist() {}
    virtual void fillSubtitleTracksMenu() {}
    virtual void fillAudioTracksMenu() {}
    // The file server of native playback and mirroring, started when needed: registers a file
    // (MIME type and forced subtitle URL may be empty) and answers the name it is served under,
    // empty when the server cannot run.
    virtual QString serveFileAtPath(const QString& path, const QString& mimeType,
                                    const QString& forcedSubtitleURL)
    {
        (void)path;
        (void)mimeType;
        (void)forcedSubtitleURL;
        return {};
    }
    // The port of the file server, started when needed; 0 when it cannot run.
    virtual quint16 fileServerPort() { return 0; }
    // The Content-Type of the file server's mirroring stream: the type the receiver was told.
    virtual void setCaptureStreamContentType(const QString& type) { (void)type; }
    // Starts the file server's mirroring stream under a new name that no one can guess and answers
    // it (without the leading "/"); empty when the server cannot run. The name of the stream of an
    // earlier session is no longer served.
    virtual QString serveCaptureStream() { return {}; }
    // Ends serving the mirroring stream's name.
    virtual void stopServingCaptureStream() {}
    // The sender was released: its session ended, and no renderer needs what the file server
    // served for it any more (its names stop being served, its receiver is forgotten).
    virtual void senderSessionDidEnd(const MVDeviceSender* sender) { (void)sender; }
    // A volume change made on the receiver itself: the controller's mute flag and the volume to
    // restore on unmute (0 to 100).
    virtual void setVolumeMuted(bool muted) { (void)muted; }
    virtual void setVolumeBeforeMute(float volume) { (void)volume; }
};

} // namespace mv
