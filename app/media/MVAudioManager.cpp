/*
 * Moves the system's default sound output to a loopback device for mirroring and back again,
 * through a backend that lists sinks and sets the default one. Before a switch, the user's own
 * device name is stored under a user-defaults key. Restoring clears that key only when the switch
 * back succeeds, so restoreAfterInterruptedRecording can finish the job at the next launch. It
 * also detects an earlier driver by its sink name, asks through an alert callback whether to
 * update, and runs the bundled installer script with /bin/sh, logging its output as this program's
 * own lines.
 */
#include "media/MVAudioManager.h"

#include "base/Localizer.h"
#include "base/MVUserDefaults.h"
#include "platform/StandardPaths.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QGuiApplication>
#include <QSaveFile>

#include <cstdio>
#include <optional>

namespace {

void logLine(const QString& text)
{
    // Flushing after each line keeps the log in order with the installer's lines, which are
    // printed the same way.
    std::printf("[Audio] %s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

std::optional<mv::AudioSink> loopbackIn(const QList<mv::AudioSink>& sinks)
{
    // Matches on the sink's description rather than its name, and the first match wins.
    for (const mv::AudioSink& sink : sinks) {
        if (sink.description == MVAudioManager::kLoopbackDeviceName)
            return sink;
    }
    return std::nullopt;
}

std::optional<mv::AudioSink> findLoopback(mv::AudioBackend& backend)
{
    const std::optional<QList<mv::AudioSink>> sinks = backend.sinks();
    // An unreachable backend is logged and then treated like an absent device.
    if (!sinks) {
        logLine(QStringLiteral("Failed to get the list of output devices."));
        return std::nullopt;
    }
    return loopbackIn(*sinks);
}

} // namespace

MVAudioManager& MVAudioManager::sharedAudioManager()
{
    // A function-local static: it is built on first use with the real device backend and lives
    // until program exit.
    static MVAudioManager manager(std::make_shared<mv::AudioDevices>());
    return manager;
}

MVAudioManager::MVAudioManager(std::shared_ptr<mv::AudioBackend> backend) : m_backend(std::move(backend)) {}

MVAudioManager::~MVAudioManager() = default;

QString MVAudioManager::loopbackAudioDeviceID()
{
    const std::optional<mv::AudioSink> sink = findLoopback(*m_backend);
    // An empty result means "not installed" to every caller here, including when the sinks cannot
    // be listed.
    return sink ? sink->name : QString();
}

bool MVAudioManager::isAudioDriverInstalled()
{
    return !loopbackAudioDeviceID().isEmpty();
}

void MVAudioManager::rememberOriginalAudioOutputDevice()
{
    const std::optional<QString> current = m_backend->defaultSinkName();
    if (!current || current->isEmpty()) {
        logLine(QStringLiteral("Error retrieving the default audio output device."));
        return;
    }
    if (*current == loopbackAudioDeviceID())
        return; // never take the loopback device for the user's own; a stored name stays
    // This overwrites any name stored earlier.
    MVUserDefaults::store().setObject(kDefaultAudioOutputDeviceKey, *current);
}

bool MVAudioManager::switchToAudioOutputDeviceWithID(const QString& deviceID)
{
    // An empty ID is refused without asking the backend.
    if (deviceID.isEmpty() || !m_backend->setDefaultSink(deviceID)) {
        logLine(QStringLiteral("Could not change the default audio output device."));
        return false;
    }
    return true;
}

void MVAudioManager::restoreOriginalAudioOutputDeviceIfNeeded()
{
    mv::UserDefaults& store = MVUserDefaults::store();
    const QString original = store.stringForKey(kDefaultAudioOutputDeviceKey);
    if (original.isEmpty())
        return;
    const bool restored = switchToAudioOutputDeviceWithID(original);
    logLine(QStringLiteral("Restoring the original audio output device %1.")
                .arg(restored ? QStringLiteral("succeeded") : QStringLiteral("failed")));
    // The key is kept when the switch fails, so a later call or the next launch can retry.
    if (restored)
        store.removeObjectForKey(kDefaultAudioOutputDeviceKey);
}

bool MVAudioManager::hasMicrophoneAccess()
{
    // Always true, so the guard in switchSystemSoundToLoopback never stops a switch.
    return true;
}

bool MVAudioManager::isPreviousAudioDriverVersionInstalled()
{
    const std::optional<QList<mv::AudioSink>> sinks = m_backend->sinks();
    // An unreachable sound server counts as no earlier driver.
    if (!sinks)
        return false;
    for (const mv::AudioSink& sink : *sinks) {
        if (sink.name == kPreviousDriverUID)
            return true;
    }
    return false;
}

// Returns false only when the user chose to install, whether or not the installer then starts. No
// earlier driver, no alert callback, or "Not Now" all return true.
bool MVAudioManager::checkInstalledLatestAudioDriverVersion()
{
    if (!isPreviousAudioDriverVersionInstalled())
        return true;
    if (!m_updateAlert) {
        logLine(QStringLiteral("An earlier version of the audio driver is installed."));
        return true;
    }
    const QString appName = QGuiApplication::applicationDisplayName().isEmpty()
                                ? QStringLiteral("Mirvane")
                                : QGuiApplication::applicationDisplayName();
    const bool install =
        m_updateAlert(Localizer::localizedStringForKey(QStringLiteral("alert.updateAudioDriver.title")),
                      Localizer::format(QStringLiteral("alert.updateAudioDriver.info"), {appName}),
                      Localizer::localizedStringForKey(QStringLiteral("alert.updateAudioDriver.btnInstall")),
                      Localizer::localizedStringForKey(QStringLiteral("alert.updateAudioDriver.btnNotNow")));
    if (!install)
        return true;
    // The accept callback runs before the install, and a set launcher replaces the built-in
    // installAudioDriver.
    if (m_updateAccepted)
        m_updateAccepted();
    if (m_installerLauncher)
        m_installerLauncher();
    else
        installAudioDriver();
    return false;
}

MVAudioManager::Route MVAudioManager::switchSystemSoundToLoopback()
{
    // A default Route is unswitched with an empty monitor source, which the segmenter records as
    // silence.
    Route route;
    if (!hasMicrophoneAccess())
        return route;
    const std::optional<QList<mv::AudioSink>> sinks = m_backend->sinks();
    if (!sinks) {
        logLine(QStringLiteral("No sound server can be reached: mirroring carries no sound."));
        return route;
    }
    const std::optional<mv::AudioSink> loopback = loopbackIn(*sinks);
    if (!loopback) {
        logLine(QStringLiteral("The device \"%1\" is not installed: mirroring carries no sound.")
                    .arg(kLoopbackDeviceName));
        return route;
    }
    // The current default is stored while it is still the user's device, before the loopback
    // device replaces it.
    rememberOriginalAudioOutputDevice();
    if (switchToAudioOutputDeviceWithID(loopback->name)) {
        route.switched = true;
        route.monitorSource = loopback->monitorSourceName.isEmpty()
                                  ? loopback->name + QStringLiteral(".monitor")
                                  : loopback->monitorSourceName;
    } else {
        // The default did not change, so the stored name is dropped and a later restore has
        // nothing to undo.
        MVUserDefaults::store().removeObjectForKey(kDefaultAudioOutputDeviceKey);
        logLine(QStringLiteral("Mirroring carries no sound."));
    }
    return route;
}

void MVAudioManager::restoreAfterInterruptedRecording()
{
    mv::UserDefaults& store = MVUserDefaults::store();
    if (store.stringForKey(kDefaultAudioOutputDeviceKey).isEmpty())
        return;
    const std::optional<QString> current = m_backend->defaultSinkName();
    if (!current)
        return; // the server cannot tell now: try at the next launch
    const QString loopback = loopbackAudioDeviceID();
    // Restores only when the loopback device is still the default. Otherwise the sound was already
    // moved elsewhere and the stale name is discarded.
    if (!loopback.isEmpty() && *current == loopback) {
        logLine(QStringLiteral("The last mirroring did not switch the sound back."));
        restoreOriginalAudioOutputDeviceIfNeeded();
    } else {
        store.removeObjectForKey(kDefaultAudioOutputDeviceKey);
    }
}

QString MVAudioManager::installerScriptPath()
{
    QFile resource(kInstallerResource);
    if (!resource.open(QIODevice::ReadOnly)) {
        logLine(QStringLiteral("The audio driver installer is missing."));
        return {};
    }
    const QByteArray script = resource.readAll();
    const QString folder = mv::StandardPaths::cacheFolder();
    const QString path = folder + QStringLiteral("/install-audio-driver.sh");
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // write leaves any earlier script in place.
    QSaveFile out(path);
    if (!mv::StandardPaths::ensureFolder(folder) || !out.open(QIODevice::WriteOnly) ||
        out.write(script) != script.size() || !out.commit()) {
        logLine(QStringLiteral("Could not write the audio driver installer to %1.").arg(path));
        return {};
    }
    return path;
}

bool MVAudioManager::installAudioDriver()
{
    const QString path = installerScriptPath();
    if (path.isEmpty())
        return false;
    // The mutex makes the check and the later store into m_installer one step. A running installer
    // turns a second call into a success that does nothing.
    std::lock_guard lock(m_installerMutex);
    if (m_installer && m_installer->isRunning()) {
        logLine(QStringLiteral("The audio driver installer is running already."));
        return true;
    }
    // Its lines go into the log as the program's own (with their time), not past it.
    auto installer = std::make_unique<mv::ChildProcess>(QStringLiteral("/bin/sh"), QStringList{path});
    installer->setCollectOutput(false);
    const auto toLog = [](const QByteArray& line) {
        std::printf("%s\n", line.constData());
        std::fflush(stdout);
    };
    installer->onStdoutLine(toLog);
    installer->onStderrLine(toLog);
    mv::ChildProcess* process = installer.get();
    installer->onFinished([process] {
        // Exit status 0 is reported as success. Otherwise a nonzero signal means the process was
        // killed, and any other case is reported by its exit code.
        if (process->exitStatus() == 0)
            logLine(QStringLiteral("The audio driver installer has finished."));
        else if (process->exitSignal() != 0)
            logLine(QStringLiteral("The audio driver installer was ended by signal %1.")
                        .arg(process->exitSignal()));
        else
            logLine(QStringLiteral("The audio driver installer failed with exit code %1.")
                        .arg(process->exitStatus()));
    });
    logLine(QStringLiteral("Installing the audio driver."));
    // On failure the new process is discarded and m_installer keeps its previous value.
    if (!installer->start()) {
        logLine(
            QStringLiteral("Could not start the audio driver installer: %1.").arg(installer->errorString()));
        return false;
    }
    // Keeping the process here holds it alive for its callbacks and replaces any earlier finished
    // installer.
    m_installer = std::move(installer);
    return true;
}
