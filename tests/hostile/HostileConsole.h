#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <functional>
#include <string>

// What every target of the hostile suites shares: commands on standard input, one a line ("quit"
// or the end of the input quits the application), answers on standard error as one line
// "PREFIX <json>", and the two measures the suites check after each attack: the memory held and
// the longest stall of the event loop.
class HostileConsole : public QObject
{
public:
    using CommandHandler = std::function<void(const std::string& line)>;

    HostileConsole();
    // Called with each command but "quit".
    void setHandler(CommandHandler handler) { m_handler = std::move(handler); }

    static void print(const QByteArray& prefix, const QJsonObject& object = {});
    // The object with "rss_kb" (resident memory) and "stall_ms" (the longest stall since the last
    // call, the current one included) added; the stall count starts again.
    QJsonObject measured(QJsonObject status);

private:
    void quit();
    void tick();
    qint64 currentStall() const;

    CommandHandler m_handler;
    QByteArray m_pending;
    QSocketNotifier m_input;
    QTimer m_ticker;
    QElapsedTimer m_sinceTick;
    qint64 m_busyAtTick = 0;
    qint64 m_longestStall = 0;
};
