#pragma once

#include <QObject>
#include <QSet>

#include <functional>
#include <vector>

class QAbstractSocket;

namespace mv {

// What the program's way out has written to the network and the system has not taken yet. From
// startCounting() on, a socket that the clients track counts while it holds written bytes, or
// while it connects with a request waiting for the connection; it stops counting once the system
// has taken everything written to it (a TLS socket: encrypted and handed over), or when it closes
// or goes. The quit waits for these: asked again to quit, it waits no longer for the receivers'
// answers, but still until their stop requests are on the wire. Main thread only.
class SendsInFlight : public QObject
{
public:
    static SendsInFlight& instance();

    // Sockets tracked from now on count; before, tracking them does nothing.
    void startCounting();
    // Called by a client after it writes to the socket, or after it asks the socket to connect
    // with a request to write once connected.
    void track(QAbstractSocket* socket);
    int count() const { return int(m_sockets.size()); }
    // Called whenever the count falls to 0; an empty function removes it.
    void setAllSentHandler(std::function<void()> handler) { m_allSent = std::move(handler); }
    // Runs `action` once nothing counts any more: now when nothing does, else from the event loop
    // after the count has fallen to 0, or at runWaitingActions(), whichever comes first.
    void afterAllSent(std::function<void()> action);
    // Runs now, in the order they came, the actions that still wait for the sends to leave.
    void runWaitingActions();

private:
    static bool holdsUnsentBytes(const QAbstractSocket* socket);
    void check(QAbstractSocket* socket);
    void remove(QAbstractSocket* socket, bool stopFollowing);

    bool m_counting = false;
    QSet<QAbstractSocket*> m_sockets;
    std::function<void()> m_allSent;
    std::vector<std::function<void()>> m_waiting;
};

} // namespace mv
