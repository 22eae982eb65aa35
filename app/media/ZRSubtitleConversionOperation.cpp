/*
 * Converts one subtitle file with ffmpeg on a queue worker and reports {status, input, output} on
 * the main thread. Options go through locked setters and are read in main. main first copies a
 * file from outside the app's support and caches folders into the temporary subtitles folder, then
 * picks an output name and format. It then either runs ffmpeg into that output and removes the
 * working input, or, when no conversion is needed, renames the working file. send drops the result
 * if the operation is cancelled by the time the main thread runs it.
 */
#include "media/ZRSubtitleConversionOperation.h"

#include "base/CocoaAdditions.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "media/ZRFFmpeg.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "platform/StandardPaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

ZRSubtitleConversionOperation::ZRSubtitleConversionOperation(const QString& inputPath, Handler whenDone)
    : m_inputPath(inputPath), m_whenDone(std::move(whenDone))
{}

// Needs no lock, because m_inputPath is written only by the constructor.
QString ZRSubtitleConversionOperation::inputPath() const
{
    return m_inputPath;
}

QString ZRSubtitleConversionOperation::outputFormat() const
{
    std::lock_guard lock(m_mutex);
    return m_outputFormat;
}

void ZRSubtitleConversionOperation::setOutputFormat(const QString& format)
{
    std::lock_guard lock(m_mutex);
    m_outputFormat = format;
}

bool ZRSubtitleConversionOperation::shouldRename() const
{
    std::lock_guard lock(m_mutex);
    return m_shouldRename;
}

void ZRSubtitleConversionOperation::setShouldRename(bool rename)
{
    std::lock_guard lock(m_mutex);
    m_shouldRename = rename;
}

bool ZRSubtitleConversionOperation::allowsASS() const
{
    std::lock_guard lock(m_mutex);
    return m_allowsASS;
}

void ZRSubtitleConversionOperation::setAllowsASS(bool allows)
{
    std::lock_guard lock(m_mutex);
    m_allowsASS = allows;
}

bool ZRSubtitleConversionOperation::shouldSetVTTLinePosition() const
{
    std::lock_guard lock(m_mutex);
    return m_shouldSetVTTLinePosition;
}

void ZRSubtitleConversionOperation::setShouldSetVTTLinePosition(bool set)
{
    std::lock_guard lock(m_mutex);
    m_shouldSetVTTLinePosition = set;
}

bool ZRSubtitleConversionOperation::isWorkingFile(const QString& path)
{
    // A path under either app folder counts as a working file that main may rename or remove. Any
    // other path is treated as the user's and is copied first.
    return MVFileManagerAdditions::isPathInsideFolder(path, MVFileManagerAdditions::appSupportDirectory()) ||
           MVFileManagerAdditions::isPathInsideFolder(path, MVFileManagerAdditions::appCachesDirectory());
}

void ZRSubtitleConversionOperation::send(int status, const QString& output)
{
    const QVariantMap result{{QStringLiteral("status"), status},
                             {QStringLiteral("input"), m_inputPath},
                             {QStringLiteral("output"), output}};
    // The captured pointer keeps the operation alive until the posted block runs. The cancel check
    // is made then, on the main thread, so a cancel after main has returned still suppresses the
    // handler.
    auto self = std::static_pointer_cast<ZRSubtitleConversionOperation>(shared_from_this());
    mv::MainQueue::post([self, result] {
        if (!self->isCancelled() && self->m_whenDone)
            self->m_whenDone(result);
    });
}

namespace {

void logCancelled()
{
    std::printf("Converting subtitles: Cancelled.\n");
}

void removeFile(const QString& path)
{
    // Skips an empty path and a file that was never written.
    if (!path.isEmpty() && QFileInfo::exists(path))
        MVFileManagerAdditions::removeItemAtPath(path);
}

} // namespace

void ZRSubtitleConversionOperation::main()
{
    if (isCancelled()) {
        logCancelled();
        return;
    }

    // The user's own file is never removed or moved: work on a copy of it.
    QString input = m_inputPath;
    if (!isWorkingFile(input)) {
        const QString folder = MVFileManagerAdditions::subtitlesTemporaryDirectory();
        const QString copy = MVFileManagerAdditions::uniqueTargetPath(input, folder);
        // If the folder or the copy fails, status 1 is reported with an empty output, and nothing
        // is left to remove.
        if (!mv::StandardPaths::ensureFolder(folder) || !QFile::copy(input, copy)) {
            std::printf("Converting subtitles: Could not copy %s into the working folder.\n",
                        QFile::encodeName(input).constData());
            send(1, QString());
            return;
        }
        input = copy;
    }

    const QFileInfo inputInfo(input);
    const QString inputExtension = inputInfo.suffix().toLower();
    // With shouldRename the output gets a fresh UUID name instead of the input's base name. For
    // example, "movie.srt" becomes "movie.vtt" or "<uuid>.vtt".
    const QString name = shouldRename() ? CocoaAdditions::uuidString() : inputInfo.completeBaseName();
    QString format = outputFormat().isEmpty() ? QStringLiteral("vtt") : outputFormat();
    // ASS input stays ASS when allowed, whatever format was asked for.
    if (inputExtension == QLatin1String("ass") && allowsASS())
        format = QStringLiteral("ass");
    QString output = inputInfo.path() + QLatin1Char('/') + name + QLatin1Char('.') + format;
    const bool fixPosition = shouldSetVTTLinePosition() && format == QLatin1String("vtt");

    // ffmpeg runs when the extension differs, or when a VTT line position must be set even on VTT
    // input. For example, "a.vtt" with fixPosition gives output equal to input, which then gets a
    // UUID name.
    if (inputExtension != format || fixPosition) {
        // ffmpeg cannot write the file it reads: such an output gets a name of its own.
        if (output == input)
            output = inputInfo.path() + QLatin1Char('/') + CocoaAdditions::uuidString() + QLatin1Char('.') +
                     format;
        auto task = std::make_shared<mv::ChildProcess>(
            ZRFFmpeg::programPath(),
            ZRFFmpeg::arguments({QStringLiteral("-y"), QStringLiteral("-i"), input, output}));
        // Nobody reads ffmpeg's warnings here; a damaged file can print one per cue.
        task->setStandardOutputMode(mv::ChildProcess::Output::Discard);
        task->setStandardErrorMode(mv::ChildProcess::Output::Discard);
        QElapsedTimer timer;
        timer.start();
        // Only a start that failed because of a cancel returns here. Any other failed start goes
        // on to the wait and reports through exitStatus.
        if (!startChildProcess(task) && isCancelled()) {
            logCancelled();
            removeFile(input);
            return;
        }
        task->waitForFinished();
        // Status is 0 on success and a positive exit code as is. Any negative value becomes 1, so
        // -1 is reported as 1 and never as success.
        const int status = task->exitStatus() == 0 ? 0 : (task->exitStatus() > 0 ? task->exitStatus() : 1);
        std::printf("Subtitles converted in %.3fs\n", timer.elapsed() / 1000.0);
        if (isCancelled()) {
            logCancelled();
            removeFile(input);
            removeFile(output);
            return;
        }
        if (fixPosition && QFileInfo::exists(output)) {
            // The stored position is clamped to 0–100 before it is written, so 120 becomes 100.
            const int position = int(std::clamp<qint64>(MVUserDefaults::subtitlePosition(), 0, 100));
            CocoaAdditions::setLinePosition(position, output);
        }
        // The input goes before the result does: whoever gets the result may use the name again.
        removeFile(input);
        send(status, output);
        return;
    }

    // Already in the wanted format: the working file itself becomes the output.
    int status = 0;
    if (output != input) {
        // An existing file at the output name is never overwritten. The move then fails with
        // status 1.
        if (QFileInfo::exists(output) || !QFile::rename(input, output)) {
            std::printf("Converting subtitles: Could not move %s to %s.\n",
                        QFile::encodeName(input).constData(), QFile::encodeName(output).constData());
            status = 1;
        }
    }
    if (isCancelled()) {
        logCancelled();
        removeFile(output);
        return;
    }
    // Status 0 also covers output equal to input, where nothing was moved.
    send(status, output);
}
