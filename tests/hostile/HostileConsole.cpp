#include "HostileConsole.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

qint64 residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

qint64 nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The second field of a thread's schedstat: the nanoseconds it has waited on a run queue.
qint64 runQueueWait(int schedstat)
{
    char text[128];
    const ssize_t count = schedstat < 0 ? -1 : ::pread(schedstat, text, sizeof text - 1, 0);
    if (count <= 0)
        return -1;
    text[count] = '\0';
    char* end = nullptr;
    std::strtoll(text, &end, 10);
    if (end == text)
        return -1;
    const char* waited = end;
    const long long value = std::strtoll(waited, &end, 10);
    return end == waited ? -1 : qint64(value);
}

// "block MS" holds the thread in a system call, "spin MS" keeps it busy, for that long: a stall made
// on purpose, which the measure must count either way. False for any other line.
bool stallOnPurpose(const std::string& line)
{
    const bool block = line.rfind("block ", 0) == 0;
    if (!block && line.rfind("spin ", 0) != 0)
        return false;
    const qint64 length = qint64(std::atoi(line.c_str() + (block ? 6 : 5))) * 1000000;
    if (block) {
        const timespec pause{time_t(length / 1000000000), long(length % 1000000000)};
        ::nanosleep(&pause, nullptr);
        return true;
    }
    const qint64 start = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    while (nanoseconds(CLOCK_THREAD_CPUTIME_ID) - start < length) {
    }
    return true;
}

qint64 milliseconds(qint64 nanoseconds)
{
    return nanoseconds / 1000000;
}

} // namespace

HostileConsole::HostileConsole() : m_input(STDIN_FILENO, QSocketNotifier::Read)
{
    // Read as they come, not through std::cin: a buffered stream would keep a second line that
    // arrived with the first until more input woke the notifier.
    connect(&m_input, &QSocketNotifier::activated, this, [this] {
        char buffer[4096];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count <= 0) {
            quit();
            return;
        }
        m_pending.append(buffer, count);
        qsizetype end;
        while (m_input.isEnabled() && (end = m_pending.indexOf('\n')) >= 0) {
            const std::string line = m_pending.left(end).toStdString();
            m_pending.remove(0, end + 1);
            if (line == "quit")
                quit();
            else if (!stallOnPurpose(line) && m_handler)
                m_handler(line);
        }
    });
    // A stall is the gap between two ticks of 20 ms less the time the thread waited for a core in
    // it: on a loaded machine a runnable thread may wait long for one, which is not the program's
    // doing, while a turn that blocks (a slow system call, a lock) uses no processor time and is
    // the program's. This is the main thread: its own schedstat.
    m_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    m_atTick = readClocks();
    if (m_atTick.waited < 0)
        std::fprintf(stderr,
                     "The run-queue wait of the thread is unknown: stalls are counted on the wall.\n");
    if (const QByteArray path = qgetenv("MIRVANE_HOSTILE_TURNS"); !path.isEmpty()) {
        m_turns = std::fopen(path.constData(), "a");
        QCoreApplication::instance()->installEventFilter(this);
    }
    connect(&m_ticker, &QTimer::timeout, this, &HostileConsole::tick);
    m_ticker.start(20);
}

HostileConsole::~HostileConsole()
{
    if (m_schedstat >= 0)
        ::close(m_schedstat);
    if (m_turns)
        std::fclose(m_turns);
}

bool HostileConsole::eventFilter(QObject* receiver, QEvent* event)
{
    // What ran since the last event is counted to it: its handler, and what the loop did after.
    const Clocks now = readClocks();
    const qint64 cpu = now.cpu - m_atEvent.cpu;
    const qint64 own = now.wall - m_atEvent.wall - (now.waited - m_atEvent.waited);
    if (!m_lastEvent.isEmpty() && (cpu >= 20000000 || own >= 50000000)) {
        std::fprintf(m_turns, "%s: processor %lld ms, wall %lld ms, waited %lld ms\n",
                     m_lastEvent.constData(), static_cast<long long>(milliseconds(cpu)),
                     static_cast<long long>(milliseconds(now.wall - m_atEvent.wall)),
                     static_cast<long long>(milliseconds(now.waited - m_atEvent.waited)));
        std::fflush(m_turns);
    }
    m_lastEvent = QByteArray(receiver->metaObject()->className()) + ' ' + receiver->objectName().toUtf8() +
                  " event " + QByteArray::number(int(event->type()));
    m_atEvent = readClocks();
    return false;
}

void HostileConsole::print(const QByteArray& prefix, const QJsonObject& object)
{
    std::fprintf(stderr, "%s %s\n", prefix.constData(),
                 QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stderr);
}

void HostileConsole::quit()
{
    m_input.setEnabled(false);
    QCoreApplication::quit();
}

HostileConsole::Clocks HostileConsole::readClocks() const
{
    return {nanoseconds(CLOCK_MONOTONIC), nanoseconds(CLOCK_THREAD_CPUTIME_ID), runQueueWait(m_schedstat)};
}

HostileConsole::Longest HostileConsole::withCurrentGap() const
{
    const Clocks now = readClocks();
    const qint64 wall = now.wall - m_atTick.wall;
    const qint64 waited = now.waited >= 0 && m_atTick.waited >= 0 ? now.waited - m_atTick.waited : 0;
    const qint64 cpu = now.cpu - m_atTick.cpu;
    // The kernel counts the waits coarsely: the gap is never less than the processor time used.
    const qint64 own = std::max(cpu, wall - std::clamp<qint64>(waited, 0, wall));
    return {std::max(m_longest.own, own), std::max(m_longest.wall, wall), std::max(m_longest.cpu, cpu)};
}

void HostileConsole::tick()
{
    m_longest = withCurrentGap();
    m_atTick = readClocks();
}

QJsonObject HostileConsole::measured(QJsonObject status)
{
    const Longest longest = withCurrentGap();
    status.insert(QStringLiteral("rss_kb"), residentKilobytes());
    status.insert(QStringLiteral("stall_ms"), milliseconds(longest.own));
    status.insert(QStringLiteral("stall_wall_ms"), milliseconds(longest.wall));
    status.insert(QStringLiteral("stall_cpu_ms"), milliseconds(longest.cpu));
    m_longest = {};
    return status;
}
