// DlnaSender: item descriptions, the media road (MIME types, native or HLS), the HLS stream with
// its pre-caching and restarts, and native playback.

#include "renderers/DlnaSender.h"

#include "base/Localizer.h"
#include "base/MVExtensionLists.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/MVMIMETypeAdditions.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleConversionOperation.h"
#include "platform/MainQueue.h"
#include "platform/OperationQueue.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPBasicDeviceAdditions.h"
#include "renderers/UPPConnectionManagerService.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>

#include <cmath>

using dlna::describe;
using dlna::errorText;
using dlna::logCommandResult;
using dlna::logLine;

// ---- Descriptions

QString DlnaSender::metadataForMediaItem(const QString& title, const QString& uri, bool isAudio,
                                         const QString& artist, const QString& albumName,
                                         const QString& artURI, const QStringList& subtitleURIs) const
{
    // Gathers the item's fields into one MediaItem, adds the chosen transfer MIME type and the
    // facts DlnaMetadataBuilder derives from the current media, and lets the builder turn them
    // into the metadata string that setAVTransportURI later sends. m_transferMimeType must be set
    // before this call, because the type written into the metadata is read from it here.
    DlnaMetadataBuilder::MediaItem item;
    item.title = title;
    item.uri = uri;
    item.isAudio = isAudio;
    item.artist = artist;
    item.albumName = albumName;
    item.artURI = artURI;
    item.subtitleURIs = subtitleURIs;
    item.mimeType = m_transferMimeType;
    item.facts = DlnaMetadataBuilder::factsForMedia(streamingMedia().get());
    return DlnaMetadataBuilder::metadataForMediaItem(item);
}

QString DlnaSender::metadataForVideoItem(const QString& title, const QString& uri,
                                         const QStringList& subtitleURIs) const
{
    // A video item carries only its title, link and subtitle URIs: no artist, album or artwork.
    return metadataForMediaItem(title, uri, false, {}, {}, {}, subtitleURIs);
}

QString DlnaSender::metadataForAudioItem(const QString& uri, const QString& artURI) const
{
    // The title comes from the media's "title" tag, else from the file's complete base name
    // ("Song.live.mp3" gives "Song.live"). With no media, the tags, the title and so the artist
    // and album all stay empty.
    const auto media = streamingMedia();
    const QMap<QString, QString> tags = media ? media->metadata() : QMap<QString, QString>();
    QString title = tags.value(QStringLiteral("title"));
    if (title.isEmpty() && media)
        title = QFileInfo(media->path()).completeBaseName();
    return metadataForMediaItem(title, uri, true, tags.value(QStringLiteral("artist")),
                                tags.value(QStringLiteral("album")), artURI, {});
}

QString DlnaSender::metadataForScreenCapture() const
{
    // The mirrored screen is titled with the application's display name, or a fixed name when none
    // is set, and stamped with the current time.
    QString title = QGuiApplication::applicationDisplayName();
    if (title.isEmpty())
        title = QStringLiteral("Mirvane");
    return DlnaMetadataBuilder::metadataForScreenCapture(title, QDateTime::currentDateTime(), link(),
                                                         m_transferMimeType);
}

// ---- Media road

QStringList DlnaSender::supportedMimeTypesFromSink(const QString& sink)
{
    // Each comma-separated Sink entry is a protocolInfo of four colon-separated fields, and only
    // the third, the MIME type, is kept. "http-get:*:video/mp4:*, http-get:*:audio/mpeg:*" gives
    // ["video/mp4", "audio/mpeg"]. An entry that does not split into exactly four parts is
    // skipped.
    QStringList types;
    for (const QString& entry : sink.split(u',')) {
        const QStringList parts = entry.trimmed().split(u':');
        if (parts.size() == 4)
            types.append(parts.at(2));
    }
    return types;
}

QString DlnaSender::chooseTransferMimeType(const QStringList& candidates, const QStringList& supported)
{
    // Candidates are in order of preference, and the first one the renderer lists wins. A "*" in
    // the renderer's list accepts the first candidate outright. An empty result means no native
    // type matched, and protocolInfoReceived then routes the item through HLS.
    if (candidates.isEmpty())
        return {};
    if (supported.contains(QStringLiteral("*")))
        return candidates.first();
    for (const QString& candidate : candidates) {
        if (supported.contains(candidate))
            return candidate;
    }
    return {};
}

QString DlnaSender::hlsMimeTypeForSink(const QStringList& supported, bool isVideo)
{
    // The playlist type spellings recognised as HLS, compared case-insensitively with the
    // renderer's list.
    static const QStringList hlsTypes = {
        QStringLiteral("application/vnd.apple.mpegurl"), QStringLiteral("application/x-mpegURL"),
        QStringLiteral("audio/x-mpegurl"), QStringLiteral("video/x-mpegurl")};
    QString audioType; // a playlist of tracks: for a video only when nothing else is named
    // Returns the renderer's own spelling of the first HLS type it lists, but for a video an
    // "audio/" spelling is only kept as a fallback. With isVideo and ["audio/x-mpegurl",
    // "video/x-mpegurl"], the result is "video/x-mpegurl". With only "audio/x-mpegurl", it is
    // that. With no HLS type at all, it is "application/x-mpegURL".
    for (const QString& type : supported) {
        if (!hlsTypes.contains(type, Qt::CaseInsensitive))
            continue;
        if (!isVideo || !type.startsWith(QLatin1String("audio/"), Qt::CaseInsensitive))
            return type;
        if (audioType.isEmpty())
            audioType = type;
    }
    return audioType.isEmpty() ? QStringLiteral("application/x-mpegURL") : audioType;
}

void DlnaSender::logProtocolInfo(const QVariantMap& response, const QStringList& supported) const
{
    // A renderer's list runs to hundreds of lines and changes seldom: once per run is enough.
    static QSet<QString> logged;
    // The static set is shared by every sender in the process. Its key joins the renderer's UDN
    // with the raw Sink text, so a renderer whose list changed is logged in full again.
    const QString key = (m_renderer ? m_renderer->udn() : QString()) + u'\n' +
                        response.value(QStringLiteral("Sink")).toString();
    if (logged.contains(key)) {
        logLine(QStringLiteral("Protocol Info: the Sink list of %1 as logged before (%2 types).")
                    .arg(deviceFriendlyName())
                    .arg(supported.size()));
        return;
    }
    // Past 64 keys nothing new is stored, so a further new list is logged in full every time.
    if (logged.size() < 64)
        logged.insert(key);
    logLine(QStringLiteral("Protocol Info:\n%1").arg(describe(response)));
    if (response.contains(QStringLiteral("Sink")))
        logLine(QStringLiteral("Supported MIME types:\n%1").arg(supported.join(u'\n')));
}

void DlnaSender::noteSupportedMimeTypes(const QStringList& supported)
{
    // Marks the question as answered so that startHLS does not send GetProtocolInfo a second time
    // for this stream.
    m_protocolInfoAsked = true;
    m_supportedMimeTypes = supported;
}

// ---- Media road: start

void DlnaSender::play(const QUrl& url, float startPosition)
{
    // Clears a stop left over from an earlier stream; otherwise this stream's callbacks (protocol
    // info, artwork, segments) would be dropped as stopped.
    m_stopDecided = false;
    if (!avTransport()) {
        alertAndStop(
            Localizer::format(QStringLiteral("upnpError.unableToStreamToDevice"), {deviceFriendlyName()}),
            Localizer::localizedStringForKey(QStringLiteral("upnpErrorInfo.noAVTServiceProvided")));
        return;
    }
    // Kept for the resume seek once the renderer plays (see sendResumeSeekIfPending); a
    // Samsung-style segment start resets it to -1.
    m_resumePosition = startPosition;
    logLine(QStringLiteral("Stream %1 to %2").arg(url.toLocalFile(), m_renderer->toString()));
    startParsingMedia(url, startPosition);
}

void DlnaSender::mediaDidFinishParsing()
{
    // Expects the parsed media to be present. A .webm audio file is handled as a video: it is not
    // presegmented as audio, and it is reported as non-audio to the protocol-info answer.
    const auto media = streamingMedia();
    const QString extension = QFileInfo(media->path()).suffix().toLower();
    const bool audio = MVExtensionLists::isExtension(extension, MVFileClassAudio);
    const bool webm = extension == QLatin1String("webm");

    // On the native route only the ConnectionManager's answer goes on, in protocolInfoReceived, so
    // nothing further happens here. Without that service, control falls through to the HLS route
    // below.
    if (MVUserDefaults::usesNativePlaybackWhenStreaming() && canPlayNatively()) {
        const auto connectionManager = m_renderer->connectionManagerService();
        if (connectionManager) {
            std::weak_ptr<DlnaSender> weak = weakSelf();
            const bool isAudio = audio && !webm;
            connectionManager->getProtocolInfo(
                [weak, isAudio](const QVariantMap& response, const UPPError& error) {
                    if (const auto self = weak.lock())
                        self->protocolInfoReceived(response, error, isAudio);
                });
            return;
        }
        // Without a ConnectionManager the renderer cannot say what it takes: convert.
        logLine(QStringLiteral("The renderer has no ConnectionManager service; streaming through HLS."));
    }
    if (audio && !webm)
        presegmentMedia();
    else
        prepareToPlay();
}

void DlnaSender::protocolInfoReceived(const QVariantMap& response, const UPPError& error, bool isAudio)
{
    // An answer that comes after a stop, or once the state has left PlayRequested, is ignored. The
    // type is cleared first, so an error or a Sink-less answer leaves it empty and selects HLS
    // below.
    if (m_stopDecided || state() != MVDeviceSenderStatePlayRequested)
        return;
    m_transferMimeType.clear();
    m_protocolInfoAsked = true;
    if (error) {
        logLine(QStringLiteral("GetProtocolInfo failed: %1").arg(errorText(error)));
    } else {
        const QStringList supported =
            supportedMimeTypesFromSink(response.value(QStringLiteral("Sink")).toString());
        logProtocolInfo(response, supported);
        if (response.contains(QStringLiteral("Sink"))) {
            noteSupportedMimeTypes(supported);
            const auto media = streamingMedia();
            m_transferMimeType = chooseTransferMimeType(
                MVMIMETypeAdditions::zr_guessedMIMETypes(media ? media->path() : QString()), supported);
        }
    }
    // Native playback also needs the host's file server to be listening (a port of 0 rules it
    // out). Native audio first waits for the artwork. Native video falls through to prepareToPlay
    // with the flag set, and startStreaming then takes the native path.
    if (!m_transferMimeType.isEmpty() && host() && host()->fileServerPort() != 0) {
        setNativePlaybackActive(true);
        if (isAudio) {
            logLine(QStringLiteral("Trying native playback..."));
            extractArtworkThen(
                [](DlnaSender& self, const QString& path) { self.startNativeAudioPlayback(path); });
            return;
        }
    }
    if (isAudio)
        presegmentMedia();
    else
        prepareToPlay();
}

bool DlnaSender::canPlayNatively() const
{
    // The file is served unchanged, so native playback is refused when the item picked an external
    // audio track or an audio stream other than -1 or 0, when there is no media, or when any video
    // stream is ProRes or DNxHD. A .webm file plays natively only if it has a video stream.
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if (item && (!item->selectedExternalAudioTrack().isEmpty() ||
                 (item->selectedAudioID() != -1 && item->selectedAudioID() != 0)))
        return false;
    const auto media = streamingMedia();
    if (!media)
        return false;
    const auto videos = media->streamsOfType<ZRVideoStream>();
    for (const auto& video : videos) {
        const QString codec = video->codec();
        if (codec == QLatin1String("prores") || codec == QLatin1String("dnxhd"))
            return false;
    }
    if (QFileInfo(media->path()).suffix().toLower() == QLatin1String("webm"))
        return !videos.isEmpty();
    return true;
}

void DlnaSender::startStreaming()
{
    if (isNativePlaybackActive())
        startNativePlayback();
    else
        presegmentMedia();
}

// ---- HLS

QString DlnaSender::segmentPath(int segment) const
{
    // Segment N lives at <hlsDirectory>/stream/0/N.ts, so segment 12 is stream/0/12.ts.
    return QDir(hlsDirectory()).filePath(QStringLiteral("stream/0/%1.ts").arg(segment));
}

void DlnaSender::setCaching(bool caching)
{
    setCachingInProgress(caching);
}

void DlnaSender::configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber)
{
    // For a renderer isSamsungTV matches, the stream itself starts at that segment, clamped to
    // INT_MAX for the int setter. handlePositionInfo then adds startingSegmentNumber ×
    // segmentLength to reported times: segment 30 of 6-second segments shifts every position by
    // 180 s.
    MVDeviceSender::configureSegmenterWithLastPlayedSegmentNumber(segmentNumber);
    if (m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer)) {
        // The stream itself begins at the resume point: Samsung renderers get no resume seek.
        m_resumePosition = -1;
        if (const auto media = streamingMedia())
            media->setStartingSegmentNumber(int(qMin<quint64>(segmentNumber, quint64(INT_MAX))));
    }
}

void DlnaSender::segmenterDidExtractSegment(int segment)
{
    // A stopped stream's segmenter may still report until it is torn down.
    if (m_stopDecided || !countPrecachedSegment(segment))
        return;
    // A counted segment either ends a running pre-cache and resumes playback, or starts playback
    // and hands the stream to the renderer through startHLS.
    if (isCachingInProgress()) {
        didFinishCaching();
        setCaching(false);
        resumePlaybackAfterPrecaching();
    } else {
        didStartPlayback();
        startHLS();
    }
}

bool DlnaSender::shouldSuspendSegmenting()
{
    // Segmenting is suspended whenever no pre-caching runs.
    return !isCachingInProgress();
}

void DlnaSender::handleNotEnoughSegmentsReadyForDeployment()
{
    // A shortage starts pre-caching only if none is already running, passing a pause of the
    // renderer as its callback.
    if (!isCachingInProgress())
        startPrecachingForShortage([this] { pause(); });
}

void DlnaSender::startHLS()
{
    // Without an HLS server nothing is handed over. The flag is set before GetProtocolInfo is
    // sent, so a second startHLS in the meantime goes straight on. An error or a Sink-less answer
    // still continues the hand-over, with the earlier list of supported types.
    const auto server = hlsServer();
    if (!server)
        return;
    // The HLS type to announce comes from the renderer's Sink list: renderers that check the
    // type of SetAVTransportURI against it refuse any other spelling.
    const auto connectionManager = m_renderer ? m_renderer->connectionManagerService() : nullptr;
    if (!m_protocolInfoAsked && connectionManager) {
        m_protocolInfoAsked = true;
        const quint64 handOver = m_handOver;
        std::weak_ptr<DlnaSender> weak = weakSelf();
        connectionManager->getProtocolInfo([weak, server, handOver](const QVariantMap& response,
                                                                    const UPPError& error) {
            const auto self = weak.lock();
            // A stop since (the quit keeps the stream's server until its Stop has left).
            if (!self || self->hlsServer() != server || self->m_handOver != handOver || self->m_stopDecided)
                return;
            if (error) {
                logLine(QStringLiteral("GetProtocolInfo failed: %1").arg(errorText(error)));
            } else if (response.contains(QStringLiteral("Sink"))) {
                self->noteSupportedMimeTypes(
                    supportedMimeTypesFromSink(response.value(QStringLiteral("Sink")).toString()));
            }
            self->continueHLSHandOver();
        });
        return;
    }
    continueHLSHandOver();
}

void DlnaSender::continueHLSHandOver()
{
    const auto server = hlsServer();
    if (!server)
        return;
    m_address = localAddress();
    setLink(QStringLiteral("http://%1:%2%3")
                .arg(m_address, QString::number(server->listeningPort()), server->pathPrefix()));
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const QString title = item ? item->title() : QFileInfo(streamingMedia()->path()).completeBaseName();
    const auto media = streamingMedia();
    // A null media counts as video when the HLS type is chosen.
    const QString mimeType = hlsMimeTypeForSink(m_supportedMimeTypes, !(media && media->isAudio()));
    // A renderer may compare the type of our answer with the one announced.
    server->setPlaylistContentType(mimeType.toUtf8());
    if (media && media->isAudio()) {
        // An audio stream waits for its artwork. The callback checks hlsServer again because the
        // stream may have been torn down meanwhile, and it names artwork.jpg under the server's
        // prefix only when the extracted file exists.
        extractArtworkThen([mimeType](DlnaSender& self, const QString& path) {
            if (!self.hlsServer())
                return;
            const QString artURI =
                !path.isEmpty() && QFileInfo::exists(path)
                    ? QStringLiteral("http://%1:%2%3/artwork.jpg")
                          .arg(self.m_address, QString::number(self.hlsServer()->listeningPort()),
                               self.hlsServer()->pathPrefix())
                    : QString();
            self.m_transferMimeType = mimeType;
            self.m_metadata = self.metadataForAudioItem(self.link(), artURI);
            self.setAVTransportURI();
        });
        return;
    }
    // The type is stored before the metadata is built, because metadataForMediaItem reads it.
    m_transferMimeType = mimeType;
    m_metadata = metadataForVideoItem(title, link(), {});
    logLine(QStringLiteral("Metadata: %1.").arg(m_metadata));
    setAVTransportURI();
}

void DlnaSender::extractArtworkThen(std::function<void(DlnaSender& self, const QString& path)> next)
{
    const auto media = streamingMedia();
    const QString folder = QDir(hlsDirectory()).filePath(QStringLiteral("artwork"));
    QDir().mkpath(folder);
    // Both the answer and the time-out run on the main thread; the first one wins.
    auto answered = std::make_shared<bool>(false);
    std::weak_ptr<DlnaSender> weak = weakSelf();
    const quint64 handOver = m_handOver;
    const auto finish = [weak, answered, handOver, next = std::move(next)](const QString& path) {
        if (*answered)
            return;
        *answered = true;
        // Nothing once the stream was stopped or handed over anew meanwhile.
        if (const auto self = weak.lock(); self && !self->m_stopDecided && self->m_handOver == handOver)
            next(*self, path);
    };
    // The timer's context is this, so it does not fire once the sender is destroyed.
    QTimer::singleShot(kArtworkWaitMs, this, [answered, finish] {
        if (*answered)
            return;
        logLine(QStringLiteral("The album artwork was not extracted in %1 s; going on without it.")
                    .arg(kArtworkWaitMs / 1000));
        finish(QString());
    });
    if (media)
        media->extractAlbumArtworkTo(folder, finish);
    else
        finish(QString());
}

void DlnaSender::restartHLS()
{
    // A newer restart replaces one still pending.
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    setState(MVDeviceSenderStateRestarting);
    // The new stream goes on where this one is (as after a subtitle change of the file itself).
    m_resumePosition = float(currentPosition());
    const bool wasNative = isNativePlaybackActive();
    setNativePlaybackActive(false);
    setCaching(false);
    stopRequestingPositionInfoAndUnsubscribeFromEvents();
    invalidatePlaybackStartCheckTimer();
    stop();
    stopHLS();
    willRestartHLS();
    std::weak_ptr<DlnaSender> weak = weakSelf();
    const auto media = streamingMedia();
    QList<std::shared_ptr<ZRSubtitleStream>> textStreams;
    // After native playback, text subtitles that were converted for the renderer are converted
    // again as VTT files, one queued operation each. The progress counters start at the total and
    // zero, and each result goes to subtitleReconverted.
    if (wasNative && media) {
        for (const auto& stream : media->streamsOfType<ZRSubtitleStream>()) {
            if (!stream->isImageBased() && !stream->convertedSubtitlePath().isEmpty())
                textStreams << stream;
        }
    }
    if (!textStreams.isEmpty()) {
        // The subtitles were made as SRT files for the renderer; HLS carries WebVTT.
        const auto queue = std::make_shared<mv::OperationQueue>(QStringLiteral("DLNA subtitle conversion"));
        setSubtitleConversionQueue(queue);
        willStartActionWithTitle(Localizer::localizedStringForKey(QStringLiteral("hlsStatusMsg3")),
                                 double(textStreams.size()),
                                 &MVDeviceSender::cancelConvertingExternalSubtitles, nullptr);
        subtitleToConvertCount = quint64(textStreams.size());
        convertedSubtitleCount = 0;
        for (const auto& stream : textStreams) {
            auto operation = std::make_shared<ZRSubtitleConversionOperation>(
                stream->convertedSubtitlePath(), [weak](const QVariantMap& result) {
                    if (const auto self = weak.lock())
                        self->subtitleReconverted(result);
                });
            operation->setShouldRename(false);
            operation->setOutputFormat(QStringLiteral("vtt"));
            queue->add(operation);
        }
        return;
    }
    // Otherwise the restart runs after 1000 ms under m_delayedCallOwner, so a newer restart or a
    // stop cancels it.
    scheduleDoRestartHLS(&m_delayedCallOwner, 1000);
}

int DlnaSender::confirmToSeekWhenHLSToTime(float seconds)
{
    // A yes/no alert names the target time, with a negative one shown as 0. The result is
    // runSeekConfirmation's, which is also given the "don't ask again" setter.
    mv::AlertRequest request;
    request.message = Localizer::localizedStringForKey(QStringLiteral("upnp.alert.seekWhenHLS.title"));
    request.informativeText =
        Localizer::format(QStringLiteral("upnp.alert.seekWhenHLS.info"),
                          {DlnaMetadataBuilder::secondsIntoTimeString(int(qMax(0.0f, seconds)))});
    request.buttons = {Localizer::yesButtonTitle(), Localizer::noButtonTitle()};
    return runSeekConfirmation(request, &MVUserDefaults::setDontAskAgainSeekWhenHLS);
}

void DlnaSender::resumePlaybackAfterPrecaching()
{
    logLine(QStringLiteral("Resuming playback after pre-caching..."));
    // A seekPosition of -1 means no seek is pending, so playback simply resumes.
    if (seekPosition() == -1) {
        play();
        return;
    }
    // A renderer isSamsungTV matches gets a new hand-over that begins at the seek's segment
    // instead of a Seek command.
    if (hlsServer() && m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer)) {
        beginStreamAtSeekSegment();
        startHLS();
        return;
    }
    const auto transport = avTransport();
    if (!transport)
        return;
    const QString target = DlnaMetadataBuilder::secondsIntoTimeString(int(qMax(0.0, seekPosition())));
    logLine(QStringLiteral("Seeking to %1...").arg(target));
    // A seek the user makes before the renderer answers is the one that counts: one that
    // pre-caches owns the seek position and the pause from then on.
    const quint64 pass = precachePass();
    transport->seek(kInstanceID, QStringLiteral("REL_TIME"), target,
                    commandCompletion(
                        QStringLiteral("Seek request"),
                        [](const QString& error) {
                            return Localizer::format(QStringLiteral("upnpError.seekFailed"), {error});
                        },
                        [pass](DlnaSender& self) {
                            if (self.precachePass() != pass)
                                return;
                            self.setSeekPosition(-1);
                            self.pauseThenPlay();
                        }));
}

void DlnaSender::pauseThenPlay()
{
    const auto transport = avTransport();
    if (!transport)
        return;
    // While not Playing there is nothing to pause, so Play goes out alone.
    if (state() != MVDeviceSenderStatePlaying) {
        play();
        return;
    }
    // Play goes out once the renderer has answered the pause (whatever it answered): sent
    // together, the two may arrive the other way round and leave the renderer paused.
    std::weak_ptr<DlnaSender> weak = weakSelf();
    transport->pause(kInstanceID, [weak](bool, const UPPError& error) {
        const auto self = weak.lock();
        if (!self)
            return;
        logCommandResult(QStringLiteral("Pause command"), error);
        self->play();
    });
}

ZRHLSReceiverTraits DlnaSender::hlsReceiverTraits() const
{
    // The only receiver trait set here is whether isSamsungTV matches the renderer.
    ZRHLSReceiverTraits traits;
    traits.samsung = m_renderer && UPPBasicDeviceAdditions::isSamsungTV(*m_renderer);
    return traits;
}

void DlnaSender::logMessage(const QString& text) const
{
    logLine(text);
}

// ---- Native playback

void DlnaSender::startNativePlayback()
{
    const auto media = streamingMedia();
    if (!media || !host())
        return;
    // By default the renderer picks its own subtitle and nothing is burnt into the video. An item
    // that disabled subtitles keeps them off; otherwise the saved choice is applied.
    media->setCurrentSubtitleID(ZRSubtitleIDSelectedByDevice);
    media->setSubtitlesToBurnIntoVideo(nullptr);
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const auto subtitles = media->streamsOfType<ZRSubtitleStream>();
    // The renderer picks its own subtitle unless the item chose one or none; a picture subtitle
    // leaves the choice to the renderer (a Chromecast shows none instead).
    if (item && item->selectedSubID() == ZRSubtitleIDDisabled)
        media->setCurrentSubtitleID(ZRSubtitleIDDisabled);
    else
        applySavedSubtitleChoiceForNativePlayback(ZRSubtitleIDSelectedByDevice);
    if (host()) {
        host()->fillSubtitleTracksMenu();
        host()->fillAudioTracksMenu();
    }

    QString title = media->metadata().value(QStringLiteral("title"));
    if (title.isEmpty())
        title = QFileInfo(media->path()).completeBaseName();
    m_address = localAddress();

    QStringList subtitleURLs;
    QString forcedSubtitleURL;
    // Each text subtitle whose converted file exists is served as text/plain and listed in the
    // metadata. The one whose subindex matches the current subtitle ID also becomes the forced URL
    // served along with the main file.
    if (media->currentSubtitleID() != ZRSubtitleIDDisabled) {
        for (const auto& stream : subtitles) {
            if (stream->isImageBased() || !QFileInfo::exists(stream->convertedSubtitlePath()))
                continue;
            const QString name =
                host()->serveFileAtPath(stream->convertedSubtitlePath(), QStringLiteral("text/plain"), {});
            if (name.isEmpty())
                continue;
            const QString url =
                QStringLiteral("http://%1:%2/%3").arg(m_address).arg(host()->fileServerPort()).arg(name);
            subtitleURLs << url;
            if (forcedSubtitleURL.isEmpty() && stream->subindex() == media->currentSubtitleID())
                forcedSubtitleURL = url;
        }
    }
    const QString name = host()->serveFileAtPath(media->path(), m_transferMimeType, forcedSubtitleURL);
    // An empty name means the file server did not take the file, and the sender is stopped through
    // its controller.
    if (name.isEmpty()) {
        logLine(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    setLink(QStringLiteral("http://%1:%2/%3").arg(m_address).arg(host()->fileServerPort()).arg(name));
    m_metadata = metadataForVideoItem(title, link(), subtitleURLs);
    setAVTransportURI();
}

void DlnaSender::startNativeAudioPlayback(const QString& artworkPath)
{
    const auto media = streamingMedia();
    // Runs only while the state is PlayRequested, because artwork extraction may finish after a
    // stop or a restart.
    if (!media || state() != MVDeviceSenderStatePlayRequested || !host())
        return;
    const QString name = host()->serveFileAtPath(media->path(), m_transferMimeType, {});
    if (name.isEmpty()) {
        logLine(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    m_address = localAddress();
    const quint16 port = host()->fileServerPort();
    QString artURI;
    // The artwork is served from the same file server, and only when the extracted file exists and
    // the server accepts it.
    if (!artworkPath.isEmpty() && QFileInfo::exists(artworkPath)) {
        const QString art = host()->serveFileAtPath(artworkPath, {}, {});
        if (!art.isEmpty())
            artURI = QStringLiteral("http://%1:%2/%3").arg(m_address).arg(port).arg(art);
    }
    setLink(QStringLiteral("http://%1:%2/%3").arg(m_address).arg(port).arg(name));
    m_metadata = metadataForAudioItem(link(), artURI);
    setAVTransportURI();
}

void DlnaSender::restartNativePlayback()
{
    // Works like restartHLS but keeps native playback and the HLS state untouched. It sends Start
    // again after 1500 ms, and only if no other change has moved the state away from Restarting by
    // then.
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    setState(MVDeviceSenderStateRestarting);
    m_resumePosition = float(currentPosition());
    stopRequestingPositionInfoAndUnsubscribeFromEvents();
    invalidatePlaybackStartCheckTimer();
    stop();
    std::weak_ptr<DlnaSender> weak = weakSelf();
    mv::MainQueue::postAfter(&m_delayedCallOwner, 1500, [weak] {
        const auto self = weak.lock();
        if (self && self->state() == MVDeviceSenderStateRestarting)
            self->startNativePlayback();
    });
}
