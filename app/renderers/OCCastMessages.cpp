/*
 * Builds the JSON payload of each Cast request a sender sends; nothing here sends or keeps state.
 * Every builder starts from typed(), which sets "type" and, when the id is not negative,
 * "requestId". Media commands also add "mediaSessionId" through mediaCommand(). The caller chooses
 * the namespace and destination and wraps the result in an OCCastMessage. load() nests the object
 * from mediaInformation(), which maps an OCMediaInformation onto the receiver's media, metadata
 * and text-track fields.
 */
#include "renderers/OCCastMessages.h"

#include "renderers/OCCastProtocol.h"
#include "renderers/OCMediaInformation.h"

#include <QJsonArray>

namespace {

// The default id of -1 leaves "requestId" out, as connect(), close(), ping() and pong() need. An
// id of 0 is still written, because only negative ids are left out.
QJsonObject typed(const char* type, qint64 requestId = -1)
{
    QJsonObject payload{{QStringLiteral("type"), QLatin1String(type)}};
    if (requestId >= 0)
        payload.insert(QStringLiteral("requestId"), requestId);
    return payload;
}

QJsonObject mediaCommand(const char* type, qint64 mediaSessionId, qint64 requestId)
{
    QJsonObject payload = typed(type, requestId);
    payload.insert(QStringLiteral("mediaSessionId"), mediaSessionId);
    return payload;
}

// Ids keep their list order; an empty list gives an empty array.
QJsonArray trackIdArray(const QList<int>& ids)
{
    QJsonArray array;
    for (int id : ids)
        array.append(id);
    return array;
}

} // namespace

QJsonObject OCCastMessages::connect(const QString& userAgent)
{
    QJsonObject payload = typed(OCCastProtocol::kConnect);
    // "origin" is always sent as an empty object.
    payload.insert(QStringLiteral("origin"), QJsonObject());
    payload.insert(QStringLiteral("userAgent"), userAgent);
    return payload;
}

QJsonObject OCCastMessages::close()
{
    return typed(OCCastProtocol::kClose);
}

QJsonObject OCCastMessages::ping()
{
    return typed(OCCastProtocol::kPing);
}

QJsonObject OCCastMessages::pong()
{
    return typed(OCCastProtocol::kPong);
}

QJsonObject OCCastMessages::launch(const QString& appId, qint64 requestId)
{
    QJsonObject payload = typed(OCCastProtocol::kLaunch, requestId);
    payload.insert(QStringLiteral("appId"), appId);
    return payload;
}

QJsonObject OCCastMessages::stop(const QString& sessionId, qint64 requestId)
{
    QJsonObject payload = typed(OCCastProtocol::kStop, requestId);
    payload.insert(QStringLiteral("sessionId"), sessionId);
    return payload;
}

QJsonObject OCCastMessages::getStatus(qint64 requestId)
{
    return typed(OCCastProtocol::kGetStatus, requestId);
}

// The level is clamped to [0, 1]: 1.5 is sent as 1.0, and -0.2 as 0.0.
QJsonObject OCCastMessages::setVolumeLevel(double level, qint64 requestId)
{
    QJsonObject payload = typed(OCCastProtocol::kSetVolume, requestId);
    payload.insert(QStringLiteral("volume"), QJsonObject{{QStringLiteral("level"), qBound(0.0, level, 1.0)}});
    return payload;
}

// The volume object carries only "muted", so no level goes with it.
QJsonObject OCCastMessages::setVolumeMuted(bool muted, qint64 requestId)
{
    QJsonObject payload = typed(OCCastProtocol::kSetVolume, requestId);
    payload.insert(QStringLiteral("volume"), QJsonObject{{QStringLiteral("muted"), muted}});
    return payload;
}

// "autoplay" is always true. "activeTrackIds" is left out when the optional is empty, but an empty
// list still sends an empty array.
QJsonObject OCCastMessages::load(const OCMediaInformation& media, double position,
                                 const std::optional<QList<int>>& activeTrackIds, qint64 requestId)
{
    QJsonObject payload = typed(OCCastProtocol::kLoad, requestId);
    payload.insert(QStringLiteral("media"), mediaInformation(media));
    payload.insert(QStringLiteral("currentTime"), position);
    payload.insert(QStringLiteral("autoplay"), true);
    if (activeTrackIds)
        payload.insert(QStringLiteral("activeTrackIds"), trackIdArray(*activeTrackIds));
    return payload;
}

QJsonObject OCCastMessages::play(qint64 mediaSessionId, qint64 requestId)
{
    return mediaCommand(OCCastProtocol::kPlay, mediaSessionId, requestId);
}

QJsonObject OCCastMessages::pause(qint64 mediaSessionId, qint64 requestId)
{
    return mediaCommand(OCCastProtocol::kPause, mediaSessionId, requestId);
}

// Uses the same STOP type as the receiver's stop(), but names a media session instead of a
// sessionId. The caller's choice of namespace tells the two apart.
QJsonObject OCCastMessages::stopMedia(qint64 mediaSessionId, qint64 requestId)
{
    return mediaCommand(OCCastProtocol::kStop, mediaSessionId, requestId);
}

// Shares GET_STATUS with getStatus(); the mediaSessionId and the media namespace make it a
// media-status request.
QJsonObject OCCastMessages::getMediaStatus(qint64 mediaSessionId, qint64 requestId)
{
    return mediaCommand(OCCastProtocol::kGetStatus, mediaSessionId, requestId);
}

QJsonObject OCCastMessages::seek(qint64 mediaSessionId, double position, qint64 requestId)
{
    QJsonObject payload = mediaCommand(OCCastProtocol::kSeek, mediaSessionId, requestId);
    payload.insert(QStringLiteral("currentTime"), position);
    return payload;
}

// editTracksInfo() and editTrackStyle() both send EDIT_TRACKS_INFO. One sets the active tracks,
// the other only the "textTrackStyle".
QJsonObject OCCastMessages::editTracksInfo(qint64 mediaSessionId, const QList<int>& activeTrackIds,
                                           qint64 requestId)
{
    QJsonObject payload = mediaCommand(OCCastProtocol::kEditTracksInfo, mediaSessionId, requestId);
    payload.insert(QStringLiteral("activeTrackIds"), trackIdArray(activeTrackIds));
    return payload;
}

// The style object is passed through as given, with no check of its keys.
QJsonObject OCCastMessages::editTrackStyle(qint64 mediaSessionId, const QJsonObject& style, qint64 requestId)
{
    QJsonObject payload = mediaCommand(OCCastProtocol::kEditTracksInfo, mediaSessionId, requestId);
    payload.insert(QStringLiteral("textTrackStyle"), style);
    return payload;
}

// Any stream type other than kStreamTypeLive is sent as "BUFFERED". The duration is left out only
// when negative, so a duration of 0 is still sent.
QJsonObject OCCastMessages::mediaInformation(const OCMediaInformation& media)
{
    QJsonObject json;
    json.insert(QStringLiteral("contentId"), media.contentID());
    json.insert(QStringLiteral("streamType"), media.streamType() == OCMediaInformation::kStreamTypeLive
                                                  ? QStringLiteral("LIVE")
                                                  : QStringLiteral("BUFFERED"));
    json.insert(QStringLiteral("contentType"), media.contentType());
    if (media.streamDuration() >= 0)
        json.insert(QStringLiteral("duration"), media.streamDuration());

    const OCMediaMetadata& metadata = media.metadata();
    QJsonObject meta{{QStringLiteral("metadataType"), metadata.metadataType()}};
    // Each metadata string is inserted under its own key after "metadataType", so an entry with
    // that same key would replace it.
    for (auto it = metadata.strings().begin(); it != metadata.strings().end(); ++it)
        meta.insert(it.key(), it.value());
    // "images" is omitted when there are none; each image sends its URL with its width and height.
    if (!metadata.images().isEmpty()) {
        QJsonArray images;
        for (const OCImage& image : metadata.images())
            images.append(QJsonObject{{QStringLiteral("url"), image.url.toString()},
                                      {QStringLiteral("width"), image.width},
                                      {QStringLiteral("height"), image.height}});
        meta.insert(QStringLiteral("images"), images);
    }
    json.insert(QStringLiteral("metadata"), meta);

    // Every track is declared as a TEXT track of subtype SUBTITLES. "name" and "language" are
    // omitted when empty, and "textTrackStyle" is sent only when there is at least one track.
    if (!media.mediaTracks().isEmpty()) {
        QJsonArray tracks;
        for (const OCMediaTrack& track : media.mediaTracks()) {
            QJsonObject entry{{QStringLiteral("trackId"), track.identifier},
                              {QStringLiteral("trackContentId"), track.contentIdentifier},
                              {QStringLiteral("trackContentType"), track.contentType},
                              {QStringLiteral("type"), QStringLiteral("TEXT")},
                              {QStringLiteral("subtype"), QStringLiteral("SUBTITLES")}};
            if (!track.name.isEmpty())
                entry.insert(QStringLiteral("name"), track.name);
            if (!track.languageCode.isEmpty())
                entry.insert(QStringLiteral("language"), track.languageCode);
            tracks.append(entry);
        }
        json.insert(QStringLiteral("tracks"), tracks);
        json.insert(QStringLiteral("textTrackStyle"), media.textTrackStyle().dictionaryRepresentation());
    }
    return json;
}
