#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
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
    double playbackRate = 1;   // how fast the position moves while PLAYING (0 to 16)
    int playerState = PlayerStateUnknown;
    int idleReason = IdleReasonNone;
    bool hasDuration = false; // the entry carried the media's duration
    QString contentId;        // the loaded media's link; empty when the entry leaves it out

    // The first entry of the payload's "status" array; nullopt when there is none. Fields of
    // the wrong kind count as missing.
    static std::optional<OCMediaStatus> fromPayload(const QJsonObject& payload);
    static int playerStateFromString(const QString& text);
    static int idleReasonFromString(const QString& text);
};

// The device's report on itself (a RECEIVER_STATUS): its volume and its running applications.
struct OCReceiverStatus
{
    struct Application
    {
        QString appId;
        QString sessionId;
        QString transportId;
    };
    static constexpr int kMaxApplications = 16;

    double volumeLevel = 1.0; // 0 to 1
    bool volumeMuted = false;
    bool hasVolume = false;          // the report carried the volume
    QList<Application> applications; // the first kMaxApplications that name an appId

    // The payload's "status"; fields of the wrong kind count as missing.
    static OCReceiverStatus fromPayload(const QJsonObject& payload);
    // The last application of that id; nullopt when it is not running.
    std::optional<Application> application(const QString& appId) const;
};
