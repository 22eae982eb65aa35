// DNS-SD browsing against real Avahi daemons: a publisher's daemon and the browser's daemon in two
// network namespaces (tests/fakes/mdns_lab.py), each with its own bus.

#include "platform/DnsSdBrowser.h"

#include "fakes/FakeScreenSaver.h"
#include "support/MdnsLab.h"
#include "support/TestUtils.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QNetworkInterface>
#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>

using mv::DnsSdBrowser;
using mv::DnsSdService;
using mv::DnsSdTxtRecord;
using mv::test::waitUntil;

namespace {

TEST(DnsSdBrowserTxt, ItemsAndWireForm)
{
    struct Case
    {
        const char* name;
        QList<QByteArray> items;
        DnsSdTxtRecord expected;
    };
    const QByteArray longItem = "k=" + QByteArray(254, 'x');
    const QList<Case> cases = {
        {"key and value",
         {"deviceid=AA:BB", "features=0x5A7FFFF7,0x1E"},
         {{"deviceid", "AA:BB"}, {"features", "0x5A7FFFF7,0x1E"}}},
        {"value keeps later equals signs and binary bytes",
         {QByteArray("pk=a=b\0\xff", 8)},
         {{"pk", QByteArray("a=b\0\xff", 5)}}},
        {"key without equals is present, empty", {"igl"}, {{"igl", ""}}},
        {"first of a repeated key wins", {"vv=2", "vv=1"}, {{"vv", "2"}}},
        {"empty key and empty item dropped", {"=x", "", "a=1"}, {{"a", "1"}}},
        {"item over 255 bytes dropped", {longItem, "a=1"}, {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DnsSdBrowser::parseTxtItems(c.items), c.expected);
    }

    // Wire form: length-prefixed strings; a length past the end ends the list.
    EXPECT_EQ(DnsSdBrowser::txtItemsFromWire(QByteArray("\x03"
                                                        "a=1"
                                                        "\x00"
                                                        "\x02"
                                                        "vv",
                                                        8)),
              (QList<QByteArray>{"a=1", "vv"}));
    EXPECT_EQ(DnsSdBrowser::txtItemsFromWire(QByteArray("\x03"
                                                        "a=1"
                                                        "\x09"
                                                        "short",
                                                        10)),
              (QList<QByteArray>{"a=1"}));
    EXPECT_TRUE(DnsSdBrowser::txtItemsFromWire(QByteArray(1, '\0')).isEmpty());

    // A record larger than a DNS-SD packet can carry is cut at the bound.
    QList<QByteArray> many;
    for (int i = 0; i < 100; ++i)
        many.append(QByteArray("key") + QByteArray::number(i) + "=" + QByteArray(200, 'v'));
    const DnsSdTxtRecord bounded = DnsSdBrowser::parseTxtItems(many);
    EXPECT_GT(bounded.size(), 10);
    EXPECT_LT(bounded.size(), 50);
}

TEST(DnsSdBrowserKey, EscapesDotsAndBackslashes)
{
    EXPECT_EQ(DnsSdBrowser::serviceKey("Living Room", "_airplay._tcp", "local"),
              "Living Room._airplay._tcp.local");
    EXPECT_EQ(DnsSdBrowser::serviceKey("a.b\\c", "_x._tcp", "local"), "a\\.b\\\\c._x._tcp.local");
}

TEST(DnsSdBrowser, NoBusReportsBrowseFailed)
{
    QDBusConnection bus = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/mirvane-bus"),
                                                        QStringLiteral("mv-dnssd-nobus"));
    DnsSdBrowser browser(QStringLiteral("_mvtest._tcp"), bus);
    QStringList failures;
    QObject::connect(&browser, &DnsSdBrowser::browseFailed,
                     [&](const QString& error) { failures.append(error); });
    browser.start();
    EXPECT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(browser.services().isEmpty());
    QDBusConnection::disconnectFromBus(QStringLiteral("mv-dnssd-nobus"));
}

// Publishes services on a daemon through its entry-group interface.
class AvahiPublisher
{
public:
    explicit AvahiPublisher(QDBusConnection bus) : m_bus(std::move(bus)) {}

    QString publish(const QString& name, const QString& type, const QString& host, quint16 port,
                    const QList<QByteArray>& txt)
    {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Avahi", "/",
                                                           "org.freedesktop.Avahi.Server", "EntryGroupNew");
        const QDBusReply<QDBusObjectPath> group = m_bus.call(call);
        if (!group.isValid())
            return group.error().message();
        m_group = group.value().path();
        QDBusMessage add = groupCall("AddService");
        add << -1 << -1 << quint32(0) << name << type << QString() << host << QVariant::fromValue(port)
            << txtArgument(txt);
        if (const QDBusMessage reply = m_bus.call(add); reply.type() == QDBusMessage::ErrorMessage)
            return reply.errorMessage();
        const QDBusMessage commit = m_bus.call(groupCall("Commit"));
        return commit.type() == QDBusMessage::ErrorMessage ? commit.errorMessage() : QString();
    }

    QString updateTxt(const QString& name, const QString& type, const QList<QByteArray>& txt)
    {
        QDBusMessage update = groupCall("UpdateServiceTxt");
        update << -1 << -1 << quint32(0) << name << type << QString() << txtArgument(txt);
        const QDBusMessage reply = m_bus.call(update);
        return reply.type() == QDBusMessage::ErrorMessage ? reply.errorMessage() : QString();
    }

    void withdraw() { m_bus.call(groupCall("Reset")); }

private:
    QDBusMessage groupCall(const char* method)
    {
        return QDBusMessage::createMethodCall("org.freedesktop.Avahi", m_group,
                                              "org.freedesktop.Avahi.EntryGroup",
                                              QString::fromLatin1(method));
    }
    static QVariant txtArgument(const QList<QByteArray>& txt)
    {
        QDBusArgument argument;
        argument.beginArray(qMetaTypeId<QByteArray>());
        for (const QByteArray& item : txt)
            argument << item;
        argument.endArray();
        return QVariant::fromValue(argument);
    }

    QDBusConnection m_bus;
    QString m_group;
};

struct BrowserLog
{
    QList<DnsSdService> found;
    QList<DnsSdService> removed;
    QList<DnsSdService> resolved;
    QList<DnsSdService> txt;
    QStringList resolveFailures;
    QStringList browseFailures;

    explicit BrowserLog(DnsSdBrowser& browser)
    {
        QObject::connect(&browser, &DnsSdBrowser::serviceFound,
                         [this](const DnsSdService& s, bool) { found.append(s); });
        QObject::connect(&browser, &DnsSdBrowser::serviceRemoved,
                         [this](const DnsSdService& s) { removed.append(s); });
        QObject::connect(&browser, &DnsSdBrowser::serviceResolved,
                         [this](const DnsSdService& s) { resolved.append(s); });
        QObject::connect(&browser, &DnsSdBrowser::txtChanged,
                         [this](const DnsSdService& s) { txt.append(s); });
        QObject::connect(&browser, &DnsSdBrowser::resolveFailed,
                         [this](const DnsSdService& s, const QString&) { resolveFailures.append(s.name); });
        QObject::connect(&browser, &DnsSdBrowser::browseFailed,
                         [this](const QString& error) { browseFailures.append(error); });
    }
};

// The signals of a fake Avahi daemon: the browser at kAvahiBrowser has found a service of type
// _mvtest._tcp named `name`; the resolver at `path` has resolved one (on port 7000).
constexpr const char* kAvahiBrowser = "/Client1/ServiceBrowser1";

QDBusMessage itemNew(const QString& name)
{
    QDBusMessage item =
        QDBusMessage::createSignal(kAvahiBrowser, "org.freedesktop.Avahi.ServiceBrowser", "ItemNew");
    item << 2 << 0 << name << QString("_mvtest._tcp") << QString("local") << quint32(0);
    return item;
}

QDBusMessage resolverFound(const QString& path, const QString& name, const QString& host,
                           const QString& address, const QList<QByteArray>& txtItems)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, "org.freedesktop.Avahi.ServiceResolver", "Found");
    QDBusArgument txt;
    txt.beginArray(qMetaTypeId<QByteArray>());
    for (const QByteArray& item : txtItems)
        txt << item;
    txt.endArray();
    signal << 2 << 0 << name << QString("_mvtest._tcp") << QString("local") << host << 0 << address
           << QVariant::fromValue(quint16(7000)) << QVariant::fromValue(txt) << quint32(0);
    return signal;
}

// An Avahi daemon with one service whose records are all in its cache: a prepared resolver reports
// it before the reply that names the resolver has gone out, as Avahi does with a cached service,
// and so does at the same time a resolver of another browser on the same connection.
class CachedServiceDaemon : public QDBusVirtualObject
{
public:
    static constexpr const char* kBrowser = kAvahiBrowser;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QDBusConnection bus = connection;
        const QString member = message.member();
        if (member == QLatin1String("ServiceBrowserPrepare")) {
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kBrowser))));
        } else if (member == QLatin1String("Start") && message.path() == QLatin1String(kBrowser)) {
            bus.send(message.createReply());
            bus.send(itemNew(QStringLiteral("Cached")));
        } else if (member == QLatin1String("ServiceResolverPrepare")) {
            const QString path = QStringLiteral("/Client1/ServiceResolver%1").arg(++m_resolvers + 1);
            bus.send(found(QStringLiteral("/Client1/ServiceResolver99"), QStringLiteral("10.97.9.9")));
            bus.send(found(path, QStringLiteral("10.97.9.2")));
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        } else {
            bus.send(message.createReply()); // Start and Free of a resolver, Free of the browser
        }
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    // The service's TXT items as the daemon hands them over: last first.
    QList<QByteArray> txtLastFirst{QByteArray("deviceid=AA:BB")};

private:
    QDBusMessage found(const QString& path, const QString& address) const
    {
        return resolverFound(path, QStringLiteral("Cached"), QStringLiteral("cached.local"), address,
                             txtLastFirst);
    }

    int m_resolvers = 0;
};

// A private bus with the system bus's limits on which a daemon of the test's answers as the Avahi
// daemon (on daemonBus).
template <class Daemon> class AvahiDaemonBus : public mv::test::PrivateBus
{
protected:
    void SetUp() override
    {
        m_systemBusLimits = true;
        PrivateBus::SetUp();
        if (HasFatalFailure())
            return;
        daemonBus = connect(QStringLiteral("avahi"));
        ASSERT_TRUE(daemonBus.registerVirtualObject(QStringLiteral("/"), &daemon, QDBusConnection::SubPath));
        ASSERT_TRUE(daemonBus.registerService(QStringLiteral("org.freedesktop.Avahi")));
    }

    Daemon daemon; // outlives the buses (see TearDown)
    QDBusConnection daemonBus{QString()};
};

class DnsSdBrowserEarlyAnswer : public AvahiDaemonBus<CachedServiceDaemon>
{
};

TEST_F(DnsSdBrowserEarlyAnswer, AResolverThatAnswersBeforeItsPathIsKnownResolves)
{
    DnsSdBrowser browser(QStringLiteral("_mvtest._tcp"), connect(QStringLiteral("client")));
    BrowserLog log(browser);
    browser.start();
    ASSERT_TRUE(waitUntil([&] { return log.found.size() == 1; }));
    browser.resolve(log.found.first().key, std::chrono::seconds(5));
    ASSERT_TRUE(waitUntil([&] { return !log.resolved.isEmpty() || !log.resolveFailures.isEmpty(); }));
    ASSERT_EQ(log.resolved.size(), 1) << "resolve failures: " << log.resolveFailures.join(' ').toStdString();
    EXPECT_EQ(log.resolved.first().addresses, QList<QHostAddress>{QHostAddress("10.97.9.2")});
    EXPECT_EQ(log.resolved.first().port, 7000);
    EXPECT_EQ(log.resolved.first().txt.value("deviceid"), "AA:BB");
}

// A record of more than 256 items keeps its first 256, and of a repeated key the first value,
// though the daemon hands the items over last first.
TEST_F(DnsSdBrowserEarlyAnswer, ALongRecordKeepsItsFirstItems)
{
    QList<QByteArray> withFeaturesFirst{"features=0x5A7FFFF7,0x1E"};
    for (int i = 1; i <= 256; ++i)
        withFeaturesFirst << "k" + QByteArray::number(i) + "=1";
    QList<QByteArray> repeatedModel;
    for (int i = 0; i < 1000; ++i)
        repeatedModel << "model=M" + QByteArray::number(i);
    const struct
    {
        const char* name;
        QList<QByteArray> record;
        DnsSdTxtRecord kept; // a part of what is kept
        QList<QByteArray> dropped;
    } cases[] = {
        {"257 items, features first",
         withFeaturesFirst,
         {{"features", "0x5A7FFFF7,0x1E"}, {"k255", "1"}},
         {"k256"}},
        {"1,000 repeated model=", repeatedModel, {{"model", "M0"}}, {}},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.txtLastFirst = c.record;
        std::reverse(daemon.txtLastFirst.begin(), daemon.txtLastFirst.end());
        DnsSdBrowser browser(QStringLiteral("_mvtest._tcp"), connect(QStringLiteral("client%1").arg(++run)));
        BrowserLog log(browser);
        browser.start();
        ASSERT_TRUE(waitUntil([&] { return log.found.size() == 1; }));
        browser.resolve(log.found.first().key, std::chrono::seconds(5));
        ASSERT_TRUE(waitUntil([&] { return !log.resolved.isEmpty() || !log.resolveFailures.isEmpty(); }));
        ASSERT_EQ(log.resolved.size(), 1);
        const DnsSdTxtRecord txt = log.resolved.first().txt;
        for (auto it = c.kept.begin(); it != c.kept.end(); ++it)
            EXPECT_EQ(txt.value(it.key()), it.value()) << it.key().toStdString();
        for (const QByteArray& key : c.dropped)
            EXPECT_FALSE(txt.contains(key)) << key.toStdString();
        browser.stop();
    }
}

// An Avahi daemon flooded with announcements of services that never resolve: it reports
// kFlood of them when browsing starts and more on demand; only a service named "Real..." resolves.
class FloodedDaemon : public QDBusVirtualObject
{
public:
    static constexpr const char* kBrowser = kAvahiBrowser;
    static constexpr int kFlood = DnsSdBrowser::kMaxServices + 44;

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        QDBusConnection bus = connection;
        const QString member = message.member();
        if (member == QLatin1String("ServiceBrowserPrepare")) {
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kBrowser))));
        } else if (member == QLatin1String("Start") && message.path() == QLatin1String(kBrowser)) {
            bus.send(message.createReply());
            for (int i = 0; i < kFlood; ++i)
                announce(bus, QStringLiteral("Bogus %1").arg(i));
        } else if (member == QLatin1String("ServiceResolverPrepare")) {
            const QString name = message.arguments().value(2).toString();
            const QString path = QStringLiteral("/Client1/ServiceResolver%1").arg(++m_resolvers);
            bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
            if (name.startsWith(QLatin1String("Real"))) {
                bus.send(
                    resolverFound(path, name, QStringLiteral("real.local"), QStringLiteral("10.97.9.7"), {}));
            }
        } else {
            bus.send(message.createReply());
        }
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    static void announce(QDBusConnection bus, const QString& name) { bus.send(itemNew(name)); }

    int resolversPrepared() const { return m_resolvers; }

private:
    int m_resolvers = 0;
};

class DnsSdBrowserFlood : public AvahiDaemonBus<FloodedDaemon>
{
};

// A full table makes room for each new service: the oldest one whose resolution timed out goes
// (reported removed), else the oldest one that never resolved, never one just found; so a
// receiver announced after a flood, or amid one, is found and resolves.
TEST_F(DnsSdBrowserFlood, AReceiverAnnouncedAfterAFloodOfBogusOnesIsListed)
{
    const QString type = QStringLiteral("_mvtest._tcp");
    DnsSdBrowser browser(type, connect(QStringLiteral("client")));
    BrowserLog log(browser);
    browser.start();
    // Beyond the table's size, each new one takes the place of the oldest: reported removed when
    // it had been reported found; one still waiting for that report (the reports of a burst go out
    // together, later on a busy machine) just goes.
    const QString last = QStringLiteral("Bogus %1").arg(FloodedDaemon::kFlood - 1);
    ASSERT_TRUE(waitUntil([&] { return !log.found.isEmpty() && log.found.last().name == last; }));
    ASSERT_EQ(browser.services().size(), DnsSdBrowser::kMaxServices);
    EXPECT_EQ(browser.services().first().name,
              QStringLiteral("Bogus %1").arg(FloodedDaemon::kFlood - DnsSdBrowser::kMaxServices));
    EXPECT_EQ(log.found.size() - log.removed.size(), DnsSdBrowser::kMaxServices);
    // Every service is being resolved, all asked for at once (as the receiver list does); none of
    // the calls is refused for the burst. Those of a few in the middle have timed out.
    const QList<DnsSdService> kept = browser.services();
    for (int i = 0; i < kept.size(); ++i)
        browser.resolve(kept[i].key,
                        i >= 10 && i < 13 ? std::chrono::milliseconds(1) : std::chrono::minutes(5));
    ASSERT_TRUE(waitUntil([&] { return daemon.resolversPrepared() == kept.size(); }))
        << daemon.resolversPrepared() << " resolvers prepared";
    ASSERT_TRUE(waitUntil([&] { return log.resolveFailures.size() == 3; }));

    const struct
    {
        const char* receiver;
        QString givesWay;
    } cases[] = {{"Real 1", kept[10].name},
                 {"Real 2", kept[11].name},
                 {"Real 3", kept[12].name},
                 {"Real 4", kept[0].name}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.receiver);
        const qsizetype removedBefore = log.removed.size();
        FloodedDaemon::announce(daemonBus, c.receiver);
        ASSERT_TRUE(waitUntil([&] { return !log.found.isEmpty() && log.found.last().name == c.receiver; }));
        ASSERT_EQ(log.removed.size(), removedBefore + 1);
        EXPECT_EQ(log.removed.last().name, c.givesWay);
        const QString key = DnsSdBrowser::serviceKey(c.receiver, type, "local");
        browser.resolve(key);
        ASSERT_TRUE(waitUntil([&] { return browser.service(key).resolved; }));
        EXPECT_EQ(browser.service(key).addresses, QList<QHostAddress>{QHostAddress("10.97.9.7")});
        EXPECT_EQ(browser.services().size(), DnsSdBrowser::kMaxServices);
    }

    // A receiver whose resolution has not begun yet outlasts older services when more come.
    FloodedDaemon::announce(daemonBus, "Real 5");
    FloodedDaemon::announce(daemonBus, "Bogus late");
    ASSERT_TRUE(waitUntil([&] { return !log.found.isEmpty() && log.found.last().name == "Bogus late"; }));
    EXPECT_EQ(log.removed.last().name, kept[2].name);
    const QString key = DnsSdBrowser::serviceKey("Real 5", type, "local");
    browser.resolve(key);
    ASSERT_TRUE(waitUntil([&] { return browser.service(key).resolved; }));
}

bool ipIn(const QString& ns, const QStringList& arguments)
{
    QProcess ip;
    ip.start("ip", QStringList{"-n", ns} + arguments);
    return ip.waitForFinished(mv::test::scaledMs(10000)) && ip.exitCode() == 0;
}

// Found once over IPv4 and IPv6, resolved, TXT and address changes followed, removed once; a
// service whose host never resolves times out.
TEST(DnsSdBrowserPeer, FollowsAServiceAcrossItsLifeOnRealDaemons)
{
    if (const QString missing = mv::test::MdnsLab::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    mv::test::MdnsLab lab(QStringLiteral("dns"), QStringLiteral("10.97.1"));
    if (const QString failure = lab.start(); !failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL(failure.toStdString());

    QDBusConnection clientBus = QDBusConnection::connectToBus(lab.value("client_bus"), "mv-dnssd-client");
    QDBusConnection peerBus = QDBusConnection::connectToBus(lab.value("peer_bus"), "mv-dnssd-peer");
    ASSERT_TRUE(clientBus.isConnected());
    ASSERT_TRUE(peerBus.isConnected());

    const QString type = QStringLiteral("_mvtest._tcp");
    const QString name = QStringLiteral("Test Receiver 1.5");
    AvahiPublisher publisher(peerBus);
    ASSERT_EQ(publisher.publish(name, type, QString(), 7000, {"deviceid=AA:BB:CC", "igl"}).toStdString(), "");
    AvahiPublisher unresolvable(peerBus);
    ASSERT_EQ(unresolvable.publish("Nowhere", type, "nowhere-host.local", 7001, {}).toStdString(), "");

    {
        DnsSdBrowser browser(type, clientBus);
        BrowserLog log(browser);
        browser.start();
        ASSERT_TRUE(waitUntil([&] { return log.found.size() == 2; }));
        const QString key = DnsSdBrowser::serviceKey(name, type, "local");
        ASSERT_FALSE(browser.service(key).key.isEmpty());
        EXPECT_EQ(browser.service(key).name, name);

        browser.resolve(key);
        browser.resolve(DnsSdBrowser::serviceKey("Nowhere", type, "local"), std::chrono::seconds(3));
        ASSERT_TRUE(waitUntil([&] { return !log.resolved.isEmpty() && !log.txt.isEmpty(); }));
        const QHostAddress peerAddress(lab.value("peer_address"));
        ASSERT_TRUE(waitUntil([&] { return browser.service(key).addresses.size() == 2; }))
            << "expected the IPv4 and the IPv6 address";
        DnsSdService resolved = browser.service(key);
        EXPECT_EQ(resolved.port, 7000);
        EXPECT_EQ(resolved.hostName, "mvdnspeer.local");
        EXPECT_TRUE(resolved.addresses.contains(peerAddress));
        const QHostAddress linkLocal = resolved.addresses.first() == peerAddress ? resolved.addresses.last()
                                                                                 : resolved.addresses.first();
        EXPECT_TRUE(linkLocal.isLinkLocal());
        // Named after the daemon's interface index as this process sees it: the daemon runs in
        // another namespace, so the name is that of whichever interface of this machine has the
        // index, or none.
        QProcess link;
        link.start(QStringLiteral("ip"),
                   {QStringLiteral("-n"), lab.value("client_ns"), QStringLiteral("-o"),
                    QStringLiteral("link"), QStringLiteral("show"), lab.value("client_if")});
        ASSERT_TRUE(link.waitForFinished(mv::test::scaledMs(10000)));
        const int clientIndex = QString::fromLatin1(link.readAllStandardOutput()).section(u':', 0, 0).toInt();
        ASSERT_GT(clientIndex, 0);
        EXPECT_EQ(linkLocal.scopeId(), QNetworkInterface::interfaceNameFromIndex(clientIndex));
        EXPECT_EQ(resolved.txt, (DnsSdTxtRecord{{"deviceid", "AA:BB:CC"}, {"igl", ""}}));

        ASSERT_TRUE(waitUntil([&] { return log.resolveFailures == QStringList{"Nowhere"}; }));

        // The TXT record changes: reported while monitoring runs.
        ASSERT_EQ(publisher.updateTxt(name, type, {"deviceid=AA:BB:CC", "vv=2"}).toStdString(), "");
        ASSERT_TRUE(waitUntil([&] { return log.txt.last().txt.value("vv") == "2"; }));
        EXPECT_FALSE(log.txt.last().txt.contains("igl"));
        // A repeated key: the first in the record counts, as the daemons pass it on.
        ASSERT_EQ(publisher.updateTxt(name, type, {"deviceid=AA:BB:CC", "model=E", "model=F"}).toStdString(),
                  "");
        ASSERT_TRUE(waitUntil([&] { return log.txt.last().txt.contains("model"); }));
        EXPECT_EQ(log.txt.last().txt.value("model"), "E");

        // The receiver moves to another address: the old one goes from the list.
        const QString moved = lab.value("peer_address").section('.', 0, 2) + ".9";
        ASSERT_TRUE(ipIn(lab.value("peer_ns"),
                         {"addr", "del", lab.value("peer_address") + "/24", "dev", lab.value("peer_if")}));
        ASSERT_TRUE(ipIn(lab.value("peer_ns"), {"addr", "add", moved + "/24", "dev", lab.value("peer_if")}));
        ASSERT_TRUE(waitUntil([&] {
            const QList<QHostAddress> now = browser.service(key).addresses;
            return now.contains(QHostAddress(moved)) && !now.contains(peerAddress);
        })) << "addresses now: "
            << browser.service(key).addresses.size();
        EXPECT_TRUE(log.resolved.last().addresses.contains(QHostAddress(moved)));

        // Withdrawn: removed once, although it was announced on two protocols.
        publisher.withdraw();
        ASSERT_TRUE(waitUntil([&] { return !log.removed.isEmpty(); }));
        mv::test::spinEventLoop(std::chrono::milliseconds(500));
        ASSERT_EQ(log.removed.size(), 1);
        EXPECT_EQ(log.removed.first().key, key);
        EXPECT_EQ(browser.service(key).key, QString());
        EXPECT_TRUE(log.browseFailures.isEmpty());
        EXPECT_EQ(log.found.size(), 2);
    }
    QDBusConnection::disconnectFromBus("mv-dnssd-client");
    QDBusConnection::disconnectFromBus("mv-dnssd-peer");
}

} // namespace
