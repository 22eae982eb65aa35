#include "renderers/SSDPServiceBrowser.h"
#include "renderers/SSDPService.h"

#include "support/TestUtils.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(SSDPServiceBrowser, SearchMessageIsExact)
{
    const QByteArray message = SSDPServiceBrowser::searchMessage(QStringLiteral("roku:ecp"));
    // Three CRLF pairs end the text: one closes the USER-AGENT line and two follow, and the next
    // two checks pin that count at exactly three, not four.
    const QByteArray expected = "M-SEARCH * HTTP/1.1\r\n"
                                "HOST: 239.255.255.250:1900\r\n"
                                "MAN: \"ssdp:discover\"\r\n"
                                "ST: roku:ecp\r\n"
                                "MX: 3\r\n"
                                "USER-AGENT: " +
                                SSDPServiceBrowser::userAgent().toUtf8() + "/1\r\n\r\n\r\n";
    EXPECT_EQ(message, expected);
    EXPECT_TRUE(message.endsWith("\r\n\r\n\r\n"));
    EXPECT_FALSE(message.endsWith("\r\n\r\n\r\n\r\n"));
    // The user agent is expected to carry the platform in parentheses and to end with a fixed
    // library suffix.
    EXPECT_TRUE(SSDPServiceBrowser::userAgent().endsWith(QLatin1String(") CocoaSSDP/0.1.0")));
    EXPECT_TRUE(SSDPServiceBrowser::userAgent().contains(QLatin1String("(Linux ")));
}

TEST(SSDPServiceBrowser, ParsesHeaderTables)
{
    struct Case
    {
        const char* message;
        QMap<QString, QString> expected;
    };
    // In the first case the status line becomes an "HTTP-Status" entry holding only the code,
    // names are lower-cased, and "EXT:" with an empty value yields no entry at all. The third case
    // uses lone CR line ends.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nEXT:\r\nLOCATION: "
         "http://10.99.0.2:49494/description.xml\r\n"
         "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
         "USN: uuid:GMediaRender-1_0-000-000-002::urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n",
         {{"HTTP-Status", "200"},
          {"cache-control", "max-age=100"},
          {"location", "http://10.99.0.2:49494/description.xml"},
          {"st", "urn:schemas-upnp-org:device:MediaRenderer:1"},
          {"usn", "uuid:GMediaRender-1_0-000-000-002::urn:schemas-upnp-org:device:MediaRenderer:1"}}},
        // LF line ends, lower-case names, a repeated header keeps the last, spaces after the colon
        // dropped and trailing ones kept.
        {"NOTIFY * HTTP/1.1\nnts: ssdp:byebye\nNT:   upnp:rootdevice  \nnt: uuid:x\nusn: uuid:x\n",
         {{"HTTP-Method", "NOTIFY"}, {"nts", "ssdp:byebye"}, {"nt", "uuid:x"}, {"usn", "uuid:x"}}},
        {"M-SEARCH * HTTP/1.1\rST: ssdp:all\r", {{"HTTP-Method", "M-SEARCH"}, {"st", "ssdp:all"}}},
        // First lines that are not exact count for nothing.
        {"http/1.1 200 ok\r\nUSN: a\r\n", {{"usn", "a"}}},
        {"HTTP/1.0 200 OK\r\nUSN: a\r\n", {{"usn", "a"}}},
        {"NOTIFY * HTTP/1.1\r\nbad header line\r\nX_Y: no underscore\r\n: empty name\r\n",
         {{"HTTP-Method", "NOTIFY"}}},
    };
    for (const Case& c : cases) {
        // On failure, gtest prints the raw message, so a failing case can be told apart from the
        // others.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(SSDPServiceBrowser::parseHeadersFromMessage(QString::fromUtf8(c.message)), c.expected);
    }
}

TEST(SSDPService, ReadsItsFieldsFromTheHeaderTable)
{
    // Both "st" and "nt" are given, and serviceType() is expected to take "st". A max-age of 1800
    // is parsed out of cache-control into a number.
    SSDPService reply({{"location", "http://10.0.0.5:8060/"},
                       {"st", "roku:ecp"},
                       {"nt", "ignored"},
                       {"usn", "uuid:roku:ecp:X"},
                       {"server", "Roku/9"},
                       {"cache-control", "max-age=1800"}},
                      QHostAddress("10.0.0.5"));
    EXPECT_EQ(reply.xmlLocation(), QUrl("http://10.0.0.5:8060/"));
    EXPECT_EQ(reply.serviceType(), "roku:ecp");
    EXPECT_EQ(reply.uniqueServiceName(), "uuid:roku:ecp:X");
    EXPECT_EQ(reply.server(), "Roku/9");
    EXPECT_EQ(reply.cacheControlTime(), 1800);
    EXPECT_EQ(reply.sourceAddress(), QHostAddress("10.0.0.5"));
    EXPECT_EQ(reply.description(), "SSDPService<uuid:roku:ecp:X>");

    // With no "st", the type falls back to "nt". "no-cache" has no max-age, so the time is an
    // empty optional, and a location that does not parse gives an empty URL rather than an error.
    SSDPService announcement(
        {{"nt", "upnp:rootdevice"}, {"cache-control", "no-cache"}, {"location", "::nonsense"}});
    EXPECT_EQ(announcement.serviceType(), "upnp:rootdevice");
    EXPECT_FALSE(announcement.cacheControlTime().has_value());
    EXPECT_TRUE(announcement.xmlLocation().isEmpty());
    EXPECT_FALSE(SSDPService(QMap<QString, QString>()).cacheControlTime().has_value());
}

TEST(SSDPServiceBrowser, ChoosesThePreferredInterfaceElseTheFirst)
{
    const QList<QPair<QString, QHostAddress>> table = {{"eth0", QHostAddress("192.168.1.10")},
                                                       {"wlan0", QHostAddress("10.0.0.7")}};
    // A name that matches returns that entry, while an unknown or empty name falls back to the
    // first entry. An empty table gives a null address.
    EXPECT_EQ(SSDPServiceBrowser::addressForInterface(table, "wlan0"), QHostAddress("10.0.0.7"));
    EXPECT_EQ(SSDPServiceBrowser::addressForInterface(table, "en0"), QHostAddress("192.168.1.10"));
    EXPECT_EQ(SSDPServiceBrowser::addressForInterface(table, {}), QHostAddress("192.168.1.10"));
    EXPECT_TRUE(SSDPServiceBrowser::addressForInterface({}, "eth0").isNull());
    // Whatever interfaces the host has, the list is expected to hold no loopback entry, by name or
    // by address.
    for (const auto& entry : SSDPServiceBrowser::availableNetworkInterfaces()) {
        EXPECT_NE(entry.first, "lo");
        EXPECT_FALSE(entry.second.isLoopback());
    }
}

// Keeps every callback in arrival order, so tests can check both how many were reported and in
// which order.
struct RecordingDelegate : SSDPServiceBrowserDelegate
{
    QList<SSDPService> found;
    QList<SSDPService> removed;
    QStringList errors;
    void ssdpBrowserDidFindService(SSDPServiceBrowser*, const SSDPService& service) override
    {
        found.append(service);
    }
    void ssdpBrowserDidRemoveService(SSDPServiceBrowser*, const SSDPService& service) override
    {
        removed.append(service);
    }
    void ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser*, const QString& error) override
    {
        errors.append(error);
    }
};

// A peer on 127.0.0.1 stands in for the multicast group: it receives the searches and answers.
TEST(SSDPServiceBrowser, SearchesAndReportsRepliesAndAnnouncements)
{
    QUdpSocket peer;
    ASSERT_TRUE(peer.bind(QHostAddress::LocalHost, 0));
    RecordingDelegate delegate;
    SSDPServiceBrowser browser;
    browser.setDelegate(&delegate);
    // Searches meant for the multicast group go to the peer instead, and port 0 for announcements
    // lets the OS pick a free port so the test does not need the SSDP port.
    browser.setGroupAddress(QHostAddress::LocalHost, peer.localPort());
    browser.setInterfaceAddressOverride(QHostAddress::LocalHost);
    browser.setAnnouncementPort(0);

    QList<QNetworkDatagram> searches;
    // Drains every pending datagram into searches and keeps them across calls, so receive(4)
    // counts the two already read.
    const auto receive = [&](int count) {
        return mv::test::waitUntil([&] {
            while (peer.hasPendingDatagrams())
                searches.append(peer.receiveDatagram());
            return searches.size() >= count;
        });
    };
    // An empty type list sends an "ssdp:all" search followed by the fixed type the browser always
    // adds.
    browser.startBrowsingForServiceTypes({});
    ASSERT_TRUE(receive(2));
    EXPECT_EQ(searches.at(0).data(), SSDPServiceBrowser::searchMessage("ssdp:all"));
    EXPECT_EQ(searches.at(1).data(), SSDPServiceBrowser::searchMessage("roku:ecp"));
    const quint16 searchPort = browser.searchPort();
    ASSERT_NE(searchPort, 0);
    // Replies are sent back to the sender's port, so the search socket must be the one that sent
    // the search.
    EXPECT_EQ(searches.at(0).senderPort(), searchPort);

    // A second search sends two more datagrams from the same socket.
    browser.startBrowsingForServiceTypes("urn:schemas-upnp-org:device:MediaRenderer:1");
    ASSERT_TRUE(receive(4));
    EXPECT_EQ(searches.at(2).data(),
              SSDPServiceBrowser::searchMessage("urn:schemas-upnp-org:device:MediaRenderer:1"));
    EXPECT_EQ(searches.at(3).data(), SSDPServiceBrowser::searchMessage("roku:ecp"));
    // Browsing again reuses the open search socket instead of binding a new one.
    EXPECT_EQ(browser.searchPort(), searchPort);

    // Replies come back to the search socket, announcements to the announcement socket.
    const QHostAddress local = QHostAddress::LocalHost;
    peer.writeDatagram("HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:1/d.xml\r\nUSN: uuid:a::x\r\n\r\n",
                       local, searchPort);
    // A search received on the announcement socket is expected to produce no report.
    peer.writeDatagram("M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n\r\n", local, browser.announcementPort());
    // An "ssdp:update" notification counts as neither a find nor a removal.
    peer.writeDatagram("NOTIFY * HTTP/1.1\r\nNTS: ssdp:update\r\nUSN: uuid:c\r\n\r\n", local,
                       browser.announcementPort());
    // This announcement's raw USN bytes are expected to keep it from being reported, since found
    // ends at two entries.
    peer.writeDatagram("NOTIFY * HTTP/1.1\r\nUSN: uuid:\xff\xfe\r\nNTS: ssdp:alive\r\n\r\n", local,
                       browser.announcementPort());
    peer.writeDatagram("NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:b\r\n\r\n", local,
                       browser.announcementPort());
    // The lower-case "nts" name still matches, because header names are lower-cased when parsed.
    peer.writeDatagram("NOTIFY * HTTP/1.1\r\nnts: ssdp:byebye\r\nUSN: uuid:b\r\n\r\n", local,
                       browser.announcementPort());
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return delegate.found.size() == 2 && delegate.removed.size() == 1; }));
    // After the expected counts are reached, the loop turns a little longer so any extra,
    // unexpected callback would show up in the size checks.
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    ASSERT_EQ(delegate.found.size(), 2);
    EXPECT_EQ(delegate.found.at(0).uniqueServiceName(), "uuid:a::x");
    EXPECT_EQ(delegate.found.at(0).sourceAddress(), local);
    EXPECT_EQ(delegate.found.at(1).uniqueServiceName(), "uuid:b");
    EXPECT_EQ(delegate.removed.at(0).uniqueServiceName(), "uuid:b");
    EXPECT_TRUE(delegate.errors.isEmpty());

    // Stopping is expected to close the sockets and reset searchPort() to 0.
    browser.stopBrowsingForServices();
    EXPECT_FALSE(browser.isOpen());
    EXPECT_EQ(browser.searchPort(), 0);
}

TEST(SSDPServiceBrowser, ReportsSetUpFailuresAndTriesAgainNextTime)
{
    // Another socket without port reuse holds the announcement port.
    QUdpSocket holder;
    // DontShareAddress makes the browser's own bind to this port fail, which is the failure being
    // tested.
    ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::DontShareAddress));
    RecordingDelegate delegate;
    SSDPServiceBrowser browser;
    browser.setDelegate(&delegate);
    browser.setGroupAddress(QHostAddress::LocalHost, 9);
    browser.setInterfaceAddressOverride(QHostAddress::LocalHost);
    browser.setAnnouncementPort(holder.localPort());
    browser.startBrowsingForServiceTypes({});
    // The failure is expected to arrive through the delegate. The search socket is still expected
    // to open, while announcementPort() stays 0, meaning that socket is not bound.
    ASSERT_TRUE(mv::test::waitUntil([&] { return !delegate.errors.isEmpty(); }));
    EXPECT_NE(browser.searchPort(), 0);
    EXPECT_EQ(browser.announcementPort(), 0);
    holder.close();
    // Once the port is freed, the next start binds it again, and the check runs immediately
    // because the bind is expected to happen within the call.
    browser.startBrowsingForServiceTypes({});
    EXPECT_NE(browser.announcementPort(), 0);
}

// A browser on the loopback interface whose searches go to a socket of the test's and whose
// announcement socket takes datagrams sent to 127.0.0.1.
class SSDPServiceBrowserFlood : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sink.bind(QHostAddress::LocalHost, 0));
        browser.setDelegate(&delegate);
        browser.setGroupAddress(QHostAddress::LocalHost, sink.localPort());
        browser.setInterfaceAddressOverride(QHostAddress::LocalHost);
        browser.setAnnouncementPort(0);
        browser.startBrowsingForServiceTypes({});
        // The announcement socket has to be bound before a test sends to its port, or those
        // datagrams would be lost.
        ASSERT_NE(browser.announcementPort(), 0);
    }

    QUdpSocket sink;
    RecordingDelegate delegate;
    SSDPServiceBrowser browser;
};

// A flood waiting in the socket is read a few datagrams at a time, with the event loop turning
// in between (a zero-time timer ticks once a turn), so that nothing else waits for all of it.
TEST_F(SSDPServiceBrowserFlood, ReadsAFloodAFewDatagramsPerTurn)
{
    // Sent before the loop turns, so all of them wait in the socket at once (few enough for its
    // receive buffer).
    constexpr int kFlood = 150;
    // All 150 datagrams are written before the event loop turns, so the browser finds them queued
    // at once.
    QUdpSocket flood;
    for (int i = 0; i < kFlood; ++i) {
        const QByteArray message = "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:f" +
                                   QByteArray::number(i) + "\r\nLOCATION: http://127.0.0.1:1/d.xml\r\n\r\n";
        ASSERT_EQ(flood.writeDatagram(message, QHostAddress::LocalHost, browser.announcementPort()),
                  message.size());
    }
    qsizetype atLastTick = 0;
    qsizetype mostInOneTurn = 0;
    QTimer ticker;
    ticker.setInterval(0);
    // A zero-interval timer fires once per loop turn. Each tick records how many services were
    // found since the previous tick and keeps the largest such count.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        mostInOneTurn = std::max(mostInOneTurn, delegate.found.size() - atLastTick);
        atLastTick = delegate.found.size();
    });
    ticker.start();
    ASSERT_TRUE(mv::test::waitUntil([&] { return delegate.found.size() == kFlood; }))
        << delegate.found.size() << " of " << kFlood;
    ticker.stop();
    // Counts the last partial turn, which ended after the final tick.
    mostInOneTurn = std::max(mostInOneTurn, delegate.found.size() - atLastTick);
    // The limit allows twice the per-turn maximum, in case two reads fall between a pair of ticks.
    EXPECT_LE(mostInOneTurn, 2 * SSDPServiceBrowser::kMaxDatagramsPerTurn);
    // The last service reported is the last one sent, so the batched reading keeps datagram order.
    EXPECT_EQ(delegate.found.last().uniqueServiceName(), QStringLiteral("uuid:f%1").arg(kFlood - 1));
}

// Datagrams that keep coming while the browser reads a few per turn never stop the reading: an
// announcement sent after such a flood is still reported.
TEST_F(SSDPServiceBrowserFlood, KeepsReadingThroughAFloodThatLastsManyTurns)
{
    const quint16 port = browser.announcementPort();

    std::atomic<bool> sent{false};
    // The sender runs on its own thread so the main thread can keep turning the event loop and the
    // browser reads while the flood is still arriving.
    std::thread sender([port, &sent] {
        QUdpSocket flood;
        for (int i = 0; i < 50000; ++i) {
            flood.writeDatagram("NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:f" +
                                    QByteArray::number(i) + "\r\n\r\n",
                                QHostAddress::LocalHost, port);
        }
        sent = true;
    });
    // The loop keeps turning during the wait. sent is atomic because the sender thread writes it
    // while the main thread reads it.
    const bool flooded = mv::test::waitUntil([&] { return sent.load(); }, std::chrono::seconds(60));
    // Joined before the assertion, because an early return would destroy a joinable std::thread,
    // which calls std::terminate.
    sender.join();
    ASSERT_TRUE(flooded);
    // Whatever the socket dropped, what it holds is read, and an announcement after it (sent
    // again until it is heard, as the socket may still be full and drop it).
    QUdpSocket last;
    // The announcement is sent again on every poll, since a socket that is still full may drop any
    // single copy.
    EXPECT_TRUE(mv::test::waitUntil([&] {
        last.writeDatagram("NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nUSN: uuid:after\r\n\r\n",
                           QHostAddress::LocalHost, port);
        return !delegate.found.isEmpty() && delegate.found.last().uniqueServiceName() == "uuid:after";
    }));
}

} // namespace
