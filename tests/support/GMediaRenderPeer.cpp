/*
 * Runs gmediarender inside the peer namespace of the PeerNetwork base and sends its standard error
 * to a side file, which rendererAbort scans afterwards for the renderer's own crash lines.
 * startRenderer has to come first for rendererPid or rendererAbort to mean anything. stopRenderer
 * ends the process with SIGINT and falls back to a hard kill, and the destructor calls it so that
 * no renderer outlives the object. runInnerOnFreshRenderer ties these together: start, hand the
 * process id to the inner test, run it, stop, and try again only when a failed run coincided with
 * a renderer abort.
 */
#include "support/GMediaRenderPeer.h"

#include "support/TestUtils.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace mv::test {

GMediaRenderPeer::~GMediaRenderPeer()
{
    // stopRenderer returns at once when nothing runs, so destroying an object whose renderer never
    // started does nothing here.
    stopRenderer();
}

QString GMediaRenderPeer::missingPrerequisite()
{
    // The checks run in order and the first one that fails is reported; the base class's own check
    // decides only when both pass.
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces");
    if (QStandardPaths::findExecutable("gmediarender").isEmpty())
        return QStringLiteral("gmediarender is not installed");
    return PeerNetwork::missingPrerequisite();
}

bool GMediaRenderPeer::startRenderer(const QString& logFile)
{
    m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    m_stderrFile = logFile + QStringLiteral(".stderr");
    // Each start points standard error at a file named after that start's log, so rendererAbort
    // reads only what this run of the renderer wrote.
    m_process.setStandardErrorFile(m_stderrFile);
    // Both sinks keep to the clock, so that the renderer plays in real time as a television does
    // (an unsynchronised video sink runs a file through in moments and reports positions to match).
    m_process.start("ip", {"netns", "exec", peerNamespace(), "gmediarender", "-I", layout().peerInterface,
                           "-f", "TestRenderer", "--gstout-audiopipe",
                           "audioconvert ! audioresample ! fakesink sync=true", "--gstout-videopipe",
                           "fakesink sync=true", "--logfile", logFile});
    // This waits only for the "ip" process to launch; it does not wait for the renderer inside the
    // namespace to be ready.
    return m_process.waitForStarted(mv::test::scaledMs(5000));
}

QString GMediaRenderPeer::rendererAbort() const
{
    QFile file(m_stderrFile);
    // A renderer that was never started and an unreadable file both count as no abort.
    if (m_stderrFile.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    QStringList aborts;
    for (const QByteArray& line : file.readAll().split('\n')) {
        // Lines are matched as raw bytes against three markers and each match is kept trimmed, so
        // a file with one assertion line and one "Aborted" line yields two lines.
        if (line.contains("Assertion") || line.contains("Segmentation fault") || line.contains("Aborted"))
            aborts.append(QString::fromLocal8Bit(line.trimmed()));
    }
    return aborts.join('\n');
}

void GMediaRenderPeer::stopRenderer()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGINT);
    if (!m_process.waitForFinished(mv::test::scaledMs(5000))) {
        m_process.kill();
        m_process.waitForFinished(mv::test::scaledMs(2000));
    }
}

GMediaRenderPeer::InnerRun GMediaRenderPeer::runInnerOnFreshRenderer(const QString& filter,
                                                                     const QString& logStem,
                                                                     QProcessEnvironment environment,
                                                                     const char* pidVariable, int timeoutMs)
{
    InnerRun run;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Attempt numbers name the logs, so logStem "x" gives x-1.log, x-2.log and x-3.log, and a
        // retry keeps the earlier attempt's logs.
        if (!startRenderer(QStringLiteral("%1-%2.log").arg(logStem).arg(attempt))) {
            // The run is cleared so that a start failure on a later attempt does not carry the
            // previous attempt's output.
            run = {};
            run.output = QStringLiteral("gmediarender did not start");
            return run;
        }
        // Each attempt has a new renderer, so the id is inserted again and replaces the previous
        // attempt's value.
        if (pidVariable)
            environment.insert(QString::fromLatin1(pidVariable), QString::number(rendererPid()));
        run = runInner(filter, environment, timeoutMs);
        // The renderer is stopped before its file is read, so whatever it writes while shutting
        // down is included.
        stopRenderer();
        const QString abort = rendererAbort();
        // The loop ends on no abort (a pass, or a real failure that counts) or on a passing run
        // despite an abort; only a failed run with an abort is retried, and after the third
        // attempt the last run is returned.
        if (abort.isEmpty() || (run.finished && run.exitCode == 0))
            break;
        std::printf("The renderer aborted on its own during %s (%s):\n%s\n", qPrintable(filter),
                    qPrintable(abort), qPrintable(run.output));
    }
    return run;
}

} // namespace mv::test
