#pragma once

#include "renderers/UPPBasicService.h"

// The AVTransport service of a renderer.
class UPPAVTransportService : public UPPBasicService
{
public:
    using UPPBasicService::UPPBasicService;

    void stop(const QString& instanceID, ActionCompletion completion);
    void setAVTransportURI(const QString& instanceID, const QString& currentURI,
                           const QString& currentURIMetaData, ActionCompletion completion);
    void play(const QString& instanceID, const QString& speed, ActionCompletion completion);
    void pause(const QString& instanceID, ActionCompletion completion);
    // unit e.g. "REL_TIME", target e.g. "00:01:35".
    void seek(const QString& instanceID, const QString& unit, const QString& target,
              ActionCompletion completion);
    // Answers TrackDuration, RelTime and the other out arguments by name.
    void getPositionInfo(const QString& instanceID, ResponseCompletion completion);
    void getTransportInfo(const QString& instanceID, ResponseCompletion completion);
};
