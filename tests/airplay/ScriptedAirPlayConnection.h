/*
 * A socketless transport and a recording delegate let a test drive an AirPlay sender connection.
 * Scripted builds a ScriptedTransport that appends every write to its written buffer, moves the
 * transport into a new Connection and keeps a raw pointer to it, so the test can read what was
 * sent and push bytes, connection, close or failure back through the handlers the connection
 * stored with setHandlers. EventDelegate appends each callback's arguments to lists or counters
 * for later assertions.
 */
#pragma once

// AirPlay connections over a byte stream that the test writes into and reads from, with a
// delegate that records what the connection reports.

#include "airplay/AirPlaySenderConnection.h"
#include "airplay/AirPlayTransport.h"

#include <QList>
#include <QPair>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace mv::test {

// A byte stream the test writes into and reads from.
class ScriptedTransport : public AirPlayTransport
{
public:
    // The buffer is not owned and must outlive the transport; Scripted declares it before the
    // connection, so it is destroyed after it.
    explicit ScriptedTransport(QByteArray* written) : m_written(written) {}
    void setHandlers(Handlers handlers) override { m_handlers = std::move(handlers); }
    // Connecting does nothing here; the test reports the connection by calling connected().
    void connectToHost(const QString&, quint16) override {}
    void write(const QByteArray& bytes) override { *m_written += bytes; }
    void close() override {}
    void feed(const QByteArray& bytes) { m_handlers.received(bytes); }
    void connected() { m_handlers.connected(); }
    void closedByPeer() { m_handlers.closed(); }
    void failed(const QString& error) { m_handlers.failed(error); }

private:
    QByteArray* m_written;
    Handlers m_handlers;
};

// What the connection told its delegate.
struct EventDelegate : ZRAirPlaySenderConnectionDelegate
{
    QList<QPair<QString, QVariantMap>> states;
    QList<double> positions;
    QList<double> durations;
    QStringList removed;
    int reversed = 0;
    QStringList failures;
    QStringList refusals; // "bandwidth", "forbidden", "bad request"
    QList<qint32> eventPorts;
    void connectionDidFail(AirPlaySenderConnection*, const QString& error) override
    {
        failures.append(error);
    }
    void handleNotEnoughBandwidthResponse() override { refusals.append("bandwidth"); }
    void handleForbiddenResponse() override { refusals.append("forbidden"); }
    void handleBadRequestResponse() override { refusals.append("bad request"); }
    void playbackStateDidChange(const QString& state, const QVariantMap& info) override
    {
        states.append({state, info});
    }
    void playbackPositionDidChange(double seconds) override { positions.append(seconds); }
    void playbackDurationDidChange(double seconds) override { durations.append(seconds); }
    void handleItemRemoved(const QString& uuid) override { removed.append(uuid); }
    void reverseConnectionEstablished() override { ++reversed; }
    AirPlaySenderConnection* establishEventConnectionAtPort(qint32 port) override
    {
        eventPorts.append(port);
        // Returning null creates no event connection; only the requested port is recorded.
        return nullptr;
    }
};

template <typename Connection> struct Scripted
{
    Scripted()
    {
        auto owned = std::make_unique<ScriptedTransport>(&written);
        transport = owned.get();
        connection =
            std::make_unique<Connection>("127.0.0.1", QString(), 7000, "0x0a0b0c0d0e0f", std::move(owned));
        connection->setDelegate(&delegate);
    }
    QByteArray written;
    ScriptedTransport* transport = nullptr;
    EventDelegate delegate;
    // Declared last, the connection is destroyed first, before the delegate and the buffer it
    // still points at.
    std::unique_ptr<Connection> connection;
};

} // namespace mv::test
