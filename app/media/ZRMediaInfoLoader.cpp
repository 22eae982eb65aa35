/*
 * Runs one preflight load at a time on the main thread. loadMediaInfoForItem queues a probe and
 * arms the start time-out. probeStarted swaps that for the probe time-out measured from ffmpeg's
 * start. mediaInfoLoaded and the two time-out handlers each end the load, and only the first of
 * them acts, since each checks the load number and m_loadHasEnded. finishLoad announces the end.
 * Completions from the queue reach the loader only through a weak reference to m_alive, so none
 * touch a destroyed loader.
 */
#include "media/ZRMediaInfoLoader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "base/MVNotifications.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRMediaGetInfoOperation.h"
#include "media/ZRMediaInfoLoadOperation.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

ZRMediaInfoLoader::ZRMediaInfoLoader(std::function<void(mv::PreflightLoader*)> finished)
    : m_finished(std::move(finished))
{}

ZRMediaInfoLoader::~ZRMediaInfoLoader()
{
    // Drops the pending time-outs so none fires after destruction, then cancels the queue so a
    // running ffmpeg is ended.
    mv::MainQueue::cancelPending(this);
    m_queue.cancelAllOperations();
}

mv::PreflightLoaderFactory ZRMediaInfoLoader::factory()
{
    return [](std::function<void(mv::PreflightLoader*)> finished) -> std::unique_ptr<mv::PreflightLoader> {
        return std::make_unique<ZRMediaInfoLoader>(std::move(finished));
    };
}

void ZRMediaInfoLoader::loadMediaInfoForItem(const PlaylistItemPtr& item, double timeoutSeconds)
{
    m_item = item;
    QString path;
    if (item)
        path = item->URL().isLocalFile() ? item->URL().toLocalFile() : item->URL().path(QUrl::FullyDecoded);
    const QString streamFile = ZRMediaGetInfoOperation::mainStreamFileOfBluRayFolder(path);
    if (!streamFile.isEmpty())
        path = streamFile;
    m_underlyingMedia = std::make_shared<ZRHLSMedia>(path);
    m_timeout = timeoutSeconds;
    // Raising the number turns every callback still pending from an earlier load into a no-op.
    const quint64 load = ++m_load;
    m_loadHasEnded = false;

    std::weak_ptr<bool> alive = m_alive;
    m_queue.add(std::make_shared<ZRMediaInfoLoadOperation>(
        m_underlyingMedia,
        [this, alive, load] {
            if (alive.lock())
                mediaInfoLoaded(load);
        },
        [this, alive, load](std::chrono::steady_clock::time_point startedAt) {
            if (alive.lock())
                probeStarted(load, startedAt);
        }));
    // The probe's own time-out is set once ffmpeg runs.
    mv::MainQueue::cancelPending(this);
    // Cancelling first removes the earlier load's timer, so at most one time-out is pending per
    // loader.
    mv::MainQueue::postAfter(this, kStartTimeoutMs, [this, load] { startTimeoutExpired(load); });
}

void ZRMediaInfoLoader::probeStarted(quint64 load, std::chrono::steady_clock::time_point startedAt)
{
    if (load != m_load || m_loadHasEnded)
        return;
    mv::MainQueue::cancelPending(this);
    // What passed before the main thread heard of the start counts.
    const auto ran =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - startedAt);
    // With m_timeout 5.0 the limit is 5000 ms. If 1200 ms have already passed, 3800 ms are left.
    // If 7000 ms have passed, the clamp gives 0 and the time-out fires at once. A negative timeout
    // counts as 0.
    const qint64 limit = std::lround(std::max(0.0, m_timeout) * 1000.0);
    const int left = int(std::clamp<qint64>(limit - ran.count(), 0, std::min<qint64>(limit, INT_MAX)));
    mv::MainQueue::postAfter(this, left, [this, load] { timeoutExpired(load); });
}

void ZRMediaInfoLoader::startTimeoutExpired(quint64 load)
{
    if (load != m_load || m_loadHasEnded)
        return;
    std::printf("[Preflight] The probe of %s did not start within %d s.\n",
                qPrintable(m_underlyingMedia ? m_underlyingMedia->path() : QString()),
                kStartTimeoutMs / 1000);
    // Cancelling ends the queued or running probe. A completion arriving later is ignored because
    // finishLoad marks the load as ended.
    m_queue.cancelAllOperations();
    finishLoad();
}

void ZRMediaInfoLoader::timeoutExpired(quint64 load)
{
    if (load != m_load || m_loadHasEnded)
        return;
    std::printf("[Preflight] No media information for %s within %.1f s.\n",
                qPrintable(m_underlyingMedia ? m_underlyingMedia->path() : QString()), m_timeout);
    m_queue.cancelAllOperations();
    finishLoad();
}

void ZRMediaInfoLoader::mediaInfoLoaded(quint64 load)
{
    if (load != m_load || m_loadHasEnded)
        return;
    mv::MainQueue::cancelPending(this);
    // A duration of 0 or less leaves the item's length as it was. A positive one is truncated, so
    // 93.7 s becomes 93.
    const float duration = m_underlyingMedia ? m_underlyingMedia->duration() : 0;
    if (duration > 0 && m_item)
        m_item->setLength(int(duration));
    finishLoad();
}

void ZRMediaInfoLoader::finishLoad()
{
    m_loadHasEnded = true;
    // Without an item, an empty one is sent, so listeners always find the item key.
    const PlaylistItemPtr item = m_item ? m_item : std::make_shared<PlaylistItem>(QUrl());
    mv::NotificationCenter::defaultCenter().post(MVNotificationMediaInfoPreflightDidFinish, this,
                                                 {{MVUserInfoKeyItem, QVariant::fromValue(item)}});
    // Last: the pool may hand this loader its next item at once.
    if (m_finished)
        m_finished(this);
}
