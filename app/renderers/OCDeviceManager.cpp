/*
 * Runs one Cast channel to a device: on opening it sends CONNECT and a GET_STATUS to the receiver,
 * then launches an application and takes its session and transport from the receiver statuses that
 * answer the LAUNCH. Messages in an application's namespace, from that transport only, go to each
 * attached controller of that namespace. A stop that must wait, either for the launch's answer or
 * for a controller's LOAD answer, keeps the channel open in a closing state until the answer comes
 * or the closing timer ends the wait, and then finishClosing sends the CLOSE messages. A registry
 * of every live manager lets a new connection to the same device take over a launch that an
 * earlier manager was waiting to stop. A retired manager deletes itself once its closing ends.
 */
#include "renderers/OCDeviceManager.h"

#include "renderers/OCCastMessages.h"
#include "renderers/OCCastProtocol.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDeviceManagerDelegate.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// Flushed at once so each line shows up even when stdout is buffered.
void logLine(const QString& text)
{
    std::printf("[Chromecast] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// Every manager alive, for a new session to find the stops pending on its device.
QList<OCDeviceManager*>& managers()
{
    // Function-local static, built on first use; each constructor appends its manager and each
    // destructor removes it.
    static QList<OCDeviceManager*> list;
    return list;
}

bool sameDevice(const OCDevicePtr& a, const OCDevicePtr& b)
{
    // Devices match by address and port, not by ID; a null pointer on either side never matches.
    return a && b && a->ipAddress() == b->ipAddress() && a->servicePort() == b->servicePort();
}

} // namespace

OCDeviceManager::OCDeviceManager(OCDevicePtr device, QString clientPackageName)
    : m_device(std::move(device)), m_clientPackageName(std::move(clientPackageName)),
      m_launchTimeoutMs(OCCastProtocol::kLaunchTimeoutMs)
{
    // Called before the channel is used; the channel's open, close and message events then come
    // back to this manager.
    OCCastChannel::prepareTls();
    m_channel.onOpen = [this] { channelOpened(); };
    m_channel.onClosed = [this](const OCError& error) { channelClosed(error); };
    m_channel.onMessage = [this](const OCCastMessage& message) { messageReceived(message); };
    m_launchTimer.setSingleShot(true);
    // The launch timer is single-shot: one time-out per LAUNCH, reported as a failed launch.
    QObject::connect(&m_launchTimer, &QTimer::timeout, this, [this] {
        launchFailed(OCError::make(OCError::Timeout,
                                   QStringLiteral("The device did not start the media receiver in time.")));
    });
    m_closingTimer.setSingleShot(true);
    // The closing timer bounds how long a stop waits for an answer; a time-out that fires after
    // closing ended is ignored.
    QObject::connect(&m_closingTimer, &QTimer::timeout, this, [this] {
        if (!m_closing)
            return;
        // Which wait ran out: the launch's answer while the stop waits for the launch, otherwise
        // our LOAD's answer with the bound disconnect() chose.
        if (m_stopWhenLaunched)
            logLine(QStringLiteral("The device did not name the receiver application's session within %1 ms "
                                   "of the stop; leaving it.")
                        .arg(kLaunchAnswerAfterStopMs));
        else
            logLine(QStringLiteral("The device did not answer our LOAD within %1 ms of the stop; leaving it.")
                        .arg(m_closingWaitMs));
        // Launch state is dropped before finishing, so a status arriving later does not stop an
        // application on the device.
        m_launchTimer.stop();
        m_launchingApplicationID.clear();
        m_stopWhenLaunched = false;
        finishClosing();
    });
    // Registered so that connect() on another manager can find a stop pending on the same device.
    managers().append(this);
}

OCDeviceManager::~OCDeviceManager()
{
    // Unregistered first, so no later connect() reaches a manager that is going away.
    managers().removeAll(this);
    // Cleared so that channelClosed, if the close below reaches it, reports to nobody.
    m_delegate = nullptr;
    // A closed callback still pending is handed to the channel and emptied here.
    m_channel.close(std::exchange(m_closed, {}));
}

// Does nothing when already connected, while opening, or without a device.
void OCDeviceManager::connect()
{
    if (m_connected || m_channel.isOpening() || !m_device)
        return;
    // The launch that an earlier session asked to stop may start the application that this one
    // is about to use: it is left to this session.
    for (OCDeviceManager* other : QList<OCDeviceManager*>(managers()))
        if (other != this && other->m_stopWhenLaunched && sameDevice(other->m_device, m_device))
            other->leaveLaunchToNewSession();
    // The outcome arrives through the channel callbacks: channelOpened or channelClosed.
    logLine(QStringLiteral("Connecting to %1:%2...").arg(m_device->ipAddress()).arg(m_device->servicePort()));
    m_channel.open(m_device->ipAddress(), m_device->servicePort());
}

void OCDeviceManager::channelOpened()
{
    m_connected = true;
    // The receiver's connection comes first; the GET_STATUS after it goes out on the same
    // connection.
    sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceConnection),
                   OCCastMessages::connect(m_clientPackageName));
    // Remembered so receiverStatusReceived can tell the answer to this request, whose applications
    // ran before our launch.
    m_connectStatusRequestId = nextRequestId();
    sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceReceiver),
                   OCCastMessages::getStatus(m_connectStatusRequestId));
    if (m_delegate)
        m_delegate->deviceManagerDidConnect(this);
}

// Every end of the channel resets launch, closing and session state, so a later connect() starts
// clean.
void OCDeviceManager::channelClosed(const OCError& error)
{
    const bool wasConnected = m_connected;
    // Read and cleared in one step; a close during closing is the expected end, not an error.
    const bool wasClosing = std::exchange(m_closing, false);
    m_connected = false;
    m_launchTimer.stop();
    m_closingTimer.stop();
    m_launchingApplicationID.clear();
    m_stopWhenLaunched = false;
    m_transportID.clear();
    m_sessionID.clear();
    logLine(QStringLiteral("Connection ended: %1").arg(error.description));
    // disconnect() already told the delegate; the closed callback runs once, since it is emptied
    // as it is taken.
    if (wasClosing) {
        // The delegate heard of the disconnection already.
        if (const std::function<void()> closed = std::exchange(m_closed, {}))
            closed();
        if (m_retired)
            deleteLater();
        return;
    }
    if (!m_delegate)
        return;
    // A channel that never opened counts as a failure to connect; one that had opened counts as a
    // disconnection.
    if (wasConnected)
        m_delegate->deviceManagerDidDisconnectWithError(this, error);
    else
        m_delegate->deviceManagerDidFailToConnectWithError(this, error);
}

// A null controller is ignored; the same controller added twice is listed twice and hears each
// message twice.
void OCDeviceManager::addChannel(OCDefaultMediaReceiverController* controller)
{
    if (!controller)
        return;
    controller->attachToDeviceManager(this);
    m_controllers.append(controller);
}

// Entries that read as null are skipped; callers iterate this copy, not m_controllers.
QList<OCDefaultMediaReceiverController*> OCDeviceManager::liveControllers() const
{
    QList<OCDefaultMediaReceiverController*> live;
    for (const auto& controller : m_controllers)
        if (controller)
            live.append(controller);
    return live;
}

// Receiver-bound messages go from our sender ID to the receiver ID, never to the application's
// transport.
void OCDeviceManager::sendToReceiver(const QString& nameSpace, const QJsonObject& payload)
{
    m_channel.send(OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId),
                                       QLatin1String(OCCastProtocol::kReceiverId), nameSpace, payload));
}

// True when any live controller has a stop held for its LOAD's answer.
bool OCDeviceManager::aStopWaitsForALoad() const
{
    const QList<OCDefaultMediaReceiverController*> controllers = liveControllers();
    return std::any_of(controllers.begin(), controllers.end(),
                       [](const OCDefaultMediaReceiverController* c) { return c->stopsWhenLoaded(); });
}

// The longest load time-out among controllers with a held stop, 0 when none: with waits of 8000
// and 15000 ms it gives 15000.
int OCDeviceManager::longestLoadTimeout() const
{
    int longest = 0;
    for (const OCDefaultMediaReceiverController* controller : liveControllers())
        if (controller->stopsWhenLoaded())
            longest = std::max(longest, controller->loadTimeoutMs());
    return longest;
}

// Controllers call this when a held stop ends; closing finishes only once neither a launch nor any
// LOAD is still awaited.
void OCDeviceManager::mediaStopSettled()
{
    if (m_closing && !m_stopWhenLaunched && !aStopWaitsForALoad())
        finishClosing();
}

// Allowed while closing even though m_connected is then false, so a media STOP held for a LOAD's
// answer can still go out.
bool OCDeviceManager::sendToApplication(const QString& nameSpace, const QJsonObject& payload)
{
    if ((!m_connected && !m_closing) || m_transportID.isEmpty())
        return false;
    m_channel.send(
        OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId), m_transportID, nameSpace, payload));
    return true;
}

// Only while connected; m_launchedSessionID is cleared so only the answer to this request can name
// our session.
void OCDeviceManager::launchApplication(const QString& applicationID)
{
    if (!m_connected)
        return;
    m_launchingApplicationID = applicationID;
    m_launchedSessionID.clear();
    m_launchRequestId = nextRequestId();
    m_launchTimer.start(m_launchTimeoutMs);
    sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceReceiver),
                   OCCastMessages::launch(applicationID, m_launchRequestId));
}

// Clearing the launch first keeps later statuses from treating the application as ours or stopping
// it.
void OCDeviceManager::launchFailed(const OCError& error)
{
    m_launchTimer.stop();
    m_launchingApplicationID.clear();
    m_stopWhenLaunched = false;
    // During closing nobody waits for the application, so there is nothing to report and the close
    // finishes.
    if (m_closing) {
        logLine(QStringLiteral("The receiver application did not start (%1); nothing to stop.")
                    .arg(error.description));
        finishClosing();
        return;
    }
    // The delegate may destroy the manager; controllers are told only if it still exists.
    const QPointer<OCDeviceManager> alive(this);
    if (m_delegate)
        m_delegate->deviceManagerDidFailToConnectToApplicationWithError(this, error);
    if (!alive)
        return;
    for (OCDefaultMediaReceiverController* controller : liveControllers())
        controller->applicationDidFailToLaunch(error);
}

// Volume commands need a connection; each takes a fresh request ID.
void OCDeviceManager::setVolume(double level)
{
    if (m_connected)
        sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceReceiver),
                       OCCastMessages::setVolumeLevel(level, nextRequestId()));
}

void OCDeviceManager::setMuted(bool muted)
{
    if (m_connected)
        sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceReceiver),
                       OCCastMessages::setVolumeMuted(muted, nextRequestId()));
}

// Refused unless connected, which also refuses it during closing.
void OCDeviceManager::stopApplication()
{
    if (!m_connected)
        return;
    // An application that ran before our launch belongs to someone else and is never stopped here.
    if (m_joinedRunningApplication) {
        logLine(
            QStringLiteral("The receiver application (session %1) ran before our launch; it is left running.")
                .arg(m_sessionID));
        return;
    }
    // Without a session the stop is held for the launch's answer, once; with no launch under way
    // nothing happens.
    if (m_sessionID.isEmpty()) {
        // A device that completes the launch later would keep the application open.
        if (!m_launchingApplicationID.isEmpty() && !m_stopWhenLaunched) {
            m_stopWhenLaunched = true;
            logLine(
                QStringLiteral("The receiver application is still starting; it is stopped once it runs."));
        }
        return;
    }
    // The STOP names our session, so another sender's session is never stopped.
    logLine(QStringLiteral("Stopping the receiver application (session %1).").arg(m_sessionID));
    sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceReceiver),
                   OCCastMessages::stop(m_sessionID, nextRequestId()));
}

// loadAnswerWaitMs bounds the wait for a held LOAD's answer; a negative value uses the longest
// load time-out.
void OCDeviceManager::disconnect(std::function<void()> closed, int loadAnswerWaitMs)
{
    // During closing only the callbacks are merged; the earlier one runs first when the close
    // ends.
    if (m_closing) {
        // Both hear of the close.
        if (closed)
            m_closed = [earlier = std::exchange(m_closed, {}), closed = std::move(closed)] {
                if (earlier)
                    earlier();
                closed();
            };
        return;
    }
    // Nothing to close: the callback runs before returning.
    if (!m_connected && !m_channel.isOpening()) {
        if (closed)
            closed();
        return;
    }
    // Our media in an application that is not ours to stop goes only with a media STOP, which
    // waits for the answer to our LOAD.
    const bool loadAnswerAwaited = m_joinedRunningApplication && aStopWaitsForALoad();
    // Held open only when connected: a launch's answer to stop, or, in an application we joined, a
    // LOAD's answer that a media STOP waits for.
    if (m_connected && (m_stopWhenLaunched || loadAnswerAwaited)) {
        // Kept open for the launch's or the load's answer, within its time-out and the bound of
        // the wait.
        m_connected = false;
        m_closing = true;
        m_closed = std::move(closed);
        // The launch's answer is waited for as long as a quit waits; our LOAD's as long as the
        // caller allows, at most its own time-out (which ends the wait first).
        m_closingWaitMs = kLaunchAnswerAfterStopMs;
        // A launch's answer waits kLaunchAnswerAfterStopMs; a LOAD's waits min(caller, longest
        // time-out): caller 3000 and longest 15000 give 3000, caller -1 gives 15000.
        if (!m_stopWhenLaunched)
            m_closingWaitMs = loadAnswerWaitMs >= 0 ? std::min(loadAnswerWaitMs, longestLoadTimeout())
                                                    : longestLoadTimeout();
        m_closingTimer.start(m_closingWaitMs);
        // The delegate hears of the disconnection now; channelClosed later sees the closing state
        // and does not report it again.
        if (m_delegate)
            m_delegate->deviceManagerDidDisconnectWithError(this, OCError());
        return;
    }
    // CLOSE messages go only on an open channel: to the application's transport first, then to the
    // receiver; a channel still opening is just closed.
    if (m_connected) {
        if (!m_transportID.isEmpty())
            m_channel.send(OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId), m_transportID,
                                               QLatin1String(OCCastProtocol::kNamespaceConnection),
                                               OCCastMessages::close()));
        sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceConnection), OCCastMessages::close());
    }
    // The callback goes with the close, to run when the channel has ended.
    m_channel.close(std::move(closed));
    m_connected = false;
    m_launchTimer.stop();
    m_transportID.clear();
    m_sessionID.clear();
    if (m_delegate)
        m_delegate->deviceManagerDidDisconnectWithError(this, OCError());
}

// The delegate is dropped at once; a closing manager waits and is deleted by finishClosing or
// channelClosed.
void OCDeviceManager::retire()
{
    m_delegate = nullptr;
    // A manager still waiting for the launch's answer outlives its owner until then: the stop
    // reaches the application that the device starts meanwhile.
    if (m_closing)
        m_retired = true;
    else
        deleteLater();
}

// The held stop is given up and the launch timer stopped, so this manager reports no launch
// failure for it.
void OCDeviceManager::leaveLaunchToNewSession()
{
    logLine(QStringLiteral("A new session starts on the device; the receiver application of the stopped "
                           "launch is left to it."));
    m_launchTimer.stop();
    m_launchingApplicationID.clear();
    m_stopWhenLaunched = false;
    if (m_closing)
        finishClosing();
}

// m_closing is cleared first, so the closing timer and mediaStopSettled no longer finish it again.
void OCDeviceManager::finishClosing()
{
    m_closing = false;
    m_closingTimer.stop();
    // The transport's CLOSE has to go out before the transport ID is cleared.
    if (!m_transportID.isEmpty())
        m_channel.send(OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId), m_transportID,
                                           QLatin1String(OCCastProtocol::kNamespaceConnection),
                                           OCCastMessages::close()));
    m_transportID.clear();
    m_sessionID.clear();
    sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceConnection), OCCastMessages::close());
    // The socket sends what is queued and closes by itself, also when the manager is gone.
    m_channel.close(std::exchange(m_closed, {}));
    if (m_retired)
        deleteLater();
}

// Only CLOSE matters on the connection namespace: from the receiver it ends the whole channel,
// from our transport only the application's session.
void OCDeviceManager::messageReceived(const OCCastMessage& message)
{
    const QJsonObject payload = message.json();
    const QString type = payload.value(QStringLiteral("type")).toString();
    if (message.nameSpace == QLatin1String(OCCastProtocol::kNamespaceConnection)) {
        if (type != QLatin1String(OCCastProtocol::kClose))
            return;
        if (message.sourceId == QLatin1String(OCCastProtocol::kReceiverId)) {
            // Closed first: the delegate may let go of this manager when it hears of the end.
            m_channel.close();
            channelClosed(
                OCError::make(OCError::ConnectFailed, QStringLiteral("The device closed the session.")));
        } else if (message.sourceId == m_transportID) {
            // The channel stays open; only the application's session is forgotten.
            m_transportID.clear();
            m_sessionID.clear();
            if (m_delegate)
                m_delegate->deviceManagerDidDisconnectFromApplicationWithError(
                    this, OCError::make(OCError::ConnectFailed,
                                        QStringLiteral("The application closed the session.")));
        }
        return;
    }
    if (message.nameSpace == QLatin1String(OCCastProtocol::kNamespaceReceiver)) {
        // Launch errors count only while a launch is pending; an INVALID_REQUEST counts only when
        // it answers our LAUNCH request.
        if (type == QLatin1String(OCCastProtocol::kReceiverStatus)) {
            receiverStatusReceived(payload);
        } else if (type == QLatin1String(OCCastProtocol::kLaunchError) &&
                   !m_launchingApplicationID.isEmpty()) {
            launchFailed(
                OCError::make(OCError::LaunchFailed, payload.value(QStringLiteral("reason")).toString()));
        } else if (type == QLatin1String(OCCastProtocol::kInvalidRequest) &&
                   payload.value(QStringLiteral("requestId")).toInteger() == m_launchRequestId &&
                   !m_launchingApplicationID.isEmpty()) {
            launchFailed(
                OCError::make(OCError::LaunchFailed, payload.value(QStringLiteral("reason")).toString()));
        }
        return;
    }
    // An application's namespace: only from the joined transport.
    if (m_transportID.isEmpty() || message.sourceId != m_transportID)
        return;
    // Every controller registered for the namespace hears the message; several may share one.
    for (OCDefaultMediaReceiverController* controller : liveControllers()) {
        if (controller->nameSpace() == message.nameSpace)
            controller->messageReceived(payload);
    }
}

void OCDeviceManager::receiverStatusReceived(const QJsonObject& payload)
{
    const OCReceiverStatus receiver = OCReceiverStatus::fromPayload(payload);
    const QPointer<OCDeviceManager> alive(this);
    // The request this status answers; 0 for a status the device sends to every sender.
    const qint64 answering = payload.value(QStringLiteral("requestId")).toInteger();

    // What runs before our LAUNCH is someone else's: the answer to our first GET_STATUS (the
    // device answers in order, before the LAUNCH), and what it tells every sender until we launch.
    if (m_sessionID.isEmpty() && (m_launchRequestId < 0 || answering == m_connectStatusRequestId)) {
        // Sessions already running are recorded, without duplicates and up to kMaxApplications, so
        // a launch that joins one is not stopped.
        for (const OCReceiverStatus::Application& application : receiver.applications)
            if (!application.sessionId.isEmpty() &&
                !m_sessionsRunningBefore.contains(application.sessionId) &&
                m_sessionsRunningBefore.size() < OCReceiverStatus::kMaxApplications)
                m_sessionsRunningBefore.append(application.sessionId);
    }

    // While a stop is held for the launch, only the LAUNCH answer counts; nothing else in the
    // status is reported.
    if (m_stopWhenLaunched) {
        // Stopped before it ran: once the device names the session in its answer to our LAUNCH,
        // that session is stopped, and nobody hears of the launch. A status the device sends to
        // every sender (request 0) may name another sender's session: that one is left alone.
        if (payload.value(QStringLiteral("requestId")).toInteger() != m_launchRequestId)
            return;
        const std::optional<OCReceiverStatus::Application> launched =
            receiver.application(m_launchingApplicationID);
        // The answer may come before the application has a session; the stop keeps waiting.
        if (!launched || launched->sessionId.isEmpty())
            return;
        m_launchTimer.stop();
        m_launchingApplicationID.clear();
        m_stopWhenLaunched = false;
        // A session that ran before our launch belongs to someone else and is left running.
        if (m_sessionsRunningBefore.contains(launched->sessionId)) {
            logLine(
                QStringLiteral("The launch joined the receiver application that ran before it (session %1); "
                               "it is left running.")
                    .arg(launched->sessionId));
        } else {
            logLine(QStringLiteral("Stopping the receiver application that started after the stop."));
            sendToReceiver(QLatin1String(OCCastProtocol::kNamespaceReceiver),
                           OCCastMessages::stop(launched->sessionId, nextRequestId()));
        }
        // With the stop settled, a closing manager can finish.
        if (m_closing)
            finishClosing();
        return;
    }

    // Only statuses that carry volume reach the delegate and controllers; the manager is checked
    // after each call, since any callback may destroy it.
    if (receiver.hasVolume) {
        if (m_delegate)
            m_delegate->deviceManagerVolumeDidChangeToLevel(this, receiver.volumeLevel, receiver.volumeMuted);
        for (OCDefaultMediaReceiverController* controller : liveControllers()) {
            if (!alive)
                return;
            controller->receiverStatusDidUpdate(receiver);
        }
        if (!alive)
            return;
    }

    // The running application we launched or joined.
    const QString wanted = !m_launchingApplicationID.isEmpty() ? m_launchingApplicationID : m_applicationID;
    const std::optional<OCReceiverStatus::Application> running = receiver.application(wanted);
    if (running && m_delegate)
        m_delegate->deviceManagerDidReceiveStatusForApplication(this, wanted);
    if (!alive)
        return;

    // Launching takes two steps: the LAUNCH answer fixes the session, and that status or a later
    // one with the same session completes the launch once it shows a transport.
    if (!m_launchingApplicationID.isEmpty()) {
        if (!running || running->sessionId.isEmpty())
            return; // not yet running
        // Ours is the session that the answer to our LAUNCH names (a device may answer it by
        // joining the application already running). A status the device sends to every sender
        // (request 0) may name another sender's session of the same application: that one is
        // never taken, only the session our answer named, once its transport is known.
        if (payload.value(QStringLiteral("requestId")).toInteger() == m_launchRequestId)
            m_launchedSessionID = running->sessionId;
        else if (running->sessionId != m_launchedSessionID)
            return;
        // Without a transport no CONNECT can reach the application yet; the launch timer keeps
        // running.
        if (running->transportId.isEmpty())
            return; // not yet running
        m_launchTimer.stop();
        m_applicationID = m_launchingApplicationID;
        m_launchingApplicationID.clear();
        m_launchedSessionID.clear();
        m_sessionID = running->sessionId;
        m_transportID = running->transportId;
        // Decides whether stopApplication will later leave the application running.
        m_joinedRunningApplication = m_sessionsRunningBefore.contains(m_sessionID);
        if (m_joinedRunningApplication)
            logLine(
                QStringLiteral("The launch joined the receiver application that ran before it (session %1).")
                    .arg(m_sessionID));
        // The application only talks to us after a CONNECT to its transport.
        m_channel.send(OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId), m_transportID,
                                           QLatin1String(OCCastProtocol::kNamespaceConnection),
                                           OCCastMessages::connect(m_clientPackageName)));
        if (m_delegate)
            m_delegate->deviceManagerDidConnectToCastApplication(this, m_applicationID, m_sessionID, true);
        // Each controller learns of the launch after the delegate; the manager is checked between
        // calls.
        for (OCDefaultMediaReceiverController* controller : liveControllers()) {
            if (!alive)
                return;
            controller->applicationDidLaunch();
        }
        return;
    }
    // Our session is missing from the status or another has taken it: the transport is dropped and
    // only the delegate is told.
    if (!m_sessionID.isEmpty() && (!running || running->sessionId != m_sessionID)) {
        // Our application was stopped or replaced on the device.
        m_transportID.clear();
        m_sessionID.clear();
        if (m_delegate)
            m_delegate->deviceManagerDidDisconnectFromApplicationWithError(
                this, OCError::make(OCError::ConnectFailed,
                                    QStringLiteral("The application is no longer running.")));
    }
}
