#pragma once

#include <QObject>

#include <initializer_list>

class QSocketNotifier;

namespace mv {

// Turns the Unix signals it is given into the Qt signal `received`, delivered on the main thread
// (a self-pipe written by the handler, read through a socket notifier). One instance per process.
class SignalWatcher : public QObject
{
    Q_OBJECT
public:
    explicit SignalWatcher(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    ~SignalWatcher() override;

    // From now on the signals watched end the process at once, as their default action does, after
    // a line in the log: for the program's way out, when no event loop reads them any more.
    static void endProcessOnSignal();

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier* m_notifier = nullptr;
};

} // namespace mv
