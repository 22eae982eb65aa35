/*
 * Stretches test deadlines, runs the Qt event loop while waiting, and manages the child processes
 * of tests. timeScale reads MV_TEST_TIME_SCALE once and caches it; scaled, scaledMs and waitUntil
 * multiply through it, while spinEventLoop uses its duration unscaled. The process helpers stop
 * servers with SIGTERM then SIGKILL, tie children to this process's death, build an environment
 * with a private home, and read process states from /proc.
 */
#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>

namespace mv::test {

double timeScale()
{
    // A function-local static is computed once per process, so later changes to the variable are
    // ignored.
    static const double factor = [] {
        const char* text = std::getenv("MV_TEST_TIME_SCALE");
        if (text == nullptr || *text == '\0')
            return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        // A factor that cannot be read, or one below 1, leaves the deadlines as they are written.
        if (end == text || *end != '\0' || !std::isfinite(value) || value < 1.0)
            return 1.0;
        // Capped at 100: "2.5" gives 2.5, "500" gives 100, while "0.5" or "2x" give 1.
        return std::min(value, 100.0);
    }();
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds deadline)
{
    // Rounded to the nearest millisecond: 15000 ms at a factor of 1.5 gives 22500 ms.
    return std::chrono::milliseconds(std::llround(static_cast<double>(deadline.count()) * timeScale()));
}

int scaledMs(int milliseconds)
{
    if (milliseconds < 0)
        return milliseconds; // Qt's "wait for ever"
    return static_cast<int>(scaled(std::chrono::milliseconds(milliseconds)).count());
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(scaled(timeout));
    while (!condition()) {
        // Checked once more after expiry, so a condition that became true during the last pass
        // still counts.
        if (deadline.hasExpired())
            return condition();
        // Handles events for at most 20 ms, then sleeps 1 ms so the loop does not spin hot.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void spinEventLoop(std::chrono::milliseconds duration)
{
    // At least one pass, however late this thread runs: calls already posted are always made.
    QDeadlineTimer deadline(duration);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    } while (!deadline.hasExpired());
}

QString sourceDir()
{
#ifdef MV_SOURCE_DIR
    return QStringLiteral(MV_SOURCE_DIR);
#else
    return QString::fromLocal8Bit(qgetenv("MV_SOURCE_DIR"));
#endif
}

void stopServerProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(scaledMs(5000))) {
        process.kill();
        process.waitForFinished(scaledMs(5000));
    }
}

void endWithParent(QProcess& process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

QProcessEnvironment programEnvironment(const QString& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    for (const char* name : {"CONFIG", "DATA", "CACHE", "STATE"}) {
        // "CONFIG" gives the folder home/config for XDG_CONFIG_HOME.
        const QString folder = home + u'/' + QString::fromLatin1(name).toLower();
        QDir().mkpath(folder);
        environment.insert(QStringLiteral("XDG_%1_HOME").arg(QString::fromLatin1(name)), folder);
    }
    const QString runtime = home + QStringLiteral("/run");
    QDir().mkpath(runtime);
    // Mode 0700: the runtime folder belongs to the user alone.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("MIRVANE_SECRETS"), QStringLiteral("memory"));
    return environment;
}

char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return '?';
    const QByteArray text = stat.readAll();
    // The name in parentheses may hold anything; the state follows the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    // A stat line reads "pid (name) S ...", so the state sits two bytes past the last ')': "42 (a)
    // b) R 1" gives 'R'.
    return close >= 0 && close + 2 < text.size() ? text.at(close + 2) : '?';
}

bool processRuns(qint64 pid)
{
    const char state = processState(pid);
    // '?' covers both a missing process and an unreadable stat file.
    return state != '?' && state != 'Z';
}

bool startInnerRun(QProcess& inner, const char* variable, const QString& filter, QByteArray& output)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(variable), QStringLiteral("1"));
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    // Appends whatever arrives as it arrives, so output fills while the caller waits on inner.
    QObject::connect(&inner, &QProcess::readyRead, [&inner, &output] { output += inner.readAll(); });
    // Runs in the current network namespace, unlike PeerNetwork::runInNamespace.
    inner.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
    return inner.waitForStarted(scaledMs(10000));
}

} // namespace mv::test
