/*
 * Builds a private two-namespace network with the ip tool, runs gmediarender in one namespace and
 * this test executable in the other, and removes both afterwards. Every ip step goes through run,
 * which merges the program's output and counts a timeout, a crash or a nonzero exit as failure.
 * The calls are meant to go setUp, then startRenderer, then runInner, stopRenderer or
 * rendererAbort. The destructor stops the renderer before it deletes the namespaces. It ignores
 * the results of those deletions, so it also works after a setUp that failed part-way.
 */
#include "GMediaRenderPeer.h"

#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QStandardPaths>
#include <QStringList>

#include <csignal>
#include <unistd.h>

#include "support/TestUtils.h"

namespace mv::test {

namespace {

// Waits a scaled 15 s for the program. It returns true only for a normal exit with code 0. When
// output is given it receives stdout and stderr together, but only when the program finished in
// time.
bool run(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // On a timeout the child is killed and briefly reaped so that it does not outlive the call;
    // output is then left untouched.
    if (!process.waitForFinished(mv::test::scaledMs(15000))) {
        process.kill();
        process.waitForFinished(mv::test::scaledMs(2000));
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// The names combine the tag with this process's pid: tag "up" in pid 4242 gives "mvupc4242" and
// "mvupr4242". Two runs of the executable at once therefore never share a namespace.
GMediaRenderPeer::GMediaRenderPeer(const Layout& layout)
    : m_layout(layout), m_client(QStringLiteral("mv%1c%2").arg(layout.tag).arg(::getpid())),
      m_renderer(QStringLiteral("mv%1r%2").arg(layout.tag).arg(::getpid()))
{}

GMediaRenderPeer::~GMediaRenderPeer()
{
    // The renderer lives inside the renderer namespace, so it is stopped first. The two deletions
    // may fail harmlessly when setUp never made the namespaces.
    stopRenderer();
    run("ip", {"netns", "del", m_client});
    run("ip", {"netns", "del", m_renderer});
}

// The checks run in order and only the first unmet one is reported, so a non-root run says so even
// if the programs are also missing.
QString GMediaRenderPeer::missingPrerequisite()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces");
    if (QStandardPaths::findExecutable("gmediarender").isEmpty())
        return QStringLiteral("gmediarender is not installed");
    if (QStandardPaths::findExecutable("ip").isEmpty())
        return QStringLiteral("the ip program (iproute2) is missing");
    return {};
}

bool GMediaRenderPeer::mustRun()
{
    // Only the exact value "true" counts; any other value, or none, means a missing prerequisite
    // skips the test.
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

QString GMediaRenderPeer::setUp()
{
    const QString& clientLink = m_layout.clientInterface;
    const QString& rendererLink = m_layout.rendererInterface;
    // The namespaces must exist before the veth pair is placed into them. The addresses go onto
    // the ends before the links are brought up. The multicast routes are added last, on the veth
    // ends, so that SSDP traffic uses the link instead of staying unrouted.
    const QList<QStringList> steps = {
        {"netns", "add", m_client},
        {"netns", "add", m_renderer},
        {"link", "add", clientLink, "netns", m_client, "type", "veth", "peer", "name", rendererLink, "netns",
         m_renderer},
        {"-n", m_client, "addr", "add", m_layout.clientAddress + "/24", "dev", clientLink},
        {"-n", m_renderer, "addr", "add", m_layout.rendererAddress + "/24", "dev", rendererLink},
        {"-n", m_client, "link", "set", "lo", "up"},
        {"-n", m_renderer, "link", "set", "lo", "up"},
        {"-n", m_client, "link", "set", clientLink, "up"},
        {"-n", m_renderer, "link", "set", rendererLink, "up"},
        {"-n", m_client, "route", "add", "224.0.0.0/4", "dev", clientLink},
        {"-n", m_renderer, "route", "add", "224.0.0.0/4", "dev", rendererLink},
    };
    // Stops at the first failing step and returns the command line with its trimmed output. Steps
    // that already succeeded are not undone here; the destructor deletes the namespaces.
    for (const QStringList& step : steps) {
        QString output;
        if (!run("ip", step, &output))
            return QStringLiteral("ip %1: %2").arg(step.join(' '), output.trimmed());
    }
    return {};
}

bool GMediaRenderPeer::startRenderer(const QString& logFile)
{
    // The renderer's stdout joins the test's own output. Its stderr goes to a file that
    // rendererAbort scans later.
    m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    m_stderrFile = logFile + QStringLiteral(".stderr");
    m_process.setStandardErrorFile(m_stderrFile);
    // Both sinks are fakesinks, so no audio or video device is needed. The -I option binds the
    // renderer to its veth end. sync=true keeps the audio pipeline paced by the clock.
    m_process.start("ip", {"netns", "exec", m_renderer, "gmediarender", "-I", m_layout.rendererInterface,
                           "-f", "TestRenderer", "--gstout-audiopipe",
                           "audioconvert ! audioresample ! fakesink sync=true", "--gstout-videosink",
                           "fakesink", "--logfile", logFile});
    // This only proves that the process started, not that it answers yet; the inner test retries
    // its searches for that reason.
    return m_process.waitForStarted(mv::test::scaledMs(5000));
}

// Reads the whole stderr file on each call. QProcess truncates that file on each start, so only
// the latest run is seen. The result is empty when the renderer was never started, the file cannot
// be read, or no line holds one of the three markers.
QString GMediaRenderPeer::rendererAbort() const
{
    QFile file(m_stderrFile);
    if (m_stderrFile.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    QStringList aborts;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.contains("Assertion") || line.contains("Segmentation fault") || line.contains("Aborted"))
            aborts.append(QString::fromLocal8Bit(line.trimmed()));
    }
    return aborts.join('\n');
}

// Does nothing when no renderer runs. The SIGINT goes straight to the pid, which is gmediarender
// itself because "ip netns exec" replaced itself. It gets a scaled 5 s before a kill.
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

// If the program cannot start, output holds Qt's error text and finished and exitCode keep their
// defaults, false and -1. On a timeout the child is killed, but output and exitCode are still
// filled from the killed run.
GMediaRenderPeer::InnerRun GMediaRenderPeer::runInner(const QString& filter, const QProcessEnvironment& extra,
                                                      int timeoutMs)
{
    InnerRun result;
    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Entries in extra override system variables of the same name.
    environment.insert(extra);
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    // Relaunches this same executable inside the client namespace. The gtest filter picks the
    // inner test.
    inner.start("ip", {"netns", "exec", m_client, QCoreApplication::applicationFilePath(),
                       QStringLiteral("--gtest_filter=%1").arg(filter)});
    result.started = inner.waitForStarted(mv::test::scaledMs(5000));
    if (!result.started) {
        result.output = inner.errorString();
        return result;
    }
    result.finished = inner.waitForFinished(timeoutMs);
    if (!result.finished) {
        inner.kill();
        inner.waitForFinished(mv::test::scaledMs(2000));
    }
    result.output = QString::fromLocal8Bit(inner.readAll());
    result.exitCode = inner.exitCode();
    return result;
}

} // namespace mv::test
