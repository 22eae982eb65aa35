/*
 * Keeps stopping connections alive after their sender lets them go, in one process-wide list that
 * owns them. adopt either closes a connection at once or wraps it. The wrapper becomes the
 * connection's delegate. When the connection reports that it closed after the answer, the wrapper
 * runs the callback and removes itself from the list on a later main-queue turn.
 */
#include "airplay/AirPlayStoppingConnection.h"

#include "platform/MainQueue.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

void logLine(const QString& text)
{
    std::printf("[AirPlay] %s\n", qPrintable(text));
    std::fflush(stdout);
}

// Never destroyed: a connection still waiting when the program ends is let go with it.
std::vector<std::unique_ptr<AirPlayStoppingConnection>>& waiting()
{
    static auto* connections = new std::vector<std::unique_ptr<AirPlayStoppingConnection>>();
    return *connections;
}

} // namespace

void AirPlayStoppingConnection::adopt(std::unique_ptr<AirPlaySenderConnection> connection,
                                      const QString& deviceName, std::function<void()> closed)
{
    // A null connection is ignored, and its callback never runs.
    if (!connection)
        return;
    if (!connection->isClosingWhenAnswered()) {
        // The delegate is cleared before close, so nothing close reports reaches the old delegate;
        // the callback then runs at once, and the connection is destroyed on return.
        connection->setDelegate(nullptr);
        connection->close();
        if (closed)
            closed();
        return;
    }
    waiting().push_back(std::unique_ptr<AirPlayStoppingConnection>(
        new AirPlayStoppingConnection(std::move(connection), deviceName, std::move(closed))));
}

int AirPlayStoppingConnection::pendingCount()
{
    // Entries still in the list are counted, so an answered connection counts until its posted
    // removal runs.
    return int(waiting().size());
}

AirPlayStoppingConnection::AirPlayStoppingConnection(std::unique_ptr<AirPlaySenderConnection> connection,
                                                     const QString& deviceName, std::function<void()> closed)
    : m_connection(std::move(connection)), m_deviceName(deviceName), m_closed(std::move(closed))
{
    // Taking the delegate role routes the close-after-answer report here.
    m_connection->setDelegate(this);
}

AirPlayStoppingConnection::~AirPlayStoppingConnection()
{
    // Detaching first keeps the connection, which is destroyed right after this body, from
    // reporting to this object.
    if (m_connection)
        m_connection->setDelegate(nullptr);
}

void AirPlayStoppingConnection::connectionDidCloseWhenAnswered(AirPlaySenderConnection* connection)
{
    Q_UNUSED(connection);
    logLine(QStringLiteral("The control connection to %1 closed after the stop.").arg(m_deviceName));
    m_connection->setDelegate(nullptr);
    // std::exchange empties m_closed, so the callback runs at most once even if the report comes
    // again.
    if (const auto closed = std::exchange(m_closed, {}))
        closed();
    // Deleted once the connection's own call, which may be on the stack, has returned.
    mv::MainQueue::post([this] {
        auto& connections = waiting();
        const auto found = std::find_if(connections.begin(), connections.end(),
                                        [this](const auto& held) { return held.get() == this; });
        // A second removal posted for the same object finds nothing and does nothing.
        if (found != connections.end())
            connections.erase(found);
    });
}
