/*
 * Parses the JSON payloads of the Cast media and receiver namespaces into plain structs and bounds
 * the numbers the device sends: times to under a year, the playback rate to 0 to 16, and the
 * volume to 0 to 1. Unknown state strings map to the enums' zero values, and fields of another
 * JSON type fall back to the defaults.
 */
#include "renderers/OCMediaStatus.h"

#include <QJsonArray>

#include <cmath>

namespace {

// Seconds as the device reports them: a number within a year either way, else 0.
double boundedSeconds(const QJsonValue& value)
{
    const double seconds = value.toDouble();
    return std::isfinite(seconds) && std::fabs(seconds) < 366.0 * 24 * 3600 ? seconds : 0.0;
}

} // namespace

int OCMediaStatus::playerStateFromString(const QString& text)
{
    // Matching is exact and case-sensitive: "playing" gives PlayerStateUnknown.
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
    // Only the first entry is read; an empty array or a first entry that is not an object yields
    // nullopt rather than a default status.
    if (entries.isEmpty() || !entries.first().isObject())
        return std::nullopt;
    const QJsonObject entry = entries.first().toObject();
    OCMediaStatus status;
    status.mediaSessionId = entry.value(QStringLiteral("mediaSessionId")).toInteger();
    status.streamPosition = boundedSeconds(entry.value(QStringLiteral("currentTime")));
    const QJsonValue rate = entry.value(QStringLiteral("playbackRate"));
    // A non-number or non-finite rate keeps the default 1; a rate of 20 becomes 16 and -1 becomes
    // 0.
    if (rate.isDouble() && std::isfinite(rate.toDouble()))
        status.playbackRate = qBound(0.0, rate.toDouble(), 16.0);
    status.playerState = playerStateFromString(entry.value(QStringLiteral("playerState")).toString());
    status.idleReason = idleReasonFromString(entry.value(QStringLiteral("idleReason")).toString());
    const QJsonObject media = entry.value(QStringLiteral("media")).toObject();
    status.contentId = media.value(QStringLiteral("contentId")).toString();
    const QJsonValue duration = media.value(QStringLiteral("duration"));
    // hasDuration tells a reported duration apart from the default 0, even when the bounded value
    // comes out as 0.
    if (duration.isDouble()) {
        status.streamDuration = boundedSeconds(duration);
        status.hasDuration = true;
    }
    return status;
}

OCReceiverStatus OCReceiverStatus::fromPayload(const QJsonObject& payload)
{
    OCReceiverStatus receiver;
    const QJsonObject status = payload.value(QStringLiteral("status")).toObject();
    const QJsonObject volume = status.value(QStringLiteral("volume")).toObject();
    if (!volume.isEmpty()) {
        receiver.hasVolume = true;
        // A volume object without a level counts as full volume (1.0), and so does a non-finite
        // level.
        const double level = volume.value(QStringLiteral("level")).toDouble(1.0);
        receiver.volumeLevel = std::isfinite(level) ? qBound(0.0, level, 1.0) : 1.0;
        receiver.volumeMuted = volume.value(QStringLiteral("muted")).toBool();
    }
    for (const QJsonValue& value : status.value(QStringLiteral("applications")).toArray()) {
        // Stops once kMaxApplications entries are kept; entries without an appId are dropped and
        // don't count toward the limit.
        if (receiver.applications.size() >= kMaxApplications)
            break;
        const QJsonObject entry = value.toObject();
        Application application{entry.value(QStringLiteral("appId")).toString(),
                                entry.value(QStringLiteral("sessionId")).toString(),
                                entry.value(QStringLiteral("transportId")).toString()};
        if (!application.appId.isEmpty())
            receiver.applications.append(std::move(application));
    }
    return receiver;
}

std::optional<OCReceiverStatus::Application> OCReceiverStatus::application(const QString& appId) const
{
    std::optional<Application> found;
    // The scan runs to the end so the last match wins; an empty appId matches nothing.
    for (const Application& candidate : applications)
        if (!appId.isEmpty() && candidate.appId == appId)
            found = candidate;
    return found;
}
