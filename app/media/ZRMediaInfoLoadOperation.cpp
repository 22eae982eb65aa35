#include "media/ZRMediaInfoLoadOperation.h"

#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "platform/ChildProcess.h"

ZRMediaInfoLoadOperation::ZRMediaInfoLoadOperation(std::shared_ptr<ZRHLSMedia> media,
                                                   std::function<void()> whenDone)
    : m_media(std::move(media)), m_whenDone(std::move(whenDone))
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
    if (startChildProcess(child))
        child->waitForFinished(-1);
    if (isCancelled())
        return;
    m_media->parseFFmpegInfo(child->standardError());
}
