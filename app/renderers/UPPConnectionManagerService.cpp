/*
 * Asks the renderer which protocols it accepts; the action takes no arguments.
 */
#include "renderers/UPPConnectionManagerService.h"

void UPPConnectionManagerService::getProtocolInfo(ResponseCompletion completion)
{
    sendAction(QStringLiteral("GetProtocolInfo"), Arguments{}, std::move(completion));
}
