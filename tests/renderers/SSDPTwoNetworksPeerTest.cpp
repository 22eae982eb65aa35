#include "renderers/SSDPService.h"
#include "renderers/SSDPServiceBrowser.h"

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// The SSDP search on a machine with two usable interfaces, each leading to a network of its own
// with a device on it. The client namespace has the links mvsa0 (10.97.1.1, first in the system's
// order, and the one the multicast route points at) and mvsb0 (a link-local address first, then
// 10.97.2.1), with unusable links between them; device "a" sits at 10.97.1.2 behind mvsa0, device
// "b" at 10.97.2.2 behind mvsb0.

namespace {

constexpr const char* kInnerFlag = "MIRVANE_SSDP_NETNS_INNER";
constexpr const char* kNamespaceA = "MIRVANE_SSDP_NETNS_A";
constexpr const char* kNamespaceB = "MIRVANE_SSDP_NETNS_B";
constexpr const char* kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

bool runIp(const QStringList& arguments, QString* output)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start("ip", arguments);
    const bool finished = process.waitForFinished(mv::test::scaledMs(15000));
    if (!finished)
        process.kill();
    process.waitForFinished(mv::test::scaledMs(2000));
    *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// The second network: a namespace of its own with a veth link into the client namespace. Removed
// with the object, whatever the test's outcome.
class SecondNetwork
{
public:
    explicit SecondNetwork(const QString& clientNamespace)
        : m_client(clientNamespace), m_name(QStringLiteral("mvsdb%1").arg(::getpid()))
    {}
    ~SecondNetwork()
    {
        QString ignored;
        runIp({"netns", "del", m_name}, &ignored);
    }
    SecondNetwork(const SecondNetwork&) = delete;
    SecondNetwork& operator=(const SecondNetwork&) = delete;

    const QString& name() const { return m_name; }

    QString setUp()
    {
        const QList<QStringList> steps = {
            {"netns", "add", m_name},
            // Links that are not usable, listed ahead of mvsb0: a pair without multicast, and a
            // pair that is down.
            {"-n", m_client, "link", "add", "mvsm0", "type", "veth", "peer", "name", "mvsm1"},
            {"-n", m_client, "addr", "add", "10.97.3.1/24", "dev", "mvsm0"},
            {"-n", m_client, "addr", "add", "10.97.3.2/24", "dev", "mvsm1"},
            {"-n", m_client, "link", "set", "mvsm0", "multicast", "off", "up"},
            {"-n", m_client, "link", "set", "mvsm1", "multicast", "off", "up"},
            {"-n", m_client, "link", "add", "mvsd0", "type", "veth", "peer", "name", "mvsd1"},
            {"-n", m_client, "addr", "add", "10.97.4.1/24", "dev", "mvsd0"},
            {"link", "add", "mvsb0", "netns", m_client, "type", "veth", "peer", "name", "mvsb1", "netns",
             m_name},
            // A link-local address ahead of the usable one: the search must not go out from it.
            {"-n", m_client, "addr", "add", "169.254.9.1/16", "dev", "mvsb0"},
            {"-n", m_client, "addr", "add", "10.97.2.1/24", "dev", "mvsb0"},
            {"-n", m_name, "addr", "add", "10.97.2.2/24", "dev", "mvsb1"},
            {"-n", m_name, "link", "set", "lo", "up"},
            {"-n", m_client, "link", "set", "mvsb0", "up"},
            {"-n", m_name, "link", "set", "mvsb1", "up"},
            {"-n", m_name, "route", "add", "224.0.0.0/4", "dev", "mvsb1"},
        };
        for (const QStringList& step : steps) {
            QString output;
            if (!runIp(step, &output))
                return QStringLiteral("ip %1: %2").arg(step.join(' '), output.trimmed());
        }
        return {};
    }

private:
    QString m_client;
    QString m_name;
};

TEST(SSDPTwoNetworksPeer, SearchesAndListensOnTheChosenOfTwoInterfaces)
{
    if (qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "inner run";
    if (const QString missing = mv::test::PeerNetwork::missingPrerequisite(); !missing.isEmpty())
        MV_PEER_SKIP_OR_FAIL(missing.toStdString());

    mv::test::PeerNetwork first({.tag = "sd",
                                 .clientInterface = "mvsa0",
                                 .peerInterface = "mvsa1",
                                 .clientAddress = "10.97.1.1",
                                 .peerAddress = "10.97.1.2"});
    QString failure = first.setUp();
    SecondNetwork second(first.clientNamespace());
    if (failure.isEmpty())
        failure = second.setUp();
    if (!failure.isEmpty())
        MV_PEER_SKIP_OR_FAIL("network namespaces are not available here: " + failure.toStdString());

    QProcessEnvironment environment;
    environment.insert(kInnerFlag, "1");
    environment.insert(kNamespaceA, first.peerNamespace());
    environment.insert(kNamespaceB, second.name());
    const auto run = first.runInner("SSDPTwoNetworksInner.*", environment, mv::test::scaledMs(120000));
    ASSERT_TRUE(run.started) << run.output.toStdString();
    ASSERT_TRUE(run.finished) << "the inner test did not finish:\n" << run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("[  PASSED  ] 1 test")) << run.output.toStdString();
    std::printf("%s\n", qPrintable(run.output));
}

// ---- Inner case (client namespace)

// A device on one peer network, on a thread that entered that network's namespace: it answers
// every M-SEARCH with a search reply to the searcher, and then multicasts an "ssdp:alive"
// announcement on its link. Its reply's USN is "uuid:<name>::<search target>", its
// announcement's "uuid:<name>-announced::upnp:rootdevice".
class Device
{
public:
    Device(const std::string& networkNamespace, const std::string& address, const std::string& name)
        : m_namespace(networkNamespace), m_address(address), m_name(name)
    {}
    ~Device()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Empty once the device listens, else what failed.
    std::string start()
    {
        std::promise<std::string> ready;
        std::future<std::string> started = ready.get_future();
        m_thread = std::thread([this, ready = std::move(ready)]() mutable { run(ready); });
        return started.get();
    }

    int searches() const { return m_searches; }

private:
    static std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

    void run(std::promise<std::string>& ready)
    {
        const int ns = ::open(("/run/netns/" + m_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) {
            ready.set_value(failed("open the namespace"));
            return;
        }
        const int entered = ::setns(ns, CLONE_NEWNET);
        ::close(ns);
        if (entered != 0) {
            ready.set_value(failed("setns"));
            return;
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ready.set_value(failed("socket"));
            return;
        }
        const int on = 1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(SSDPServiceBrowser::kGroupPort);
        ip_mreq membership{};
        ::inet_pton(AF_INET, SSDPServiceBrowser::kGroupAddress, &membership.imr_multiaddr);
        ::inet_pton(AF_INET, m_address.c_str(), &membership.imr_interface);
        std::string error;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            error = failed("SO_REUSEADDR");
        else if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
            error = failed("bind");
        else if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
            error = failed("IP_ADD_MEMBERSHIP");
        else if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &membership.imr_interface,
                              sizeof membership.imr_interface) != 0)
            error = failed("IP_MULTICAST_IF");
        ready.set_value(error);
        if (error.empty())
            serve(fd);
        ::close(fd);
    }

    void serve(int fd)
    {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(SSDPServiceBrowser::kGroupPort);
        ::inet_pton(AF_INET, SSDPServiceBrowser::kGroupAddress, &group.sin_addr);
        const std::string location = "http://" + m_address + ":49494/description.xml";
        while (!m_stop) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            char buffer[2048];
            sockaddr_in sender{};
            socklen_t senderLength = sizeof sender;
            const ssize_t size =
                ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (size <= 0)
                continue;
            const std::string message(buffer, static_cast<size_t>(size));
            if (message.rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0)
                continue;
            ++m_searches;
            std::string target = "ssdp:all";
            if (const size_t at = message.find("\r\nST: "); at != std::string::npos)
                target = message.substr(at + 6, message.find("\r\n", at + 6) - (at + 6));
            const std::string reply =
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
                "\r\nST: " + target + "\r\nUSN: uuid:" + m_name + "::" + target + "\r\n\r\n";
            ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sender), senderLength);
            const std::string announcement =
                "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                "LOCATION: " +
                location + "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:" + m_name +
                "-announced::upnp:rootdevice\r\n\r\n";
            ::sendto(fd, announcement.data(), announcement.size(), 0, reinterpret_cast<sockaddr*>(&group),
                     sizeof group);
        }
    }

    std::string m_namespace;
    std::string m_address;
    std::string m_name;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_searches{0};
};

struct Recorder : SSDPServiceBrowserDelegate
{
    QList<SSDPService> found;
    QStringList errors;
    void ssdpBrowserDidFindService(SSDPServiceBrowser*, const SSDPService& service) override
    {
        found.append(service);
    }
    void ssdpBrowserDidRemoveService(SSDPServiceBrowser*, const SSDPService&) override {}
    void ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser*, const QString& error) override
    {
        errors.append(error);
    }
    bool has(const QString& usn, const QHostAddress& source) const
    {
        for (const SSDPService& service : found) {
            if (service.uniqueServiceName() == usn && service.sourceAddress() == source)
                return true;
        }
        return false;
    }
    std::string describe() const
    {
        QStringList lines;
        for (const SSDPService& service : found)
            lines.append(service.uniqueServiceName() + " from " + service.sourceAddress().toString());
        return lines.join("; ").toStdString();
    }
};

TEST(SSDPTwoNetworksInner, SearchesAndListensOnTheChosenInterface)
{
    if (!qEnvironmentVariableIsSet(kInnerFlag))
        GTEST_SKIP() << "runs inside the client namespace of SSDPTwoNetworksPeer";

    // Both links, each with its usable address, in the system's order; not the loopback, the links
    // without multicast or down, nor the link-local address.
    QStringList table;
    for (const auto& [name, address] : SSDPServiceBrowser::availableNetworkInterfaces())
        table.append(name + u' ' + address.toString());
    EXPECT_EQ(table.join(", ").toStdString(), "mvsa0 10.97.1.1, mvsb0 10.97.2.1");

    Device a(qEnvironmentVariable(kNamespaceA).toStdString(), "10.97.1.2", "a");
    Device b(qEnvironmentVariable(kNamespaceB).toStdString(), "10.97.2.2", "b");
    ASSERT_EQ(a.start(), "");
    ASSERT_EQ(b.start(), "");

    struct Case
    {
        const char* name;
        const char* preferred;
        const char* device;
        const char* deviceAddress;
    };
    // The search goes out on one interface, the chosen one, and only its network answers. The
    // multicast route of the client namespace leads out of mvsa0: a search or a group membership
    // left to the route never reaches network b. (Both sockets join on the chosen link; on Linux
    // either membership lets the announcement socket read that link's announcements, since every
    // socket on port 1900 gets the group's datagrams of a link that some socket joined on.)
    const Case cases[] = {
        {"no preference: the first usable interface", "", "a", "10.97.1.2"},
        {"the second interface by name", "mvsb0", "b", "10.97.2.2"},
        {"a name the table does not hold: the first", "wlan9", "a", "10.97.1.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        SSDPServiceBrowser browser;
        browser.setDelegate(&recorder);
        browser.setNetworkInterface(QString::fromLatin1(c.preferred));
        browser.startBrowsingForServiceTypes(QString::fromLatin1(kRendererType));

        const QHostAddress device(QString::fromLatin1(c.deviceAddress));
        const QString name = QString::fromLatin1(c.device);
        const QString reply = QStringLiteral("uuid:%1::%2").arg(name, QString::fromLatin1(kRendererType));
        const QString roku = QStringLiteral("uuid:%1::roku:ecp").arg(name);
        const QString announcement = QStringLiteral("uuid:%1-announced::upnp:rootdevice").arg(name);
        EXPECT_TRUE(mv::test::waitUntil([&] {
            return recorder.has(reply, device) && recorder.has(roku, device) &&
                   recorder.has(announcement, device);
        })) << "found: "
            << recorder.describe() << "; searches seen by a: " << a.searches() << ", by b: " << b.searches();
        EXPECT_TRUE(recorder.errors.isEmpty()) << recorder.errors.join("; ").toStdString();
        for (const SSDPService& service : recorder.found)
            EXPECT_EQ(service.xmlLocation(),
                      QUrl(QStringLiteral("http://%1:49494/description.xml").arg(c.deviceAddress)));
        browser.stopBrowsingForServices();
        mv::test::spinEventLoop(std::chrono::milliseconds(50)); // the closed sockets go
    }
}

} // namespace
