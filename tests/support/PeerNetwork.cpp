#include "support/PeerNetwork.h"

#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <unistd.h>

namespace mv::test {

namespace {

// Succeeds only on a normal exit with code 0; on time-out the child is killed, false is returned
// and output stays untouched.
bool run(const QString& program, const QStringList& arguments, QString* output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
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

bool peersMustRun()
{
    // Only the exact text "true" counts, so "1" or "TRUE" still let peer tests skip.
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

// Names join the tag, a role letter and this process id, e.g. tag "d" in process 4321 gives
// "mvdc4321" and "mvdr4321", so parallel test programs and differently tagged fixtures get
// different namespaces.
PeerNetwork::PeerNetwork(const Layout& layout)
    : m_layout(layout), m_client(QStringLiteral("mv%1c%2").arg(layout.tag).arg(::getpid())),
      m_peer(QStringLiteral("mv%1r%2").arg(layout.tag).arg(::getpid()))
{}

PeerNetwork::~PeerNetwork()
{
    // Deleting a namespace also removes the veth end inside it; failures are ignored because
    // either namespace may never have been made.
    run("ip", {"netns", "del", m_client});
    run("ip", {"netns", "del", m_peer});
}

QString PeerNetwork::missingPrerequisite()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces");
    if (QStandardPaths::findExecutable("ip").isEmpty())
        return QStringLiteral("the ip program (iproute2) is missing");
    return {};
}

QString PeerNetwork::setUp()
{
    const QString& clientLink = m_layout.clientInterface;
    const QString& peerLink = m_layout.peerInterface;
    // Each step depends on the ones before it: the link needs both namespaces, and the addresses,
    // link states and multicast routes need the link ends.
    const QList<QStringList> steps = {
        {"netns", "add", m_client},
        {"netns", "add", m_peer},
        {"link", "add", clientLink, "netns", m_client, "type", "veth", "peer", "name", peerLink, "netns",
         m_peer},
        {"-n", m_client, "addr", "add", m_layout.clientAddress + "/24", "dev", clientLink},
        {"-n", m_peer, "addr", "add", m_layout.peerAddress + "/24", "dev", peerLink},
        {"-n", m_client, "link", "set", "lo", "up"},
        {"-n", m_peer, "link", "set", "lo", "up"},
        {"-n", m_client, "link", "set", clientLink, "up"},
        {"-n", m_peer, "link", "set", peerLink, "up"},
        {"-n", m_client, "route", "add", "224.0.0.0/4", "dev", clientLink},
        {"-n", m_peer, "route", "add", "224.0.0.0/4", "dev", peerLink},
    };
    for (const QStringList& step : steps) {
        QString output;
        // Stops at the first failing step and leaves earlier ones for the destructor to undo; the
        // message gives the command and ip's trimmed output.
        if (!run("ip", step, &output))
            return QStringLiteral("ip %1: %2").arg(step.join(' '), output.trimmed());
    }
    return {};
}

PeerNetwork::InnerRun PeerNetwork::runInner(const QString& filter, const QProcessEnvironment& extra,
                                            int timeoutMs) const
{
    return runInNamespace(m_client, filter, extra, timeoutMs);
}

PeerNetwork::InnerRun PeerNetwork::runInNamespace(const QString& networkNamespace, const QString& filter,
                                                  const QProcessEnvironment& extra, int timeoutMs)
{
    InnerRun result;
    QProcess inner;
    // Starts from this process's environment, so extra only adds or overrides variables.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(extra);
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start("ip", {"netns", "exec", networkNamespace, QCoreApplication::applicationFilePath(),
                       QStringLiteral("--gtest_filter=%1").arg(filter)});
    // When the start fails, output holds Qt's error text while finished and exitCode keep their
    // defaults.
    result.started = inner.waitForStarted(mv::test::scaledMs(5000));
    if (!result.started) {
        result.output = inner.errorString();
        return result;
    }
    // timeoutMs is used as given, not scaled.
    result.finished = inner.waitForFinished(timeoutMs);
    if (!result.finished) {
        inner.kill();
        inner.waitForFinished(mv::test::scaledMs(2000));
    }
    result.output = QString::fromLocal8Bit(inner.readAll());
    // Read even after a kill, so the exit code only means something when finished is true.
    result.exitCode = inner.exitCode();
    return result;
}

} // namespace mv::test
