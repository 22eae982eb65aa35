#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class OCMediaInformation;

// The JSON payloads a sender sends, one builder per message; no I/O and no state. Requests carry
// the request id their answer will quote.
class OCCastMessages
{
public:
    // Connection and heartbeat namespaces.
    static QJsonObject connect(const QString& userAgent);
    static QJsonObject close();
    static QJsonObject ping();
    static QJsonObject pong();

    // Receiver namespace (to "receiver-0").
    static QJsonObject launch(const QString& appId, qint64 requestId);
    static QJsonObject stop(const QString& sessionId, qint64 requestId);
    static QJsonObject getStatus(qint64 requestId);
    static QJsonObject setVolumeLevel(double level, qint64 requestId);
    static QJsonObject setVolumeMuted(bool muted, qint64 requestId);

    // Media namespace (to the application's transport id).
    static QJsonObject load(const OCMediaInformation& media, double position,
                            const std::optional<QList<int>>& activeTrackIds, qint64 requestId);
    static QJsonObject play(qint64 mediaSessionId, qint64 requestId);
    static QJsonObject pause(qint64 mediaSessionId, qint64 requestId);
    static QJsonObject stopMedia(qint64 mediaSessionId, qint64 requestId);
    static QJsonObject getMediaStatus(qint64 mediaSessionId, qint64 requestId);
    static QJsonObject seek(qint64 mediaSessionId, double position, qint64 requestId);
    static QJsonObject editTracksInfo(qint64 mediaSessionId, const QList<int>& activeTrackIds,
                                      qint64 requestId);
    static QJsonObject editTrackStyle(qint64 mediaSessionId, const QJsonObject& style, qint64 requestId);

    // The "media" object of a LOAD.
    static QJsonObject mediaInformation(const OCMediaInformation& media);
};
