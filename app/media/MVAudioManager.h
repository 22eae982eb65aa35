#pragma once

#include "platform/AudioDevices.h"
#include "platform/ChildProcess.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>

// Routes the system sound to the loopback device while the screen is mirrored, and knows whether
// that device is installed. The loopback device is a null sink of the sound server named by
// kLoopbackDeviceUID and described as kLoopbackDeviceName; recording its monitor source gives
// back whatever is played to it.
//
// Devices are named by sink name. The user's own output device is kept under
// kDefaultAudioOutputDeviceKey (a sink name) in the settings store from the switch until it was
// switched back, so a crash during mirroring can be mended at the next launch.
//
// The operations may be called from any thread; they keep no state in memory but the installer
// while it runs.
class MVAudioManager
{
public:
    static inline const QString kLoopbackDeviceName = QStringLiteral("Mirvane Audio Driver");
    static inline const QString kLoopbackDeviceUID = QStringLiteral("us.tessaly.mirvane.audiodriver_v2_0");
    static inline const QString kPreviousDriverUID = QStringLiteral("us.tessaly.mirvane.audiodriver_v1_0");
    static inline const QString kDefaultAudioOutputDeviceKey = QStringLiteral("DefaultAudioOutputDevice");
    // The shipped script that installs the loopback device (a Qt resource path).
    static inline const QString kInstallerResource = QStringLiteral(":/install-audio-driver.sh");

    // What a recording does with the sound (see switchSystemSoundToLoopback()).
    struct Route
    {
        bool switched = false; // the default output is now the loopback device
        QString monitorSource; // the source to record; empty: record silence
    };

    // Asks the user whether to install the new driver: (message, informative text, install button,
    // not-now button) -> true for install.
    using UpdateAlert = std::function<bool(const QString& message, const QString& info,
                                           const QString& installTitle, const QString& notNowTitle)>;

    // The application's manager over the user's sound server, made at the first call.
    static MVAudioManager& sharedAudioManager();

    explicit MVAudioManager(std::shared_ptr<mv::AudioBackend> backend);
    ~MVAudioManager();
    MVAudioManager(const MVAudioManager&) = delete;
    MVAudioManager& operator=(const MVAudioManager&) = delete;

    mv::AudioBackend& backend() { return *m_backend; }

    // The sink name of the first device described as kLoopbackDeviceName, in the server's order;
    // empty when there is none or the device list cannot be read.
    QString loopbackAudioDeviceID();
    bool isAudioDriverInstalled();
    // Stores the current default sink's name under kDefaultAudioOutputDeviceKey. When the default
    // is the loopback device already, nothing is stored (a name stored earlier stays).
    void rememberOriginalAudioOutputDevice();
    bool switchToAudioOutputDeviceWithID(const QString& deviceID);
    // Switches back to the stored device when a name is stored, and removes the key once that
    // succeeded (a failed restore keeps it for the next launch).
    void restoreOriginalAudioOutputDeviceIfNeeded();
    // Always true: a desktop Linux session has no per-application microphone permission.
    bool hasMicrophoneAccess();
    // A sink named by the previous driver version's identifier exists.
    bool isPreviousAudioDriverVersionInstalled();
    // True lets the caller go on with mirroring. When the previous driver version is present, asks
    // the user (through the alert presenter) whether to install the new one; on "install" calls
    // the accepted handler, starts the installer and answers false.
    bool checkInstalledLatestAudioDriverVersion();

    // The recorders' switch: when the loopback device exists (and recording is allowed),
    // remembers the user's device and makes the loopback device the default; a failed switch
    // removes the stored device. A recording restores only when `switched` is set.
    Route switchSystemSoundToLoopback();
    // At launch: a stored device means a recording ended without restoring. When the loopback
    // device is still the default the stored device is restored; otherwise the stale key goes.
    void restoreAfterInterruptedRecording();

    // Installs the loopback device for the user: starts the shipped script and answers whether it
    // could be started (or is running already). Its output goes to the log line by line, its end
    // with its exit status. A script still running when the manager goes is ended.
    bool installAudioDriver();
    // The script written out to the caches folder, ready to run; empty on failure.
    static QString installerScriptPath();

    void setUpdateAlertPresenter(UpdateAlert presenter) { m_updateAlert = std::move(presenter); }
    // Called when the user chose to install (closes the popover, counts the event).
    void setUpdateAcceptedHandler(std::function<void()> handler) { m_updateAccepted = std::move(handler); }
    // Starts the installer; the default runs installAudioDriver().
    void setInstallerLauncher(std::function<bool()> launcher) { m_installerLauncher = std::move(launcher); }

private:
    std::shared_ptr<mv::AudioBackend> m_backend;
    UpdateAlert m_updateAlert;
    std::function<void()> m_updateAccepted;
    std::function<bool()> m_installerLauncher;
    std::mutex m_installerMutex;
    std::unique_ptr<mv::ChildProcess> m_installer;
};
