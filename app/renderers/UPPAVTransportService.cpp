/*
 * Wraps the AVTransport SOAP actions. Each method names its action and packs its in arguments into
 * a list, in the order the renderer receives them. It then hands the list and the completion to
 * the base class's sendAction, which posts the envelope to the control URL and reports back.
 * Commands that only need success take an ActionCompletion; the two queries take a
 * ResponseCompletion and get the answer's out arguments by name.
 */
#include "renderers/UPPAVTransportService.h"

void UPPAVTransportService::stop(const QString& instanceID, ActionCompletion completion)
{
    sendAction(QStringLiteral("Stop"), {{QStringLiteral("InstanceID"), instanceID}}, std::move(completion));
}

void UPPAVTransportService::setAVTransportURI(const QString& instanceID, const QString& currentURI,
                                              const QString& currentURIMetaData, ActionCompletion completion)
{
    // The metadata is passed as plain text and the envelope escapes it, so markup in it arrives as
    // entity-escaped text inside CurrentURIMetaData.
    sendAction(QStringLiteral("SetAVTransportURI"),
               {{QStringLiteral("InstanceID"), instanceID},
                {QStringLiteral("CurrentURI"), currentURI},
                {QStringLiteral("CurrentURIMetaData"), currentURIMetaData}},
               std::move(completion));
}

void UPPAVTransportService::play(const QString& instanceID, const QString& speed, ActionCompletion completion)
{
    sendAction(QStringLiteral("Play"),
               {{QStringLiteral("InstanceID"), instanceID}, {QStringLiteral("Speed"), speed}},
               std::move(completion));
}

void UPPAVTransportService::pause(const QString& instanceID, ActionCompletion completion)
{
    sendAction(QStringLiteral("Pause"), {{QStringLiteral("InstanceID"), instanceID}}, std::move(completion));
}

void UPPAVTransportService::seek(const QString& instanceID, const QString& unit, const QString& target,
                                 ActionCompletion completion)
{
    sendAction(QStringLiteral("Seek"),
               {{QStringLiteral("InstanceID"), instanceID},
                {QStringLiteral("Unit"), unit},
                {QStringLiteral("Target"), target}},
               std::move(completion));
}

void UPPAVTransportService::getPositionInfo(const QString& instanceID, ResponseCompletion completion)
{
    // The position and transport answers reach the caller unparsed, as strings keyed by
    // out-argument name; converting times or states is left to the completion.
    sendAction(QStringLiteral("GetPositionInfo"), {{QStringLiteral("InstanceID"), instanceID}},
               std::move(completion));
}

void UPPAVTransportService::getTransportInfo(const QString& instanceID, ResponseCompletion completion)
{
    sendAction(QStringLiteral("GetTransportInfo"), {{QStringLiteral("InstanceID"), instanceID}},
               std::move(completion));
}
