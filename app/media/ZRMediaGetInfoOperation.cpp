/*
 * Runs on an operation-queue worker and fills a media object from an ffmpeg probe. A Blu-ray
 * folder is first resolved to its stream file, then ffmpeg runs with the media's probe arguments,
 * and its standard error is handed to the media to parse. Cancellation is checked after each
 * blocking step, so a cancelled run parses nothing. The completion set in the constructor reports
 * status 0.
 */
#include "media/ZRMediaGetInfoOperation.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

#include "base/MVFileManagerAdditions.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "platform/ChildProcess.h"

ZRMediaGetInfoOperation::ZRMediaGetInfoOperation(std::shared_ptr<ZRHLSMedia> media, Completion whenDone)
    : m_media(std::move(media)), m_whenDone(std::move(whenDone))
{
    // Posted by the base class only when the operation was not cancelled.
    setCompletion([this] {
        if (m_whenDone)
            m_whenDone(QVariantMap{{QStringLiteral("status"), 0}});
    });
}

QString ZRMediaGetInfoOperation::mainStreamFileOfBluRayFolder(const QString& path)
{
    QString bdmvPath;
    // If any of the three checks fails, the result is an empty string, which main reads as "not a
    // Blu-ray folder".
    if (!QFileInfo(path).isDir() || !MVFileManagerAdditions::isBluRayDiskFolderAtPath(path, &bdmvPath) ||
        bdmvPath.isEmpty())
        return QString();
    const QString streamFolder = QDir(bdmvPath).filePath(QStringLiteral("STREAM"));
    if (!QFileInfo(streamFolder).isDir())
        return QString();
    return MVFileManagerAdditions::largestFileInDirectory(streamFolder);
}

void ZRMediaGetInfoOperation::main()
{
    if (isCancelled() || !m_media)
        return;

    const QString streamFile = mainStreamFileOfBluRayFolder(m_media->path());
    if (isCancelled())
        return;
    if (!streamFile.isEmpty()) {
        // The media is pointed at the stream file before probing, so ffmpeg reads a file and not
        // the folder.
        m_media->setIsBDMV(true);
        m_media->setPath(streamFile);
    }

    auto child = std::make_shared<mv::ChildProcess>(ZRFFmpeg::programPath(), m_media->probeArguments());
    // Only standard error is kept, because the probe's information is parsed from it.
    child->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    QElapsedTimer timer;
    timer.start();
    // A child that cannot be started leaves the media empty; the completion still follows.
    if (startChildProcess(child))
        child->waitForFinished(-1);
    if (isCancelled()) {
        std::printf("Terminating task.\n");
        return;
    }
    m_media->parseFFmpegInfo(child->standardError());
    std::printf("Parsed in %.3fs\n", timer.elapsed() / 1000.0);
}
