/*
 * Extracts every text subtitle stream of one media file in a single ffmpeg run, writing one output
 * per stream into a numbered folder under the output folder, with a per-file cache in front of it.
 * main() first tries the cache. Otherwise it points each stream's converted path at its output,
 * runs ffmpeg, and reads progress from ffmpeg's stderr lines; on success it copies the outputs
 * into the cache. After either a cache hit or a successful extraction, finishSuccessfully sets the
 * VTT line position and parses cues when those options are on. Progress and the final status reach
 * the handlers on the main thread, and only while the operation is alive and not cancelled.
 */
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"

#include "base/CocoaAdditions.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "media/MVSubtitleCache.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRWebVTTParser.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "platform/StandardPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

ZRAllSubtitlesAtOnceExtractionOperation::ZRAllSubtitlesAtOnceExtractionOperation(
    std::shared_ptr<ZRHLSMedia> media, const QString& outputDir, Handler whenDone, Handler progress)
    : m_media(std::move(media)), m_outputDirPath(outputDir), m_whenDone(std::move(whenDone)),
      m_progress(std::move(progress))
{}

QString ZRAllSubtitlesAtOnceExtractionOperation::format() const
{
    // Each option is read and written under m_mutex, so an option may be set from another thread
    // while main() reads it.
    std::lock_guard lock(m_mutex);
    return m_format;
}

void ZRAllSubtitlesAtOnceExtractionOperation::setFormat(const QString& format)
{
    std::lock_guard lock(m_mutex);
    m_format = format;
}

bool ZRAllSubtitlesAtOnceExtractionOperation::allowsASS() const
{
    std::lock_guard lock(m_mutex);
    return m_allowsASS;
}

void ZRAllSubtitlesAtOnceExtractionOperation::setAllowsASS(bool allows)
{
    std::lock_guard lock(m_mutex);
    m_allowsASS = allows;
}

bool ZRAllSubtitlesAtOnceExtractionOperation::shouldSplitIntoSegments() const
{
    std::lock_guard lock(m_mutex);
    return m_shouldSplitIntoSegments;
}

void ZRAllSubtitlesAtOnceExtractionOperation::setShouldSplitIntoSegments(bool split)
{
    std::lock_guard lock(m_mutex);
    m_shouldSplitIntoSegments = split;
}

bool ZRAllSubtitlesAtOnceExtractionOperation::shouldSetVTTLinePosition() const
{
    std::lock_guard lock(m_mutex);
    return m_shouldSetVTTLinePosition;
}

void ZRAllSubtitlesAtOnceExtractionOperation::setShouldSetVTTLinePosition(bool set)
{
    std::lock_guard lock(m_mutex);
    m_shouldSetVTTLinePosition = set;
}

void ZRAllSubtitlesAtOnceExtractionOperation::setSubtitleCache(MVSubtitleCache* cache)
{
    std::lock_guard lock(m_mutex);
    m_cache = cache;
}

QString ZRAllSubtitlesAtOnceExtractionOperation::cacheFolderPath() const
{
    // The cache pointer is taken under the lock, but the cache's path is read outside it, through
    // the cache's own lock. Because the key includes size and modification time, a file replaced
    // at the same path misses the cache.
    MVSubtitleCache* cache = nullptr;
    {
        std::lock_guard lock(m_mutex);
        cache = m_cache ? m_cache : &MVSubtitleCache::sharedSubtitleCache();
    }
    return cache->cachePath() + QLatin1Char('/') +
           MVSubtitleCache::cachedFileNameForKey(MVSubtitleCache::cacheKeyForFileAtPath(m_media->path()));
}

QString ZRAllSubtitlesAtOnceExtractionOperation::formatForStream(const ZRSubtitleStream& stream) const
{
    // ASS streams stay ASS when that is allowed. Every other stream, and ASS when it is not
    // allowed, takes the configured format.
    if (allowsASS() && stream.codec() == QLatin1String("ass"))
        return QStringLiteral("ass");
    return format();
}

QString ZRAllSubtitlesAtOnceExtractionOperation::streamFolder(const ZRSubtitleStream& stream) const
{
    // Folders are named by the stream's subindex, for example "<output>/2" for subindex 2; the
    // cache files use the same number.
    return m_outputDirPath + QLatin1Char('/') + QString::number(stream.subindex());
}

namespace {

void logCancelled()
{
    std::printf("Extracting subtitles: Cancelled.\n");
}

// Image-based streams are left out here, so they are neither extracted nor looked up in the cache.
QList<std::shared_ptr<ZRSubtitleStream>> textStreams(const ZRHLSMedia& media)
{
    QList<std::shared_ptr<ZRSubtitleStream>> result;
    for (const auto& stream : media.streamsOfType<ZRSubtitleStream>()) {
        if (!stream->isImageBased())
            result.append(stream);
    }
    return result;
}

} // namespace

bool ZRAllSubtitlesAtOnceExtractionOperation::copySubtitlesFromCacheIfExists()
{
    const QString cacheFolder = cacheFolderPath();
    // A cache hit needs a file for every text stream. The first missing file answers false, and
    // the extraction then rewrites all outputs and paths. A cached folder for media with no text
    // streams counts as a hit.
    if (!QFileInfo(cacheFolder).isDir())
        return false;
    for (const auto& stream : textStreams(*m_media)) {
        const QString format = formatForStream(*stream);
        const QString cached = cacheFolder + QStringLiteral("/%1.%2").arg(stream->subindex()).arg(format);
        if (!QFileInfo(cached).isFile())
            return false;
        const QString folder = streamFolder(*stream);
        const QString target = folder + QStringLiteral("/subtitles.") + format;
        mv::StandardPaths::ensureFolder(folder);
        // QFile::copy does not overwrite an existing file, so any older output is removed first.
        QFile::remove(target);
        if (!QFile::copy(cached, target))
            return false;
        // A stream points at its output only after the copy has succeeded.
        stream->setConvertedSubtitlePath(target);
    }
    return true;
}

void ZRAllSubtitlesAtOnceExtractionOperation::cacheExtractedSubtitles()
{
    const QString cacheFolder = cacheFolderPath();
    mv::StandardPaths::ensureFolder(cacheFolder);
    // All subtitle streams are walked, but only those with an existing converted file are cached,
    // so image-based streams add nothing. Cache files are named "<subindex>.<suffix>", the same
    // names the lookup builds from the format.
    for (const auto& stream : m_media->streamsOfType<ZRSubtitleStream>()) {
        const QString converted = stream->convertedSubtitlePath();
        if (converted.isEmpty() || !QFileInfo(converted).isFile())
            continue;
        const QString cached =
            cacheFolder + QStringLiteral("/%1.%2").arg(stream->subindex()).arg(QFileInfo(converted).suffix());
        if (!QFile::copy(converted, cached)) {
            // No partial set stays behind: the next run extracts and fills the cache afresh.
            MVFileManagerAdditions::removeItemAtPath(cacheFolder);
            return;
        }
    }
}

float ZRAllSubtitlesAtOnceExtractionOperation::parseTimeStampStr(const QString& text)
{
    return ZRHLSMedia::parseTimeStampStr(text);
}

ZRAllSubtitlesAtOnceExtractionOperation::StatusLine
ZRAllSubtitlesAtOnceExtractionOperation::parseStatusLine(const QString& rawLine)
{
    StatusLine result;
    const QString line = ZRHLSMedia::trimmedOfBlanks(rawLine);
    if (line.isEmpty())
        return result;
    // Example: "Duration: 00:01:30.00, start: 0.000000, bitrate: 128 kb/s" keeps the text before
    // the first ", ", splits it into two words and takes "00:01:30.00". Any other word count
    // leaves the kind at none.
    if (line.contains(QLatin1String("Duration:"))) {
        const qsizetype comma = line.indexOf(QLatin1String(", "));
        const QStringList parts = (comma < 0 ? line : line.left(comma)).split(QLatin1Char(' '));
        if (parts.size() == 2) {
            result.kind = StatusLine::Duration;
            result.text = parts.at(1);
            result.seconds = parseTimeStampStr(result.text);
        }
        return result;
    }
    // The index must be above 0, so a line that starts with "time=" is ignored. Example: "size=N/A
    // time=00:00:42.50 bitrate=N/A" gives the field "time=00:00:42.50" and the text "00:00:42.50".
    const qsizetype time = line.indexOf(QLatin1String("time="));
    if (time > 0) {
        const qsizetype bitrate = line.indexOf(QLatin1String(" bitrate"), time);
        const QString field = bitrate < 0 ? line.mid(time) : line.mid(time, bitrate - time);
        const QStringList parts = field.split(QLatin1Char('='));
        if (parts.size() >= 2) {
            result.kind = StatusLine::Time;
            result.text = parts.at(1);
            result.seconds = parseTimeStampStr(result.text);
        }
    }
    return result;
}

void ZRAllSubtitlesAtOnceExtractionOperation::handleStatusLine(const QByteArray& bytes)
{
    QString line = QString::fromUtf8(bytes);
    // A line that is not valid UTF-8 shows replacement characters, so it is decoded again as
    // Latin-1, which accepts any byte.
    if (line.contains(QChar::ReplacementCharacter))
        line = QString::fromLatin1(bytes);
    const StatusLine status = parseStatusLine(line);
    if (status.kind == StatusLine::Duration) {
        m_duration = status.seconds;
        std::printf("Extraction duration: %s (%.2fs)\n", qPrintable(status.text), double(status.seconds));
    } else if (status.kind == StatusLine::Time) {
        const float duration = m_duration.load();
        // Time lines that arrive before a positive duration are dropped, because a progress notice
        // needs a total.
        if (duration > 0) {
            std::printf("Extraction progress: %.2f/%.2f\n", double(status.seconds), double(duration));
            // No progress is posted once the operation is cancelled, and post() checks again on
            // the main thread.
            if (!isCancelled())
                post(m_progress, {{QStringLiteral("total"), double(duration)},
                                  {QStringLiteral("current"), double(status.seconds)}});
        }
    }
}

void ZRAllSubtitlesAtOnceExtractionOperation::post(const Handler& handler, const QVariantMap& info)
{
    if (!handler)
        return;
    // Only a weak reference is captured, so a queued notice neither keeps the operation alive nor
    // runs after the operation is gone or cancelled.
    std::weak_ptr<Operation> weak = weak_from_this();
    mv::MainQueue::post([weak, handler, info] {
        const auto self = weak.lock();
        if (self && !self->isCancelled())
            handler(info);
    });
}

void ZRAllSubtitlesAtOnceExtractionOperation::removeOutputs()
{
    // Only the numbered stream folders: the output folder may hold other working files (the
    // copies of external subtitle files).
    for (const auto& stream : m_media->streamsOfType<ZRSubtitleStream>()) {
        const QString folder = streamFolder(*stream);
        if (QFileInfo::exists(folder))
            MVFileManagerAdditions::removeItemAtPath(folder);
    }
    // rmdir fails on a non-empty folder, so the output folder stays in place when other files
    // remain in it.
    QDir().rmdir(m_outputDirPath); // only when nothing else is left in it
}

void ZRAllSubtitlesAtOnceExtractionOperation::finishSuccessfully()
{
    if (shouldSetVTTLinePosition()) {
        // The stored position is clamped to 0..100 before it is written into each VTT file; for
        // example, 130 becomes 100.
        const int position = int(std::clamp<qint64>(MVUserDefaults::subtitlePosition(), 0, 100));
        for (const auto& stream : m_media->streamsOfType<ZRSubtitleStream>()) {
            const QString path = stream->convertedSubtitlePath();
            // Only outputs that have a "vtt" suffix and still exist are changed; ASS outputs stay
            // as extracted.
            if (QFileInfo(path).suffix() == QLatin1String("vtt") && QFileInfo::exists(path))
                CocoaAdditions::setLinePosition(position, path);
        }
    }
    if (shouldSplitIntoSegments()) {
        for (const auto& stream : m_media->streamsOfType<ZRSubtitleStream>()) {
            const QString path = stream->convertedSubtitlePath();
            if (path.isEmpty() || !QFileInfo::exists(path))
                continue;
            ZRWebVTTParser parser(path);
            // Cues are parsed for every existing output, and a file the parser rejects leaves its
            // stream with an empty cue list.
            stream->setCues(parser.parse().value_or(ZRWebVTTCueList()));
        }
    }
}

void ZRAllSubtitlesAtOnceExtractionOperation::willTerminateChildProcess()
{
    std::printf("Extracting subtitles: Terminating...\n");
    std::fflush(stdout);
}

void ZRAllSubtitlesAtOnceExtractionOperation::main()
{
    if (isCancelled()) {
        logCancelled();
        return;
    }

    // A cache hit skips ffmpeg altogether. A cancel that arrives during the copy removes what was
    // copied, and no done notice is posted.
    if (copySubtitlesFromCacheIfExists()) {
        std::printf("Extracting subtitles: Found cached subtitles.\n");
        if (isCancelled()) {
            logCancelled();
            removeOutputs();
            return;
        }
        finishSuccessfully();
        post(m_whenDone, {{QStringLiteral("status"), 0}});
        return;
    }

    const auto streams = textStreams(*m_media);
    if (streams.isEmpty()) {
        // Nothing to extract (ffmpeg would refuse a run without outputs).
        std::printf("Extracting subtitles: No text subtitle streams.\n");
        post(m_whenDone, {{QStringLiteral("status"), 0}});
        return;
    }
    // -nostdin keeps ffmpeg from reading the terminal, and -y lets it overwrite outputs left by an
    // earlier run.
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-y"),
                          QStringLiteral("-i"), m_media->path()};
    for (const auto& stream : streams) {
        const QString folder = streamFolder(*stream);
        mv::StandardPaths::ensureFolder(folder);
        const QString output = folder + QStringLiteral("/subtitles.") + formatForStream(*stream);
        stream->setConvertedSubtitlePath(output);
        // Each stream adds "-map 0:<index> <output>": a stream with index 3, subindex 1 and format
        // vtt adds "-map 0:3 <output folder>/1/subtitles.vtt". The converted path is set before
        // the run so the later steps find the outputs.
        arguments << QStringLiteral("-map") << QStringLiteral("0:%1").arg(stream->index()) << output;
    }

    // No "-nostats" and no log level: the input's duration and the periodic "time=" lines are
    // the progress.
    auto task = std::make_shared<mv::ChildProcess>(ZRFFmpeg::programPath(), arguments);
    task->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    task->setCollectOutput(false);
    // The callback captures `this`; the operation waits for the process below, so it outlives
    // every line the process sends.
    task->onStderrLine([this](const QByteArray& line) { handleStatusLine(line); });
    QElapsedTimer timer;
    timer.start();
    // A start that fails because of a cancel is cleaned up here. The cancel check after waiting
    // covers cancels that happen during the run.
    if (!startChildProcess(task) && isCancelled()) {
        logCancelled();
        removeOutputs();
        return;
    }
    task->waitForFinished();

    if (isCancelled()) {
        logCancelled();
        removeOutputs();
        return;
    }

    const int exitCode = task->exitStatus();
    // Positive exit codes pass through and any negative one becomes 1: 0 gives 0, 2 gives 2, and
    // -1 gives 1.
    const int status = exitCode == 0 ? 0 : (exitCode > 0 ? exitCode : 1);
    if (status != 0) {
        if (!task->errorString().isEmpty())
            std::printf("Extracting subtitles: %s\n", qPrintable(task->errorString()));
        std::printf("Extracting subtitles: Task failed (status code: %d).\n", status);
        // On failure, every subtitle stream's converted path is cleared, so no half-written output
        // gets used.
        for (const auto& stream : m_media->streamsOfType<ZRSubtitleStream>())
            stream->setConvertedSubtitlePath(QString());
    } else {
        std::printf("Extracting subtitles: Task succeeded (took %.3fs).\n", timer.elapsed() / 1000.0);
        // Caching comes before finishSuccessfully, so the cache keeps the outputs as ffmpeg wrote
        // them, before any line position is applied.
        cacheExtractedSubtitles();
        finishSuccessfully();
    }

    // A final total/total notice marks completion, after a failure too, but only when a duration
    // was read.
    const float duration = m_duration.load();
    if (duration > 0) {
        std::printf("Extraction progress: %.2f/%.2f\n", double(duration), double(duration));
        post(m_progress,
             {{QStringLiteral("total"), double(duration)}, {QStringLiteral("current"), double(duration)}});
    }
    post(m_whenDone, {{QStringLiteral("status"), status}});
}
