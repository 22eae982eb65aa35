/*
 * Each check is a self-owning QObject listed in a static registry, one per device address and
 * port, that reconnects on its retry timer until the watch window closes. A successful open sends
 * CONNECT and GET_STATUS to the receiver; a receiver status naming the default media receiver
 * leads to CONNECT and GET_STATUS on its transport; the media status then decides. Every path ends
 * in finish(), which sends CLOSE, drops the channel, leaves the registry, schedules deletion and
 * only then hands the outcome to done. Channel callbacks and timers drive every step, so no method
 * waits.
 */
#include "renderers/CastFoundAgainCheck.h"

#include "renderers/ChromecastSender.h"
#include "renderers/OCCastChannel.h"
#include "renderers/OCCastMessage.h"
#include "renderers/OCCastMessages.h"
#include "renderers/OCCastProtocol.h"
#include "renderers/OCMediaStatus.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>
#include <optional>
#include <utility>

namespace {

void logLine(const QString& text)
{
    // Flushed at once so each line shows up immediately, even when stdout is piped and fully
    // buffered.
    std::printf("[Chromecast] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// The checks under way, one per device.
QList<CastFoundAgainCheck*>& checks()
{
    // Holds raw pointers; each check removes itself in finish() and again in its destructor, so no
    // deleted check stays listed.
    static QList<CastFoundAgainCheck*> list;
    return list;
}

bool sameDevice(const OCDevicePtr& a, const OCDevicePtr& b)
{
    // A device is identified by address and port only; a null pointer on either side never
    // matches, so sessionStarting(nullptr) ends nothing.
    return a && b && a->ipAddress() == b->ipAddress() && a->servicePort() == b->servicePort();
}

// The deleter of m_channel: the reset can run inside the channel's own onClosed callback, where
// deleting at once would destroy the object whose code is still running.
void deleteChannelLater(OCCastChannel* channel)
{
    // Its handler may be on the stack.
    if (channel)
        channel->deleteLater();
}

} // namespace

bool CastFoundAgainCheck::holdsLinkToPlay(int playerState)
{
    return playerState == OCMediaStatus::PlayerStatePlaying ||
           playerState == OCMediaStatus::PlayerStatePaused ||
           playerState == OCMediaStatus::PlayerStateBuffering;
}

int CastFoundAgainCheck::running()
{
    return int(checks().size());
}

void CastFoundAgainCheck::watch(const OCDevicePtr& device, const QString& endedLink, const Timings& timings,
                                std::function<void(Outcome)> done)
{
    // Nothing is watched and done is never called when there is no device, no address or no link.
    if (!device || device->ipAddress().isEmpty() || endedLink.isEmpty())
        return;
    // Merging into a running check drops this call's done; only the first caller hears the
    // outcome.
    for (CastFoundAgainCheck* check : std::as_const(checks())) {
        if (sameDevice(check->m_device, device)) {
            check->addLink(endedLink);
            return;
        }
    }
    auto* check = new CastFoundAgainCheck(device, timings, std::move(done));
    check->addLink(endedLink);
    checks().append(check);
    logLine(QStringLiteral("%1 was lost during a session; it is asked what it plays once it can be reached "
                           "again (for %2 s).")
                .arg(check->name())
                .arg(timings.watchMs / 1000));
    // The window starts before the first attempt, so a failure of that attempt finds it active and
    // schedules a retry.
    check->m_windowTimer.start(timings.watchMs);
    check->attempt();
}

void CastFoundAgainCheck::sessionStarting(const OCDevicePtr& device)
{
    // Iterates over a copy, because finish() removes the check from the registry.
    for (CastFoundAgainCheck* check : QList<CastFoundAgainCheck*>(checks())) {
        if (sameDevice(check->m_device, device)) {
            logLine(
                QStringLiteral("%1: a new session has reached it; what an earlier one left playing is left "
                               "to it.")
                    .arg(check->name()));
            check->finish(Outcome::LeftForNewSession);
        }
    }
}

CastFoundAgainCheck::CastFoundAgainCheck(OCDevicePtr device, const Timings& timings,
                                         std::function<void(Outcome)> done)
    // The application holds the check: one still under way when it goes ends and goes with it,
    // its connection too.
    : QObject(QCoreApplication::instance()), m_device(std::move(device)), m_timings(timings),
      m_done(std::move(done)), m_channel(nullptr, &deleteChannelLater)
{
    m_retryTimer.setSingleShot(true);
    m_answerTimer.setSingleShot(true);
    m_windowTimer.setSingleShot(true);
    // When the window ends while a channel exists, the window timer does nothing; the answer
    // time-out or the close then reaches attemptFailed, which finds the window inactive and
    // finishes with NotReached.
    connect(&m_retryTimer, &QTimer::timeout, this, [this] { attempt(); });
    connect(&m_answerTimer, &QTimer::timeout, this,
            [this] { attemptFailed(QStringLiteral("it did not say what it plays in time")); });
    connect(&m_windowTimer, &QTimer::timeout, this, [this] {
        // An attempt under way ends by its own bound.
        if (!m_channel) {
            logLine(QStringLiteral("%1 could not be reached again; nothing was asked.").arg(name()));
            finish(Outcome::NotReached);
        }
    });
}

CastFoundAgainCheck::~CastFoundAgainCheck()
{
    // Covers a check deleted with the application without finish(); removeAll is harmless when
    // finish() has already removed it.
    checks().removeAll(this);
    // Its connections are its children and go with it; none calls back into it on the way.
    dropChannel();
}

QString CastFoundAgainCheck::name() const
{
    return m_device->friendlyName().isEmpty() ? m_device->ipAddress() : m_device->friendlyName();
}

void CastFoundAgainCheck::addLink(const QString& link)
{
    // A repeated link moves to the front instead of appearing twice; with 16 links held, a 17th
    // new one pushes out the oldest.
    m_links.removeAll(link);
    m_links.prepend(link);
    while (m_links.size() > kMaxEndedLinks)
        m_links.removeLast();
}

void CastFoundAgainCheck::attempt()
{
    // A retry timeout may already be queued when finish() stops the timer.
    if (m_finished)
        return;
    // Cleared so the new connection accepts a fresh receiver status and picks its transport again.
    m_sessionId.clear();
    m_transportId.clear();
    m_channel.reset(new OCCastChannel);
    m_channel->setParent(this);
    m_channel->setConnectTimeout(m_timings.connectTimeoutMs);
    if (m_timings.heartbeatMs > 0)
        m_channel->setHeartbeatInterval(m_timings.heartbeatMs);
    m_channel->onOpen = [this] { opened(); };
    m_channel->onMessage = [this](const OCCastMessage& message) { messageReceived(message); };
    // Any close, the connect time-out included, counts as a failed attempt.
    m_channel->onClosed = [this](const OCError& error) { attemptFailed(error.description); };
    m_channel->open(m_device->ipAddress(), m_device->servicePort());
}

void CastFoundAgainCheck::dropChannel()
{
    m_answerTimer.stop();
    if (m_channel) {
        // Callbacks are cleared before close(), so closing cannot reenter attemptFailed or deliver
        // late messages.
        m_channel->onOpen = nullptr;
        m_channel->onMessage = nullptr;
        m_channel->onClosed = nullptr;
        m_channel->close();
        m_channel.reset();
    }
}

void CastFoundAgainCheck::attemptFailed(const QString& why)
{
    if (m_finished)
        return;
    dropChannel();
    if (!m_windowTimer.isActive()) {
        logLine(
            QStringLiteral("%1 could not be asked what it plays (%2); nothing was sent.").arg(name(), why));
        finish(Outcome::NotReached);
        return;
    }
    // One retry per interval: with 5000 ms and a 180000 ms window, roughly 36 attempts at most.
    m_retryTimer.start(m_timings.retryIntervalMs);
}

void CastFoundAgainCheck::send(const QString& destination, const char* nameSpace, const QJsonObject& payload)
{
    // Messages are silently dropped when no channel exists.
    if (m_channel)
        m_channel->send(OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId), destination,
                                            QLatin1String(nameSpace), payload));
}

void CastFoundAgainCheck::opened()
{
    // One bound covers the whole exchange, from the open through both status answers.
    m_answerTimer.start(m_timings.answerTimeoutMs);
    const QString receiver = QLatin1String(OCCastProtocol::kReceiverId);
    send(receiver, OCCastProtocol::kNamespaceConnection,
         OCCastMessages::connect(QLatin1String(ChromecastSender::kClientPackageName)));
    // Request ids keep increasing across messages and attempts of this check.
    send(receiver, OCCastProtocol::kNamespaceReceiver, OCCastMessages::getStatus(++m_requestId));
}

void CastFoundAgainCheck::messageReceived(const OCCastMessage& message)
{
    const QJsonObject payload = message.json();
    const QString type = payload.value(QStringLiteral("type")).toString();
    // A receiver status is used only until a transport is chosen; a media status is used only from
    // that transport, so answers from other senders or applications are ignored.
    if (message.nameSpace == QLatin1String(OCCastProtocol::kNamespaceReceiver) &&
        message.sourceId == QLatin1String(OCCastProtocol::kReceiverId) &&
        type == QLatin1String(OCCastProtocol::kReceiverStatus) && m_transportId.isEmpty()) {
        receiverStatusReceived(payload);
    } else if (message.nameSpace == QLatin1String(OCCastProtocol::kNamespaceMedia) &&
               !m_transportId.isEmpty() && message.sourceId == m_transportId &&
               type == QLatin1String(OCCastProtocol::kMediaStatus)) {
        mediaStatusReceived(payload);
    }
}

void CastFoundAgainCheck::receiverStatusReceived(const QJsonObject& payload)
{
    const std::optional<OCReceiverStatus::Application> application =
        OCReceiverStatus::fromPayload(payload).application(
            QLatin1String(kOCMediaDefaultReceiverApplicationID));
    if (!application || application->transportId.isEmpty()) {
        logLine(QStringLiteral("%1, reachable again, runs no media receiver; nothing to stop.").arg(name()));
        finish(Outcome::Idle);
        return;
    }
    m_sessionId = application->sessionId;
    m_transportId = application->transportId;
    send(m_transportId, OCCastProtocol::kNamespaceConnection,
         OCCastMessages::connect(QLatin1String(ChromecastSender::kClientPackageName)));
    send(m_transportId, OCCastProtocol::kNamespaceMedia, OCCastMessages::getStatus(++m_requestId));
}

void CastFoundAgainCheck::mediaStatusReceived(const QJsonObject& payload)
{
    const std::optional<OCMediaStatus> status = OCMediaStatus::fromPayload(payload);
    // An IDLE player state, or a payload that cannot be parsed, ends the check as Idle.
    if (!status || !holdsLinkToPlay(status->playerState)) {
        logLine(QStringLiteral("%1, reachable again, plays nothing; nothing to stop.").arg(name()));
        finish(Outcome::Idle);
        return;
    }
    // The content id is trimmed, then compared exactly against the stored links.
    const QString link = status->contentId.trimmed();
    if (link.isEmpty() || !m_links.contains(link)) {
        logLine(QStringLiteral("%1, reachable again, plays a link of its own; nothing to stop.").arg(name()));
        finish(Outcome::PlaysSomethingElse);
        return;
    }
    const char* state = status->playerState == OCMediaStatus::PlayerStatePlaying  ? "playing"
                        : status->playerState == OCMediaStatus::PlayerStatePaused ? "paused"
                                                                                  : "buffering";
    logLine(
        QStringLiteral("%1, reachable again, is %2 on %3, the link of a session that ended when it was lost: "
                       "telling it to stop.")
            .arg(name(), QLatin1String(state), link));
    // As the sender's own stop: the media, then the application, then goodbye to both.
    if (status->mediaSessionId != 0)
        send(m_transportId, OCCastProtocol::kNamespaceMedia,
             OCCastMessages::stopMedia(status->mediaSessionId, ++m_requestId));
    if (!m_sessionId.isEmpty())
        send(QLatin1String(OCCastProtocol::kReceiverId), OCCastProtocol::kNamespaceReceiver,
             OCCastMessages::stop(m_sessionId, ++m_requestId));
    finish(Outcome::StopSent);
}

void CastFoundAgainCheck::finish(Outcome outcome)
{
    // Reached from timers, callbacks and sessionStarting; only the first call counts.
    if (m_finished)
        return;
    m_finished = true;
    m_retryTimer.stop();
    m_windowTimer.stop();
    // CLOSE goes to the transport first, then to the receiver, and only over a channel that is
    // still open.
    if (m_channel && m_channel->isOpen()) {
        if (!m_transportId.isEmpty())
            send(m_transportId, OCCastProtocol::kNamespaceConnection, OCCastMessages::close());
        send(QLatin1String(OCCastProtocol::kReceiverId), OCCastProtocol::kNamespaceConnection,
             OCCastMessages::close());
    }
    dropChannel();
    checks().removeAll(this);
    // Deferred, since finish() usually runs inside this check's own timer or channel callback.
    deleteLater();
    // done is emptied before the call, so it runs once, and it runs last, after the check has left
    // the registry, so done may call watch() for the same device and get a new check.
    if (auto done = std::exchange(m_done, {}))
        done(outcome);
}
