#pragma once

class QScreen;

namespace mv {

// What starting a mirroring session asks of the capture engine and the audio manager. The
// program fills it with them; without it (null) there is nothing to check and no screen to hand
// over.
class MirroringSupport
{
public:
    virtual ~MirroringSupport() = default;
    // Hands the screen to the shared capture engine.
    virtual void setCaptureScreen(QScreen* screen) = 0;
    virtual bool isScreenRecordingAllowed() = 0;
    // False when the user chose to install a newer loopback driver (whose installer is then
    // open): mirroring does not start. May run a modal dialog.
    virtual bool checkInstalledLatestAudioDriverVersion() = 0;
};

} // namespace mv
