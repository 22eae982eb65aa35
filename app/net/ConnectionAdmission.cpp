/*
 * Keeps one record per connection id beside running counts of served connections: in all, of hosts
 * other than the device, of other hosts, and per address and holder key. The owner calls add, then
 * admit, then release or setStanding as needed, and remove when the connection closes. Only count
 * changes the counts, through take, drop and setStanding. admit checks the per-address limit, then
 * the free room for the standing's share, and only then drops one contender.
 */
#include "net/ConnectionAdmission.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

namespace mv {

namespace {

// Adds one to a count, or takes one away (the entry goes at zero).
template <typename Counts, typename Key> void step(Counts& counts, const Key& key, bool in)
{
    // operator[] creates a missing entry at zero before the increment; taking away an absent key
    // does nothing, so the maps hold only counts above zero.
    if (in) {
        ++counts[key];
        return;
    }
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0)
        counts.erase(found);
}

} // namespace

ConnectionAdmission::ConnectionAdmission(Limits limits, ActivityProbe probe)
    : m_limits(limits), m_probe(std::move(probe))
{}

QString ConnectionAdmission::addressKey(const QHostAddress& peer)
{
    if (peer.isNull())
        return {};
    bool isIPv4 = false;
    const quint32 v4 = peer.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(v4).toString() : peer.toString();
}

QString ConnectionAdmission::holderKey(const QHostAddress& peer)
{
    bool isIPv4 = false;
    const quint32 v4 = peer.toIPv4Address(&isIPv4);
    if (isIPv4)
        return QHostAddress(v4).toString();
    if (peer.protocol() != QAbstractSocket::IPv6Protocol)
        return addressKey(peer);
    // Keeps the first 8 of the 16 bytes: "2001:db8:1:2:a:b:c:d" becomes "2001:db8:1:2::/64", with
    // "%" and the scope added when the address has one.
    Q_IPV6ADDR prefix = peer.toIPv6Address();
    std::fill(std::begin(prefix.c) + 8, std::end(prefix.c), quint8(0));
    QString key = QHostAddress(prefix).toString() + QStringLiteral("/64");
    if (!peer.scopeId().isEmpty())
        key += QLatin1Char('%') + peer.scopeId();
    return key;
}

std::size_t ConnectionAdmission::KeyHash::operator()(const Key& key) const noexcept
{
    // Folds the 16 bytes into two 64-bit words and then mixes in the kind, so an Address and a
    // Prefix with equal bytes hash apart. The scope is hashed only when present, while operator==
    // compares all three members.
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), sizeof high);
    std::memcpy(&low, key.bytes.data() + sizeof high, sizeof low);
    std::size_t hash = std::hash<std::uint64_t>()(high * 0x9e3779b97f4a7c15ULL ^ low);
    hash ^= std::size_t(key.kind) << 1;
    if (!key.scope.isEmpty())
        hash ^= qHash(key.scope);
    return hash;
}

ConnectionAdmission::PeerKeys ConnectionAdmission::keysOf(const QHostAddress& peer)
{
    PeerKeys keys;
    if (peer.isNull())
        return keys;
    // IPv4, and IPv4-mapped IPv6 alike, as IPv4-mapped IPv6.
    bool isIPv4 = false;
    const quint32 v4 = peer.toIPv4Address(&isIPv4);
    Key& address = keys.address;
    address.kind = Key::Kind::Address;
    if (isIPv4) {
        address.bytes[10] = 0xff;
        address.bytes[11] = 0xff;
        for (int i = 0; i < 4; ++i)
            address.bytes[std::size_t(12 + i)] = std::uint8_t(v4 >> (24 - 8 * i));
        keys.holder = address;
        return keys;
    }
    const Q_IPV6ADDR bytes = peer.toIPv6Address();
    std::memcpy(address.bytes.data(), bytes.c, address.bytes.size());
    address.scope = peer.scopeId();
    keys.holder = address;
    // Only an IPv6 peer's holder becomes a Prefix, with bytes 8 to 15 cleared and its scope kept.
    if (peer.protocol() == QAbstractSocket::IPv6Protocol) {
        keys.holder.kind = Key::Kind::Prefix;
        std::fill(keys.holder.bytes.begin() + 8, keys.holder.bytes.end(), std::uint8_t(0));
    }
    return keys;
}

void ConnectionAdmission::add(Id id, const PeerKeys& peer, Standing standing)
{
    Connection connection;
    connection.address = peer.address;
    connection.holder = peer.holder;
    connection.standing = standing;
    m_connections.insert_or_assign(id, std::move(connection));
}

void ConnectionAdmission::remove(Id id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    // Only a served connection is in the counts, so only then is it taken out of them.
    if (found->second.served)
        drop(found->second);
    m_connections.erase(found);
}

bool ConnectionAdmission::isServed(Id id) const
{
    const auto found = m_connections.find(id);
    return found != m_connections.end() && found->second.served;
}

ConnectionAdmission::Standing ConnectionAdmission::standing(Id id) const
{
    const auto found = m_connections.find(id);
    return found == m_connections.end() ? Standing::Other : found->second.standing;
}

unsigned ConnectionAdmission::heldAt(const Counts& counts, const Key& key) const
{
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

unsigned ConnectionAdmission::heldBy(const QHostAddress& peer) const
{
    return heldAt(m_heldPerHolder, keysOf(peer).holder);
}

void ConnectionAdmission::count(const Connection& connection, bool in)
{
    in ? ++m_served : --m_served;
    // Every served connection counts per address, the device's included, for the per-address
    // limit. Only those of hosts other than the device count per address and per holder, and these
    // counts decide who holds the most.
    step(m_servedPerAddress, connection.address, in);
    if (connection.standing != Standing::Device) {
        in ? ++m_servedNonDevice : --m_servedNonDevice;
        step(m_heldPerAddress, connection.address, in);
        step(m_heldPerHolder, connection.holder, in);
    }
    if (connection.standing == Standing::Other)
        in ? ++m_servedOthers : --m_servedOthers;
}

void ConnectionAdmission::take(Connection& connection)
{
    connection.served = true;
    count(connection, true);
}

void ConnectionAdmission::drop(Connection& connection)
{
    connection.served = false;
    count(connection, false);
}

void ConnectionAdmission::release(Id id)
{
    const auto found = m_connections.find(id);
    if (found != m_connections.end() && found->second.served)
        drop(found->second);
}

void ConnectionAdmission::setStanding(Id id, Standing standing)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || found->second.standing == standing)
        return;
    Connection& connection = found->second;
    // Uncounts with the old standing and recounts with the new, so the share counts move with the
    // peer.
    if (connection.served)
        count(connection, false);
    connection.standing = standing;
    if (connection.served)
        count(connection, true);
}

bool ConnectionAdmission::withinAddressLimit(const Connection& connection) const
{
    // The device counts here too: with perAddress 4 and four connections served from one address,
    // a fifth is refused even when slots are free.
    return heldAt(m_servedPerAddress, connection.address) < m_limits.perAddress;
}

bool ConnectionAdmission::hasRoom(Standing standing) const
{
    // Take connections 10, deviceReserve 2 and receiverReserve 4. The device is served while fewer
    // than 10 are. A link holder also needs fewer than 8 of hosts other than the device. Another
    // host also needs fewer than 6 of other hosts.
    if (m_served >= m_limits.connections)
        return false;
    if (standing == Standing::Device)
        return true;
    if (m_servedNonDevice >= nonDeviceShare())
        return false;
    return standing == Standing::LinkHolder || m_servedOthers < othersShare();
}

bool ConnectionAdmission::mayMakeRoom(Standing standing) const
{
    // At exactly the share a link holder may still replace one connection, since trading one for
    // one keeps the count there.
    return standing == Standing::Device ||
           (standing == Standing::LinkHolder && m_servedNonDevice <= nonDeviceShare());
}

bool ConnectionAdmission::beyondShare(Standing standing) const
{
    if (standing == Standing::Device)
        return false;
    if (m_servedNonDevice > nonDeviceShare())
        return true;
    return standing == Standing::Other && m_servedOthers > othersShare();
}

bool ConnectionAdmission::holdsMore(const Connection& other, const Connection& newcomer) const
{
    // The newcomer is unserved, so its count excludes itself. A holder with 3 beside the
    // newcomer's holder with 1 holds more (3 >= 1 + 2); a holder with 2 does not.
    if (other.holder != newcomer.holder)
        return heldAt(m_heldPerHolder, other.holder) >= heldAt(m_heldPerHolder, newcomer.holder) + 2;
    return other.address != newcomer.address &&
           heldAt(m_heldPerAddress, other.address) >= heldAt(m_heldPerAddress, newcomer.address) + 2;
}

std::vector<ConnectionAdmission::Id> ConnectionAdmission::contenders(Id id) const
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || found->second.served || !mayMakeRoom(found->second.standing))
        return {};
    const Connection& newcomer = found->second;
    const bool amongHolders = newcomer.standing == Standing::LinkHolder;
    struct Ranked
    {
        Id id;
        bool receiver; // hosts that are not receivers give way first
        unsigned holder;
        unsigned address;
        bool busy; // of one holder, connections that wait for their peer give way first
    };
    std::vector<Ranked> ranked;
    for (const auto& [otherId, other] : m_connections) {
        if (otherId == id || !other.served || other.standing == Standing::Device)
            continue;
        const bool lower = other.standing < newcomer.standing;
        const bool fairShare =
            amongHolders && other.standing == Standing::LinkHolder && holdsMore(other, newcomer);
        if (!lower && !fairShare)
            continue;
        // Without a probe, each connection counts as waiting for its peer. Closing ones are
        // skipped; busy ones qualify only in the fair-share case between link holders.
        const Activity activity = m_probe ? m_probe(otherId) : Activity::WaitsForPeer;
        if (activity == Activity::Closing || (activity == Activity::Busy && !fairShare))
            continue;
        ranked.push_back({otherId, other.standing != Standing::Other, heldAt(m_heldPerHolder, other.holder),
                          heldAt(m_heldPerAddress, other.address), activity == Activity::Busy});
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        // Sorts ascending: non-receivers first, then larger holder and address counts (swapping a
        // and b makes those descending), then waiting before busy, then the lower id, so equal
        // entries keep a fixed order.
        return std::tie(a.receiver, b.holder, b.address, a.busy, a.id) <
               std::tie(b.receiver, a.holder, a.address, b.busy, b.id);
    });
    std::vector<Id> ids;
    ids.reserve(ranked.size());
    for (const Ranked& entry : ranked)
        ids.push_back(entry.id);
    return ids;
}

ConnectionAdmission::Decision ConnectionAdmission::admit(Id id, bool mayClose)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return {};
    Connection& connection = found->second;
    if (connection.served)
        return {true, std::nullopt};
    // No connection is closed to meet the per-address limit.
    if (!withinAddressLimit(connection))
        return {};
    if (hasRoom(connection.standing)) {
        take(connection);
        return {true, std::nullopt};
    }
    if (!mayClose)
        return {};
    const std::vector<Id> candidates = contenders(id);
    if (candidates.empty())
        return {};
    // Only the first contender is dropped. It stays recorded but unserved, so the owner's later
    // remove changes no count. It is reported in gaveWay even when the newcomer still finds no
    // room.
    drop(m_connections.at(candidates.front()));
    if (!hasRoom(connection.standing))
        return {false, candidates.front()};
    take(connection);
    return {true, candidates.front()};
}

} // namespace mv
