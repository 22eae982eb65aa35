#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/PlaylistItem.h"
#include "base/PreflightLoader.h"
#include "platform/OperationQueue.h"

class ZRHLSMedia;

// One worker of the playlist's duration preflight: probes an item's media on a queue of its own
// within a time-out, sets the item's length when the probe found a duration, and announces the end
// of every load with MVNotificationMediaInfoPreflightDidFinish (object: the loader; userInfo
// "item": the item) and the finished handler it was made with. The time-out counts from the moment
// ffmpeg started: on a busy machine the probe may wait a while for its worker (the ffmpeg of a
// load that timed out still ending, threads waiting for a core), and that wait is not the file's.
// The wait for the start has a limit of its own, kStartTimeoutMs. A load that runs into either
// ends the same way, with the item unchanged, so that the loader always returns to the
// preflight's pool. Main thread only.
class ZRMediaInfoLoader : public mv::PreflightLoader
{
public:
    static constexpr double kDefaultTimeout = 5.0;
    // How long a load waits for its ffmpeg to start before it gives up.
    static constexpr int kStartTimeoutMs = 30'000;

    explicit ZRMediaInfoLoader(std::function<void(mv::PreflightLoader*)> finished = {});
    ~ZRMediaInfoLoader() override;

    // Makes the loaders of the playlist's preflight (see PlaylistItem::setPreflightLoaderFactory).
    static mv::PreflightLoaderFactory factory();

    // Starts a load, replacing the item, the media and the pending time-out of the one before.
    // `timeoutSeconds` is ffmpeg's time from its start.
    void loadMediaInfoForItem(const PlaylistItemPtr& item, double timeoutSeconds) override;

    PlaylistItemPtr item() const { return m_item; }
    std::shared_ptr<ZRHLSMedia> underlyingMedia() const { return m_underlyingMedia; }
    double timeout() const { return m_timeout; }

private:
    void probeStarted(quint64 load, std::chrono::steady_clock::time_point startedAt);
    void startTimeoutExpired(quint64 load);
    void timeoutExpired(quint64 load);
    void mediaInfoLoaded(quint64 load);
    void finishLoad();

    std::function<void(mv::PreflightLoader*)> m_finished;
    PlaylistItemPtr m_item;
    std::shared_ptr<ZRHLSMedia> m_underlyingMedia;
    double m_timeout = kDefaultTimeout;
    quint64 m_load = 0;         // number of the current load; late calls of an earlier one are ignored
    bool m_loadHasEnded = true; // the current load has been announced
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true); // weak target of the completions
    mv::OperationQueue m_queue{QStringLiteral("ZRMediaInfoLoader")};
};
