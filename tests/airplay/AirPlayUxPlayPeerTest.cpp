// Against a real AirPlay receiver (uxplay) in a network namespace with its own Avahi daemon and
// bus (tests/fakes/mdns_lab.py). The outer test builds the network and starts the receiver; the
// inner test runs in the client namespace, finds the receiver with the listener and talks to it.

#include "airplay/AirPlayServiceListener.h"

#include "fakes/MdnsLab.h"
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
        MV_PEER_UNAVAILABLE(missing.toStdString());
    if (QStandardPaths::findExecutable("uxplay").isEmpty() ||
        QStandardPaths::findExecutable("avahi-publish").isEmpty())
        MV_PEER_UNAVAILABLE("uxplay or avahi-publish is not installed");
    mv::test::MdnsLab lab(QStringLiteral("ap"), QStringLiteral("10.97.2"));
    if (const QString failure = lab.start(); !failure.isEmpty())
        MV_PEER_UNAVAILABLE(failure.toStdString());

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
    ASSERT_TRUE(inner.waitForStarted(5000));
    const bool finished = inner.waitForFinished(120000);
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
    QStringList appeared;
    QStringList disappeared;
    void airPlayServiceDidAppear(const AirPlayService& service) override { appeared.append(service.name()); }
    void airPlayServiceDidDisappear(const AirPlayService& service) override
    {
        disappeared.append(service.name());
    }
};

TEST(UxPlayInner, ListenerFindsTheReceiver)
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

    // The service that names this computer and has one of its addresses goes right after
    // resolution.
    ASSERT_TRUE(mv::test::waitUntil([&] { return observer.disappeared.contains(kSelfName); }));
    EXPECT_EQ(observer.appeared.count(kSelfName), 1);
    EXPECT_EQ(listener.serviceWithKey(mv::DnsSdBrowser::serviceKey(kSelfName, "_airplay._tcp", "local")),
              nullptr);
}

} // namespace
