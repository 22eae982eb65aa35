/*
 * Finds a movie's external subtitle and audio files with one listing of the movie's folder per
 * search. A file is kept when it is a regular file whose lower-cased base name passes nameMatches;
 * the kept files are then sorted by extension. Subtitle matches split into bitmap files (an
 * ".idx", or a ".sub" the probe rejects) and text files, each mapped to a detected charset. The
 * short overload supplies the ffmpeg probe, the whole-file detector and the settings' threshold
 * and fallback. The async form runs the same search on the global thread pool and posts the result
 * to the main queue.
 */
#include "media/MVAutoFileMatcher.h"

#include "base/MVExtensionLists.h"
#include "base/MVUserDefaults.h"
#include "media/ZRHLSMedia.h"
#include "platform/MainQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>

#include <cstdio>
#include <memory>

namespace {

struct Candidate
{
    QString path;
    QString extension; // lower case
};

// The regular files of the movie's folder whose names match the movie's by the rule.
QList<Candidate> candidatesForMovie(const QString& moviePath, qint64 rule)
{
    const QFileInfo movie(moviePath);
    // Only the last extension goes: "Movie.Part1.mkv" gives "movie.part1".
    const QString movieName = movie.completeBaseName().toLower();
    QList<Candidate> candidates;
    const QFileInfoList entries =
        QDir(movie.path()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Drops the special files that QDir::System lets in. QFileInfo follows links, so a link to
        // a regular file passes.
        if (!entry.isFile())
            continue;
        if (!MVAutoFileMatcher::nameMatches(entry.completeBaseName().toLower(), movieName, rule))
            continue;
        candidates.append({entry.filePath(), entry.suffix().toLower()});
    }
    return candidates;
}

QString pathWithExtension(const QString& path, const QString& extension)
{
    const QFileInfo info(path);
    // For example "/m/a.SUB" with "IDX" gives "/m/a.IDX", the sibling index file looked for below.
    return info.path() + QLatin1Char('/') + info.completeBaseName() + QLatin1Char('.') + extension;
}

} // namespace

bool MVAutoFileMatcher::nameMatches(const QString& candidateName, const QString& movieName, qint64 rule)
{
    // An unknown rule value matches nothing. With Contains, the movie "film" matches the candidate
    // "film.en".
    switch (rule) {
    case MVFileNameRuleContains:
        return candidateName.contains(movieName);
    case MVFileNameRuleExact:
        return candidateName == movieName;
    case MVFileNameRuleAny:
        return true;
    default:
        return false;
    }
}

MVAutoFileMatcher::SubtitleMatches
MVAutoFileMatcher::subtitlesMatchedToMovie(const QString& moviePath, qint64 rule, bool withEncodingInfo)
{
    return subtitlesMatchedToMovie(
        moviePath, rule, withEncodingInfo, [](const QString& path) { return isTextBasedSubtitleFile(path); },
        detectCharsetOfFile, MVUserDefaults::subtitleEncodingConfidenceThreshold(),
        MVUserDefaults::subtitleFallbackEncoding());
}

MVAutoFileMatcher::SubtitleMatches
MVAutoFileMatcher::subtitlesMatchedToMovie(const QString& moviePath, qint64 rule, bool withEncodingInfo,
                                           const SubtitleProbe& probe, const CharsetDetector& detector,
                                           float threshold, quint32 fallbackEncoding)
{
    SubtitleMatches matches;
    const QStringList subtitleExtensions = MVExtensionLists::getExtensionsForType(MVFileClassSubtitles);
    for (const Candidate& candidate : candidatesForMovie(moviePath, rule)) {
        if (!subtitleExtensions.contains(candidate.extension))
            continue;
        // An index file is always bitmap and is never probed.
        if (candidate.extension == QLatin1String("idx")) {
            matches.bitmap.append(candidate.path);
            continue;
        }
        if (candidate.extension == QLatin1String("sub")) {
            // An idx/sub pair counts once, through its index file.
            if (QFileInfo(pathWithExtension(candidate.path, QStringLiteral("idx"))).isFile() ||
                QFileInfo(pathWithExtension(candidate.path, QStringLiteral("IDX"))).isFile())
                continue;
            // A rejected ".sub" holds VobSub pictures. An accepted one falls through to the text
            // handling below.
            if (!probe(candidate.path)) {
                matches.bitmap.append(candidate.path);
                continue;
            }
        }
        // Without encoding information every text file is kept, with an empty charset.
        if (!withEncodingInfo) {
            matches.text.insert(candidate.path, QString());
            continue;
        }
        const QString charset =
            MVFileUtils::charsetForDetection(detector(candidate.path), threshold, fallbackEncoding);
        // Only files with no usable charset are left out, so the result may be shorter than the
        // list of matches.
        if (charset.isEmpty()) {
            std::printf("[Subtitles] Leaving out %s: its character set cannot be told.\n",
                        QFile::encodeName(candidate.path).constData());
            continue;
        }
        matches.text.insert(candidate.path, charset);
    }
    return matches;
}

void MVAutoFileMatcher::subtitlesMatchedToMovieAsync(const QString& moviePath, qint64 rule,
                                                     bool withEncodingInfo,
                                                     std::function<void(const SubtitleMatches&)> completion)
{
    QThreadPool::globalInstance()->start(
        [moviePath, rule, withEncodingInfo, completion = std::move(completion)] {
            // The result goes into a shared_ptr, so the closure posted to the main queue shares it
            // with this worker.
            auto matches =
                std::make_shared<SubtitleMatches>(subtitlesMatchedToMovie(moviePath, rule, withEncodingInfo));
            // Without a completion the search still runs, but nothing is posted.
            if (completion)
                mv::MainQueue::post([matches, completion] { completion(*matches); });
        });
}

QStringList MVAutoFileMatcher::externalAudioTracksMatchedToMovie(const QString& moviePath, qint64 rule)
{
    const QString movie = QFileInfo(moviePath).absoluteFilePath();
    QStringList tracks;
    for (const Candidate& candidate : candidatesForMovie(moviePath, rule)) {
        // Comparing absolute paths keeps the movie out when its own extension counts as audio.
        if (MVExtensionLists::isExtension(candidate.extension, MVFileClassAudio) &&
            QFileInfo(candidate.path).absoluteFilePath() != movie)
            tracks.append(candidate.path);
    }
    return tracks;
}

bool MVAutoFileMatcher::isTextBasedSubtitleFile(const QString& path, int timeoutMs)
{
    auto media = std::make_shared<ZRHLSMedia>(path);
    // Blocks for up to timeoutMs while ffmpeg reads the file.
    media->getInfo(timeoutMs);
    return media->isTextBasedSubtitles();
}

MVFileUtils::Detection MVAutoFileMatcher::detectCharsetOfFile(const QString& path)
{
    QFile file(path);
    // An unreadable file gives an empty Detection.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return MVFileUtils::detectCharset(file.readAll());
}
