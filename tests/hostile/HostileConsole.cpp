#include "HostileConsole.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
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

qint64 threadMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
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
            else if (m_handler)
                m_handler(line);
        }
    });
    // A stall is the gap between two ticks of 20 ms, counted only as far as the thread was busy
    // in it (a machine under load may leave the process waiting for a core).
    m_sinceTick.start();
    m_busyAtTick = threadMilliseconds();
    connect(&m_ticker, &QTimer::timeout, this, &HostileConsole::tick);
    m_ticker.start(20);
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

qint64 HostileConsole::currentStall() const
{
    return std::min(m_sinceTick.elapsed(), threadMilliseconds() - m_busyAtTick);
}

void HostileConsole::tick()
{
    m_longestStall = std::max(m_longestStall, currentStall());
    m_sinceTick.restart();
    m_busyAtTick = threadMilliseconds();
}

QJsonObject HostileConsole::measured(QJsonObject status)
{
    status.insert(QStringLiteral("rss_kb"), residentKilobytes());
    status.insert(QStringLiteral("stall_ms"), std::max(m_longestStall, currentStall()));
    m_longestStall = 0;
    return status;
}
