#pragma once

#include <QJsonObject>
#include <QtGlobal>

#include <optional>

// The receiver application's report on its media (one entry of a MEDIA_STATUS).
struct OCMediaStatus
{
    enum PlayerState
    {
        PlayerStateUnknown = 0,
        PlayerStateIdle = 1,
        PlayerStatePlaying = 2,
        PlayerStatePaused = 3,
        PlayerStateBuffering = 4,
    };
    enum IdleReason
    {
        IdleReasonNone = 0,
        IdleReasonFinished = 1,
        IdleReasonCancelled = 2,   // a STOP command
        IdleReasonInterrupted = 3, // another LOAD
        IdleReasonError = 4,
    };

    qint64 mediaSessionId = 0;
    double streamDuration = 0; // seconds; 0 when not known
    double streamPosition = 0; // seconds
    int playerState = PlayerStateUnknown;
    int idleReason = IdleReasonNone;
    bool hasDuration = false; // the entry carried the media's duration

    // The first entry of the payload's "status" array; nullopt when there is none. Fields of
    // the wrong kind count as missing.
    static std::optional<OCMediaStatus> fromPayload(const QJsonObject& payload);
    static int playerStateFromString(const QString& text);
    static int idleReasonFromString(const QString& text);
};

// The device's report on itself (a RECEIVER_STATUS): its volume.
struct OCReceiverStatus
{
    double volumeLevel = 1.0; // 0 to 1
    bool volumeMuted = false;
};
