#pragma once

// A check that every kind of sender must pass: with "ForceIPv6" the URLs handed to the device are
// IPv6 while the sender knows the device by its IPv4 address, so the device fetches from an
// address other than the one it is controlled at. Its requests for the session's own link must
// still steer the segmenter and clear the firewall check (which would otherwise stop the stream).

#include "base/MVNetworkUtils.h"
#include "base/MVUserDefaults.h"
#include "core/MVDeviceSender.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRVideoStream.h"
#include "platform/UserDefaults.h"
#include "support/HttpTestClient.h"
#include "support/TestUtils.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include <net/if.h>
#include <sys/socket.h>

#include "../media/FakeSegmenterFFmpeg.h"

namespace mv::test {

// `sender` knows its device as 127.0.0.1; the device fetches from 127.0.0.2, which stands in for
// its IPv6 address (no IPv6 on the machine is needed). Settings are changed: run it with a
// test's own settings store.
inline void expectTheReceiverFetchingOverIPv6ToCount(MVDeviceSender& sender)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(sender.deviceIPAddress(), QStringLiteral("127.0.0.1"));
    MVUserDefaults::store().setBool("ForceIPv6", true);
    MVUserDefaults::store().setBool("EnableFirewallCheck", true);

    // The stream's URLs name this computer's IPv6 address.
    MVNetworkUtils::setInterfaceTableProvider([] {
        const unsigned flags = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        return MVNetworkUtils::InterfaceTable{{QStringLiteral("mvtest0"), flags, AF_INET,
                                               QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0")},
                                              {QStringLiteral("mvtest0"), flags, AF_INET6,
                                               QStringLiteral("fd00::1"), QStringLiteral("ffff:ffff::")}};
    });
    const QString urlHost =
        MVNetworkUtils::localHostIPAddressFromSameNetworkAsDevice(sender.deviceIPAddress());
    MVNetworkUtils::setInterfaceTableProvider({});
    EXPECT_EQ(urlHost, QStringLiteral("[fd00::1]"));

    FakeSegmenterFFmpeg fake(dir.path());
    ASSERT_TRUE(fake.allow(1000));
    auto media = std::make_shared<ZRHLSMedia>(dir.filePath(QStringLiteral("film.mkv")));
    media->setDuration(300); // segments 0 to 59
    auto video = std::make_shared<ZRVideoStream>(0, 0);
    video->setCodec(QStringLiteral("h264"));
    video->setWidth(640);
    video->setHeight(360);
    media->setStreams({video, std::make_shared<ZRAudioStream>(1, 0)});
    sender.setStreamingMedia(media);
    ASSERT_TRUE(sender.startHLSServer());
    const std::shared_ptr<ZRHLSServer> server = sender.hlsServer();
    ASSERT_TRUE(server);
    // Only the receiver's request can end the check here: its own time is far off.
    sender.setActiveSessionCheckInterval(int(scaledMs(600000)));
    sender.startObservingLocalServerRequests();
    sender.scheduleActiveSessionCheckTimerIfNeeded();
    ASSERT_TRUE(sender.isActiveSessionCheckPending());

    const quint16 port = server->listeningPort();
    const QByteArray target = server->pathPrefix().toUtf8() + "/stream/0/48.ts";
    auto reply =
        std::async(std::launch::async, [=] { return httpRequestFrom("127.0.0.2", port, "GET", target); });
    waitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    const auto answer = reply.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(server->lastRequestedSegment(), 48);
    EXPECT_TRUE(waitUntil([&] { return !sender.isActiveSessionCheckPending(); }));

    sender.stopObservingLocalServerRequests();
    sender.invalidateActiveSessionCheckTimer();
    server->segmenter()->stopSegmenting();
    server->stop();
}

} // namespace mv::test
