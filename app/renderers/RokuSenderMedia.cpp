// RokuSender: preparing a file, native playback, the HLS stream and subtitles.

#include "renderers/RokuSender.h"

#include "base/Localizer.h"
#include "base/MVExtensionLists.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "platform/MainQueue.h"
#include "platform/OperationQueue.h"
#include "renderers/RokuSenderLog.h"
#include "renderers/UPPRokuDevice.h"

#include <QDir>
#include <QFileInfo>

#include <climits>

using roku::logLine;

// ---- Start of a stream

void RokuSender::play(const QUrl& url, float startPosition)
{
    // Only logs and starts parsing; the stream itself begins later from the parsed media.
    logLine(QStringLiteral("Stream %1 to %2").arg(url.toLocalFile(), deviceFriendlyName()));
    startParsingMedia(url, startPosition);
}

int RokuSender::subtitleIDWhenSubtitlesAreOff() const
{
    return ZRSubtitleIDSelectedByDevice;
}

void RokuSender::logMessage(const QString& text) const
{
    logLine(text);
}

// ---- Native or HLS

bool RokuSender::isRokuCompatibleType(const QString& extension)
{
    // Compared after toLower, so "MP4" matches; an empty suffix is refused without a lookup, and
    // something like "mkv" goes the HLS way.
    static const QStringList compatible = {QStringLiteral("mp3"), QStringLiteral("m4a"),
                                           QStringLiteral("m4v"), QStringLiteral("mp4"),
                                           QStringLiteral("mov")};
    return !extension.isEmpty() && compatible.contains(extension.toLower());
}

bool RokuSender::canPlayNatively() const
{
    // Native playback needs a listed suffix and, when a playlist item is playing, no external
    // audio track and an audio ID of -1 or 0; any other choice leaves the file to the HLS path.
    const auto media = streamingMedia();
    if (!media || !isRokuCompatibleType(QFileInfo(media->path()).suffix()))
        return false;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    if (!item)
        return true;
    return item->selectedExternalAudioTrack().isEmpty() &&
           (item->selectedAudioID() == -1 || item->selectedAudioID() == 0);
}

void RokuSender::startStreaming()
{
    // Both the preference and compatibility are needed; otherwise the media is presegmented for
    // HLS.
    if (MVUserDefaults::usesNativePlaybackWhenStreaming() && canPlayNatively())
        startNativePlayback();
    else
        presegmentMedia();
}

QString RokuSender::mediaTitle() const
{
    const auto media = streamingMedia();
    // The title tag wins. Otherwise the item title or file name is used, minus its last extension:
    // "Song.mp3" gives "Song", while ".hidden" stays whole because its dot is at 0.
    const QString tag = media ? media->metadata().value(QStringLiteral("title")) : QString();
    if (!tag.isEmpty())
        return tag;
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    const QString title = item ? item->title() : (media ? QFileInfo(media->path()).fileName() : QString());
    const qsizetype dot = title.lastIndexOf(u'.');
    return dot > 0 ? title.left(dot) : title;
}

QString RokuSender::mediaFormat() const
{
    const PlaylistItemPtr item = host() ? host()->playingItem() : nullptr;
    // The playing item's URL takes precedence over the media path: "Movie.MP4" gives "mp4", and no
    // path gives an empty format.
    const QString path =
        item ? item->URL().path() : (streamingMedia() ? streamingMedia()->path() : QString());
    return QFileInfo(path).suffix().toLower();
}

void RokuSender::startNativePlayback()
{
    const auto media = streamingMedia();
    if (!media)
        return;
    // Stored because the artwork callback later builds its URL from it.
    m_address = localAddress();
    // When the file cannot be served, nothing is launched.
    if (!startServingFileNatively(m_address))
        return;
    // Captured so the album art URL can use the same file server port.
    const quint16 port = host()->fileServerPort();

    const QString title = mediaTitle();
    const QString format = mediaFormat();
    const bool audio =
        MVExtensionLists::isExtension(QFileInfo(media->path()).suffix().toLower(), MVFileClassAudio);
    // Video launches at once without metadata; audio waits until artwork extraction calls back.
    if (!audio) {
        launch(title, format, std::nullopt);
        return;
    }
    const QString folder = QDir(hlsDirectory()).filePath(QStringLiteral("artwork"));
    QDir().mkpath(folder);
    // The weak pointer keeps the pending callback from holding the sender alive, and the captured
    // link tells whether another stream has begun since.
    std::weak_ptr<RokuSender> weak = weakSelf();
    const QString link = this->link();
    media->extractAlbumArtworkTo(folder, [weak, title, format, link, port](const QString& path) {
        const auto self = weak.lock();
        // The result is dropped when the sender is gone, has left the connecting state or now has
        // another link.
        if (!self || self->state() != MVDeviceSenderStateConnecting || self->link() != link)
            return;
        const auto media = self->streamingMedia();
        const QMap<QString, QString> tags = media ? media->metadata() : QMap<QString, QString>();
        QVariantMap metadata{{QStringLiteral("title"), title},
                             {QStringLiteral("artist"), tags.value(QStringLiteral("artist"))},
                             {QStringLiteral("album"), tags.value(QStringLiteral("album"))}};
        if (!path.isEmpty() && QFileInfo::exists(path) && self->host()) {
            const QString art = self->host()->serveFileAtPath(path, {}, {});
            if (!art.isEmpty())
                metadata.insert(QStringLiteral("albumarturl"),
                                QStringLiteral("http://%1:%2/%3").arg(self->m_address).arg(port).arg(art));
        }
        self->launch(title, format, metadata);
    });
}

// ---- HLS

void RokuSender::configureSegmenterWithLastPlayedSegmentNumber(quint64 segmentNumber)
{
    MVDeviceSender::configureSegmenterWithLastPlayedSegmentNumber(segmentNumber);
    // Only with this preference set does the media resume at that segment; numbers above INT_MAX
    // are clamped to 2147483647.
    if (MVUserDefaults::dontAskAgainSeekOnRoku()) {
        if (const auto media = streamingMedia())
            media->setStartingSegmentNumber(int(qMin<quint64>(segmentNumber, quint64(INT_MAX))));
    }
}

void RokuSender::startHLS()
{
    const auto server = hlsServer();
    if (!server)
        return;
    willStartConnecting();
    m_address = localAddress();
    // The player wants the trailing slash.
    setLink(QStringLiteral("http://%1:%2%3/")
                .arg(m_address, QString::number(server->listeningPort()), server->pathPrefix()));
    logLine(QStringLiteral("Requesting playback of %1").arg(link()));
    launch(mediaTitle(), QStringLiteral("hls"), std::nullopt);
}

void RokuSender::restartHLS()
{
    // The shared reference keeps the sender alive to the end of this method, even if a step below
    // drops its last outside owner.
    const auto keepAlive = shared_from_this();
    // The player leaves the stream; the media keeps its subtitles and tracks, and the stream
    // starts again from the current position a second later.
    mv::MainQueue::cancelPending(&m_delayedCallOwner);
    invalidatePlaybackStartCheckTimer();
    stopUpdatingTimeline();
    ++m_launch;
    // A stopped player is not sent home.
    if (state() != MVDeviceSenderStateStopped)
        sendHomeIfOnOurStream({});
    setNativePlaybackActive(false);
    setCachingInProgress(false);
    setState(MVDeviceSenderStateRestarting);
    stopHLS();
    saveStoppedPositionInPlayingItem();
    willRestartHLS();
    // The delayed call is tied to m_delayedCallOwner, so the cancelPending at the top of a later
    // restart drops it; quick repeated calls end in a single restart.
    scheduleDoRestartHLS(&m_delayedCallOwner, kRestartDelayMs);
}

// ---- Subtitles

void RokuSender::selectSubtitleID(int subtitleID)
{
    // Without media there is nothing to restart, so the choice is not applied.
    if (!streamingMedia())
        return;
    applySubtitleChoice(subtitleID);
    // Also during native playback, which this ends: the player gets subtitles only with HLS.
    restartHLS();
}
