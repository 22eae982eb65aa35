// AirPlaySender: preparing a file, native playback, the HLS stream and subtitles.

#include "airplay/AirPlaySender.h"

#include "airplay/AirPlaySenderPlayConnection.h"
#include "base/Localizer.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"
#include "platform/MainQueue.h"

#include <QFileInfo>

#include <cmath>

// ---- Start of a stream

void AirPlaySender::play(const QUrl& url, float startPosition)
{
    startObservingLocalServerRequests();
    logMessage(QStringLiteral("Stream %1 to %2").arg(url.toLocalFile(), deviceModel()));
    startParsingMedia(url, startPosition);
}

// ---- Native or HLS

bool AirPlaySender::isAirPlayCompatibleType(const QString& extension)
{
    // Only these containers are sent to the receiver as the file itself. The suffix is compared in
    // lower case, so "MP4" matches, and a file with no suffix never does.
    static const QStringList compatible = {QStringLiteral("mp3"), QStringLiteral("m4a"),
                                           QStringLiteral("m4v"), QStringLiteral("mp4"),
                                           QStringLiteral("mov")};
    return !extension.isEmpty() && compatible.contains(extension.toLower());
}

bool AirPlaySender::canPlayNatively() const
{
    const auto media = streamingMedia();
    // A receiver whose manufacturer reads "roku" in any case always gets HLS, whatever the file.
    if (!media || m_service->manufacturer().toLower() == QLatin1String("roku"))
        return false;
    if (!isAirPlayCompatibleType(QFileInfo(media->path()).suffix()))
        return false;
    // A chosen external audio track, or a selected audio ID other than -1 and 0, rules out native
    // playback.
    if (const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr) {
        if (!item->selectedExternalAudioTrack().isEmpty() ||
            (item->selectedAudioID() != -1 && item->selectedAudioID() != 0))
            return false;
    }
    // Any subtitle stream in the file, chosen or not, sends it through HLS.
    if (!media->streamsOfType<ZRSubtitleStream>().isEmpty())
        return false;
    // A streaming quality of -1 is the automatic setting. Only then is the video height compared
    // with the receiver's maximum, and a height of 0 never counts as too high.
    const bool automatic = MVUserDefaults::streamingQuality() == -1;
    // Each codec is logged before it is judged, so the log ends with the stream that refused
    // native playback.
    for (const auto& video : media->streamsOfType<ZRVideoStream>()) {
        logMessage(QStringLiteral("Video codec: %1").arg(video->codec()));
        if (video->codec() != QLatin1String("h264") && video->codec() != QLatin1String("hevc"))
            return false;
        if (automatic && video->height() >= 1 && video->height() > m_service->maximumSupportedResolution())
            return false;
    }
    for (const auto& audio : media->streamsOfType<ZRAudioStream>()) {
        logMessage(QStringLiteral("Audio codec: %1").arg(audio->codec()));
        if (audio->codec() != QLatin1String("aac") && audio->codec() != QLatin1String("mp3") &&
            audio->codec() != QLatin1String("alac"))
            return false;
    }
    return true;
}

void AirPlaySender::startStreaming()
{
    // Native playback needs both the user's setting and a file the receiver can play as it is.
    // Everything else is pre-segmented for HLS.
    if (MVUserDefaults::usesNativePlaybackWhenStreaming() && canPlayNatively())
        startNativePlayback();
    else
        presegmentMedia();
}

void AirPlaySender::startNativePlayback()
{
    const auto media = streamingMedia();
    if (!media)
        return;
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
    setNativePlaybackActive(true);
    if (host()) {
        host()->fillSubtitleTracksMenu();
        host()->fillAudioTracksMenu();
    }
    // With no host, an empty served name or port 0, there is no link to hand over, and streaming
    // stops through the controller.
    const QString name = host() ? host()->serveFileAtPath(media->path(), {}, {}) : QString();
    const quint16 port = host() ? host()->fileServerPort() : 0;
    if (name.isEmpty() || port == 0) {
        logMessage(QStringLiteral("The file server cannot serve %1.").arg(media->path()));
        stopThroughController();
        return;
    }
    m_address = localAddress();
    setLink(QStringLiteral("http://%1:%2/%3").arg(m_address).arg(port).arg(name));
    logMessage(QStringLiteral("Requesting the native playback of %1").arg(link()));
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    // The item's length is handed over as the duration, and 0 when no item is playing.
    handOver(currentPosition(), item ? double(item->length()) : 0.0);
}

// ---- HLS

ZRHLSReceiverTraits AirPlaySender::hlsReceiverTraits() const
{
    ZRHLSReceiverTraits traits;
    // A model name beginning "AppleTV" is the only trait set here.
    traits.appleTv = m_service->model().startsWith(QLatin1String("AppleTV"));
    return traits;
}

void AirPlaySender::startHLS()
{
    const auto server = hlsServer();
    // Without an HLS server there is nothing to link to, and the state stays as it was.
    if (!server)
        return;
    setState(MVDeviceSenderStateConnecting);
    willStartPhaseWithTitle(
        Localizer::format(QStringLiteral("streaming.statusText.connecting"), {deviceFriendlyName()}), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
    m_address = localAddress();
    // The server answers its prefix with the master playlist.
    setLink(QStringLiteral("http://%1:%2%3/")
                .arg(m_address, QString::number(server->listeningPort()), server->pathPrefix()));
    logMessage(QStringLiteral("Requesting playback of %1").arg(link()));
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    handOver(currentPosition(), item ? double(item->length()) : 0.0);
}

void AirPlaySender::restartHLS()
{
    // The shared reference keeps this sender alive until the function returns, whatever the calls
    // below release.
    const auto keepAlive = shared_from_this();
    // The receiver lets go of the stream (the next hand-over pairs again); the media keeps its
    // subtitles and tracks, and the stream starts again from the current position a second later.
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    stopReceiver();
    setNativePlaybackActive(false);
    setCachingInProgress(false);
    setState(MVDeviceSenderStateRestarting);
    stopHLS();
    // The position is saved once the stream has stopped, and the restart begins from it.
    saveStoppedPositionInPlayingItem();
    willStartPhaseWithTitle(
        Localizer::localizedStringForKey(QStringLiteral("streaming.statusText.restarting")), 0,
        &MVDeviceSender::cancelStreaming, nullptr);
    scheduleDoRestartHLS(&m_delayedCallOwner, m_restartDelayMs);
}

// ---- Segmenter

void AirPlaySender::segmenterDidExtractSegment(int segment)
{
    // A segment that does not count toward the pre-cache takes no step.
    if (!countPrecachedSegment(segment))
        return;
    std::weak_ptr<AirPlaySender> weak = weakSelf();
    // A seek made before this runs has started or dropped a pass of its own: it decides.
    mv::MainQueue::post([weak, pass = precachePass()] {
        const auto self = weak.lock();
        if (!self || self->state() == MVDeviceSenderStateStopped || self->precachePass() != pass)
            return;
        // With no pre-cache in progress, the segment completes the first presegmenting and the
        // stream is handed over. Otherwise a pre-cache for a shortage has finished and playback
        // resumes.
        if (!self->isCachingInProgress()) {
            self->startHLS();
            return;
        }
        self->didFinishCaching();
        self->setCachingInProgress(false);
        self->resumePlaybackAfterPrecaching();
    });
}

bool AirPlaySender::shouldSuspendSegmenting()
{
    // The segmenter runs ahead only while a pre-cache is in progress.
    return !isCachingInProgress();
}

void AirPlaySender::handleNotEnoughSegmentsReadyForDeployment()
{
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    // The receiver is paused only when the item was playing, so a user's pause is left alone.
    const bool paused = item && item->state() == MVPlaylistItemStatePaused;
    const auto pauseReceiver = [this, paused] {
        if (!paused && m_playConnection)
            m_playConnection->pause(true);
    };
    // While a pre-cache is already running, the receiver is only paused and no second pass starts.
    if (isCachingInProgress()) {
        pauseReceiver();
        return;
    }
    const auto server = hlsServer();
    const auto media = streamingMedia();
    const double length = segmentLength();
    // Writing !(length > 0) refuses NaN as well as zero and negative lengths.
    if (!server || !media || !(length > 0))
        return;
    // Nothing at the end, where every segment is made and pausing would wait for ever.
    if (segmentsToPrecache(currentPosition(), length, server->segmenter()->bufferDuration(),
                           media->duration()) < 1)
        return;
    startPrecachingForShortage(pauseReceiver);
}

void AirPlaySender::resumePlaybackAfterPrecaching()
{
    logMessage(QStringLiteral("Resuming playback after pre-caching..."));
    if (!m_playConnection)
        return;
    // A position of -1.0 means no seek is pending. A seek asked for during pre-caching is sent
    // before unpausing and then cleared.
    if (seekPosition() != -1.0) {
        logMessage(QStringLiteral("Seeking to %1...").arg(seekPosition(), 0, 'f', 3));
        m_playConnection->seek(seekPosition());
        setSeekPosition(-1.0);
    }
    m_playConnection->pause(false);
}

// ---- Subtitles

void AirPlaySender::selectSubtitleID(int subtitleID)
{
    // The choice is applied before the restart, so the new stream carries it.
    applySubtitleChoice(subtitleID);
    restartHLS();
}
