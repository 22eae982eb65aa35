#pragma once

#include "renderers/UPPBasicService.h"

// The ConnectionManager service of a renderer.
class UPPConnectionManagerService : public UPPBasicService
{
public:
    using UPPBasicService::UPPBasicService;

    // Answers "Source" and "Sink" (comma-separated protocol info lists).
    void getProtocolInfo(ResponseCompletion completion);
};
