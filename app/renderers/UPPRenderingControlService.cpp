/*
 * Each action hands the base class's sendAction the action name and its arguments in the order
 * listed, with every value converted to text. The completion is moved through unchanged.
 */
#include "renderers/UPPRenderingControlService.h"

void UPPRenderingControlService::setVolume(const QString& instanceID, const QString& channel,
                                           int desiredVolume, ActionCompletion completion)
{
    // The volume is written as a decimal number and is not clamped here, so the renderer decides
    // what an out-of-range value does.
    sendAction(QStringLiteral("SetVolume"),
               {{QStringLiteral("InstanceID"), instanceID},
                {QStringLiteral("Channel"), channel},
                {QStringLiteral("DesiredVolume"), QString::number(desiredVolume)}},
               std::move(completion));
}

void UPPRenderingControlService::setMute(const QString& instanceID, const QString& channel, bool desiredMute,
                                         ActionCompletion completion)
{
    // The boolean goes out as "1" or "0", not as "true" or "false".
    sendAction(QStringLiteral("SetMute"),
               {{QStringLiteral("InstanceID"), instanceID},
                {QStringLiteral("Channel"), channel},
                {QStringLiteral("DesiredMute"), desiredMute ? QStringLiteral("1") : QStringLiteral("0")}},
               std::move(completion));
}

void UPPRenderingControlService::getVolume(const QString& instanceID, const QString& channel,
                                           ResponseCompletion completion)
{
    // Only the reading comes back, through the response completion; nothing is set.
    sendAction(QStringLiteral("GetVolume"),
               {{QStringLiteral("InstanceID"), instanceID}, {QStringLiteral("Channel"), channel}},
               std::move(completion));
}
