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

// The transport over QTcpSocket. The socket buffers at most kReadBufferBytes, so a peer that
// sends faster than we read is held back by TCP; a peer that sends more than kMaxBytesPerWindow
// within kWindowMs (far more than any receiver's replies and events) is flooding: the transport
// closes and reports it as failed.
class AirPlayTcpTransport : public AirPlayTransport
{
public:
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    static constexpr qint64 kMaxBytesPerWindow = 16 * 1024 * 1024;
    static constexpr qint64 kWindowMs = 10000;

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
