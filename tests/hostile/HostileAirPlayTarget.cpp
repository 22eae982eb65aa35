// The AirPlay connections, started one at a time against a misbehaving receiver for
// hostile_airplay.py. Commands on standard input, one a line:
//   play PORT    a legacy play connection to 127.0.0.1:PORT that asks it to play a URL
//   events PORT  a legacy event channel to 127.0.0.1:PORT
//   status       one "STATUS <json>" line on standard error: memory, the longest stall of the
//                event loop since the last status (time busy in it), the failures the user was told of
//   quit
#include "airplay/AirPlaySenderPlayConnection.h"
#include "airplay/AirPlaySenderReverseConnection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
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

struct Delegate : ZRAirPlaySenderConnectionDelegate
{
    QStringList told;
    void connectionDidFail(AirPlaySenderConnection*, const QString& error) override { told.append(error); }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    // Silences the connections' log; the results go to standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;

    // The event loop's longest stall: the gap between two ticks of 20 ms, counted only as far as
    // the thread was busy in it (a machine under load may leave the process waiting for a core).
    const auto threadMilliseconds = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    };
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 busyAtTick = threadMilliseconds();
    qint64 longestStall = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 busy = threadMilliseconds();
        longestStall = std::max(longestStall, std::min(sinceTick.restart(), busy - busyAtTick));
        busyAtTick = busy;
    });
    tick.start(20);

    Delegate delegate;
    std::unique_ptr<AirPlaySenderConnection> connection;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            connection.reset();
            QCoreApplication::quit();
            return;
        }
        const QStringList words = QString::fromStdString(line).split(u' ');
        if (words.size() == 2 && words[0] == QLatin1String("play")) {
            auto play = std::make_unique<AirPlaySenderPlayConnection>(
                QStringLiteral("127.0.0.1"), QString(), words[1].toInt(), QStringLiteral("0x0a0b0c0d0e0f"));
            play->setDelegate(&delegate);
            play->setup();
            play->play(QStringLiteral("http://127.0.0.1:1/movie.mp4"), 0, 100, true);
            connection = std::move(play);
        } else if (words.size() == 2 && words[0] == QLatin1String("events")) {
            auto events = std::make_unique<AirPlaySenderReverseConnection>(
                QStringLiteral("127.0.0.1"), QString(), words[1].toInt(), QStringLiteral("0x0a0b0c0d0e0f"));
            events->setDelegate(&delegate);
            events->setupImmediately(true);
            connection = std::move(events);
        } else if (line == "status") {
            const QJsonObject status{{"rss_kb", residentKilobytes()},
                                     {"stall_ms", longestStall},
                                     {"told", QJsonArray::fromStringList(delegate.told)}};
            std::fprintf(stderr, "STATUS %s\n",
                         QJsonDocument(status).toJson(QJsonDocument::Compact).constData());
            std::fflush(stderr);
            longestStall = 0;
            delegate.told.clear();
        }
    });
    std::fprintf(stderr, "READY\n");
    std::fflush(stderr);
    return application.exec();
}
