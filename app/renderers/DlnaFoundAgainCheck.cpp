/*
 * Checks a renderer that was found again after being lost during a session and, if it still holds
 * one of that session's ended links, sends it a single Stop. run builds a shared Check, posts its
 * window deadline and asks GetTransportInfo. Each answer handler leads on to the next question
 * (GetMediaInfo, then GetPositionInfo when needed) through ask, which numbers the question so that
 * stale answers and deadlines are dropped. sendAsk and askTimedOut repeat an ask up to maxAsks
 * times, and accept hands the one answer that counts to the question's handler. Each path ends in
 * finish, which reports one Outcome, unless Handle::end tears the check down from outside first.
 */
#include "renderers/DlnaFoundAgainCheck.h"

#include "platform/MainQueue.h"
#include "renderers/DlnaSender.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <utility>

using dlna::errorText;
using dlna::logCommandResult;
using dlna::logLine;

namespace {

using Answer = UPPBasicService::ResponseCompletion;

// One check under way; each answer's handler holds it (and with it the renderer and its service).
// Its deadlines hold it weakly and belong to it (they go with it).
struct Check
{
    std::shared_ptr<UPPMediaRendererDevice> renderer;
    std::shared_ptr<UPPAVTransportService> transport;
    QStringList endedLinks;
    DlnaFoundAgainCheck::Timings timings;
    std::function<bool()> mayStop;
    std::function<void(DlnaFoundAgainCheck::Outcome)> done;
    QString name;
    // The question under way: its action, what takes its answer, its number (answers to an
    // earlier question are dropped) and how often it was asked.
    QString action;
    Answer answer;
    // Bumped by both ask and accept, so once a question is answered or replaced, any answer or
    // deadline still carrying the old number fails awaits.
    quint64 question = 0;
    // Counts the asks of the current question from 1; the answer handlers and deadlines carry
    // their own ask number and compare it against this to tell the latest ask from an earlier one.
    int asks = 0;
    bool stopping = false; // the Stop went: only its answer is awaited
    bool finished = false;

    // Deadlines are posted with this check as their owner; they hold it only weakly, so they are
    // cancelled here rather than left to fire and find it gone.
    ~Check() { mv::MainQueue::cancelPending(this); }

    void finish(DlnaFoundAgainCheck::Outcome outcome)
    {
        // Set first so that a late answer or the window deadline arriving after this point fails
        // awaits or its own finished test.
        finished = true;
        // Clearing the stored handler breaks the loop formed by handlers that capture the check
        // while the check holds them.
        answer = {};
        // Exchanged out before the call, so done runs at most once even if finish is reached
        // again, for example from inside done or from the window deadline.
        if (auto call = std::exchange(done, {}))
            call(outcome);
    }
    // Ended from outside: its deadlines go, and with its service the questions under way, whose
    // handlers hold the check.
    void end()
    {
        finished = true;
        mv::MainQueue::cancelPending(this);
        answer = {};
        done = {};
        mayStop = {};
        // Moved into a local so that the field is already empty when the service itself is
        // released at the end of this method.
        const auto service = std::exchange(transport, {});
        renderer.reset();
    }
    bool isEnded(const QString& uri) const
    {
        const QString trimmed = uri.trimmed();
        // An empty or all-space link never counts as ended, whatever endedLinks holds.
        return !trimmed.isEmpty() && endedLinks.contains(trimmed);
    }
    // Whether an answer or a deadline of this question still counts.
    bool awaits(quint64 number) const { return !finished && !stopping && number == question; }
};

// sendAsk and askTimedOut call each other, so one of them is declared ahead.
void sendAsk(const std::shared_ptr<Check>& check);

// The question's answer: the handler takes it, and later answers to the question are dropped.
void accept(const std::shared_ptr<Check>& check, const QVariantMap& response, const UPPError& error)
{
    // Bumped before the handler runs, so the second of two signals for the same last ask (the
    // service's own time-out and the posted deadline) finds the question already answered.
    ++check->question;
    // Taken out of the check before the call, because the handler may call ask, which stores the
    // next question's handler in the same field.
    if (auto handler = std::exchange(check->answer, {}))
        handler(response, error);
}

void askTimedOut(const std::shared_ptr<Check>& check, quint64 question, int ask)
{
    // Both the service's time-out error and the posted deadline land here for the same ask;
    // whichever comes first asks again and bumps asks, so the other returns.
    if (!check->awaits(question) || ask != check->asks)
        return; // an earlier ask, already asked again
    // With maxAsks 3: ask 1 times out and ask 2 goes, ask 2 times out and ask 3 goes, and when ask
    // 3 times out asks is 3, so the question fails below.
    if (check->asks < check->timings.maxAsks) {
        logLine(QStringLiteral("%1, found again, did not answer %2 in time: asking again (%3 of %4).")
                    .arg(check->name, check->action)
                    .arg(check->asks + 1)
                    .arg(check->timings.maxAsks));
        sendAsk(check);
        return;
    }
    // The handler sees a Timeout error with no response, just as if the renderer had refused.
    accept(check, {},
           UPPError::make(
               UPPError::Timeout, -1,
               QStringLiteral("%1 was not answered, asked %2 times").arg(check->action).arg(check->asks)));
}

void sendAsk(const std::shared_ptr<Check>& check)
{
    const quint64 question = check->question;
    // The number of this ask, starting at 1 for a new question, is captured so that the handler
    // and the deadline can tell later whether it is still the latest ask.
    const int ask = ++check->asks;
    const UPPBasicService::Arguments arguments{
        {QStringLiteral("InstanceID"), QLatin1String(DlnaSender::kInstanceID)}};
    check->transport->sendAction(
        check->action, arguments,
        Answer([check, question, ask](const QVariantMap& response, const UPPError& error) {
            if (!check->awaits(question))
                return;
            if (error.kind == UPPError::Timeout) {
                askTimedOut(check, question, ask);
                return;
            }
            // A successful answer to an earlier ask still counts and falls through to accept; only
            // errors from earlier asks are ignored.
            if (error && ask != check->asks)
                return; // the latest ask may still be answered
            if (error && check->asks < check->timings.maxAsks) {
                // A renderer still waking up may refuse or drop the first questions: this one is
                // asked again at its deadline, as after a time-out.
                logLine(QStringLiteral("%1, found again, answered %2 with an error (%3); it is asked again.")
                            .arg(check->name, check->action, errorText(error)));
                return;
            }
            accept(check, response, error);
        }));
    // Held weakly so that a pending deadline does not by itself keep the check, and with it the
    // renderer, alive.
    std::weak_ptr<Check> weak = check;
    mv::MainQueue::postAfter(check.get(), check->timings.answerTimeoutMs, [weak, question, ask] {
        if (const auto alive = weak.lock())
            askTimedOut(alive, question, ask);
    });
}

void ask(const std::shared_ptr<Check>& check, const QString& action, Answer answer)
{
    // A new question number makes any late answer or deadline of the previous question fail
    // awaits.
    ++check->question;
    check->action = action;
    check->answer = std::move(answer);
    check->asks = 0;
    sendAsk(check);
}

void stopRenderer(const std::shared_ptr<Check>& check, const QString& link, const QString& state)
{
    // mayStop is asked again here because a new session may have started on the renderer while the
    // questions were under way.
    if (check->mayStop && !check->mayStop()) {
        logLine(
            QStringLiteral("%1, found again, plays %2 of a session that ended when it was lost, but a new "
                           "session runs on it: it is left alone.")
                .arg(check->name, link));
        check->finish(DlnaFoundAgainCheck::Outcome::LeftForNewSession);
        return;
    }
    logLine(QStringLiteral("%1, found again, is %2 on %3, the link of a session that ended when it was lost: "
                           "telling it to stop.")
                .arg(check->name, state, link));
    // From here awaits is false and the window deadline does nothing, so only the Stop's reply can
    // end the check.
    check->stopping = true;
    check->transport->stop(DlnaSender::kInstanceID, [check](bool, const UPPError& error) {
        logCommandResult(QStringLiteral("Stop command"), error);
        // The outcome is StopSent whether or not the Stop reported an error; the error only goes
        // to the log.
        check->finish(DlnaFoundAgainCheck::Outcome::StopSent);
    });
}

void askTrackURI(const std::shared_ptr<Check>& check, const QString& state)
{
    ask(check, QStringLiteral("GetPositionInfo"),
        [check, state](const QVariantMap& response, const UPPError& error) {
            if (error) {
                logLine(QStringLiteral(
                            "%1, found again, is %2 but did not say on which link; it is left alone: %3")
                            .arg(check->name, state, errorText(error)));
                check->finish(DlnaFoundAgainCheck::Outcome::NoAnswer);
                return;
            }
            // An empty TrackURI does not match any ended link, so it also ends as
            // PlaysSomethingElse below.
            const QString track = response.value(QStringLiteral("TrackURI")).toString();
            if (check->isEnded(track)) {
                stopRenderer(check, track.trimmed(), state);
                return;
            }
            logLine(QStringLiteral("%1, found again, is %2 on a link of its own; nothing to stop.")
                        .arg(check->name, state));
            check->finish(DlnaFoundAgainCheck::Outcome::PlaysSomethingElse);
        });
}

void askCurrentURI(const std::shared_ptr<Check>& check, const QString& state)
{
    ask(check, QStringLiteral("GetMediaInfo"),
        [check, state](const QVariantMap& response, const UPPError& error) {
            const QString current =
                error ? QString() : response.value(QStringLiteral("CurrentURI")).toString();
            if (check->isEnded(current)) {
                stopRenderer(check, current.trimmed(), state);
            } else if (!current.trimmed().isEmpty()) {
                // Another sender's link: the track it still names may be ours, from before.
                logLine(QStringLiteral("%1, found again, is %2 on a link of its own; nothing to stop.")
                            .arg(check->name, state));
                check->finish(DlnaFoundAgainCheck::Outcome::PlaysSomethingElse);
            } else {
                // It names no link: the track tells.
                askTrackURI(check, state);
            }
        });
}

void askTransportState(const std::shared_ptr<Check>& check)
{
    ask(check, QStringLiteral("GetTransportInfo"),
        [check](const QVariantMap& response, const UPPError& error) {
            if (error) {
                logLine(QStringLiteral("%1, found again, did not say what it plays: %2.")
                            .arg(check->name, errorText(error)));
                check->finish(DlnaFoundAgainCheck::Outcome::NoAnswer);
                return;
            }
            const QString state =
                response.value(QStringLiteral("CurrentTransportState")).toString().trimmed();
            // An empty or unknown state, such as STOPPED or NO_MEDIA_PRESENT, ends the check as
            // Idle without any further question.
            if (!DlnaFoundAgainCheck::holdsLinkToPlay(state)) {
                logLine(QStringLiteral("%1, found again, is %2; nothing to stop.")
                            .arg(check->name, state.isEmpty() ? QStringLiteral("in no state") : state));
                check->finish(DlnaFoundAgainCheck::Outcome::Idle);
                return;
            }
            askCurrentURI(check, state);
        });
}

} // namespace

bool DlnaFoundAgainCheck::holdsLinkToPlay(const QString& transportState)
{
    // Trimmed here as well as by the caller, so that any caller gets the same match: "
    // paused_playback " counts, "STOPPED" does not.
    const QString state = transportState.trimmed();
    for (const QLatin1String held :
         {QLatin1String("PLAYING"), QLatin1String("PAUSED_PLAYBACK"), QLatin1String("TRANSITIONING")}) {
        if (state.compare(held, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void DlnaFoundAgainCheck::Handle::end() const
{
    // The handle holds the check as a weak pointer to void; the cast gets the Check back, and
    // nothing happens once the check has gone.
    if (const auto check = std::static_pointer_cast<Check>(m_check.lock()))
        check->end();
}

DlnaFoundAgainCheck::Handle DlnaFoundAgainCheck::run(const std::shared_ptr<UPPMediaRendererDevice>& renderer,
                                                     const QStringList& endedLinks, const Timings& timings,
                                                     std::function<bool()> mayStop,
                                                     std::function<void(Outcome)> done)
{
    auto check = std::make_shared<Check>();
    check->renderer = renderer;
    // A null renderer leaves transport empty, so it ends below as NoAnswer with an empty name.
    check->transport = renderer ? renderer->avTransportService() : nullptr;
    check->endedLinks = endedLinks;
    check->timings = timings;
    check->mayStop = std::move(mayStop);
    check->done = std::move(done);
    check->name = renderer ? renderer->displayName() : QString();
    if (!check->transport) {
        logLine(QStringLiteral("%1, found again, has no AVTransport service: what it plays is not known.")
                    .arg(check->name));
        // In this case and the next, done runs before run returns, and the empty Handle reports
        // isUnderWay as false.
        check->finish(Outcome::NoAnswer);
        return {};
    }
    if (check->mayStop && !check->mayStop()) {
        logLine(QStringLiteral("%1, found again, has a new session: it is left alone.").arg(check->name));
        check->finish(Outcome::LeftForNewSession);
        return {};
    }
    std::weak_ptr<Check> weak = check;
    // A single deadline covers the whole check from its start, across every question and every
    // ask; with windowMs 30000 the log reads 30 s.
    mv::MainQueue::postAfter(check.get(), timings.windowMs, [weak] {
        const auto alive = weak.lock();
        if (!alive || alive->finished || alive->stopping)
            return;
        logLine(QStringLiteral("%1, found again, did not say what it plays within %2 s: it is left alone.")
                    .arg(alive->name)
                    .arg(alive->timings.windowMs / 1000.0));
        alive->finish(Outcome::NoAnswer);
    });
    // After run returns, the returned Handle holds the check only weakly; what keeps it alive is
    // the handler given to the service and the handler stored in the check.
    askTransportState(check);
    return Handle(check);
}
