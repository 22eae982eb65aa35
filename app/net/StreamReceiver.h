#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>
#include <mutex>

namespace mv {

class HttpRequest;
class HttpServer;

// The receiver of one stream, as the servers that serve it see its requests. A request is the
// receiver's when it comes from the device's own address, or when it asks for the session's own
// link: every URL a receiver is handed sits under a name made for the session that no one can
// guess, so whoever asks for it was handed it (by the device, or by whatever the device told).
// An address that asked for the link counts as a receiver for the rest of the session: a "link
// holder". A device may fetch from an address other than the one it is controlled at (a second
// interface, IPv6 URLs, a proxy), which is how such a renderer is still the receiver.
//
// The device's own addresses are set by the sender; link holders are remembered, the latest few,
// until the session ends. Servers give the device's own addresses precedence over link holders
// (a host that read the link off the renderer may fetch, but never locks the device out).
// Safe from any thread.
class StreamReceiver
{
public:
    // Link holders remembered per session; the one asked from longest ago gives way.
    static constexpr qsizetype kLinkHolderLimit = 8;

    // Whether a request asks for the session's own link. Any thread; must answer at once.
    using LinkTest = std::function<bool(const HttpRequest&)>;
    // Told of every request with whether it is the receiver's.
    using RequestNote = std::function<void(const HttpRequest&, bool fromReceiver)>;

    // The one way a server serves this receiver: the device ahead of everyone and link holders
    // ahead of other hosts (HttpServer::setDeviceCheck, setReceiverCheck), and every request tested
    // as it comes (isReceiverRequest), in the server's request observer: also a request that the
    // server refuses for room, which no handler sees, makes its host a link holder when it asks for
    // the link (so that its next connection is served as one). `note`, if any, is then told of the
    // request; it runs where the observer runs and must not block. The receiver must outlive the
    // server's running. Configure before the server starts.
    void serveThrough(HttpServer& server, LinkTest asksForLink, RequestNote note = {});

    // The device's own addresses (null ones are left out; none: the device is not known).
    void setDeviceAddresses(const QList<QHostAddress>& addresses);
    void setDeviceAddress(const QHostAddress& address) { setDeviceAddresses({address}); }
    QList<QHostAddress> deviceAddresses() const;
    // Forgets the link holders, and the device's addresses with `forgetDevice`: the session ended.
    void endSession(bool forgetDevice = true);

    // Whether `peer` is one of the device's own addresses.
    bool isDevice(const QHostAddress& peer) const;
    // Whether `peer` is the device or a link holder of the session.
    bool isReceiver(const QHostAddress& peer) const;
    // The one test of a request: answers whether it is the receiver's, that is whether it comes
    // from the device or asks for the session's own link (`asksForLink`); an address that asks for
    // the link becomes a link holder, and the requests of link holders are the receiver's too.
    bool isReceiverRequest(const QHostAddress& peer, bool asksForLink);
    // Counts `peer` as a link holder (null: ignored).
    void noteLinkHolder(const QHostAddress& peer);
    QList<QHostAddress> linkHolders() const;

    // The address with IPv4-mapped IPv6 written as plain IPv4.
    static QHostAddress normalized(const QHostAddress& address);
    // A device's address as senders write it ("10.0.0.5", "fe80::1", "[fe80::1]"), normalized;
    // null when the text is no address (a host name, empty).
    static QHostAddress fromText(QString text);
    static QList<QHostAddress> fromTexts(const QStringList& texts);

private:
    // Scope ids are compared only when both sides have one (a renderer's link-local address is
    // written without one in its announcement).
    static bool sameAddress(const QHostAddress& a, const QHostAddress& b);
    bool isDeviceLocked(const QHostAddress& address) const;

    mutable std::mutex m_mutex;
    QList<QHostAddress> m_device;
    QList<QHostAddress> m_linkHolders; // latest first
};

} // namespace mv
