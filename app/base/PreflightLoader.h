#pragma once

#include <functional>
#include <memory>

class PlaylistItem;

namespace mv {

// One worker of the playlist's duration preflight: probes an item's media within a time-out and
// sets the item's length when it finds a positive duration. Every load ends with exactly one call
// of the finished handler the loader was made with, also when the load failed or timed out, so
// that the loader always returns to the pool.
class PreflightLoader
{
public:
    virtual ~PreflightLoader() = default;
    // The time-out is the probe's own: it counts from the moment the probe runs, not from this call.
    virtual void loadMediaInfoForItem(const std::shared_ptr<PlaylistItem>& item, double timeoutSeconds) = 0;
};

// Makes a loader; `finished` is the handler the loader calls (on the main thread) at the end of
// each load, with itself as argument.
using PreflightLoaderFactory =
    std::function<std::unique_ptr<PreflightLoader>(std::function<void(PreflightLoader*)> finished)>;

} // namespace mv
