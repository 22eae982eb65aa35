#include "renderers/DlnaFoundAgainCheck.h"

#include "renderers/DlnaSender.h"
#include "renderers/DlnaSenderLog.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <utility>

using dlna::errorText;
using dlna::logCommandResult;
using dlna::logLine;

namespace {

// One check under way; each answer's handler holds it (and with it the renderer and its service).
struct Check
{
    std::shared_ptr<UPPMediaRendererDevice> renderer;
    std::shared_ptr<UPPAVTransportService> transport;
    QStringList endedLinks;
    std::function<bool()> mayStop;
    std::function<void(DlnaFoundAgainCheck::Outcome)> done;
    QString name;

    void finish(DlnaFoundAgainCheck::Outcome outcome)
    {
        if (auto call = std::exchange(done, {}))
            call(outcome);
    }
    bool isEnded(const QString& uri) const
    {
        const QString trimmed = uri.trimmed();
        return !trimmed.isEmpty() && endedLinks.contains(trimmed);
    }
};

void stopRenderer(const std::shared_ptr<Check>& check, const QString& link, const QString& state)
{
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
    check->transport->stop(DlnaSender::kInstanceID, [check](bool, const UPPError& error) {
        logCommandResult(QStringLiteral("Stop command"), error);
        check->finish(DlnaFoundAgainCheck::Outcome::StopSent);
    });
}

void askTrackURI(const std::shared_ptr<Check>& check, const QString& state)
{
    check->transport->getPositionInfo(
        DlnaSender::kInstanceID, [check, state](const QVariantMap& response, const UPPError& error) {
            const QString track = response.value(QStringLiteral("TrackURI")).toString();
            if (!error && check->isEnded(track)) {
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
    const UPPBasicService::Arguments arguments{
        {QStringLiteral("InstanceID"), QLatin1String(DlnaSender::kInstanceID)}};
    check->transport->sendAction(QStringLiteral("GetMediaInfo"), arguments,
                                 [check, state](const QVariantMap& response, const UPPError& error) {
                                     const QString current =
                                         response.value(QStringLiteral("CurrentURI")).toString();
                                     if (!error && check->isEnded(current))
                                         stopRenderer(check, current.trimmed(), state);
                                     else
                                         askTrackURI(check, state);
                                 });
}

void askTransportState(const std::shared_ptr<Check>& check)
{
    check->transport->getTransportInfo(
        DlnaSender::kInstanceID, [check](const QVariantMap& response, const UPPError& error) {
            if (error) {
                logLine(QStringLiteral("%1, found again, did not say what it plays: %2.")
                            .arg(check->name, errorText(error)));
                check->finish(DlnaFoundAgainCheck::Outcome::NoAnswer);
                return;
            }
            const QString state =
                response.value(QStringLiteral("CurrentTransportState")).toString().trimmed();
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
    const QString state = transportState.trimmed();
    for (const QLatin1String held :
         {QLatin1String("PLAYING"), QLatin1String("PAUSED_PLAYBACK"), QLatin1String("TRANSITIONING")}) {
        if (state.compare(held, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

void DlnaFoundAgainCheck::run(const std::shared_ptr<UPPMediaRendererDevice>& renderer,
                              const QStringList& endedLinks, std::function<bool()> mayStop,
                              std::function<void(Outcome)> done)
{
    auto check = std::make_shared<Check>();
    check->renderer = renderer;
    check->transport = renderer ? renderer->avTransportService() : nullptr;
    check->endedLinks = endedLinks;
    check->mayStop = std::move(mayStop);
    check->done = std::move(done);
    check->name = renderer ? renderer->displayName() : QString();
    if (!check->transport) {
        logLine(QStringLiteral("%1, found again, has no AVTransport service: what it plays is not known.")
                    .arg(check->name));
        check->finish(Outcome::NoAnswer);
        return;
    }
    if (check->mayStop && !check->mayStop()) {
        logLine(QStringLiteral("%1, found again, has a new session: it is left alone.").arg(check->name));
        check->finish(Outcome::LeftForNewSession);
        return;
    }
    askTransportState(check);
}
