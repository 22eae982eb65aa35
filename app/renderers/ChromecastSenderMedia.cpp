// ChromecastSender: media preparation, the media information with its text tracks, subtitle
// changes and restarts.

#include "renderers/ChromecastSender.h"

#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/ZRAllSubtitlesAtOnceExtractionOperation.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleConversionOperation.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoArtCreationOperation.h"
#include "media/ZRVideoStream.h"
#include "platform/MainQueue.h"
#include "platform/OperationQueue.h"
#include "renderers/ChromecastMediaRules.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDeviceManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>

#include <cstdio>

namespace {

// Flushes after each line so the log appears at once even when stdout is buffered, as it is when
// piped to a file.
void logLine(const QString& text)
{
    std::printf("[Chromecast] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// The size of a picture file; empty when it cannot be read.
QSize pictureSize(const QString& path)
{
    return QImageReader(path).size();
}

// The MIME type of a picture file by its content (an extracted cover keeps its own format whatever
// the file is called); empty when it is no picture.
QString pictureMimeType(const QString& path)
{
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    const QByteArray format = reader.format().toLower();
    if (format.isEmpty())
        return {};
    // The extension plays no part: a PNG cover written as "cover.jpg" gives "image/png". The
    // reader may name JPEG content "jpg", and that becomes "image/jpeg".
    return QStringLiteral("image/") + QString::fromLatin1(format == "jpg" ? QByteArray("jpeg") : format);
}

// The picture shown for audio without a cover of its own, copied into the folder; empty when it
// cannot be written.
QString fallbackAlbumArt(const QString& folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("albumArt.png"));
    // QFile::copy does not overwrite an existing file, so the old copy is removed first. The
    // folder is made before copying, because the copy fails without it.
    QFile::remove(path);
    QDir().mkpath(folder);
    return QFile::copy(QStringLiteral(":/images/albumArt.png"), path) ? path : QString();
}

} // namespace

QString ChromecastSender::videoArtPath()
{
    // mediaDidFinishParsing creates this file's folder before the art is made. When the file
    // exists, startHLS serves it as "/screenshot/screenshot.jpg" under the stream's base URL.
    return QDir(MVFileManagerAdditions::hlsTemporaryDirectory())
        .filePath(QStringLiteral("screenshot/screenshot.jpg"));
}

// ---- Start

void ChromecastSender::play(const QUrl& url, float startPosition)
{
    startObservingLocalServerRequests();
    // The sender is the delegate again, so the manager's connect and launch callbacks reach it for
    // this play.
    if (m_deviceManager)
        m_deviceManager->setDelegate(this);
    logLine(QStringLiteral("Stream %1 to %2").arg(url.toLocalFile(), deviceModel()));
    // Parsing ends in mediaDidFinishParsing, which chooses between native playback and HLS.
    startParsingMedia(url, startPosition);
}

void ChromecastSender::mediaDidFinishParsing()
{
    const auto media = streamingMedia();
    const bool audio = media->isAudio();
    // How each case goes. With native playback on, audio the receiver can play skips the video
    // art: its cover is extracted, then startNativeAudioPlayback runs. Audio it cannot play, or
    // any audio with native playback off, is segmented into HLS at once. Video always gets its
    // video art first. The native flag set here is what startStreaming later uses to pick native
    // playback or HLS.
    if (MVUserDefaults::usesNativePlaybackWhenStreaming()) {
        if (audio) {
            if (!canPlayAudioNatively()) {
                presegmentMedia();
                return;
            }
            setNativePlaybackActive(true);
            logLine(QStringLiteral("Trying native playback..."));
            const QString folder = QDir(hlsDirectory()).filePath(QStringLiteral("artwork"));
            QDir().mkpath(folder);
            std::weak_ptr<ChromecastSender> weak = weakSelf();
            // The extraction reports later. The weak pointer makes a sender destroyed in between
            // get no call.
            media->extractAlbumArtworkTo(folder, [weak](const QString& path) {
                if (const auto self = weak.lock())
                    self->startNativeAudioPlayback(path);
            });
            return;
        }
        if (canPlayVideoNatively()) {
            setNativePlaybackActive(true);
            logLine(QStringLiteral("Trying native playback..."));
        }
    } else if (audio) {
        presegmentMedia();
        return;
    }

    // Video art.
    setState(MVDeviceSenderStateMediaInfoParsed);
    willStartActionWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("cast.statusText.creatingVideoArt")), 0,
        static_cast<Action>(&ChromecastSender::cancelCreatingVideoArt),
        static_cast<Action>(&ChromecastSender::skipCreatingVideoArt));
    const QString folder = QFileInfo(videoArtPath()).path();
    QDir().mkpath(folder);
    // Each parse makes a fresh queue, so cancelling it touches only this media's video art.
    m_videoArtCreationQueue = std::make_shared<mv::OperationQueue>(QStringLiteral("Chromecast video art"));
    const auto video = media->mainVideoStream();
    // Media without a video stream passes an empty size.
    const QSizeF size = video ? QSizeF(video->width(), video->height()) : QSizeF();
    std::weak_ptr<ChromecastSender> weak = weakSelf();
    m_videoArtCreationQueue->add(std::make_shared<ZRVideoArtCreationOperation>(
        media->path(), media->duration() < 10 ? 1 : 10, size, folder, [weak](const QVariantMap& result) {
            if (const auto self = weak.lock())
                self->screenshotTaken(result);
        }));
}

void ChromecastSender::screenshotTaken(const QVariantMap& result)
{
    Q_UNUSED(result);
    // The result is not read: the art is found later at videoArtPath. A screenshot that arrives
    // after a skip or a cancel has moved the state on starts nothing.
    if (state() != MVDeviceSenderStateMediaInfoParsed)
        return;
    prepareToPlay();
}

void ChromecastSender::skipCreatingVideoArt()
{
    logLine(QStringLiteral("-[ChromecastSender skipCreatingVideoArt:]"));
    // Skipping cancels the art still being made and goes on to play without it.
    // nativeMediaInformation and startHLS then add no picture when the file is missing.
    if (m_videoArtCreationQueue)
        m_videoArtCreationQueue->cancelAllOperations();
    if (state() == MVDeviceSenderStateMediaInfoParsed)
        prepareToPlay();
}

void ChromecastSender::cancelCreatingVideoArt()
{
    logLine(QStringLiteral("-[ChromecastSender cancelCreatingVideoArt:]"));
    if (m_videoArtCreationQueue)
        m_videoArtCreationQueue->cancelAllOperations();
    // Cancelling drops the art and ends the whole play.
    stopThroughController();
}

void ChromecastSender::cancelPreparingToPlayIfNeeded()
{
    MVDeviceSender::cancelPreparingToPlayIfNeeded();
    // The base class is cancelled first; the art queue is cancelled only when it still holds work.
    if (m_videoArtCreationQueue && m_videoArtCreationQueue->operationCount() > 0)
        m_videoArtCreationQueue->cancelAllOperations();
}

bool ChromecastSender::canPlayAudioNatively() const
{
    const auto media = streamingMedia();
    // With no parsed media the answer is false, so audio is segmented into HLS.
    return media && ChromecastMediaRules::canPlayAudioNatively(*media);
}

bool ChromecastSender::canPlayVideoNatively() const
{
    const auto media = streamingMedia();
    // The answer also depends on the device model and the streaming quality setting.
    return media && ChromecastMediaRules::canPlayVideoNatively(*media, deviceModel(),
                                                               MVUserDefaults::streamingQuality());
}

// ---- Subtitles before the start

void ChromecastSender::configureSubtitleExtraction(ZRAllSubtitlesAtOnceExtractionOperation& operation)
{
    // Subtitles are extracted as whole WebVTT files rather than per segment (see
    // splitsSubtitlesIntoSegments). The line position fix is applied only when the setting asks
    // for it.
    operation.setFormat(QStringLiteral("vtt"));
    operation.setShouldSetVTTLinePosition(MVUserDefaults::shouldFixWebVTTSubPosition());
}

void ChromecastSender::configureSubtitleConversion(ZRSubtitleConversionOperation& operation)
{
    // External subtitle files are converted to WebVTT the same way, under a new name.
    operation.setShouldRename(true);
    operation.setOutputFormat(QStringLiteral("vtt"));
    operation.setShouldSetVTTLinePosition(MVUserDefaults::shouldFixWebVTTSubPosition());
}

ZRHLSReceiverTraits ChromecastSender::hlsReceiverTraits() const
{
    ZRHLSReceiverTraits traits;
    traits.chromecast = true;
    return traits;
}

void ChromecastSender::logMessage(const QString& text) const
{
    logLine(text);
}

void ChromecastSender::startStreaming()
{
    // Uses the flag that mediaDidFinishParsing set.
    if (isNativePlaybackActive())
        startNativePlayback();
    else
        presegmentMedia();
}

// ---- Media information

QString ChromecastSender::titleOfMedia() const
{
    const auto media = streamingMedia();
    // Titles are tried in order: the media's own title tag, then the playing item's title without
    // its extension, then the file name without its extension. For example, "Show.part1.mkv" gives
    // "Show.part1".
    QString title = media ? media->metadata().value(QStringLiteral("title")) : QString();
    if (title.isEmpty()) {
        const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
        title = item ? QFileInfo(item->title()).completeBaseName() : QString();
        if (title.isEmpty() && media)
            title = QFileInfo(media->path()).completeBaseName();
    }
    return title;
}

QList<OCMediaTrack>
ChromecastSender::textTracks(const std::function<QString(const ZRSubtitleStream&)>& urlForStream) const
{
    QList<OCMediaTrack> tracks;
    const auto media = streamingMedia();
    if (!media)
        return tracks;
    int number = 0;
    for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
        // Picture subtitles get no number at all. Text streams keep their number even when they
        // have no URL. For example, the streams text, picture, text without a file, text give
        // tracks 1 and 3 only.
        if (stream->isImageBased())
            continue;
        ++number;
        const QString url = urlForStream(*stream);
        if (url.isEmpty())
            continue;
        tracks.append(OCMediaTrack(number, url, QStringLiteral("text/vtt"), OCMediaTrack::kTypeText,
                                   OCMediaTrack::kSubtypeSubtitles,
                                   stream->meta().value(QStringLiteral("title")), stream->lang()));
    }
    return tracks;
}

void ChromecastSender::setSubtitleStyle()
{
    if (!m_mediaInformation)
        return;
    // The style is changed in place inside m_mediaInformation, so the next LOAD carries it too.
    OCMediaTextTrackStyle& style = m_mediaInformation->textTrackStyle();
    style.setForegroundColor(MVUserDefaults::subtitleForegroundColor());
    style.setEdgeColor(MVUserDefaults::subtitleBorderColor());
    QColor background = MVUserDefaults::subtitleBackgroundColor();
    // With the setting on, a background more transparent than 10% is raised to 10% opacity. For
    // example, alpha 0 becomes 0.1.
    if (background.isValid() && MVUserDefaults::shouldFixChromecastSubsBackgroundAlpha()) {
        background = background.toRgb();
        if (background.alphaF() < 0.1f)
            background.setAlphaF(0.1f);
    }
    style.setBackgroundColor(background);
    style.setFontScale(MVUserDefaults::subtitleScale());
    style.setFontFamily(MVUserDefaults::chromecastSubtitleFontFamily());
}

void ChromecastSender::updateSubtitleStyle()
{
    setSubtitleStyle();
    // The stored style is updated first. After that, the playing receiver is told only when both
    // the controller and the media information exist.
    if (m_receiverApp && m_mediaInformation)
        m_receiverApp->updateSubtitleStyle(m_mediaInformation->textTrackStyle().dictionaryRepresentation());
}

// host() and streamingMedia() are dereferenced without checks, so callers must make sure both
// exist. The picture is served by the file server and listed with its pixel size. The content ID
// is empty when the file server declines the file, and callers stop on that.
OCMediaInformation ChromecastSender::nativeMediaInformation(bool isAudio, const QString& artworkPath)
{
    const auto media = streamingMedia();
    const QString address = localAddress();
    const quint16 port = host()->fileServerPort();
    OCMediaMetadata metadata(isAudio ? OCMediaMetadata::kMusicTrack : OCMediaMetadata::kMovie);
    metadata.setString(titleOfMedia(), QLatin1String(kOCMetadataKeyTitle));
    QString picture;
    if (isAudio) {
        const QString album = media->metadata().value(QStringLiteral("album"));
        const QString subtitle = album.isEmpty() ? media->metadata().value(QStringLiteral("artist")) : album;
        if (!subtitle.isEmpty())
            metadata.setString(subtitle, QLatin1String(kOCMetadataKeySubtitle));
        picture = artworkPath;
        // A cover that is missing or is no readable picture is replaced by the bundled album art.
        if (picture.isEmpty() || pictureMimeType(picture).isEmpty())
            picture = fallbackAlbumArt(QDir(hlsDirectory()).filePath(QStringLiteral("artwork")));
    } else {
        picture = videoArtPath();
    }
    const QString pictureType = picture.isEmpty() ? QString() : pictureMimeType(picture);
    if (!pictureType.isEmpty()) {
        const QString name = host()->serveFileAtPath(picture, pictureType, {});
        const QSize size = pictureSize(picture);
        // A picture the file server will not serve is left out, and the media is still loaded.
        if (!name.isEmpty())
            metadata.addImage(
                OCImage(QUrl(QStringLiteral("http://%1:%2/%3").arg(address).arg(port).arg(name)),
                        size.width(), size.height()));
    }
    const QString name = host()->serveFileAtPath(media->path(), {}, {});
    const PlaylistItemPtr item = host()->playingItem();
    // The length is the playing item's when there is one, and the probed duration otherwise.
    OCMediaInformation info(
        name.isEmpty() ? QString() : QStringLiteral("http://%1:%2/%3").arg(address).arg(port).arg(name),
        OCMediaInformation::kStreamTypeBuffered,
        ChromecastMediaRules::nativeContentType(media->path(), isAudio), metadata,
        item ? double(item->length()) : double(media->duration()));
    return info;
}

// ---- Native playback

void ChromecastSender::startNativeAudioPlayback(const QString& artworkPath)
{
    const auto media = streamingMedia();
    // The cover arrives asynchronously. A play that was stopped or replaced in the meantime is no
    // longer PlayRequested, and nothing is started for it.
    if (!media || state() != MVDeviceSenderStatePlayRequested || !host())
        return;
    // The log treats port 0 as a file server that is not running.
    if (host()->fileServerPort() == 0) {
        logLine(QStringLiteral("The file server is not running; cannot play natively."));
        stopThroughController();
        return;
    }
    m_mediaInformation = nativeMediaInformation(true, artworkPath);
    if (m_mediaInformation->contentID().isEmpty()) {
        logLine(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    // m_mediaInformation must be set before connecting: the connect leads to the launch and to
    // loadMedia, which sends it.
    setLink(m_mediaInformation->contentID());
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    setState(MVDeviceSenderStatePlaying);
    didStartPlayback();
    if (m_deviceManager)
        m_deviceManager->connect();
}

void ChromecastSender::startNativePlayback()
{
    const auto media = streamingMedia();
    if (!media || !host())
        return;
    // The file is served as it is, so nothing can be burned into its video.
    media->setSubtitlesToBurnIntoVideo(nullptr);
    // The receiver shows no picture subtitle: the item's choice becomes none.
    applySavedSubtitleChoiceForNativePlayback(ZRSubtitleIDDisabled);
    host()->fillSubtitleTracksMenu();
    host()->fillAudioTracksMenu();
    if (host()->fileServerPort() == 0) {
        logLine(QStringLiteral("The file server is not running; cannot play natively."));
        stopThroughController();
        return;
    }

    m_mediaInformation = nativeMediaInformation(false, QString());
    if (m_mediaInformation->contentID().isEmpty()) {
        logLine(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    setSubtitleStyle();
    const QString address = localAddress();
    const quint16 port = host()->fileServerPort();
    const QString hls = hlsDirectory();
    mv::SenderHost* controller = host();
    // The lambda captures locals by reference. This is fine because textTracks calls it only
    // during this call.
    m_mediaInformation->setMediaTracks(textTracks([&](const ZRSubtitleStream& stream) {
        // A stream whose type is not 0 is served from its converted file. A type-0 stream is
        // served from the WebVTT file extracted under the HLS folder for its subindex.
        const QString file = int(stream.type()) != 0
                                 ? stream.convertedSubtitlePath()
                                 : hls + QStringLiteral("/subtitles/%1/subtitles.vtt").arg(stream.subindex());
        // A subtitle file that does not exist yields no track, and its number stays unused.
        if (!QFileInfo::exists(file))
            return QString();
        const QString name = controller->serveFileAtPath(file, QStringLiteral("text/vtt"), {});
        return name.isEmpty() ? QString()
                              : QStringLiteral("http://%1:%2/%3").arg(address).arg(port).arg(name);
    }));
    setLink(m_mediaInformation->contentID());
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    setState(MVDeviceSenderStatePlaying);
    didStartPlayback();
    if (m_deviceManager)
        m_deviceManager->connect();
}

void ChromecastSender::restartNativePlayback()
{
    // The old manager's delegate is cleared before its application is stopped and it disconnects.
    // Otherwise its disconnect callbacks would reach this sender and end the new session.
    // startNativePlayback then connects the new manager.
    invalidateActiveSessionCheckTimer();
    setState(MVDeviceSenderStateRestarting);
    if (m_receiverApp)
        m_receiverApp->stop();
    if (m_deviceManager) {
        m_deviceManager->setDelegate(nullptr);
        m_deviceManager->stopApplication();
        m_deviceManager->disconnect();
    }
    makeDeviceManager();
    m_deviceManager->setDelegate(this);
    startNativePlayback();
}

// ---- HLS

void ChromecastSender::startHLS()
{
    const auto server = hlsServer();
    const auto media = streamingMedia();
    if (!server || !media)
        return;
    const QString address = localAddress();
    // Every URL of the stream lies under the server's own prefix.
    const QString base = QStringLiteral("http://%1:%2%3")
                             .arg(address, QString::number(server->listeningPort()), server->pathPrefix());
    setLink(base);
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));

    const bool audio = media->isAudio();
    OCMediaMetadata metadata(audio ? OCMediaMetadata::kMusicTrack : OCMediaMetadata::kMovie);
    metadata.setString(titleOfMedia(), QLatin1String(kOCMetadataKeyTitle));
    if (audio) {
        const QString album = media->metadata().value(QStringLiteral("album"));
        const QString subtitle = album.isEmpty() ? media->metadata().value(QStringLiteral("artist")) : album;
        if (!subtitle.isEmpty())
            metadata.setString(subtitle, QLatin1String(kOCMetadataKeySubtitle));
    } else if (QFileInfo::exists(videoArtPath())) {
        const QSize size = pictureSize(videoArtPath());
        metadata.addImage(
            OCImage(QUrl(base + QStringLiteral("/screenshot/screenshot.jpg")), size.width(), size.height()));
    }
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    // The HLS stream goes out as a live stream.
    m_mediaInformation.emplace(link(), OCMediaInformation::kStreamTypeLive,
                               QStringLiteral("application/vnd.apple.mpegurl"), metadata,
                               item ? double(item->length()) : double(media->duration()));
    setSubtitleStyle();
    m_mediaInformation->setMediaTracks(textTracks([&](const ZRSubtitleStream& stream) {
        // External subtitles are served from "/subtitles/external/" by their converted file's
        // name. Embedded ones are served by subindex.
        if (int(stream.type()) != 0)
            return base + QStringLiteral("/subtitles/external/") +
                   QFileInfo(stream.convertedSubtitlePath()).fileName();
        return base + QStringLiteral("/subtitles/%1/subtitles.vtt").arg(stream.subindex());
    }));
    // After restartHLS the connection is kept (stopAndDisconnect(false)), so the media loads at
    // once. Otherwise loading waits for the connect.
    if (m_deviceManager && m_deviceManager->isConnected())
        loadMedia();
    else if (m_deviceManager)
        m_deviceManager->connect();
}

void ChromecastSender::restartHLS()
{
    // Cancelling the pending delayed calls of this owner before scheduling means repeated restarts
    // leave only one restart pending, and it runs kRestartDelayMs after the last one.
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    setState(MVDeviceSenderStateRestarting);
    setNativePlaybackActive(false);
    setCaching(false);
    stopAndDisconnect(false);
    willRestartHLS();
    scheduleDoRestartHLS(&m_delayedCallOwner, kRestartDelayMs);
}

// ---- Subtitle changes

void ChromecastSender::selectSubtitleID(int subtitleID)
{
    if (!streamingMedia())
        return;
    // When applySubtitleChoice returns true, the stream is remade through restartHLS. Otherwise
    // the receiver only switches its active text track.
    if (applySubtitleChoice(subtitleID))
        restartHLS();
    else
        switchToSubtitle(subtitleID);
}

void ChromecastSender::switchToSubtitle(int subtitleID)
{
    logLine(QStringLiteral("-[ChromecastSender switchToSubtitle:]: %1.").arg(subtitleID));
    if (!m_receiverApp)
        return;
    if (subtitleID == ZRSubtitleIDDisabled) {
        logLine(QStringLiteral("Turning off subtitles..."));
        // An empty list of active track IDs turns every text track off.
        m_receiverApp->editTracksInfo({});
        return;
    }
    const auto media = streamingMedia();
    const int trackId = media ? ChromecastMediaRules::trackIdForSubtitle(*media, subtitleID) : 0;
    // A subtitle with no track ID (0) sends nothing, and the receiver keeps its current track.
    if (trackId > 0)
        m_receiverApp->editTracksInfo({trackId});
}
