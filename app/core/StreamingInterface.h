#pragma once

#include <QVariantMap>

#include <memory>
#include <optional>

class PlaylistItem;
class QScreen;

namespace mv {

// The streaming control the playlist operations call: the one stop operation, playing an item,
// resume points, and the subtitle requests of a receiver. Without it nothing ever streams, so
// every call may safely do nothing.
class StreamingInterface
{
public:
    virtual ~StreamingInterface() = default;
    // Stops the running stream (if any) and resets the playing item and the panels.
    virtual void stopPlayback() = 0;
    // The stop that the end of the last item uses.
    virtual void doStopPlayback() = 0;
    // The stop at quit: stopPlayback, and returns once the receiver answered the stop, or after
    // timeoutMs at the most. The event loop runs meanwhile without user input; nothing is shown.
    virtual void stopPlaybackBeforeQuit(int timeoutMs)
    {
        Q_UNUSED(timeoutMs);
        stopPlayback();
    }
    // The user asked again to quit: stopPlaybackBeforeQuit waits no longer for the receiver's
    // answer, only until the stop requests are on the wire. Asked before that wait, it holds for it.
    virtual void stopWaitingBeforeQuit() {}
    // Plays the item, honouring its resume point.
    virtual void playItem(const std::shared_ptr<PlaylistItem>& item) = 0;
    // Plays the item even when it is the one playing.
    virtual void playByForceItem(const std::shared_ptr<PlaylistItem>& item) = 0;
    // Forgets the item's resume point.
    virtual void removeFromStoppedItemsItem(const std::shared_ptr<PlaylistItem>& item) = 0;
    // A receiver asked for another subtitle track (userInfo "sid").
    virtual void airPlayDeviceDidRequestSubtitles(const QVariantMap& userInfo) = 0;

    // Plays the item from the given second (none: its resume point, after asking).
    virtual void playByForceItemAtTime(const std::shared_ptr<PlaylistItem>& item,
                                       std::optional<float> startTime)
    {
        Q_UNUSED(startTime);
        playByForceItem(item);
    }
    // The user's play request for a playlist row: offers to locate a missing file.
    virtual void playByForceOrShowLocateDialogIfNotFoundItem(const std::shared_ptr<PlaylistItem>& item)
    {
        playByForceItem(item);
    }
    // Mirrors the screen on the selected receiver.
    virtual void startMirroringScreen(QScreen* screen) { Q_UNUSED(screen); }
    // Forwarded to the current sender; without one they do nothing and the queries answer false
    // and 0.
    virtual void togglePlayPause() {}
    virtual void setVolume(float volume) { Q_UNUSED(volume); }
    virtual void setMute(bool mute) { Q_UNUSED(mute); }
    virtual void seek(float seconds) { Q_UNUSED(seconds); }
    virtual bool isMirroring() const { return false; }
    virtual float currentPosition() const { return 0; }
};

} // namespace mv
