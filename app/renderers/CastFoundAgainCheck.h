#pragma once

#include "renderers/OCDevice.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

class OCCastChannel;
class OCCastMessage;

// What a Chromecast that was lost during a session plays once it can be reached again. A device
// that was frozen or cut off plays on from its buffer when it comes back, although the program
// ended the session when its connection fell silent: when its default media receiver plays, is
// paused on, or buffers one of the links of the sessions that ended so, it is told to stop, once,
// as the sender's own stop does (STOP of the media, then of the application). A device that plays
// something else, or nothing, is left alone; so is a device that a new session has reached.
//
// The device's Bonjour listing outlives a short loss (its records stay cached for their lifetime,
// and a lost device is not taken off the list while it streams), so "found again" means reachable
// again: the check connects every retry interval, within the watch window, until a connection
// opens. Once open: GET_STATUS of the device; when the default media receiver runs, CONNECT to
// its transport and GET_STATUS of its media. Each attempt is bounded by the answer time-out; the
// first attempt that gets both answers decides, and the check ends.
//
// One check per device (address and port): a later loss on the same device adds its link to the
// running one, the newest kMaxEndedLinks kept. Main thread only; never blocks: every step is an
// answer or a timer.
class CastFoundAgainCheck : public QObject
{
    Q_OBJECT
public:
    enum class Outcome
    {
        StopSent,           // it played, paused or buffered an ended link, and was told to stop
        PlaysSomethingElse, // it plays another link
        Idle,               // the media receiver is idle, or not running
        LeftForNewSession,  // a session started on it meanwhile: nothing was sent
        NotReached,         // it could not be reached, or did not answer, within the window
    };

    static constexpr int kMaxEndedLinks = 16;
    static constexpr int kRetryIntervalMs = 5000;
    static constexpr int kWatchMs = 180000;
    static constexpr int kConnectTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 10000;

    struct Timings
    {
        int retryIntervalMs = kRetryIntervalMs;
        int watchMs = kWatchMs;
        int connectTimeoutMs = kConnectTimeoutMs;
        int answerTimeoutMs = kAnswerTimeoutMs;
        int heartbeatMs = 0; // 0: the protocol's
    };

    // Watches the device for the link of a session that ended when it was lost. done (may be
    // empty) hears the outcome once; a link added to a running check leaves that check's done.
    static void watch(const OCDevicePtr& device, const QString& endedLink, const Timings& timings,
                      std::function<void(Outcome)> done = {});
    // A new session has reached the device (connected, and the receiver launched): its check ends
    // (LeftForNewSession) and sends nothing more. A session that is only starting, or that cannot
    // connect, leaves the check on.
    static void sessionStarting(const OCDevicePtr& device);
    // The checks under way.
    static int running();

    // Whether a player state is one of a receiver that holds a link to play: PLAYING, PAUSED or
    // BUFFERING (OCMediaStatus::PlayerState).
    static bool holdsLinkToPlay(int playerState);

    ~CastFoundAgainCheck() override;

private:
    CastFoundAgainCheck(OCDevicePtr device, const Timings& timings, std::function<void(Outcome)> done);
    void addLink(const QString& link);
    void attempt();
    void attemptFailed(const QString& why);
    void opened();
    void messageReceived(const OCCastMessage& message);
    void receiverStatusReceived(const QJsonObject& payload);
    void mediaStatusReceived(const QJsonObject& payload);
    void send(const QString& destination, const char* nameSpace, const QJsonObject& payload);
    // Closes the connection once what is queued has left; the outcome to done; the check goes.
    void finish(Outcome outcome);
    void dropChannel();
    QString name() const;

    OCDevicePtr m_device;
    Timings m_timings;
    std::function<void(Outcome)> m_done;
    QStringList m_links; // newest first
    std::unique_ptr<OCCastChannel, void (*)(OCCastChannel*)> m_channel;
    QTimer m_retryTimer;
    QTimer m_answerTimer;
    QTimer m_windowTimer;
    QString m_sessionId;
    QString m_transportId;
    qint64 m_requestId = 0;
    bool m_finished = false;
};
