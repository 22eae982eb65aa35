/*
 * Grabs one JPEG frame of a video with an ffmpeg child process and reports ffmpeg's exit status
 * with the picture's path. main runs the work: it checks for cancellation, removes any earlier
 * picture, and builds the arguments through frameGrabArguments, which shrinks oversized frames
 * with limitedSize and recalculateSize. It then waits for the child and fills m_result, which the
 * completion set in the constructor hands to m_whenDone. willTerminateChildProcess only logs.
 */
#include "media/ZRVideoArtCreationOperation.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <cmath>
#include <cstdio>

#include "media/ZRFFmpeg.h"
#include "platform/ChildProcess.h"

ZRVideoArtCreationOperation::ZRVideoArtCreationOperation(const QString& inputPath, int position,
                                                         const QSizeF& videoFrameSize,
                                                         const QString& outputDirPath, Completion whenDone)
    : m_inputPath(inputPath), m_position(position), m_videoFrameSize(videoFrameSize),
      m_outputDirPath(outputDirPath), m_whenDone(std::move(whenDone))
{
    // Posted by the base class only when the operation was not cancelled.
    setCompletion([this] {
        // m_result is read here after main filled it. When main returned early because of
        // cancellation, the result stays empty, and the completion is not posted in that case.
        if (m_whenDone)
            m_whenDone(m_result);
    });
}

// For example, 1920x1080 with a new width of 1280 gives a ratio of 0.5625, so the height is 720.
QSizeF ZRVideoArtCreationOperation::recalculateSize(const QSizeF& size, float newDimension,
                                                    bool isNewDimensionWidth)
{
    if (isNewDimensionWidth) {
        const float ratio = float(size.height() / size.width());
        return QSizeF(newDimension, std::round(ratio * newDimension));
    }
    const float ratio = float(size.width() / size.height());
    return QSizeF(std::round(ratio * newDimension), newDimension);
}

QSizeF ZRVideoArtCreationOperation::limitedSize(const QSizeF& size)
{
    QSizeF result = size;
    bool limited = false;
    // Width is limited first and height is checked on the adjusted size. For example, 1440x1080
    // first becomes 1280x960; 960 is over 720, so it then becomes 960x720.
    if (result.width() > kMaxWidth) {
        result = recalculateSize(result, kMaxWidth, true);
        limited = true;
    }
    if (result.height() > kMaxHeight) {
        result = recalculateSize(result, kMaxHeight, false);
        limited = true;
    }
    // A default QSizeF counts as empty, so the caller adds no "-s". A size that is zero or within
    // limits also lands here.
    return limited ? result : QSizeF();
}

QStringList ZRVideoArtCreationOperation::frameGrabArguments(const QString& inputPath, int position,
                                                            const QSizeF& videoFrameSize,
                                                            const QString& outputDirPath)
{
    // Placing "-ss" before "-i" makes ffmpeg seek in the input before decoding. "-y" lets it
    // overwrite an existing screenshot.jpg.
    QStringList arguments{QStringLiteral("-y"),
                          QStringLiteral("-ss"),
                          QString::number(position),
                          QStringLiteral("-i"),
                          inputPath,
                          QStringLiteral("-vframes"),
                          QStringLiteral("1"),
                          QStringLiteral("-q:v"),
                          QStringLiteral("2")};
    const QSizeF size = limitedSize(videoFrameSize);
    if (!size.isEmpty())
        arguments << QStringLiteral("-s")
                  << QStringLiteral("%1x%2").arg(int(size.width())).arg(int(size.height()));
    // One picture, not a numbered sequence: a "%" in the folder's path must stay a "%".
    arguments << QStringLiteral("-update") << QStringLiteral("1")
              << QDir(outputDirPath).filePath(QStringLiteral("screenshot.jpg"));
    return arguments;
}

void ZRVideoArtCreationOperation::willTerminateChildProcess()
{
    std::printf("Creating the video image art: Terminating...\n");
    std::fflush(stdout);
}

void ZRVideoArtCreationOperation::main()
{
    if (isCancelled()) {
        std::printf("Creating the video image art: Cancelled.\n");
        return;
    }
    // This must be the same path that frameGrabArguments writes to, because both join the folder
    // with "screenshot.jpg".
    const QString output = QDir(m_outputDirPath).filePath(QStringLiteral("screenshot.jpg"));
    // A picture left from an earlier run must not pass for this one when ffmpeg fails.
    QFile::remove(output);
    auto child = std::make_shared<mv::ChildProcess>(
        ZRFFmpeg::programPath(),
        ZRFFmpeg::arguments(frameGrabArguments(m_inputPath, m_position, m_videoFrameSize, m_outputDirPath)));
    // Both streams are discarded, so only the exit status tells whether the grab worked.
    child->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    child->setStandardErrorMode(mv::ChildProcess::Output::Discard);
    QElapsedTimer timer;
    timer.start();
    const bool started = startChildProcess(child);
    // The wait has no timeout. A child that failed to start is not waited on, and the status
    // becomes -1.
    if (started)
        child->waitForFinished(-1);
    // Cancellation is checked again after the wait, so a cancel during the run returns with no
    // result.
    if (isCancelled()) {
        std::printf("Creating the video image art: Cancelled.\n");
        return;
    }
    std::printf("Screenshot was taken in %.3fs\n", timer.elapsed() / 1000.0);
    // The output path is reported even when ffmpeg failed, so a caller must check the status
    // before using the file.
    m_result = {{QStringLiteral("status"), started ? child->exitStatus() : -1},
                {QStringLiteral("output"), output}};
}
