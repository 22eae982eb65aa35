#include "media/ZRMediaInfoLoadOperation.h"

#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

ZRMediaInfoLoadOperation::ZRMediaInfoLoadOperation(std::shared_ptr<ZRHLSMedia> media,
                                                   std::function<void()> whenDone, StartHandler whenStarted)
    : m_media(std::move(media)), m_whenDone(std::move(whenDone)), m_whenStarted(std::move(whenStarted))
{
    // Posted by the base class only when the operation was not cancelled.
    setCompletion([this] {
        if (m_whenDone)
            m_whenDone();
    });
}

void ZRMediaInfoLoadOperation::main()
{
    if (isCancelled() || !m_media)
        return;
    auto child = std::make_shared<mv::ChildProcess>(ZRFFmpeg::programPath(), m_media->probeArguments());
    child->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    if (startChildProcess(child)) {
        // Posted before the completion, from the same thread: the main thread sees them in order.
        if (m_whenStarted)
            mv::MainQueue::post([whenStarted = m_whenStarted, startedAt = std::chrono::steady_clock::now()] {
                whenStarted(startedAt);
            });
        child->waitForFinished(-1);
    }
    if (isCancelled())
        return;
    m_media->parseFFmpegInfo(child->standardError());
}
