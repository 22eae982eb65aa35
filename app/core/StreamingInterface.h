#pragma once

#include <QVariantMap>

#include <memory>

class PlaylistItem;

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
    // Plays the item, honouring its resume point.
    virtual void playItem(const std::shared_ptr<PlaylistItem>& item) = 0;
    // Plays the item even when it is the one playing.
    virtual void playByForceItem(const std::shared_ptr<PlaylistItem>& item) = 0;
    // Forgets the item's resume point.
    virtual void removeFromStoppedItemsItem(const std::shared_ptr<PlaylistItem>& item) = 0;
    // A receiver asked for another subtitle track (userInfo "sid").
    virtual void airPlayDeviceDidRequestSubtitles(const QVariantMap& userInfo) = 0;
};

} // namespace mv
