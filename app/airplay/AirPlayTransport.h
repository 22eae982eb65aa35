#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// The byte stream of one AirPlay connection; tests put in a fake. Callbacks arrive on the thread
// that owns the transport (the main thread).
class AirPlayTransport
{
public:
    struct Handlers
    {
        std::function<void()> connected;
        std::function<void(const QByteArray&)> received;
        std::function<void(const QString&)> failed; // a connection or stream error, for the log
        std::function<void()> closed;               // the peer ended the stream
    };

    virtual ~AirPlayTransport() = default;
    virtual void setHandlers(Handlers handlers) = 0;
    // Connects (again); bytes written before the connection stands, also during an earlier
    // attempt that failed, are sent once it does.
    virtual void connectToHost(const QString& host, quint16 port) = 0;
    virtual void write(const QByteArray& bytes) = 0;
    // Sends what is queued, then closes; no callbacks after this.
    virtual void close() = 0;
};

// The transport over QTcpSocket.
class AirPlayTcpTransport : public AirPlayTransport
{
public:
    AirPlayTcpTransport();
    ~AirPlayTcpTransport() override;
    void setHandlers(Handlers handlers) override;
    void connectToHost(const QString& host, quint16 port) override;
    void write(const QByteArray& bytes) override;
    void close() override;

private:
    struct Private;
    Private* d;
};
