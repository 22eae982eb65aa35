// MVDeviceSender: media preparation (buffer, media information, subtitles and audio tracks found
// beside the file), native serving and the choice of tracks while streaming.

#include "core/MVDeviceSender.h"

#include "base/Localizer.h"
#include "base/MVExtensionLists.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVFileUtils.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/MVAutoFileMatcher.h"
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRMediaGetInfoOperation.h"
#include "media/ZRSubtitleConversionOperation.h"
#include "media/ZRSubtitleStream.h"
#include "platform/OperationQueue.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>

// ---- Media preparation

float MVDeviceSender::bufferDurationForFile(float setting, const QUrl& url, double mediaDuration)
{
    // The user's setting is kept, except for a local audio file whose lowercased extension is not
    // webm: its buffer becomes at least the smaller of 375 and the media's length. With a setting
    // of 20, a 120 s mp3 gets 120, a 600 s mp3 gets 375, and a video or a remote URL keeps 20.
    float buffer = setting;
    if (url.isLocalFile()) {
        const QString extension = QFileInfo(url.toLocalFile()).suffix().toLower();
        if (extension != QLatin1String("webm") && MVExtensionLists::isExtension(extension, MVFileClassAudio))
            buffer = std::max(buffer, float(std::min(375.0, mediaDuration)));
    }
    return buffer;
}

// With no playing item an empty QUrl is passed, which is not a local file, so the user's setting
// comes back unchanged. With no media the length is 0, which could only lower the audio branch's
// minimum to 0, so the setting is then returned as is.
float MVDeviceSender::streamingBufferDuration() const
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    const double duration = m_streamingMedia ? m_streamingMedia->duration() : 0.0;
    return bufferDurationForFile(MVUserDefaults::streamingBufferDuration(), item ? item->URL() : QUrl(),
                                 duration);
}

// An empty path on either side never matches. This keeps two missing paths from counting as the
// same file.
bool MVDeviceSender::isPlayingFile(const QString& playingPath, const QString& mediaPath, bool isBDMV)
{
    if (playingPath.isEmpty() || mediaPath.isEmpty())
        return false;
    if (mediaPath == playingPath)
        return true;
    if (!isBDMV)
        return false;
    // A slash is appended before the prefix test so that a played folder /m/Disc matches
    // /m/Disc/STREAM/1.m2ts but not /m/Disc2/STREAM/1.m2ts. A path that already ends in a slash is
    // used as it is.
    const QString folder = playingPath.endsWith(u'/') ? playingPath : playingPath + u'/';
    return mediaPath.startsWith(folder);
}

// A missing item or missing media counts as another item playing, so callers such as
// mediaInfoParsed stop instead of acting on a stale result. A remote URL is compared in its full
// text form, a local one as a file path.
bool MVDeviceSender::isAnotherItemPlaying() const
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!item || !m_streamingMedia)
        return true;
    const QUrl url = item->URL();
    const QString playingPath = url.isLocalFile() ? url.toLocalFile() : url.toString();
    return !isPlayingFile(playingPath, m_streamingMedia->path(), m_streamingMedia->isBDMV());
}

// The working folder is emptied first, so copies left by an earlier item are never returned. Text
// subtitles come back as the paths of their copies in the target folder. DVD picture subtitles
// (.idx, binary .sub, matched bitmaps) are added to the media directly and are not in the list.
// Conversion applies when the setting asks for it or when the receiver is not DLNA.
QStringList MVDeviceSender::getAllExternalSubtitleFiles()
{
    MVFileManagerAdditions::clearSubsWorkingDir();
    const QString target = MVFileManagerAdditions::hlsExternalSubtitlesDirectory();
    QStringList result;
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media)
        return result;
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    const bool convert = MVUserDefaults::shouldConvertSubsToUTF8() || !isDLNA();

    // Text files get UTF-8 copies, one file at a time, read in their charset or else in the
    // fallback encoding. A file the user chose that reads in neither is left out, and the user
    // is told which; receivers never get text that is not UTF-8. Without conversion (a DLNA
    // renderer that takes the files as they are) the files are copied unchanged.
    const auto takeTextFiles = [&](const QMap<QString, QString>& encodings, const QStringList& paths,
                                   bool chosenByUser) {
        QStringList unconverted;
        for (const QString& path : paths) {
            if (!convert) {
                unconverted << path;
                continue;
            }
            // Auto-matched files with no known charset are skipped. A file the user chose is still
            // tried, and encodings.value then gives an empty charset.
            if (!chosenByUser && !encodings.contains(path))
                continue;
            const QString copy = MVFileUtils::convertToUTF8SubtitleFile(path, encodings.value(path), target);
            if (!copy.isEmpty()) {
                result << copy;
                continue;
            }
            std::printf("[Sender] The subtitles %s cannot be read; they are left out.\n", qPrintable(path));
            // Only files the user chose raise an alert. Unreadable auto-matched files are just
            // logged.
            if (chosenByUser && m_host)
                m_host->runAlertCouldNotAddSubtitles(path);
        }
        if (unconverted.isEmpty())
            return;
        // Unconverted files are copied in one batch after the loop. If the copy gives no result,
        // none of them reach the list.
        if (const auto copies = MVFileManagerAdditions::copySubtitlesAtPaths(unconverted, target))
            result += *copies;
    };

    QStringList textFiles;
    for (const QString& path : item ? item->loadedSubs() : QStringList()) {
        const QString extension = QFileInfo(path).suffix().toLower();
        // The .idx files are DVD picture subtitles. A .sub file can be either text or picture, so
        // its content decides which path it takes.
        if (extension == QLatin1String("idx")) {
            media->addExternalDvdSubtitlesWithPath(path, item);
        } else if (extension == QLatin1String("sub")) {
            if (MVAutoFileMatcher::isTextBasedSubtitleFile(path))
                textFiles << path;
            else
                media->addExternalDvdSubtitlesWithPath(path, item);
        } else {
            textFiles << path;
        }
    }
    // Without conversion an empty map is passed. takeTextFiles never reads it in that mode, so the
    // charsets are not looked up at all.
    if (!textFiles.isEmpty())
        takeTextFiles(convert ? MVFileUtils::encodingInfoOfSubtitleFilesAtPaths(textFiles)
                              : QMap<QString, QString>(),
                      textFiles, true);

    const MVAutoFileMatcher::SubtitleMatches matches =
        MVAutoFileMatcher::subtitlesMatchedToMovie(media->path(), MVUserDefaults::subFileNameRule(), convert);
    // Matches with an empty charset are left out of the map. Because these files were not chosen
    // by the user, the check in takeTextFiles then skips them when converting. They are still
    // copied as they are when not converting.
    if (!matches.text.isEmpty()) {
        QMap<QString, QString> encodings;
        for (auto it = matches.text.begin(); it != matches.text.end(); ++it) {
            if (!it.value().isEmpty())
                encodings.insert(it.key(), it.value());
        }
        takeTextFiles(encodings, matches.text.keys(), false);
    }
    for (const QString& path : matches.bitmap)
        media->addExternalDvdSubtitlesWithPath(path, item);
    return result;
}

// Steps for a new item: the old link is cleared, the resume point is recorded, and the whole HLS
// folder of any earlier run is deleted. The media is then created from the local path and the
// state is set to PlayRequested before the information operation is queued. mediaInfoParsed drops
// any result that arrives after the state has moved on.
void MVDeviceSender::startParsingMedia(const QUrl& url, float startPosition)
{
    setLink(QString());
    beginResumePoint(startPosition);
    if (QFileInfo::exists(hlsDirectory()))
        MVFileManagerAdditions::removeItemAtPath(hlsDirectory());
    m_streamingMedia = std::make_shared<ZRHLSMedia>(url.toLocalFile());
    setState(MVDeviceSenderStatePlayRequested);
    willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg1")), 0,
                             &MVDeviceSender::cancelParsingMedia, nullptr);
    m_getInfoQueue = std::make_shared<mv::OperationQueue>(QStringLiteral("Media information"));
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    // The callback holds only a weak pointer, so a sender destroyed before parsing finishes is
    // never called back.
    m_getInfoQueue->add(
        std::make_shared<ZRMediaGetInfoOperation>(m_streamingMedia, [weak](const QVariantMap& result) {
            if (const auto self = weak.lock())
                self->mediaInfoParsed(result);
        }));
}

// Checks run in order: the state must still be PlayRequested, the item must be the one being
// parsed, and the media must have audio or video. Then a length of 0 or less raises an alert, and
// a length from 0 to under 1 s skips silently to the next item. For example, 0 alerts, 0.5 moves
// on, and 3600 goes ahead.
void MVDeviceSender::mediaInfoParsed(const QVariantMap& result)
{
    Q_UNUSED(result);
    // A cancel or a new request changes the state, which makes a late result from the queue do
    // nothing here.
    if (state() != MVDeviceSenderStatePlayRequested)
        return;
    if (isAnotherItemPlaying()) {
        logMessage(QStringLiteral("mediaInfoParsed: another item is being played."));
        return;
    }
    if (m_streamingMedia && !m_streamingMedia->hasAudio() && !m_streamingMedia->mainVideoStream()) {
        // Nothing to stream (gone, or not a media file): the item is marked failed and the user
        // told why, instead of being left at Start.
        const QString path = m_streamingMedia->path();
        if (const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr)
            item->setFailedToPlay(true);
        if (!QFileInfo::exists(path)) {
            logMessage(QStringLiteral("%1 does not exist.").arg(path));
            alertAndStop(Localizer::localizedStringForKey(QStringLiteral("alertFileDoesNotExistTitle")),
                         Localizer::localizedStringForKey(QStringLiteral("alertFileDoesNotExistInfo")));
        } else {
            logMessage(QStringLiteral("%1 holds no video or audio.").arg(path));
            alertAndStop(Localizer::localizedStringForKey(QStringLiteral("alert.fileCannotBePlayed.title")),
                         Localizer::format(QStringLiteral("alert.fileCannotBePlayed.info"),
                                           {QFileInfo(path).fileName()}));
        }
        return;
    }
    if (m_streamingMedia && m_streamingMedia->duration() <= 0) {
        // No length (a file still being written, or written to a pipe): the stream cannot be
        // made. The user is told why; the item's stored point stays as it was, since nothing
        // played.
        const QString name = QFileInfo(m_streamingMedia->path()).fileName();
        logMessage(QStringLiteral("%1 has no length that can be read: it cannot be streamed.").arg(name));
        alertAndStop(Localizer::localizedStringForKey(QStringLiteral("alert.lengthUnknown.title")),
                     Localizer::format(QStringLiteral("alert.lengthUnknown.info"), {name}));
        return;
    }
    // This case also covers media that has gone away: the next playlist item is tried when there
    // is a host, and otherwise the controller stops the sender.
    if (!m_streamingMedia || m_streamingMedia->duration() < 1) {
        if (m_host)
            m_host->playNextItemFromPlaylist();
        else
            stopThroughController();
        return;
    }
    // From here on, the duration is known to be at least 1 s and the item is confirmed as the one
    // playing.
    sendGAEventOnStartStreaming();
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    updatePlayingItemDurationIfNeeded();
    mediaDidFinishParsing();
}

// There are three routes. Embedded text subtitles with subtitles and extraction both enabled start
// an asynchronous extraction that continues in allSubtitlesExtracted. In every other case embedded
// text subtitles are removed, and the chain then goes on to external subtitles when subtitles are
// enabled, or straight to audio tracks when they are not.
void MVDeviceSender::prepareToPlay()
{
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media)
        return;
    const bool enabled = MVUserDefaults::areSubtitlesEnabledWhenStreaming();
    if (media->textBasedEmbeddedSubtitleCount() > 0) {
        if (enabled && MVUserDefaults::isSubtitlesExtractionEnabled()) {
            m_subtitleExtractionQueue =
                std::make_shared<mv::OperationQueue>(QStringLiteral("Subtitle extraction"));
            setState(MVDeviceSenderStatePreparing);
            // The total is 1.0 because updateProgress reports a fraction clamped to 1.
            willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg2")), 1.0,
                                     &MVDeviceSender::cancelExtractingSubtitles,
                                     &MVDeviceSender::skipExtractingSubtitles);
            std::weak_ptr<MVDeviceSender> weak = weak_from_this();
            auto operation = std::make_shared<ZRAllSubtitlesAtOnceExtractionOperation>(
                media,
                QDir(MVFileManagerAdditions::hlsTemporaryDirectory()).filePath(QStringLiteral("subtitles")),
                [weak](const QVariantMap& result) {
                    if (const auto self = weak.lock())
                        self->allSubtitlesExtracted(result);
                },
                [weak](const QVariantMap& progress) {
                    if (const auto self = weak.lock())
                        self->updateProgress(progress);
                });
            // The operation gets the receiver's settings before it is queued, so the run uses them
            // from its start.
            operation->setShouldSplitIntoSegments(splitsSubtitlesIntoSegments());
            configureSubtitleExtraction(*operation);
            m_extractionOperation = operation;
            m_subtitleExtractionQueue->add(operation);
            return;
        }
        media->removeAllEmbeddedTextBasedSubtitles();
    }
    if (enabled)
        tryToFindAndConvertExternalSubtitles();
    else
        tryToFindExternalAudioTracksAndStartPlayback();
}

// The operation reference is dropped first, even when the result is then ignored. The state check
// drops results that arrive after a cancel or skip has moved the sender on. A nonzero status drops
// all embedded text subtitles; the chain then continues as it does after a success.
void MVDeviceSender::allSubtitlesExtracted(const QVariantMap& result)
{
    m_extractionOperation.reset();
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media || state() != MVDeviceSenderStatePreparing)
        return;
    if (result.value(QStringLiteral("status")).toInt() != 0) {
        media->removeAllEmbeddedTextBasedSubtitles();
    } else {
        for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
            if (!stream->isImageBased() && QFileInfo::exists(stream->convertedSubtitlePath()))
                logMessage(QStringLiteral("Subtitles #%1 were extracted to: %2.")
                               .arg(stream->subindex())
                               .arg(stream->convertedSubtitlePath()));
        }
    }
    tryToFindAndConvertExternalSubtitles();
}

// The counters are reset before any operation is queued, so each callback compares against this
// batch's total. An empty list still shows the action, then moves straight on to audio tracks.
void MVDeviceSender::handleExternalSubtitleFiles(const QStringList& paths)
{
    m_subtitleConversionQueue = std::make_shared<mv::OperationQueue>(QStringLiteral("Subtitle conversion"));
    subtitleToConvertCount = quint64(paths.size());
    convertedSubtitleCount = 0;
    willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg3")),
                             double(paths.size()), &MVDeviceSender::cancelConvertingExternalSubtitles,
                             &MVDeviceSender::skipConvertingSubtitles);
    if (paths.isEmpty()) {
        tryToFindExternalAudioTracksAndStartPlayback();
        return;
    }
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    for (const QString& path : paths) {
        auto operation =
            std::make_shared<ZRSubtitleConversionOperation>(path, [weak](const QVariantMap& result) {
                if (const auto self = weak.lock())
                    self->externalSubtitleConverted(result);
            });
        configureSubtitleConversion(*operation);
        m_subtitleConversionQueue->add(operation);
    }
}

void MVDeviceSender::externalSubtitleConverted(const QVariantMap& result)
{
    // Every result counts, whether it failed or succeeded, so a failed file never stalls the
    // chain. Playback starts once, when the count equals the total. With 3 files, it starts on the
    // third result.
    ++convertedSubtitleCount;
    const QString input = result.value(QStringLiteral("input")).toString();
    const QString output = result.value(QStringLiteral("output")).toString();
    // A nonzero status adds nothing and logs nothing. A zero status with no output is logged as a
    // failure.
    if (m_streamingMedia && result.value(QStringLiteral("status")).toInt() == 0) {
        if (!output.isEmpty()) {
            m_streamingMedia->addExternalSubtitleFileWithPath(input, output, splitsSubtitlesIntoSegments());
            logMessage(QStringLiteral("Subtitles %1 converted to %2.").arg(input, output));
        } else {
            logMessage(QStringLiteral("Failed to convert subtitles: %1.").arg(input));
        }
    }
    noteSubtitlesConversionProgressChanged();
    if (convertedSubtitleCount == subtitleToConvertCount)
        tryToFindExternalAudioTracksAndStartPlayback();
}

// The output is flushed on each line, so messages show at once even when stdout goes to a pipe or
// a file.
void MVDeviceSender::logMessage(const QString& text) const
{
    std::printf("[Sender] %s\n", qPrintable(text));
    std::fflush(stdout);
}

void MVDeviceSender::tryToFindAndConvertExternalSubtitles()
{
    // The external files are gathered once here. An empty list skips the conversion state
    // entirely.
    const QStringList paths = getAllExternalSubtitleFiles();
    if (paths.isEmpty()) {
        tryToFindExternalAudioTracksAndStartPlayback();
        return;
    }
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    setState(MVDeviceSenderStateConvertingExternalSubtitles);
    handleExternalSubtitleFiles(paths);
}

// External audio streams are numbered after everything the media already holds. With 3 streams, 1
// of them audio, the first added track gets index 3 and subindex 1, and the next gets 4 and 2.
// Paths that are missing or are folders are skipped without using a number.
void MVDeviceSender::tryToFindExternalAudioTracksAndStartPlayback()
{
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (media && item) {
        int index = int(media->streams().size());
        int subindex = media->countOfStreamsOfType<ZRAudioStream>();
        const auto addTrack = [&](const QString& path) {
            const QFileInfo info(path);
            if (!info.exists() || info.isDir())
                return;
            auto stream = std::make_shared<ZRAudioStream>(index++, subindex++);
            stream->setExternalAudioPath(path);
            media->addStream(stream);
        };
        QStringList tracks = item->externalAudioTracks();
        for (const QString& path : tracks)
            addTrack(path);
        const QUrl url = item->URL();
        // Auto-matching runs only for local files with a video extension. Matches not already
        // listed are added and saved back to the item whether or not the file exists, so later
        // runs find them in the item's own list.
        if (url.isLocalFile() && MVExtensionLists::isExtension(
                                     QFileInfo(url.toLocalFile()).suffix().toLower(), MVFileClassVideo)) {
            const QStringList matched = MVAutoFileMatcher::externalAudioTracksMatchedToMovie(
                media->path(), MVUserDefaults::externalAudioNameRule());
            for (const QString& path : matched) {
                if (tracks.contains(path))
                    continue;
                tracks << path;
                addTrack(path);
            }
            item->setExternalAudioTracks(tracks);
        }
    }
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    startStreaming();
}

void MVDeviceSender::willStartConnecting()
{
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
}

// The file is served as it is by the host's file server, not through HLS. An empty name or a port
// of 0, including the no-host case, stops the sender. Track menus are filled before serving, so
// they show the native-playback choices.
bool MVDeviceSender::startServingFileNatively(const QString& address)
{
    if (!m_streamingMedia)
        return false;
    willStartConnecting();
    setNativePlaybackActive(true);
    if (m_host) {
        m_host->fillSubtitleTracksMenu();
        m_host->fillAudioTracksMenu();
    }
    const QString path = m_streamingMedia->path();
    const QString name = m_host ? m_host->serveFileAtPath(path, {}, {}) : QString();
    const quint16 port = m_host ? m_host->fileServerPort() : 0;
    if (name.isEmpty() || port == 0) {
        logMessage(QStringLiteral("The file server cannot serve %1.").arg(path));
        stopThroughController();
        return false;
    }
    setLink(QStringLiteral("http://%1:%2/%3").arg(address).arg(port).arg(name));
    logMessage(QStringLiteral("Requesting the native playback of %1").arg(link()));
    return true;
}

// ---- Tracks

void MVDeviceSender::selectedSubtitlesDidChange(QAction* menuItem)
{
    if (menuItem)
        selectSubtitleID(menuItem->data().toInt());
}

// Returns true when the old or the new choice is a picture track, the cases where what is burned
// into the video changes. For example, text track 2 to picture track 5 gives true, while text to
// disabled gives false. The two sentinel IDs never count as picture tracks.
bool MVDeviceSender::applySubtitleChoice(int subtitleID)
{
    const std::shared_ptr<ZRHLSMedia> media = m_streamingMedia;
    if (!media)
        return false;
    const int current = media->currentSubtitleID();
    const auto currentStream = media->subtitleStreamWithID(current);
    const bool wasPicture = current != ZRSubtitleIDSelectedByDevice && current != ZRSubtitleIDDisabled &&
                            currentStream && currentStream->isImageBased();
    media->setCurrentSubtitleID(subtitleID);
    if (m_host)
        m_host->fillSubtitleTracksMenu();
    media->synchronizeWithItem(m_host ? m_host->playingItem() : nullptr);
    const auto chosen = media->subtitleStreamWithID(subtitleID);
    const bool isPicture = chosen && chosen->isImageBased();
    // A text or sentinel choice clears the burn-in, so an earlier picture track stops being drawn.
    media->setSubtitlesToBurnIntoVideo(isPicture ? chosen : nullptr);
    return wasPicture || isPicture;
}

// The saved choice is applied for a file served as it is. Picture subtitles, embedded or external,
// cannot go with it, so the item's choice is switched to pictureFallbackID. External text is
// matched by file name only, and embedded text by subindex. Sentinel choices, or media without
// subtitle streams, leave everything unchanged.
void MVDeviceSender::applySavedSubtitleChoiceForNativePlayback(int pictureFallbackID)
{
    const auto media = m_streamingMedia;
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (!media || !item)
        return;
    const int chosen = item->selectedSubID();
    const auto subtitles = media->streamsOfType<ZRSubtitleStream>();
    if (chosen == ZRSubtitleIDSelectedByDevice || chosen == ZRSubtitleIDDisabled || subtitles.isEmpty())
        return;
    if (item->selectedSubType() == 2) {
        // Picture subtitles cannot be sent with the file.
        item->setSelectedSubID(pictureFallbackID);
    } else if (item->selectedSubType() == 1) {
        for (const auto& stream : subtitles) {
            if (int(stream->type()) == 1 &&
                QFileInfo(stream->path()).fileName() == QFileInfo(item->selectedExternalSub()).fileName()) {
                media->setCurrentSubtitleID(stream->subindex());
                break;
            }
        }
    } else if (item->selectedSubType() == 0) {
        for (const auto& stream : subtitles) {
            if (int(stream->type()) == 0 && stream->subindex() == chosen) {
                if (stream->isImageBased())
                    item->setSelectedSubID(pictureFallbackID);
                else
                    media->setCurrentSubtitleID(chosen);
                break;
            }
        }
    }
}

// A working copy is made in the external-subtitles folder, converted to UTF-8 or copied unchanged
// under the same rule as getAllExternalSubtitleFiles. Any failure alerts the user. The item
// records the original path, not the copy.
void MVDeviceSender::addTextBasedSubtitlesFromFileAtPath(const QString& path)
{
    const QString folder = MVFileManagerAdditions::hlsExternalSubtitlesDirectory();
    QString copy;
    if (MVUserDefaults::shouldConvertSubsToUTF8() || !isDLNA()) {
        const QString encoding = MVFileUtils::encodingOfSubtitleFileAtPath(path);
        // A file whose charset cannot be detected leaves the copy empty and leads to the alert
        // below.
        if (!encoding.isEmpty()) {
            if (const auto converted =
                    MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo({{path, encoding}}, folder))
                copy = converted->value(0);
        }
    } else if (const auto copies = MVFileManagerAdditions::copySubtitlesAtPaths({path}, folder)) {
        copy = copies->value(0);
    }
    if (copy.isEmpty()) {
        if (m_host)
            m_host->runAlertCouldNotAddSubtitles(path);
        return;
    }
    if (const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr)
        item->addExternalSubtitleFileAtPath(path, ZRSubtitleStreamTypeExternalText);
    // The receiver's conversion settings, as for the files found at the start.
    ZRSubtitleConversionOperation settings(copy, {});
    configureSubtitleConversion(settings);
    const QString format =
        settings.outputFormat().isEmpty() ? QStringLiteral("vtt") : settings.outputFormat();
    std::weak_ptr<MVDeviceSender> weak = weak_from_this();
    ZRHLSMedia::convertSubtitlesAtPath(
        copy, format, settings.shouldRename(), settings.shouldSetVTTLinePosition(),
        [weak, path, copy](const QString& converted) {
            const auto self = weak.lock();
            // The working copy is deleted whether the conversion succeeds or not. A failure is
            // logged only while the sender still exists.
            if (converted.isEmpty() || !self || !self->m_streamingMedia) {
                if (self && converted.isEmpty())
                    self->logMessage(QStringLiteral("Failed to convert the subtitles %1.").arg(path));
                QFile::remove(copy);
                return;
            }
            const auto stream = self->m_streamingMedia->addExternalSubtitleFileWithPath(
                path, converted, self->splitsSubtitlesIntoSegments());
            self->m_streamingMedia->setCurrentSubtitleID(stream->subindex());
            if (self->m_host)
                self->m_host->fillSubtitleTracksMenu();
            mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
            QFile::remove(copy);
            // The new track is selected before the restart, so the restarted stream or native link
            // carries it.
            if (self->isNativePlaybackActive())
                self->restartNativePlayback();
            else
                self->restartHLS();
        });
}

// The picture track is added, selected and burned into the video. The item records the file even
// when the media is missing, and the HLS restart follows in every case, with no native-playback
// branch.
void MVDeviceSender::addVobSubsFromFileAtPath(const QString& path)
{
    const PlaylistItemPtr item = m_host ? m_host->playingItem() : nullptr;
    if (item)
        item->addExternalSubtitleFileAtPath(path, ZRSubtitleStreamTypeExternalVobSub);
    if (m_streamingMedia) {
        if (const auto stream = m_streamingMedia->addExternalDvdSubtitlesWithPath(path, item)) {
            m_streamingMedia->setCurrentSubtitleID(stream->subindex());
            m_streamingMedia->setSubtitlesToBurnIntoVideo(stream);
        }
    }
    if (m_host)
        m_host->fillSubtitleTracksMenu();
    mv::NotificationCenter::defaultCenter().post(MVNotificationHLSMediaDidFinishParsing);
    restartHLS();
}
