#include "net/ConnectionAdmission.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using mv::ConnectionAdmission;
using Activity = ConnectionAdmission::Activity;
using Standing = ConnectionAdmission::Standing;
using Limits = ConnectionAdmission::Limits;

// The limits of a server that serves receivers: 256 connections, 64 per address, 16 slots for
// receivers only, 8 of them for the device only.
constexpr Limits kServerLimits{256, 64, 16, 8};

// An admission with connections that the test says what they are doing.
class Rig
{
public:
    explicit Rig(Limits limits)
        : m_admission(limits, [this](ConnectionAdmission::Id id) { return m_activity.at(id); })
    {}

    // A connection from `peer`: answers whether it is served (taking no other's slot unless asked).
    bool open(const char* peer, Standing standing, Activity activity = Activity::WaitsForPeer,
              bool mayClose = false)
    {
        const ConnectionAdmission::Id id = ++m_lastId;
        m_activity[id] = activity;
        m_peers[id] = peer;
        m_admission.add(id, QHostAddress(QString::fromLatin1(peer)), standing);
        m_last = m_admission.admit(id, mayClose);
        return m_last.served;
    }
    // Opens `count` connections that must all be served.
    void hold(const char* peer, Standing standing, int count, Activity activity)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(open(peer, standing, activity)) << peer << ", connection " << i;
    }

    // The connection that gave way to the last one opened: its peer ("" for none) and what it was doing.
    std::string gaveWayFrom() const { return m_last.gaveWay ? m_peers.at(*m_last.gaveWay) : std::string(); }
    Activity gaveWayActivity() const { return m_activity.at(*m_last.gaveWay); }

    ConnectionAdmission& admission() { return m_admission; }

private:
    std::map<ConnectionAdmission::Id, Activity> m_activity;
    std::map<ConnectionAdmission::Id, std::string> m_peers;
    ConnectionAdmission m_admission;
    ConnectionAdmission::Id m_lastId = 0;
    ConnectionAdmission::Decision m_last;
};

struct Held
{
    const char* peer;
    Standing standing;
    int count;
    Activity activity = Activity::WaitsForPeer;
};

// Who takes a slot when none is free, and whose connection gives way: link holders do not crowd
// each other out (room comes from the holder that holds the most: an IPv4 address, or an IPv6 /64,
// and within one /64 address by address), the device takes other hosts' idle connections before
// link holders', and other hosts take only free slots.
TEST(ConnectionAdmission, WhoGivesWayWhenEverySlotIsTaken)
{
    const Standing other = Standing::Other;
    const Standing holder = Standing::LinkHolder;
    const Standing device = Standing::Device;
    const Activity busy = Activity::Busy;
    // The device and link holders of a small server: others may hold 8, all but the device 12.
    const Limits small{16, 8, 8, 4};
    const struct Row
    {
        const char* what;
        Limits limits;
        std::vector<Held> held;
        const char* newcomer;
        Standing standing;
        bool served;
        const char* gaveWayFrom; // "" for none
        Activity gaveWayActivity = Activity::WaitsForPeer;
    } rows[] = {
        {"four link holders x 62 idle kept-alive connections, a fifth holder",
         kServerLimits,
         {{"10.0.0.2", holder, 62},
          {"10.0.0.3", holder, 62},
          {"10.0.0.4", holder, 62},
          {"10.0.0.5", holder, 62}},
         "10.0.0.33",
         holder,
         true,
         "10.0.0.2"},
        {"four link holders x 62 that read slowly, a fifth holder",
         kServerLimits,
         {{"10.0.0.2", holder, 62, busy},
          {"10.0.0.3", holder, 62, busy},
          {"10.0.0.4", holder, 62, busy},
          {"10.0.0.5", holder, 62, busy}},
         "10.0.0.33",
         holder,
         true,
         "10.0.0.2",
         busy},
        {"four IPv6 addresses of one /64 x 62, a holder at an IPv4 address",
         kServerLimits,
         {{"2001:db8:0:1::a", holder, 62},
          {"2001:db8:0:1::b", holder, 62},
          {"2001:db8:0:1::c", holder, 62},
          {"2001:db8:0:1::d", holder, 62}},
         "10.0.0.33",
         holder,
         true,
         "2001:db8:0:1::a"},
        {"four IPv6 addresses of one /64 x 62, a holder at a new address of that /64",
         kServerLimits,
         {{"2001:db8:0:1::a", holder, 62},
          {"2001:db8:0:1::b", holder, 62},
          {"2001:db8:0:1::c", holder, 62},
          {"2001:db8:0:1::d", holder, 62}},
         "2001:db8:0:1::33",
         holder,
         true,
         "2001:db8:0:1::a"},
        {"a /64 holds 128 at two addresses, two IPv4 holders 60 each: a third address of the /64 takes from "
         "its own /64",
         kServerLimits,
         {{"2001:db8:0:1::a", holder, 64},
          {"2001:db8:0:1::b", holder, 64},
          {"10.0.0.2", holder, 60},
          {"10.0.0.3", holder, 60}},
         "2001:db8:0:1::c",
         holder,
         true,
         "2001:db8:0:1::a"},
        {"the holder that holds the most takes nothing from the others",
         kServerLimits,
         {{"10.0.0.2", holder, 63},
          {"10.0.0.3", holder, 62},
          {"10.0.0.4", holder, 62},
          {"10.0.0.5", holder, 61}},
         "10.0.0.2",
         holder,
         false,
         ""},
        {"even holders: a holder's new connection takes nothing",
         small,
         {{"10.0.0.2", holder, 4}, {"10.0.0.3", holder, 4}, {"10.0.0.4", holder, 4}},
         "10.0.0.4",
         holder,
         false,
         ""},
        {"a link holder: other hosts' idle connections first, though a holder holds more",
         small,
         {{"10.0.0.20", other, 2}, {"10.0.0.2", holder, 8}, {"10.0.0.3", holder, 2}},
         "10.0.0.4",
         holder,
         true,
         "10.0.0.20"},
        {"a link holder: of the holder that holds the most, an idle connection before a busy one",
         small,
         {{"10.0.0.2", holder, 4, busy}, {"10.0.0.2", holder, 2}, {"10.0.0.3", holder, 6}},
         "10.0.0.4",
         holder,
         true,
         "10.0.0.2"},
        {"other hosts' busy connections never give way to a link holder",
         small,
         {{"10.0.0.20", other, 8, busy}, {"10.0.0.2", holder, 4}},
         "10.0.0.2",
         holder,
         false,
         ""},
        {"the device: other hosts' idle connections before link holders', though these hold more",
         small,
         {{"10.0.0.20", other, 2}, {"10.0.0.2", holder, 8}, {"10.0.0.3", holder, 2}, {"10.0.0.9", device, 4}},
         "10.0.0.9",
         device,
         true,
         "10.0.0.20"},
        {"the device: then the link holder that holds the most",
         small,
         {{"10.0.0.20", other, 2, busy},
          {"10.0.0.2", holder, 2},
          {"10.0.0.3", holder, 8},
          {"10.0.0.9", device, 4}},
         "10.0.0.9",
         device,
         true,
         "10.0.0.3"},
        {"the device: busy connections never give way",
         small,
         {{"10.0.0.20", other, 8, busy}, {"10.0.0.2", holder, 4, busy}, {"10.0.0.9", device, 4}},
         "10.0.0.9",
         device,
         false,
         ""},
        {"another host takes only free slots",
         small,
         {{"10.0.0.20", other, 8}},
         "10.0.0.21",
         other,
         false,
         ""},
        {"a link holder beyond its address's limit",
         small,
         {{"10.0.0.2", holder, 8}},
         "10.0.0.2",
         holder,
         false,
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig(row.limits);
        for (const Held& held : row.held)
            rig.hold(held.peer, held.standing, held.count, held.activity);
        EXPECT_EQ(rig.open(row.newcomer, row.standing, Activity::WaitsForPeer, true), row.served);
        EXPECT_EQ(rig.gaveWayFrom(), row.gaveWayFrom);
        if (!rig.gaveWayFrom().empty()) {
            EXPECT_EQ(rig.gaveWayActivity(), row.gaveWayActivity);
        }
    }
}

// A holder that comes while four hold every slot link holders may take is served until it holds
// about as many as each of them, and no further; a holder that held the most does not take back.
TEST(ConnectionAdmission, LinkHoldersEndUpWithEvenShares)
{
    Rig rig(kServerLimits);
    for (const char* peer : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"})
        rig.hold(peer, Standing::LinkHolder, 62, Activity::WaitsForPeer);
    int served = 0;
    while (served < 64 && rig.open("10.0.0.33", Standing::LinkHolder, Activity::WaitsForPeer, true))
        ++served;
    EXPECT_EQ(served, 49); // 248 shared by five: 49, 50, 50, 50, 49
    for (const char* peer : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
        SCOPED_TRACE(peer);
        EXPECT_GE(rig.admission().heldBy(QHostAddress(QString::fromLatin1(peer))), 49u);
        EXPECT_LE(rig.admission().heldBy(QHostAddress(QString::fromLatin1(peer))), 50u);
        EXPECT_FALSE(rig.open(peer, Standing::LinkHolder, Activity::WaitsForPeer, true));
    }
    EXPECT_EQ(rig.admission().served(), 248u);
}

TEST(ConnectionAdmission, HoldersAreIpv4AddressesAndIpv6Prefixes)
{
    const struct
    {
        const char* peer;
        const char* address;
        const char* holder;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {"::ffff:10.0.0.5", "10.0.0.5", "10.0.0.5"}, // an IPv4 peer of a dual-stack server
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::1%eth0", "fe80::/64%eth0"},
        {"10.0.0.6", "10.0.0.6", "10.0.0.6"},
        {"2001:db8:1:2::9", "2001:db8:1:2::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::9", "2001:db8:1:3::9", "2001:db8:1:3::/64"},
        {"fe80::1", "fe80::1", "fe80::/64"},
        {"fe80::2%eth1", "fe80::2%eth1", "fe80::/64%eth1"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        const QHostAddress peer(QString::fromLatin1(c.peer));
        EXPECT_EQ(ConnectionAdmission::addressKey(peer).toStdString(), c.address);
        EXPECT_EQ(ConnectionAdmission::holderKey(peer).toStdString(), c.holder);
    }
    // The counts are kept by binary keys: two peers share one exactly where their text keys are the
    // same, and so do their holders.
    for (const auto& a : cases) {
        for (const auto& b : cases) {
            SCOPED_TRACE(std::string(a.peer) + " and " + b.peer);
            const auto keysA = ConnectionAdmission::keysOf(QHostAddress(QString::fromLatin1(a.peer)));
            const auto keysB = ConnectionAdmission::keysOf(QHostAddress(QString::fromLatin1(b.peer)));
            EXPECT_EQ(keysA.address == keysB.address, std::string(a.address) == b.address);
            EXPECT_EQ(keysA.holder == keysB.holder, std::string(a.holder) == b.holder);
            if (keysA.holder == keysB.holder) {
                EXPECT_EQ(ConnectionAdmission::KeyHash()(keysA.holder),
                          ConnectionAdmission::KeyHash()(keysB.holder));
            }
        }
    }
}

} // namespace
