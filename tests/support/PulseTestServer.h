#pragma once

// A private sound server and a private X display for the capture and sound-routing tests. Each
// starts its own server process in a temporary folder and ends it (and removes the folder) when
// destroyed, also when a test failed. available() is false, with reason() saying why, only when
// this machine cannot run the server at all.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"
#include "support/XvfbServer.h"

// A test that needs one of these servers never passes by skipping in CI: there a server that
// cannot run fails it.
#define MV_SERVER_UNAVAILABLE(what, server)                                                                  \
    MV_PEER_SKIP_OR_FAIL(std::string("No " what " can run here: ") + (server).reason().toStdString())

namespace mv::test {

// PulseAudio on a Unix socket of its own, with a null sink "speakers" (described "Speakers") as
// the user's output device. While it runs, PULSE_SERVER points this process (and its children)
// at it.
class PulseTestServer
{
public:
    PulseTestServer()
    {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
        if (program.isEmpty()) {
            m_reason = QStringLiteral("pulseaudio is not installed");
            return;
        }
        if (!m_folder.isValid()) {
            m_reason = QStringLiteral("no temporary folder");
            return;
        }
        const QString root = m_folder.path();
        QDir(root).mkpath(QStringLiteral("runtime"));
        QDir(root).mkpath(QStringLiteral("home"));
        m_socket = root + QStringLiteral("/native");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/home/.config"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), root + QStringLiteral("/runtime"));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_process.setProcessEnvironment(environment);
        endWithParent(m_process);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(root + QStringLiteral("/server.log"));
        // -n: no configuration script; root is allowed (it only warns) since nothing runs as a
        // system-wide server here.
        m_process.start(program,
                        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                         QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                         QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"),
                         QStringLiteral("-L"),
                         QStringLiteral("module-null-sink sink_name=speakers "
                                        "sink_properties='device.description=\"Speakers\"'"),
                         QStringLiteral("-L"),
                         QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + m_socket});
        if (!m_process.waitForStarted(mv::test::scaledMs(10000))) {
            m_reason = QStringLiteral("pulseaudio cannot be started: ") + m_process.errorString();
            return;
        }
        // The socket file appears before the server accepts connections: ready means that a
        // client got an answer.
        const bool listening =
            waitUntil([this] { return m_process.state() == QProcess::NotRunning || answersClients(); },
                      std::chrono::seconds(20));
        if (!listening || m_process.state() == QProcess::NotRunning) {
            QFile log(root + QStringLiteral("/server.log"));
            log.open(QIODevice::ReadOnly);
            m_reason = QStringLiteral("pulseaudio did not start: ") +
                       QString::fromLocal8Bit(log.readAll().right(600));
            stopServerProcess(m_process);
            return;
        }
        m_oldServer = qgetenv("PULSE_SERVER");
        m_hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
        qputenv("PULSE_SERVER", serverAddress().toUtf8());
        m_available = true;
    }

    ~PulseTestServer()
    {
        stopServerProcess(m_process);
        if (m_available) {
            if (m_hadServer)
                qputenv("PULSE_SERVER", m_oldServer);
            else
                qunsetenv("PULSE_SERVER");
        }
    }

    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;

    bool available() const { return m_available; }
    QString reason() const { return m_reason; }
    QString serverAddress() const { return QStringLiteral("unix:") + m_socket; }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    // Runs pactl against this server; answers its standard output, or an empty array on failure.
    QByteArray pactl(const QStringList& arguments) const
    {
        QProcess process;
        process.start(QStringLiteral("pactl"), arguments);
        if (!process.waitForFinished(mv::test::scaledMs(20000)) || process.exitCode() != 0)
            return {};
        return process.readAllStandardOutput();
    }
    QString defaultSink() const
    {
        return QString::fromUtf8(pactl({QStringLiteral("get-default-sink")})).trimmed();
    }

private:
    bool answersClients() const
    {
        if (!QFile::exists(m_socket))
            return false;
        QProcess client;
        client.start(QStringLiteral("pactl"),
                     {QStringLiteral("--server=") + serverAddress(), QStringLiteral("info")});
        return client.waitForFinished(mv::test::scaledMs(5000)) &&
               client.exitStatus() == QProcess::NormalExit && client.exitCode() == 0;
    }

    QTemporaryDir m_folder{QDir::tempPath() + QStringLiteral("/mirvane-pulse-XXXXXX")};
    QProcess m_process;
    QString m_socket;
    QString m_reason;
    QByteArray m_oldServer;
    bool m_hadServer = false;
    bool m_available = false;
};

// The capture tests' X display: the shared one (a display number of its own, ready for clients).
using XvfbTestServer = XvfbServer;

} // namespace mv::test
