#include "renderers/OCMediaStatus.h"

#include <QJsonArray>

int OCMediaStatus::playerStateFromString(const QString& text)
{
    if (text == QLatin1String("IDLE"))
        return PlayerStateIdle;
    if (text == QLatin1String("PLAYING"))
        return PlayerStatePlaying;
    if (text == QLatin1String("PAUSED"))
        return PlayerStatePaused;
    if (text == QLatin1String("BUFFERING"))
        return PlayerStateBuffering;
    return PlayerStateUnknown;
}

int OCMediaStatus::idleReasonFromString(const QString& text)
{
    if (text == QLatin1String("FINISHED"))
        return IdleReasonFinished;
    if (text == QLatin1String("CANCELLED"))
        return IdleReasonCancelled;
    if (text == QLatin1String("INTERRUPTED"))
        return IdleReasonInterrupted;
    if (text == QLatin1String("ERROR"))
        return IdleReasonError;
    return IdleReasonNone;
}

std::optional<OCMediaStatus> OCMediaStatus::fromPayload(const QJsonObject& payload)
{
    const QJsonArray entries = payload.value(QStringLiteral("status")).toArray();
    if (entries.isEmpty() || !entries.first().isObject())
        return std::nullopt;
    const QJsonObject entry = entries.first().toObject();
    OCMediaStatus status;
    status.mediaSessionId = qint64(entry.value(QStringLiteral("mediaSessionId")).toDouble());
    status.streamPosition = entry.value(QStringLiteral("currentTime")).toDouble();
    status.playerState = playerStateFromString(entry.value(QStringLiteral("playerState")).toString());
    status.idleReason = idleReasonFromString(entry.value(QStringLiteral("idleReason")).toString());
    const QJsonValue duration =
        entry.value(QStringLiteral("media")).toObject().value(QStringLiteral("duration"));
    if (duration.isDouble()) {
        status.streamDuration = duration.toDouble();
        status.hasDuration = true;
    }
    return status;
}
