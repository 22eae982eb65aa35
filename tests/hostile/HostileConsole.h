#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <string>

// What every target of the hostile suites shares: commands on standard input, one a line ("quit"
// or the end of the input quits the application), answers on standard error as one line
// "PREFIX <json>", and the two measures the suites check after each attack: the memory held and
// the longest stall of the event loop.
//
// With MIRVANE_HOSTILE_TURNS=FILE set, each event of the main thread that used 20 ms of processor
// time or took 50 ms besides its waits for a core is written to FILE with its receiver's class, its type and
// the times, to find what made a stall.
class HostileConsole : public QObject
{
public:
    using CommandHandler = std::function<void(const std::string& line)>;

    HostileConsole();
    ~HostileConsole() override;
    // Called with each command but "quit".
    void setHandler(CommandHandler handler) { m_handler = std::move(handler); }

    static void print(const QByteArray& prefix, const QJsonObject& object = {});
    // The object with "rss_kb" (resident memory) and the longest stall since the last call, the
    // current one included, added; the stall counts start again. "stall_ms" is the one to check:
    // the gap between two ticks less the time the thread waited for a core (its own work and the
    // time it was blocked, not a loaded machine's delay). "stall_wall_ms" (the gap as a clock on
    // the wall sees it) and "stall_cpu_ms" (the processor time the thread used in it) tell how it
    // was made up.
    QJsonObject measured(QJsonObject status);

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    // One reading of the main thread's clocks, in nanoseconds.
    struct Clocks
    {
        qint64 wall = 0;
        qint64 cpu = 0;
        qint64 waited = 0; // runnable but not running; -1 when the kernel does not tell
    };
    // The longest gaps since the last measure, in nanoseconds.
    struct Longest
    {
        qint64 own = 0;
        qint64 wall = 0;
        qint64 cpu = 0;
    };

    void quit();
    void tick();
    Clocks readClocks() const;
    Longest withCurrentGap() const;

    CommandHandler m_handler;
    QByteArray m_pending;
    QSocketNotifier m_input;
    QTimer m_ticker;
    int m_schedstat = -1;
    Clocks m_atTick;
    Longest m_longest;
    // The trace of heavy events: the file, and the event seen last with the clocks then.
    std::FILE* m_turns = nullptr;
    QByteArray m_lastEvent;
    Clocks m_atEvent;
};
