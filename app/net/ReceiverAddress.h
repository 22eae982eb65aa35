#pragma once

#include <QHostAddress>

#include <mutex>

namespace mv {

// The address of the receiver a stream is made for. Only that receiver steers what a server
// makes (which segment ffmpeg works on, where a live window stands); other clients get what
// exists. The owner may name the receiver; until it does, the first peer asked about is taken
// as the receiver (the one the stream's URL was given to asks first). Safe from any thread.
class ReceiverAddress
{
public:
    // A null address forgets the receiver.
    void set(const QHostAddress& address);
    QHostAddress address() const;

    // Whether `peer` is the receiver; while none is known, `peer` becomes it.
    bool admits(const QHostAddress& peer);

    // The address with IPv4-mapped IPv6 written as plain IPv4.
    static QHostAddress normalized(const QHostAddress& address);

private:
    mutable std::mutex m_mutex;
    QHostAddress m_address;
};

} // namespace mv
