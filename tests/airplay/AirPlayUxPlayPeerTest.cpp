// Against a real AirPlay receiver (uxplay) in a network namespace with its own Avahi daemon and
// bus (tests/fakes/mdns_lab.py). The outer test builds the network and starts the receiver; the
// inner test runs in the client namespace, finds the receiver with the listener and talks to it.

#include "airplay/AirPlayCrypto.h"
#include "airplay/AirPlayPlist.h"
#include "airplay/AirPlayServiceListener.h"

#include "AirPlayProbe.h"

#include "support/MdnsLab.h"
#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace {

constexpr const char* kInnerFlag = "MIRVANE_AIRPLAY_NETNS_INNER";
constexpr const char* kClientBus = "MIRVANE_AIRPLAY_CLIENT_BUS";
constexpr const char* kPeerAddress = "MIRVANE_AIRPLAY_PEER_ADDRESS";
constexpr const char* kReceiverName = "UxTest";
constexpr const char* kSelfName = "Self Receiver";

QProcess* startInPeer(mv::test::MdnsLab& lab, const QStringList& command)
{
    auto* process = new QProcess;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", lab.value("peer_bus"));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start("ip", QStringList{"netns", "exec", lab.value("peer_ns")} + command);
    return process;
}

void stop(QProcess* process)
{
    if (process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process->processId()), SIGTERM);
        if (!process->waitForFinished(5000)) {
            process->kill();
            process->waitForFinished(2000);
        }
    }
    delete process;
}

TEST(UxPlayPeer, FoundAndAnsweringInNetworkNamespaces)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::MdnsLab::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());
    if (QStandardPaths::findExecutable("uxplay").isEmpty() ||
        QStandardPaths::findExecutable("avahi-publish").isEmpty())
        MV_PEER_SKIP_OR_FAIL("uxplay or avahi-publish is not installed");
    mv::test::MdnsLab lab(QStringLiteral("ap"), QStringLiteral("10.97.2"));
    if (const QString failure = lab.start(); !failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL(failure.toStdString());

    // The receiver, headless and silent; and a service that claims to be the client itself.
    QProcess* receiver = startInPeer(lab, {"uxplay", "-n", kReceiverName, "-nh", "-vs", "0", "-a"});
    QProcess* self = startInPeer(lab, {"avahi-publish", "-s", kSelfName, "_airplay._tcp", "7000",
                                       "deviceid=00:11:22:33:44:55", "features=0x1"});
    ASSERT_TRUE(receiver->waitForStarted(5000));
    ASSERT_TRUE(self->waitForStarted(5000));

    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kInnerFlag, "1");
    environment.insert(kClientBus, lab.value("client_bus"));
    environment.insert(kPeerAddress, lab.value("peer_address"));
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start("ip", {"netns", "exec", lab.value("client_ns"), QCoreApplication::applicationFilePath(),
                       "--gtest_filter=UxPlayInner.*"});
    ASSERT_TRUE(inner.waitForStarted(mv::test::scaledMs(5000)));
    const bool finished = inner.waitForFinished(mv::test::scaledMs(120000));
    if (!finished)
        inner.kill();
    const QString output = QString::fromLocal8Bit(inner.readAll());
    stop(self);
    receiver->waitForFinished(100);
    const QString receiverLog = QString::fromLocal8Bit(receiver->readAll());
    stop(receiver);
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString() << "\nuxplay:\n" << receiverLog.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    std::printf("%s\n", qPrintable(output));
}

struct Observer : AirPlayServiceListenerDelegate
{
    QStringList events; // "+name" appeared, "-name" disappeared, in order
    void airPlayServiceDidAppear(const AirPlayService& service) override
    {
        events.append("+" + service.name());
    }
    void airPlayServiceDidDisappear(const AirPlayService& service) override
    {
        events.append("-" + service.name());
    }
};

TEST(UxPlayInner, ListenerFindsTheReceiverAndInfoIsRead)
{
    if (!qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "runs inside the client namespace";
    const QString peerAddress = qEnvironmentVariable(kPeerAddress);
    QDBusConnection bus =
        QDBusConnection::connectToBus(qEnvironmentVariable(kClientBus), "mv-airplay-client");
    ASSERT_TRUE(bus.isConnected());

    Observer observer;
    AirPlayServiceListener listener(&observer, bus);
    listener.setHostIdentityProvider([peerAddress] {
        return AirPlayServiceListener::HostIdentity{QString::fromLatin1(kSelfName), {peerAddress}};
    });
    listener.searchForAirPlayServices();

    std::shared_ptr<AirPlayService> receiver;
    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            for (const auto& service : listener.discoveredAirPlayServices()) {
                if (service->name() == kReceiverName && !service->primaryIPv4Address().isEmpty() &&
                    !service->macAddress().isEmpty())
                    receiver = service;
            }
            return receiver != nullptr;
        },
        std::chrono::seconds(30)))
        << "uxplay was not found and resolved";
    EXPECT_EQ(receiver->primaryIPv4Address(), peerAddress);
    EXPECT_EQ(receiver->model(), "AppleTV3,2");
    EXPECT_TRUE(receiver->isScreenMirroringSupported());
    EXPECT_EQ(receiver->protocolVersion(), 2);
    EXPECT_GT(receiver->port(), 0);

    // The service that names this computer goes once a resolution gives one of its addresses
    // (an IPv6-only first resolution may announce it before), and stays gone.
    const QString self = QString::fromLatin1(kSelfName);
    ASSERT_TRUE(mv::test::waitUntil([&] {
        const QStringList seen = observer.events.filter(self);
        return !seen.isEmpty() && seen.last() == "-" + self;
    })) << observer.events.join(' ').toStdString();
    EXPECT_EQ(listener.serviceWithKey(mv::DnsSdBrowser::serviceKey(kSelfName, "_airplay._tcp", "local")),
              nullptr);

    // uxplay announces its AirPlay service one port above the server it runs, and listens only on
    // the port of its "_raop._tcp" service ("<device id>@<name>"): the control connection goes
    // there.
    mv::DnsSdBrowser raop(QStringLiteral("_raop._tcp"), bus);
    quint16 raopPort = 0;
    QObject::connect(&raop, &mv::DnsSdBrowser::serviceFound, [&](const mv::DnsSdService& service, bool) {
        if (service.name.endsWith(QStringLiteral("@") + kReceiverName))
            raop.resolve(service.key);
    });
    QObject::connect(&raop, &mv::DnsSdBrowser::serviceResolved,
                     [&](const mv::DnsSdService& service) { raopPort = service.port; });
    raop.start();
    ASSERT_TRUE(mv::test::waitUntil([&] { return raopPort != 0; }))
        << "uxplay's RAOP service was not resolved";
    EXPECT_NE(raopPort, receiver->port());

    // GET /info: uxplay wants RTSP/1.0 with a CSeq (it leaves an HTTP/1.1 request unanswered) and
    // answers "RTSP/1.0 200 OK" with a binary property list.
    ProbeConnection connection(receiver->primaryIPv4Address(), receiver->hostName(), raopPort,
                               "AA:BB:CC:DD:EE:FF");
    ProbeDelegate delegate;
    connection.setDelegate(&delegate);
    connection.setIsAirPlay2(true);
    connection.version = "RTSP/1.0";
    connection.numbered = true;
    connection.setup();
    connection.request();
    ASSERT_TRUE(mv::test::waitUntil([&] {
        return !connection.replies.isEmpty() || !delegate.failures.isEmpty();
    })) << "uxplay did not answer GET /info";
    ASSERT_TRUE(delegate.failures.isEmpty()) << delegate.failures.join("; ").toStdString();
    const AirPlayMessage reply = connection.replies.first();
    EXPECT_EQ(reply.version, "RTSP/1.0");
    EXPECT_EQ(reply.statusCode, 200);
    const QVariantMap info = AirPlayPlist::parse(reply.body).toMap();
    ASSERT_FALSE(info.isEmpty()) << "the reply is no property list";
    const mv::DnsSdTxtRecord txt = mv::DnsSdBrowser::parseTxtItems(
        mv::DnsSdBrowser::txtItemsFromWire(info.value("txtAirPlay").toByteArray()));
    EXPECT_EQ(QString::fromUtf8(txt.value("deviceid")).toLower(), receiver->macAddress().toLower());
    EXPECT_EQ(txt.value("model"), "AppleTV3,2");
    connection.close();

    // Legacy verification with a fresh secret: uxplay checks our signature over both X25519 keys
    // with the Ed25519 key of step 1, and answers the second step with 200; we check its signature
    // (over its X25519 key, then ours) with its Ed25519 key.
    ProbeConnection verifier(receiver->primaryIPv4Address(), QString(), raopPort, "AA:BB:CC:DD:EE:FF");
    ProbeDelegate verifierDelegate;
    verifier.setDelegate(&verifierDelegate);
    verifier.setRequestVersion("RTSP/1.0");
    verifier.numbered = true;
    const QByteArray secret = AirPlayLegacyPairing::newSecret();
    verifier.setup();
    // uxplay answers pair-verify only after its own transient "/pair-setup" (our Ed25519 key in,
    // its key out), which our pairing does not use: the test sends it first. Without it uxplay
    // answers step 1 with an empty 200, which fails the pairing.
    verifier.post("/pair-setup", AirPlayCrypto::ed25519PublicKey(secret),
                  {{"Content-Type", "application/octet-stream"}});
    ASSERT_TRUE(mv::test::waitUntil([&] { return !verifier.replies.isEmpty(); }))
        << "no answer to /pair-setup";
    ASSERT_EQ(verifier.replies.first().body.size(), 32);
    // Its answer is its Ed25519 key: our verification checks uxplay's signature with it.
    verifier.setAuthSecretData(secret + verifier.replies.first().body);
    verifier.doPairVerify1();
    ASSERT_TRUE(mv::test::waitUntil([&] { return verifier.paired || !verifierDelegate.failures.isEmpty(); }))
        << "uxplay did not complete pair-verify; state " << verifier.state();
    EXPECT_TRUE(verifierDelegate.failures.isEmpty()) << verifierDelegate.failures.join("; ").toStdString();
    EXPECT_EQ(verifier.state(), AirPlayConnectionStateWorking);
    verifier.close();
}

} // namespace
