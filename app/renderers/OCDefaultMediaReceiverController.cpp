/*
 * Drives the media namespace of the launched application: loads media, sends play, pause, seek,
 * stop and track commands, and sorts each incoming MEDIA_STATUS as ours, as a sign that another
 * media replaced ours, or as foreign. Requests go out through m_manager->sendToApplication() with
 * ids from nextRequestId(); messageReceived() matches answers against m_loadRequestId and
 * m_statusRequestId. m_mediaSessionId stays 0 until a status of our media names a session, and
 * m_replaced records a takeover. m_stopWhenLoaded holds a stop asked for while our LOAD is
 * unanswered. Results reach the delegate, and m_loadTimer turns an unanswered LOAD into a Timeout
 * failure.
 */
#include "renderers/OCDefaultMediaReceiverController.h"

#include "net/StreamLinkNames.h"
#include "renderers/OCCastMessages.h"
#include "renderers/OCCastProtocol.h"
#include "renderers/OCDefaultMediaReceiverControllerDelegate.h"
#include "renderers/OCDeviceManager.h"
#include "renderers/OCMediaInformation.h"

#include <cstdio>
#include <utility>

namespace {

// Output is flushed after each line, so log lines appear at once even when stdout is buffered.
void logLine(const QString& text)
{
    std::printf("[Chromecast] %s\n", qPrintable(text));
    std::fflush(stdout);
}

} // namespace

OCDefaultMediaReceiverController::OCDefaultMediaReceiverController(QString nameSpace)
    : m_nameSpace(std::move(nameSpace)), m_loadTimeoutMs(OCCastProtocol::kLoadTimeoutMs)
{
    // Single-shot; each loadMedia() restarts it, and answers or failures stop it.
    m_loadTimer.setSingleShot(true);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] {
        loadFailed(
            OCError::make(OCError::Timeout, QStringLiteral("The receiver did not load the media in time.")));
    });
}

OCDefaultMediaReceiverController::~OCDefaultMediaReceiverController() = default;

void OCDefaultMediaReceiverController::loadMedia(const OCMediaInformation& media, double playPosition,
                                                 const std::optional<QList<int>>& activeTrackIds)
{
    // Without a manager, nothing is sent and the delegate hears nothing.
    if (!m_manager)
        return;
    const qint64 request = m_manager->nextRequestId();
    // State is reset only after the send succeeds, so a refused LOAD leaves the earlier media's
    // state as it was.
    if (!m_manager->sendToApplication(m_nameSpace,
                                      OCCastMessages::load(media, playPosition, activeTrackIds, request))) {
        logLine(QStringLiteral("Cannot load: the media receiver is not running."));
        return;
    }
    m_loadRequestId = request;
    m_stopWhenLoaded = false; // a stop of the earlier media waits no longer: this LOAD interrupts it
    m_contentId = media.contentID();
    // The session stays 0 until a status answering this LOAD names one. Until then, commands fail
    // in sendMediaCommand() and requestStatus() sends nothing.
    m_mediaSessionId = 0;
    m_replaced = false;
    m_statusRequestId = -1;
    m_duration = 0;
    m_loadTimer.start(m_loadTimeoutMs);
}

// `make` receives the current session and a fresh request id. The id is not kept, so answers to
// these commands are never matched; `what` is used only in the log.
bool OCDefaultMediaReceiverController::sendMediaCommand(
    const char* what, const std::function<QJsonObject(qint64 session, qint64 request)>& make)
{
    if (!m_manager || m_mediaSessionId == 0) {
        logLine(QStringLiteral("%1: no media session.").arg(QLatin1String(what)));
        return false;
    }
    return m_manager->sendToApplication(m_nameSpace, make(m_mediaSessionId, m_manager->nextRequestId()));
}

void OCDefaultMediaReceiverController::play()
{
    sendMediaCommand(OCCastProtocol::kPlay, &OCCastMessages::play);
}

void OCDefaultMediaReceiverController::pause()
{
    sendMediaCommand(OCCastProtocol::kPause, &OCCastMessages::pause);
}

void OCDefaultMediaReceiverController::stop()
{
    // A stop during an unanswered LOAD is deferred. Otherwise, with no session, sendMediaCommand()
    // only logs the failure.
    if (m_mediaSessionId == 0 && m_loadRequestId > 0 && m_manager) {
        // The device may answer our LOAD after the stop and play our media: it is stopped then.
        if (!m_stopWhenLoaded)
            logLine(QStringLiteral("STOP: our media is stopped once the device answers our LOAD."));
        m_stopWhenLoaded = true;
        return;
    }
    sendMediaCommand(OCCastProtocol::kStop, &OCCastMessages::stopMedia);
}

void OCDefaultMediaReceiverController::endStopWhenLoaded()
{
    // std::exchange clears the flag and returns its old value, so mediaStopSettled() is called at
    // most once per deferred stop.
    if (!std::exchange(m_stopWhenLoaded, false))
        return;
    if (m_manager)
        m_manager->mediaStopSettled();
}

void OCDefaultMediaReceiverController::seekToPosition(double seconds)
{
    sendMediaCommand(OCCastProtocol::kSeek, [seconds](qint64 session, qint64 request) {
        return OCCastMessages::seek(session, seconds, request);
    });
}

void OCDefaultMediaReceiverController::requestStatus()
{
    if (!m_manager || m_mediaSessionId == 0)
        return;
    // A status request younger than kStatusAnswerMs that is still unanswered suppresses a new one.
    // The clock starts only when a send succeeds, and answers clear m_statusRequestId.
    if (m_statusRequestId > 0 && m_statusRequestClock.isValid() &&
        m_statusRequestClock.elapsed() < kStatusAnswerMs)
        return;
    const qint64 request = m_manager->nextRequestId();
    if (m_manager->sendToApplication(m_nameSpace,
                                     OCCastMessages::getMediaStatus(m_mediaSessionId, request))) {
        m_statusRequestId = request;
        m_statusRequestClock.start();
    }
}

void OCDefaultMediaReceiverController::editTracksInfo(const QList<int>& activeTrackIds)
{
    // The list is captured by reference; sendMediaCommand() calls the lambda before it returns.
    sendMediaCommand(OCCastProtocol::kEditTracksInfo, [&activeTrackIds](qint64 session, qint64 request) {
        return OCCastMessages::editTracksInfo(session, activeTrackIds, request);
    });
}

void OCDefaultMediaReceiverController::updateSubtitleStyle(const QJsonObject& style)
{
    sendMediaCommand(OCCastProtocol::kEditTracksInfo, [&style](qint64 session, qint64 request) {
        return OCCastMessages::editTrackStyle(session, style, request);
    });
}

void OCDefaultMediaReceiverController::applicationDidLaunch()
{
    if (m_delegate)
        m_delegate->applicationDidLaunchSuccessfully();
}

void OCDefaultMediaReceiverController::applicationDidFailToLaunch(const OCError& error)
{
    if (m_delegate)
        m_delegate->applicationFailedToLaunchWithError(error);
}

void OCDefaultMediaReceiverController::receiverStatusDidUpdate(const OCReceiverStatus& status)
{
    if (m_delegate)
        m_delegate->mediaReceiverControllerStatusDidUpdate(this, status);
}

// Clearing the load id means later answers to that request no longer count as answering our LOAD.
void OCDefaultMediaReceiverController::loadFailed(const OCError& error)
{
    m_loadTimer.stop();
    m_loadRequestId = -1;
    // With a deferred stop pending, nothing is playing, so the stop is settled and the delegate is
    // not told that loading failed.
    if (m_stopWhenLoaded) {
        logLine(QStringLiteral("Our LOAD did not play (%1); nothing to stop.").arg(error.description));
        endStopWhenLoaded();
        return;
    }
    if (m_delegate)
        m_delegate->mediaDidFailToLoad(error);
}

// Compares the exact link first, then any stream name carried in our link.
bool OCDefaultMediaReceiverController::namesOurContent(const QString& contentId) const
{
    // Our links carry the unique name of their stream: a receiver may write them in another form
    // (the path alone, another host form, another letter case).
    return contentId == m_contentId ||
           mv::StreamLinkNames::carriesAny(contentId, mv::StreamLinkNames::namesIn(m_contentId));
}

bool OCDefaultMediaReceiverController::isOurs(const OCMediaStatus& status, bool answersLoad) const
{
    // With a content id, the status must name our content; after a takeover, only the answer to
    // our LOAD still counts. Without one, the LOAD answer counts, then a named session must match
    // ours. For example, after m_replaced a status naming our link with request 0 is not ours.
    if (!status.contentId.isEmpty())
        return namesOurContent(status.contentId) && (answersLoad || !m_replaced);
    if (answersLoad)
        return true;
    if (m_replaced)
        return false;
    if (status.mediaSessionId != 0)
        return status.mediaSessionId == m_mediaSessionId;
    // No session named (a receiver leaves it out while it buffers): the one loaded.
    return m_mediaSessionId != 0;
}

// Called only for statuses that are not ours while a session is known.
bool OCDefaultMediaReceiverController::replacesOurs(const OCMediaStatus& status) const
{
    // Only another content is evidence: a receiver may renumber the session of our own media (a
    // status without media after a seek, say).
    if (status.contentId.isEmpty())
        return false;
    // Another content in our own session, or in an unnamed one, is a replacement.
    if (status.mediaSessionId == 0 || status.mediaSessionId == m_mediaSessionId)
        return true;
    // An idle status of another session is the end of an earlier media, not a new one.
    return status.playerState == OCMediaStatus::PlayerStatePlaying ||
           status.playerState == OCMediaStatus::PlayerStatePaused ||
           status.playerState == OCMediaStatus::PlayerStateBuffering;
}

void OCDefaultMediaReceiverController::messageReceived(const QJsonObject& payload)
{
    const QString type = payload.value(QStringLiteral("type")).toString();
    // A missing requestId reads as 0, which never matches, because both ids count only when
    // positive.
    const qint64 request = payload.value(QStringLiteral("requestId")).toInteger();
    const bool answersLoad = m_loadRequestId > 0 && request == m_loadRequestId;
    if (type == QLatin1String(OCCastProtocol::kLoadFailed) ||
        type == QLatin1String(OCCastProtocol::kLoadCancelled) ||
        type == QLatin1String(OCCastProtocol::kInvalidRequest)) {
        // Failure types matter only when they answer our LOAD; failures of other requests are
        // ignored.
        if (answersLoad)
            loadFailed(
                OCError::make(OCError::LoadFailed, payload.value(QStringLiteral("reason")).toString(type)));
        return;
    }
    if (type != QLatin1String(OCCastProtocol::kMediaStatus))
        return;
    // The throttle clears on any MEDIA_STATUS quoting the status request, even one that
    // fromPayload() then rejects.
    if (m_statusRequestId > 0 && request == m_statusRequestId)
        m_statusRequestId = -1;
    auto status = OCMediaStatus::fromPayload(payload);
    if (!status)
        return;
    if (!isOurs(*status, answersLoad)) {
        // A foreign status is ignored unless we hold a session and it shows a replacement.
        if (m_mediaSessionId == 0 || !replacesOurs(*status))
            return;
        logLine(
            QStringLiteral("Another sender's media (%1, media session %2) replaced ours (media session %3).")
                .arg(status->contentId.isEmpty() ? QStringLiteral("unnamed") : status->contentId)
                .arg(status->mediaSessionId)
                .arg(m_mediaSessionId));
        m_mediaSessionId = 0;
        m_replaced = true;
        if (m_delegate)
            m_delegate->mediaReceiverControllerMediaWasReplaced(this);
        return;
    }
    // A status without a session id keeps the one already known.
    if (status->mediaSessionId != 0)
        m_mediaSessionId = status->mediaSessionId;
    // The last known duration fills in statuses that omit it; loadMedia() resets it to 0.
    if (status->hasDuration)
        m_duration = status->streamDuration;
    else
        status->streamDuration = m_duration;

    // The delegate may destroy this controller in mediaDidLoadSuccessfully(); the QPointer is
    // checked before touching members again.
    const QPointer<OCDefaultMediaReceiverController> alive(this);
    // The session is now known from this status, so the deferred stop is sent. The delegate gets
    // neither the load success nor this status.
    if (answersLoad && m_stopWhenLoaded) {
        m_loadTimer.stop();
        m_loadRequestId = -1;
        logLine(QStringLiteral("The device answered our LOAD after the stop; stopping media session %1.")
                    .arg(m_mediaSessionId));
        sendMediaCommand(OCCastProtocol::kStop, &OCCastMessages::stopMedia);
        endStopWhenLoaded();
        return;
    }
    if (answersLoad) {
        m_loadTimer.stop();
        m_loadRequestId = -1;
        if (m_delegate)
            m_delegate->mediaDidLoadSuccessfully();
        if (!alive)
            return;
    }
    // Every status of ours reaches the delegate, including the one that answers our LOAD.
    if (m_delegate)
        m_delegate->mediaReceiverControllerMediaStatusDidUpdate(this, *status);
}
