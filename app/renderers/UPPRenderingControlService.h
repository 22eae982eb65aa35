/*
 * Declares three RenderingControl actions: set volume, set mute and get volume, each for one
 * instance and channel. Constructors and action sending are inherited from UPPBasicService.
 */
#pragma once

#include "renderers/UPPBasicService.h"

// The RenderingControl service of a renderer.
class UPPRenderingControlService : public UPPBasicService
{
public:
    using UPPBasicService::UPPBasicService;

    void setVolume(const QString& instanceID, const QString& channel, int desiredVolume,
                   ActionCompletion completion);
    void setMute(const QString& instanceID, const QString& channel, bool desiredMute,
                 ActionCompletion completion);
    void getVolume(const QString& instanceID, const QString& channel, ResponseCompletion completion);
};
