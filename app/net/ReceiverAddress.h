#pragma once

#include <QHostAddress>
#include <QString>

#include <mutex>

namespace mv {

// The address of the receiver a stream is made for. Only that receiver steers what a server
// makes (which segment ffmpeg works on, where a live window stands); other clients get what
// exists. The sender names the receiver by the device's address when it knows it; only when it
// does not is the first peer asked about taken as the receiver (the one the stream's URL was
// given to asks first). Safe from any thread.
class ReceiverAddress
{
public:
    // A null address forgets the receiver.
    void set(const QHostAddress& address);
    QHostAddress address() const;

    // Whether `peer` is the receiver; while none is known, `peer` becomes it.
    bool admits(const QHostAddress& peer);
    // Whether `peer` is the known receiver (none known: no peer is); never names one.
    bool matches(const QHostAddress& peer) const;

    // The address with IPv4-mapped IPv6 written as plain IPv4.
    static QHostAddress normalized(const QHostAddress& address);
    // A device's address as senders write it ("10.0.0.5", "fe80::1", "[fe80::1]"), normalized;
    // null when the text is no address (a host name, empty).
    static QHostAddress fromText(QString text);

private:
    mutable std::mutex m_mutex;
    QHostAddress m_address;
};

} // namespace mv
