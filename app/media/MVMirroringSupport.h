#pragma once

#include "media/MirroringSupport.h"

// The controller's road to the shared capture engine and audio manager when mirroring starts.
class MVMirroringSupport : public mv::MirroringSupport
{
public:
    void setCaptureScreen(QScreen* screen) override;
    bool isScreenRecordingAllowed() override;
    bool checkInstalledLatestAudioDriverVersion() override;
};
