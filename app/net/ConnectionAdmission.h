#pragma once

#include <QHostAddress>
#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace mv {

// Which of a server's connections are served, and whose connection gives way when a new one needs
// the room: the server's policy, apart from its sockets (HttpServer asks it under its own lock).
//
// A peer stands in one of three ranks: the device streamed to, a holder of a stream's link (a
// "link holder", a receiver other than the device) or another host. At most the connection limit
// is served at once, and at most the per-address limit from one peer address; hosts that are not
// receivers may hold the limit less the receiver reserve, all hosts but the device the limit less
// the device reserve, and the device any slot.
//
// When a new connection finds no free slot its kind may take:
// - the device takes the slot of a connection of another host that waits for its peer (for its
//   next request head or for the body of a request): of a host that is not a receiver first, then
//   of a link holder;
// - a link holder (while all hosts but the device hold no more than their share) takes the slot of
//   such a waiting connection of a host that is not a receiver, or else the slot of a connection of
//   the link holder that holds the most, when that one holds at least two more than the newcomer's
//   own: a link holder with few connections is served while others hold many. The holder gives a
//   waiting connection first, else one that it is being sent a reply on (a holder that reads slowly
//   holds its slots as surely as an idle one);
// - a host that is not a receiver takes only free slots.
// Of the connections that may give way, those of the host that holds the most go first. Hosts are
// counted by their served connections other than the device's, as holders: an IPv4 address, or an
// IPv6 /64 (a host may take any number of addresses of its prefix); within one /64 address by
// address (the hosts of one network share its /64).
//
// Not thread-safe: the owner calls it under a lock of its own. What a served connection is doing
// (waiting for its peer, busy with a request, closing) is asked from the owner's probe, under the
// same lock, when a decision needs it.
class ConnectionAdmission
{
public:
    // Ordered by rank.
    enum class Standing : int
    {
        Other = 0,
        LinkHolder = 1,
        Device = 2,
    };
    enum class Activity
    {
        WaitsForPeer, // for its next request head or for the body of a request
        Busy,         // a request is being answered
        Closing,      // being closed: never chosen to give way
    };
    using Id = std::uint64_t;
    using ActivityProbe = std::function<Activity(Id)>;

    struct Limits
    {
        unsigned connections = 1;
        unsigned perAddress = 1;
        // The served slots that only receivers may take, and of them those that only the device may take.
        unsigned receiverReserve = 0;
        unsigned deviceReserve = 0;
    };

    // What admit() decided: whether the connection is served, and the connection that gave way to
    // it (no longer served; the owner closes it).
    struct Decision
    {
        bool served = false;
        std::optional<Id> gaveWay;
    };

    // A peer's address or holder as connections are counted by (see addressKey and holderKey), in
    // binary: a key is made without text and compared and hashed in a few instructions.
    struct Key
    {
        enum class Kind : std::uint8_t
        {
            None,    // a null address
            Address, // IPv6, or IPv4 as IPv4-mapped IPv6
            Prefix,  // an IPv6 /64: the address with its last 64 bits cleared
        };
        Kind kind = Kind::None;
        std::array<std::uint8_t, 16> bytes{};
        QString scope; // an IPv6 scope ("eth0", "2"), as the address gives it; mostly empty
        bool operator==(const Key& other) const = default;
    };
    struct KeyHash
    {
        std::size_t operator()(const Key& key) const noexcept;
    };
    // Both keys of a peer, worked out before the owner takes its lock.
    struct PeerKeys
    {
        Key address;
        Key holder;
    };
    static PeerKeys keysOf(const QHostAddress& peer);

    ConnectionAdmission(Limits limits, ActivityProbe probe);

    const Limits& limits() const { return m_limits; }

    // A new connection from a peer with these keys, not served yet. Ids are never used twice.
    void add(Id id, const PeerKeys& peer, Standing standing);
    void add(Id id, const QHostAddress& peer, Standing standing) { add(id, keysOf(peer), standing); }
    // A connection closed; its slot, if it was served, is free.
    void remove(Id id);

    bool contains(Id id) const { return m_connections.find(id) != m_connections.end(); }
    bool isServed(Id id) const;
    Standing standing(Id id) const;

    // Serves the connection in a free slot that its kind may take; with `mayClose`, when there is
    // none and its standing allows, in the slot of a connection that gives way (see above).
    Decision admit(Id id, bool mayClose = true);
    // The connections that admit(id) would close, the first first: the owner may judge their peers
    // again (setStanding) before it asks.
    std::vector<Id> contenders(Id id) const;

    // Counts the connection with its peer's new standing.
    void setStanding(Id id, Standing standing);
    // Whether the served connections of `standing` hold more than their kind's share (after a peer
    // lost its standing).
    bool beyondShare(Standing standing) const;
    // Gives up a served connection's slot.
    void release(Id id);

    unsigned served() const { return m_served; }
    // The served connections of hosts other than the device at `peer`'s holder (its IPv4 address
    // or IPv6 /64).
    unsigned heldBy(const QHostAddress& peer) const;

    // The peer's address as connections are counted by ("10.0.0.5", "fe80::1%eth0"; IPv4-mapped
    // IPv6 as plain IPv4), and its holder: the address itself for IPv4, its /64 for IPv6. As text,
    // for reading; the counts are kept by the binary keys of keysOf, which tell peers apart alike.
    static QString addressKey(const QHostAddress& peer);
    static QString holderKey(const QHostAddress& peer);

private:
    using Counts = std::unordered_map<Key, unsigned, KeyHash>;

    struct Connection
    {
        Key address;
        Key holder;
        Standing standing = Standing::Other;
        bool served = false;
    };

    unsigned nonDeviceShare() const { return m_limits.connections - m_limits.deviceReserve; }
    unsigned othersShare() const { return m_limits.connections - m_limits.receiverReserve; }
    bool withinAddressLimit(const Connection& connection) const;
    bool hasRoom(Standing standing) const;
    bool mayMakeRoom(Standing standing) const;
    void count(const Connection& connection, bool in);
    void take(Connection& connection);
    void drop(Connection& connection);
    // Whether `other`'s holder holds at least two more than `newcomer`'s (compared by /64 between
    // prefixes, by address within one).
    bool holdsMore(const Connection& other, const Connection& newcomer) const;
    unsigned heldAt(const Counts& counts, const Key& key) const;

    Limits m_limits;
    ActivityProbe m_probe;
    std::unordered_map<Id, Connection> m_connections;
    unsigned m_served = 0;
    // Of them, those of hosts other than the device, and of those the ones of hosts that are not
    // receivers either (by the standing each is counted with).
    unsigned m_servedNonDevice = 0;
    unsigned m_servedOthers = 0;
    // Served connections per peer address (all standings), and those of hosts other than the
    // device per address and per holder.
    Counts m_servedPerAddress;
    Counts m_heldPerAddress;
    Counts m_heldPerHolder;
};

} // namespace mv
