/*
 * Describes one media file (path, duration, container metadata and a list of video, audio and
 * subtitle streams) behind one mutex, filled by running ffmpeg on the input alone and parsing the
 * listing it prints on standard error. Probing, frame grabs, artwork extraction and subtitle
 * conversion run on the global thread pool; each task holds a shared pointer to the media and
 * posts its handler to the main queue. External subtitle files are appended after the probed
 * streams with the next free index and subindex. Methods that call shared_from_this need the media
 * to be owned by a shared_ptr.
 */
#include "media/ZRHLSMedia.h"

#include "base/CocoaAdditions.h"
#include "base/MVExtensionLists.h"
#include "base/MVUserDefaults.h"
#include "base/PlaylistItem.h"
#include "media/MVMIMETypeAdditions.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRVideoArtCreationOperation.h"
#include "media/ZRWebVTTParser.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QThreadPool>

#include <algorithm>
#include <cmath>
#include <cstdio>

ZRHLSMedia::ZRHLSMedia(const QString& path) : m_path(path) {}

// ---- Properties

QString ZRHLSMedia::path() const
{
    // Every accessor holds m_mutex for the single read or write only.
    std::lock_guard lock(m_mutex);
    return m_path;
}

void ZRHLSMedia::setPath(const QString& path)
{
    std::lock_guard lock(m_mutex);
    m_path = path;
}

float ZRHLSMedia::duration() const
{
    std::lock_guard lock(m_mutex);
    return m_duration;
}

void ZRHLSMedia::setDuration(float duration)
{
    std::lock_guard lock(m_mutex);
    m_duration = duration;
}

QMap<QString, QString> ZRHLSMedia::metadata() const
{
    std::lock_guard lock(m_mutex);
    return m_metadata;
}

void ZRHLSMedia::setMetadata(const QMap<QString, QString>& metadata)
{
    std::lock_guard lock(m_mutex);
    m_metadata = metadata;
}

ZRHLSMedia::StreamList ZRHLSMedia::streams() const
{
    std::lock_guard lock(m_mutex);
    // The list is returned as a copy; the streams in it are shared with the media.
    return m_streams;
}

void ZRHLSMedia::setStreams(const StreamList& streams)
{
    std::lock_guard lock(m_mutex);
    m_streams = streams;
}

void ZRHLSMedia::addStream(const std::shared_ptr<ZRStream>& stream)
{
    // A null stream is ignored.
    if (!stream)
        return;
    std::lock_guard lock(m_mutex);
    m_streams.append(stream);
}

int ZRHLSMedia::currentAudioID() const
{
    std::lock_guard lock(m_mutex);
    return m_currentAudioID;
}

void ZRHLSMedia::setCurrentAudioID(int currentAudioID)
{
    std::lock_guard lock(m_mutex);
    m_currentAudioID = currentAudioID;
}

int ZRHLSMedia::currentSubtitleID() const
{
    std::lock_guard lock(m_mutex);
    return m_currentSubtitleID;
}

void ZRHLSMedia::setCurrentSubtitleID(int currentSubtitleID)
{
    std::lock_guard lock(m_mutex);
    m_currentSubtitleID = currentSubtitleID;
}

std::shared_ptr<ZRSubtitleStream> ZRHLSMedia::subtitlesToBurnIntoVideo() const
{
    std::lock_guard lock(m_mutex);
    return m_subtitlesToBurnIntoVideo;
}

void ZRHLSMedia::setSubtitlesToBurnIntoVideo(const std::shared_ptr<ZRSubtitleStream>& stream)
{
    std::lock_guard lock(m_mutex);
    m_subtitlesToBurnIntoVideo = stream;
}

QString ZRHLSMedia::forcedSubtitleUrlString() const
{
    std::lock_guard lock(m_mutex);
    return m_forcedSubtitleUrlString;
}

void ZRHLSMedia::setForcedSubtitleUrlString(const QString& urlString)
{
    std::lock_guard lock(m_mutex);
    m_forcedSubtitleUrlString = urlString;
}

int ZRHLSMedia::startingSegmentNumber() const
{
    std::lock_guard lock(m_mutex);
    return m_startingSegmentNumber;
}

void ZRHLSMedia::setStartingSegmentNumber(int startingSegmentNumber)
{
    std::lock_guard lock(m_mutex);
    m_startingSegmentNumber = startingSegmentNumber;
}

bool ZRHLSMedia::isBDMV() const
{
    std::lock_guard lock(m_mutex);
    return m_isBDMV;
}

void ZRHLSMedia::setIsBDMV(bool isBDMV)
{
    std::lock_guard lock(m_mutex);
    m_isBDMV = isBDMV;
}

// ---- Probing

QStringList ZRHLSMedia::probeArguments() const
{
    // With an input and no output, ffmpeg only describes the input, on standard error.
    return ZRFFmpeg::arguments({QStringLiteral("-i"), path()});
}

void ZRHLSMedia::getInfo(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Blocks the calling thread until ffmpeg ends or the time-out ends it.
    const mv::ChildProcess::Result result =
        mv::ChildProcess::run(ZRFFmpeg::programPath(), probeArguments(), timeoutMs);
    if (!result.started)
        std::printf("Could not run ffmpeg to probe the media: %s\n", qPrintable(result.errorString));
    else if (result.timedOut)
        std::printf("The probe of the media took longer than %d ms and was ended.\n", timeoutMs);
    // What a probe that was ended had written still counts: it may already list everything.
    parseFFmpegInfo(result.standardError);
    std::printf("Parsed in %.3fs\n", timer.elapsed() / 1000.0);
}

void ZRHLSMedia::parseWithCompletionHandler(std::function<void()> handler, int delaySeconds)
{
    // The shared pointer keeps the media alive until the pool task and the posted handler have
    // run.
    std::shared_ptr<ZRHLSMedia> self = shared_from_this();
    QThreadPool::globalInstance()->start([self, handler = std::move(handler), delaySeconds] {
        self->getInfo();
        if (!handler)
            return;
        // A delay below one second posts the handler at once; otherwise it runs after delaySeconds
        // × 1000 ms, e.g. 2 gives 2000 ms.
        if (delaySeconds < 1)
            mv::MainQueue::post([self, handler] { handler(); });
        else
            mv::MainQueue::postAfter(self.get(), delaySeconds * 1000, [self, handler] { handler(); });
    });
}

namespace {

// The patterns of a stream line. Made per parse: a parse runs on any thread.
struct StreamPatterns
{
    static QRegularExpression insensitive(const QString& pattern)
    {
        return QRegularExpression(pattern, QRegularExpression::CaseInsensitiveOption);
    }

    // Captures the stream number after the colon: "Stream #0:1(eng): Audio: aac" gives 1.
    QRegularExpression number = insensitive(QStringLiteral("Stream #[0-9]+:([0-9]+).*?:"));
    // Captures the first word followed by a colon after the label: "Audio" in the line above,
    // lowercased by the parser.
    QRegularExpression kind = insensitive(QStringLiteral("Stream #[0-9]+:[0-9]+.*?: (\\w+):"));
    // Captures a language given in parentheses right after the number, "eng" above.
    QRegularExpression language = insensitive(QStringLiteral("Stream #\\d+:\\d+\\((.*?)\\):"));
    // Captures the word after the kind: "aac" above.
    QRegularExpression codec = insensitive(QStringLiteral("Stream.*?:.*?: \\w+: (\\w+)"));
    // Captures the second comma-separated field after "Video:": "Video: h264 (High), yuv420p(tv),
    // 1920x1080" gives "yuv420p".
    QRegularExpression pixelFormat = insensitive(QStringLiteral("Video:.*?, (.*?)(?:,|\\(|$)"));
    QRegularExpression sampleRate = insensitive(QStringLiteral("(\\d+) Hz"));
    QRegularExpression frameRate = insensitive(QStringLiteral("([0-9]*\\.?[0-9]+) fps"));
    // Captures the field after the rate: "48000 Hz, stereo, fltp" gives "stereo".
    QRegularExpression channels = insensitive(QStringLiteral("\\d+ Hz, (.*?)(?:,|$)"));
    // Captures the number and an optional unit letter: "128 kb/s" gives 128 and "k".
    QRegularExpression bitrate = insensitive(QStringLiteral("(\\d+) (\\w)?b\\/s"));
    // Needs a comma or the line's end after the size or its bracket: "1920x1080 [SAR 1:1 DAR
    // 16:9]," gives 1920 and 1080.
    QRegularExpression size = insensitive(QStringLiteral("(\\d+)x(\\d+)(?: \\[.*?\\])?(?:,|$)"));
    // Case-sensitive; the value must not be empty, so a bare "Metadata:" header line does not
    // match, while "title : Main" gives "title" and "Main".
    QRegularExpression metadata = QRegularExpression(QStringLiteral("^(\\S+?)\\s*:\\s*(.+?)$"));
};

} // namespace

// Unlike QString::trimmed, only spaces and tabs are removed; a carriage return or any other
// whitespace stays in the line.
QString ZRHLSMedia::trimmedOfBlanks(const QString& line)
{
    qsizetype start = 0;
    qsizetype end = line.size();
    auto isBlank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && isBlank(line.at(start)))
        ++start;
    while (end > start && isBlank(line.at(end - 1)))
        --end;
    return line.mid(start, end - start);
}

void ZRHLSMedia::parseFFmpegInfo(const QByteArray& output)
{
    // Lossy on purpose: ffmpeg prints file names as bytes, and a name in another encoding must
    // not throw away the whole listing.
    const QString text = QString::fromUtf8(output);
    const StreamPatterns patterns;

    // The result is built aside and published at the end, so that readers never see a half-made
    // stream. Per-class counts continue those of the streams already listed.
    StreamList existing = streams();
    StreamList added;
    QMap<QString, QString> addedMetadata;
    bool hasDuration = false;
    float parsedDuration = 0;
    int videoCount = 0, audioCount = 0, subtitleCount = 0;
    // For example, with two audio streams already listed, the next parsed audio stream gets
    // subindex 2.
    for (const auto& stream : existing) {
        if (std::dynamic_pointer_cast<ZRVideoStream>(stream))
            ++videoCount;
        else if (std::dynamic_pointer_cast<ZRAudioStream>(stream))
            ++audioCount;
        else if (std::dynamic_pointer_cast<ZRSubtitleStream>(stream))
            ++subtitleCount;
    }

    // Decides where a metadata line goes: the media until the first stream line, the latest stream
    // after one, and nowhere after a chapter line.
    enum class Owner
    {
        None,
        Media,
        Stream
    };
    Owner owner = Owner::Media;
    std::shared_ptr<ZRStream> ownerStream;

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& rawLine : lines) {
        const QString line = trimmedOfBlanks(rawLine);
        if (line.isEmpty())
            continue;

        // Any line with "Duration:" is consumed here. "Duration: 00:01:02.50, start: 0.000000,
        // bitrate: 1234 kb/s" keeps the head before the first ", ", splits it into two words and
        // rounds 62.5 up to 63 seconds; "Duration: N/A" also has two words and sets the duration
        // to 0.
        if (line.contains(QLatin1String("Duration:"))) {
            const qsizetype comma = line.indexOf(QLatin1String(", "));
            const QString head = comma < 0 ? line : line.left(comma);
            const QStringList parts = head.split(QLatin1Char(' '));
            if (parts.size() == 2) {
                const float seconds = std::round(parseTimeStampStr(parts.at(1)));
                hasDuration = true;
                parsedDuration = seconds;
                std::printf("Duration: %s (%.2fs)\n", qPrintable(parts.at(1)), double(seconds));
            }
            continue;
        }

        if (line.contains(QLatin1String("Stream"))) {
            // Only a line that begins with a stream label makes a stream: a tag value that merely
            // mentions "Stream #0:9: Video: ..." (a title, a file name) must not invent one.
            if (!line.startsWith(QLatin1String("Stream #")))
                continue;
            // Without a number the line makes no stream, whatever its kind.
            const auto numberMatch = patterns.number.match(line);
            const int number = numberMatch.hasMatch() ? numberMatch.captured(1).toInt() : -1;
            std::printf("Stream ID: %d\n", number);
            const auto kindMatch = patterns.kind.match(line);
            const QString kind = kindMatch.hasMatch() ? kindMatch.captured(1).toLower() : QString();
            std::printf("Type: %s\n", qPrintable(kind));

            std::shared_ptr<ZRStream> stream;
            std::shared_ptr<ZRVideoStream> video;
            std::shared_ptr<ZRAudioStream> audio;
            if (number != -1) {
                if (kind == QLatin1String("video")) {
                    video = std::make_shared<ZRVideoStream>(number, videoCount++);
                    stream = video;
                } else if (kind == QLatin1String("audio")) {
                    audio = std::make_shared<ZRAudioStream>(number, audioCount++);
                    stream = audio;
                } else if (kind == QLatin1String("subtitle")) {
                    stream = std::make_shared<ZRSubtitleStream>(number, subtitleCount++);
                }
            }
            // Other kinds (data, attachment) make nothing and leave the owner as it was.
            if (!stream)
                continue;
            // From here on, metadata lines belong to this stream until the next stream or chapter
            // line.
            added.append(stream);
            owner = Owner::Stream;
            ownerStream = stream;

            if (const auto m = patterns.language.match(line); m.hasMatch()) {
                stream->setLang(m.captured(1).toLower());
                std::printf("Language: %s\n", qPrintable(stream->lang()));
            }
            // Every pattern is tried on every stream line and logged, but a value is stored only
            // on the stream class that holds it.
            if (const auto m = patterns.codec.match(line); m.hasMatch()) {
                stream->setCodec(m.captured(1));
                std::printf("Codec: %s\n", qPrintable(stream->codec()));
            }
            if (const auto m = patterns.pixelFormat.match(line); m.hasMatch()) {
                std::printf("Pixel format: %s\n", qPrintable(m.captured(1)));
                if (video)
                    video->setPixelFormat(m.captured(1));
            }
            if (const auto m = patterns.sampleRate.match(line); m.hasMatch()) {
                std::printf("Sample rate: %s\n", qPrintable(m.captured(1)));
                if (audio)
                    audio->setSampleRate(m.captured(1).toInt());
            }
            if (const auto m = patterns.frameRate.match(line); m.hasMatch()) {
                const float fps = m.captured(1).toFloat();
                std::printf("Average frame rate: %.2f\n", double(fps));
                if (video)
                    video->setFps(fps);
            }
            if (const auto m = patterns.channels.match(line); m.hasMatch()) {
                std::printf("Channels: %s\n", qPrintable(m.captured(1)));
                if (audio)
                    audio->setChannelConfig(m.captured(1));
            }
            // Only lowercase "k" and "m" scale the value: "128 kb/s" becomes 128000; any other
            // letter leaves the number as written.
            if (const auto m = patterns.bitrate.match(line); m.hasMatch()) {
                const QString unit = m.captured(2);
                long long value = m.captured(1).toLongLong();
                if (unit == QLatin1String("k"))
                    value *= 1000;
                else if (unit == QLatin1String("m"))
                    value *= 1000000;
                // Clamped before the narrowing to int, so a very large value stays at INT32_MAX.
                stream->setBitrate(int(std::min<long long>(value, INT32_MAX)));
                std::printf("Bitrate: %s %sb/s\n", qPrintable(m.captured(1)), qPrintable(unit));
            }
            if (const auto m = patterns.size.match(line); m.hasMatch()) {
                std::printf("Size: %sx%s\n", qPrintable(m.captured(1)), qPrintable(m.captured(2)));
                if (video) {
                    video->setWidth(m.captured(1).toInt());
                    video->setHeight(m.captured(2).toInt());
                }
            }
            continue;
        }

        // Chapter metadata is dropped; owners come back only with the next stream line.
        if (line.contains(QLatin1String("Chapter"))) {
            owner = Owner::None;
            ownerStream.reset();
            continue;
        }

        // Media keys are lowercased before storing; stream keys keep their case.
        const auto m = patterns.metadata.match(line);
        if (!m.hasMatch())
            continue;
        const QString key = m.captured(1);
        const QString value = m.captured(2);
        std::printf("Metadata key: %s, value: %s\n", qPrintable(key), qPrintable(value));
        if (owner == Owner::Stream)
            ownerStream->setMetaValue(key, value);
        else if (owner == Owner::Media)
            addedMetadata.insert(key.toLower(), value);
    }

    // Everything is published under one lock: a duration only when one was parsed, metadata merged
    // over existing keys, and new streams appended after the old ones.
    std::lock_guard lock(m_mutex);
    if (hasDuration)
        m_duration = parsedDuration;
    for (auto it = addedMetadata.cbegin(); it != addedMetadata.cend(); ++it)
        m_metadata.insert(it.key(), it.value());
    m_streams.append(added);
}

// "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5 and "02:03" gives 123; any other number of parts
// gives 0, and a part that is not a number counts as 0.
float ZRHLSMedia::parseTimeStampStr(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() == 2)
        return parts.at(0).toFloat() * 60.0f + parts.at(1).toFloat();
    if (parts.size() == 3)
        return parts.at(0).toFloat() * 3600.0f + parts.at(1).toFloat() * 60.0f + parts.at(2).toFloat();
    return 0;
}

// ---- Stream queries

std::shared_ptr<ZRAudioStream> ZRHLSMedia::audioStreamWithID(int subindex) const
{
    // Looks up by subindex, the position among audio streams, not by ffmpeg's stream index; the
    // first match wins.
    for (const auto& stream : streamsOfType<ZRAudioStream>()) {
        if (stream->subindex() == subindex)
            return stream;
    }
    return nullptr;
}

std::shared_ptr<ZRSubtitleStream> ZRHLSMedia::subtitleStreamWithID(int subindex) const
{
    for (const auto& stream : streamsOfType<ZRSubtitleStream>()) {
        if (stream->subindex() == subindex)
            return stream;
    }
    return nullptr;
}

// Streams with the png or mjpeg codec are passed over; the first other video stream is answered,
// null when there is none.
std::shared_ptr<ZRVideoStream> ZRHLSMedia::mainVideoStream() const
{
    for (const auto& stream : streamsOfType<ZRVideoStream>()) {
        const QString codec = stream->codec();
        if (codec != QLatin1String("png") && codec != QLatin1String("mjpeg"))
            return stream;
    }
    return nullptr;
}

bool ZRHLSMedia::hasVideo() const
{
    return countOfStreamsOfType<ZRVideoStream>() > 0;
}

bool ZRHLSMedia::hasAudio() const
{
    return countOfStreamsOfType<ZRAudioStream>() > 0;
}

bool ZRHLSMedia::hasPgsSubtitles() const
{
    for (const auto& stream : streamsOfType<ZRSubtitleStream>()) {
        if (stream->type() == ZRSubtitleStreamTypeEmbedded && stream->isPgsSubtitle())
            return true;
    }
    return false;
}

// A webm file is judged by whether it has a video stream; every other extension by the audio
// extension list alone.
bool ZRHLSMedia::isAudio() const
{
    const QString extension = MVMIMETypeAdditions::lowercasedExtension(path());
    if (extension == QLatin1String("webm"))
        return !hasVideo();
    return MVExtensionLists::isExtension(extension, MVFileClassAudio);
}

int ZRHLSMedia::textBasedEmbeddedSubtitleCount() const
{
    int count = 0;
    for (const auto& stream : streamsOfType<ZRSubtitleStream>()) {
        if (stream->type() == ZRSubtitleStreamTypeEmbedded && !stream->isImageBased())
            ++count;
    }
    return count;
}

// With no subtitle streams this answers true; otherwise only the first subtitle stream's codec
// decides.
bool ZRHLSMedia::isTextBasedSubtitles() const
{
    const auto subtitles = streamsOfType<ZRSubtitleStream>();
    if (subtitles.isEmpty())
        return true;
    return subtitles.first()->codec().toLower() != QLatin1String("dvd_subtitle");
}

// ---- Frame grabs, artwork, subtitle file conversion

void ZRHLSMedia::saveScreenshotAt(int position, const QString& outputDirPath, std::function<void()> handler)
{
    std::shared_ptr<ZRHLSMedia> self = shared_from_this();
    QThreadPool::globalInstance()->start([self, position, outputDirPath, handler = std::move(handler)] {
        // A position past the duration grabs at second 1; with an unprobed duration of 0, any
        // position above 0 does too.
        const int at = position > self->duration() ? 1 : position;
        const auto videos = self->streamsOfType<ZRVideoStream>();
        const QSizeF size =
            videos.isEmpty() ? QSizeF(0, 0) : QSizeF(videos.first()->width(), videos.first()->height());
        // The old picture is removed first, so a run that writes nothing leaves no earlier
        // screenshot behind.
        QFile::remove(QDir(outputDirPath).filePath(QStringLiteral("screenshot.jpg")));
        QElapsedTimer timer;
        timer.start();
        const QStringList arguments =
            ZRVideoArtCreationOperation::frameGrabArguments(self->path(), at, size, outputDirPath);
        ZRFFmpeg::runDiscardingOutput(arguments);
        std::printf("Screenshot was taken in %.3fs.\n", timer.elapsed() / 1000.0);
        // The handler runs whatever ffmpeg's exit status was.
        if (handler)
            mv::MainQueue::post([self, handler] { handler(); });
    });
}

void ZRHLSMedia::extractAlbumArtworkTo(const QString& outputDirPath,
                                       std::function<void(const QString& path)> handler)
{
    std::shared_ptr<ZRHLSMedia> self = shared_from_this();
    QThreadPool::globalInstance()->start([self, outputDirPath, handler = std::move(handler)] {
        const QString output = QDir(outputDirPath).filePath(QStringLiteral("artwork.jpg"));
        QFile::remove(output);
        QElapsedTimer timer;
        timer.start();
        // "-update 1": one picture, so a "%" in the folder's path stays a "%".
        ZRFFmpeg::runDiscardingOutput({QStringLiteral("-y"), QStringLiteral("-i"), self->path(),
                                       QStringLiteral("-an"), QStringLiteral("-vcodec"),
                                       QStringLiteral("copy"), QStringLiteral("-update"), QStringLiteral("1"),
                                       output},
                                      kArtworkTimeoutMs);
        std::printf("Artwork was extracted in %.3fs.\n", timer.elapsed() / 1000.0);
        std::fflush(stdout);
        // The handler gets the output path whether or not ffmpeg wrote the file.
        if (handler)
            mv::MainQueue::post([self, handler, output] { handler(output); });
    });
}

QString ZRHLSMedia::convertSubtitlesAtPath(const QString& inputPath, const QString& format, bool withRenaming,
                                           bool fixingPosition)
{
    const QFileInfo input(inputPath);
    // "movie.en.srt" keeps the name "movie.en"; the output always lands in the input's folder.
    const QString name = withRenaming ? CocoaAdditions::uuidString() : input.completeBaseName();
    const QString output = QDir(input.path()).filePath(name + QLatin1Char('.') + format);
    const bool fixVtt = fixingPosition && format == QLatin1String("vtt");

    if (input.suffix().toLower() == format && !fixVtt) {
        // QFile::copy does not overwrite, so an existing output, including the input itself when
        // it is not renamed, gives an empty result.
        if (!QFile::copy(inputPath, output)) {
            std::printf("Could not copy the subtitle file %s to %s.\n", qPrintable(inputPath),
                        qPrintable(output));
            return QString();
        }
        return output;
    }

    // "-y" overwrites an existing output; ffmpeg picks the output format from the file extension.
    const int status =
        ZRFFmpeg::runDiscardingOutput({QStringLiteral("-y"), QStringLiteral("-i"), inputPath, output});
    if (status != 0) {
        std::printf("Could not convert the subtitle file %s to %s (ffmpeg status %d).\n",
                    qPrintable(inputPath), qPrintable(format), status);
        return QString();
    }
    if (fixVtt && QFileInfo::exists(output)) {
        // The setting is clamped to 0–100, so 120 becomes 100.
        const qint64 position = std::clamp<qint64>(MVUserDefaults::subtitlePosition(), 0, 100);
        CocoaAdditions::setLinePosition(int(position), output);
    }
    return output;
}

void ZRHLSMedia::convertSubtitlesAtPath(const QString& inputPath, const QString& format, bool withRenaming,
                                        bool fixingPosition, std::function<void(const QString& path)> handler)
{
    // Runs the blocking form on a pool thread; the handler gets an empty string on failure.
    QThreadPool::globalInstance()->start([=] {
        const QString output = convertSubtitlesAtPath(inputPath, format, withRenaming, fixingPosition);
        if (handler)
            mv::MainQueue::post([handler, output] { handler(output); });
    });
}

void ZRHLSMedia::convertToWebVTTSubtitlesAtPath(const QString& inputPath, bool andFixPosition,
                                                std::function<void(const QString& path)> handler)
{
    // The name is always kept, so a converted file lands next to the input with the .vtt
    // extension.
    convertSubtitlesAtPath(inputPath, QStringLiteral("vtt"), false, andFixPosition, std::move(handler));
}

QSizeF ZRHLSMedia::recalculateSize(const QSizeF& size, float newDimension, bool isNewDimensionWidth)
{
    return ZRVideoArtCreationOperation::recalculateSize(size, newDimension, isNewDimensionWidth);
}

// ---- Changes of the stream list

void ZRHLSMedia::appendExternalSubtitleStream(const std::shared_ptr<ZRSubtitleStream>& stream)
{
    // Numbers are taken under the lock so concurrent appends get distinct ones: with one video,
    // two audio and one subtitle stream, the new stream gets index 4 and subindex 1. The stream
    // must not be null.
    std::lock_guard lock(m_mutex);
    int subtitles = 0;
    for (const auto& existing : m_streams) {
        if (std::dynamic_pointer_cast<ZRSubtitleStream>(existing))
            ++subtitles;
    }
    stream->setIndex(int(m_streams.size()));
    stream->setSubindex(subtitles);
    m_streams.append(stream);
}

std::shared_ptr<ZRSubtitleStream> ZRHLSMedia::addExternalSubtitleFileWithPath(const QString& path,
                                                                              const QString& convertedPath,
                                                                              bool andSplitIntoSegments)
{
    const QString name = QFileInfo(path).completeBaseName();
    // Index and subindex are set when the stream is appended.
    auto stream = std::make_shared<ZRSubtitleStream>(0, 0, ZRSubtitleStreamTypeExternalText);
    stream->setPath(path);
    stream->setConvertedSubtitlePath(convertedPath);
    stream->setLang(CocoaAdditions::suggestedLanguageForSubtitleFile(name));
    stream->setMetaValue(QStringLiteral("title"), name);
    if (andSplitIntoSegments) {
        // The playlists list the stream only once it has cues.
        ZRWebVTTParser parser(convertedPath);
        // A parse that fails leaves the stream with an empty cue list.
        stream->setCues(parser.parse().value_or(ZRWebVTTCueList()));
    }
    appendExternalSubtitleStream(stream);
    return stream;
}

std::shared_ptr<ZRSubtitleStream> ZRHLSMedia::addExternalSubtitleWithPath(const QString& path,
                                                                          const QString& webVTTPath)
{
    return addExternalSubtitleFileWithPath(path, webVTTPath, true);
}

std::shared_ptr<ZRSubtitleStream>
ZRHLSMedia::addYouTubeSubtitleWithLanguage(const QString& language, const QString& downloadedFilePath)
{
    // The given language serves as both lang and title, and the downloaded file is used as is for
    // both paths.
    auto stream = std::make_shared<ZRSubtitleStream>(0, 0, ZRSubtitleStreamTypeExternalText);
    stream->setPath(downloadedFilePath);
    stream->setConvertedSubtitlePath(downloadedFilePath);
    stream->setLang(language);
    stream->setMetaValue(QStringLiteral("title"), language);
    appendExternalSubtitleStream(stream);
    return stream;
}

namespace {

QString lastPathComponent(const QString& path)
{
    // "/a/b.srt" gives "b.srt"; a path without a slash is returned whole.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

std::shared_ptr<ZRSubtitleStream>
ZRHLSMedia::addExternalDvdSubtitlesWithPath(const QString& path, const PlaylistItemPtr& playingItem)
{
    const QString name = QFileInfo(path).completeBaseName();
    auto stream = std::make_shared<ZRSubtitleStream>(0, 0, ZRSubtitleStreamTypeExternalVobSub);
    stream->setCodec(QStringLiteral("dvd_subtitle"));
    stream->setPath(path);
    stream->setLang(CocoaAdditions::suggestedLanguageForSubtitleFile(name));
    stream->setMetaValue(QStringLiteral("title"), name);
    // The item's substream is carried over only when the item has a specific VobSub subtitle
    // selected, not the device's choice or none.
    if (playingItem && playingItem->selectedSubID() != ZRSubtitleIDSelectedByDevice &&
        playingItem->selectedSubID() != ZRSubtitleIDDisabled &&
        playingItem->selectedSubType() == ZRSubtitleStreamTypeExternalVobSub)
        stream->setSubstreamID(playingItem->selectedSubID());
    appendExternalSubtitleStream(stream);
    return stream;
}

void ZRHLSMedia::synchronizeWithItem(const PlaylistItemPtr& item) const
{
    if (!item)
        return;
    const int subtitleID = currentSubtitleID();
    // A device-chosen subtitle leaves the item untouched.
    if (subtitleID == ZRSubtitleIDSelectedByDevice)
        return;
    if (subtitleID == ZRSubtitleIDDisabled) {
        item->setSelectedSubType(-1);
        item->setSelectedSubID(ZRSubtitleIDDisabled);
        item->setSelectedExternalSub(QString());
        return;
    }
    const auto stream = subtitleStreamWithID(subtitleID);
    const QString path = stream ? stream->path() : QString();
    // A stream that is not found, or has no file path, is recorded as embedded with the current
    // subindex.
    if (path.isEmpty()) {
        item->setSelectedSubType(ZRSubtitleStreamTypeEmbedded);
        item->setSelectedSubID(subtitleID);
        item->setSelectedExternalSub(QString());
        return;
    }
    const ZRSubtitleStreamType type = stream->type();
    const bool vobSub = type == ZRSubtitleStreamTypeExternalVobSub;
    item->setSelectedSubType(type);
    // For VobSub the item gets the substream ID and no file name; for other external files, the
    // subindex and the file's name.
    item->setSelectedSubID(vobSub ? stream->substreamID() : subtitleID);
    item->setSelectedExternalSub(vobSub ? QString() : lastPathComponent(path));
}

void ZRHLSMedia::removeAllEmbeddedTextBasedSubtitles()
{
    std::lock_guard lock(m_mutex);
    // External streams and image-based embedded streams stay in the list.
    m_streams.removeIf([](const std::shared_ptr<ZRStream>& stream) {
        const auto subtitle = std::dynamic_pointer_cast<ZRSubtitleStream>(stream);
        return subtitle && subtitle->type() == ZRSubtitleStreamTypeEmbedded && !subtitle->isImageBased();
    });
}
