/*
 * Forwards each MirroringSupport call unchanged to the process-wide capture engine or audio
 * manager, and keeps no state of its own.
 */
#include "media/MVMirroringSupport.h"

#include "media/MVAudioManager.h"
#include "media/MVCaptureEngine.h"

void MVMirroringSupport::setCaptureScreen(QScreen* screen)
{
    MVCaptureEngine::sharedCaptureEngine().setCaptureScreen(screen);
}

bool MVMirroringSupport::isScreenRecordingAllowed()
{
    return MVCaptureEngine::isScreenRecordingAllowed();
}

bool MVMirroringSupport::checkInstalledLatestAudioDriverVersion()
{
    return MVAudioManager::sharedAudioManager().checkInstalledLatestAudioDriverVersion();
}
