// The program's network-facing parts, started together for the hostile-network suite
// (hostile_network.py): the file server, the HLS server of a media file with the real ffmpeg,
// the GENA event server and the UPnP discovery. It runs in a network namespace that the suite
// makes, prints "READY <json>" with its ports, and answers "status" on standard input with one
// JSON line (the devices found, its memory, the HLS server's last requested segment, the longest
// stall of its event loop since the last status, and the sender's progress).
//
// The HLS server's receiver is named as a sender names it, by the device's address (--receiver);
// the file server serves a mirroring stream (a few seconds of MPEG-TS null packets) under the name
// of its session, which READY tells as "mirror".
//
// "cast ADDRESS PORT" and "roku BASE-URL" on standard input start a sender that plays the media
// natively on that device (the suite plays a misbehaving one there); the status then tells its
// state and the alerts the user was shown.
//
//   hostile_target --address A --media FILE --hls-dir DIR [--receiver R]
#include "HostileConsole.h"
#include "HostileSenderHost.h"

#include "base/MVUserDefaults.h"
#include "core/MVDeviceSender.h"
#include "media/MVFileServer.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "net/HttpStreamSource.h"
#include "net/StreamReceiver.h"
#include "platform/ChildProcess.h"
#include "platform/UserDefaults.h"
#include "renderers/ChromecastSender.h"
#include "renderers/OCDevice.h"
#include "renderers/RokuSender.h"
#include "renderers/SSDPServiceBrowser.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventServer.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

namespace {

// The stand-in for the live screen: MPEG-TS null packets, then the end.
class ScreenStandIn : public mv::HttpStreamSource
{
public:
    ssize_t read(char* buffer, std::size_t capacity) override
    {
        constexpr std::size_t kPacket = 188;
        if (m_left == 0 || capacity < kPacket)
            return kEnd;
        const std::size_t packets = std::min(m_left, capacity / kPacket);
        for (std::size_t i = 0; i < packets; ++i) {
            char* packet = buffer + i * kPacket;
            std::memset(packet, 0xff, kPacket);
            packet[0] = 0x47;
            packet[1] = 0x1f;
            packet[2] = char(0xff);
            packet[3] = 0x10;
        }
        m_left -= packets;
        return ssize_t(packets * kPacket);
    }
    void stop() override { m_left = 0; }

private:
    std::size_t m_left = 1000;
};

// A sender for "cast ADDRESS PORT" or "roku BASE-URL"; null for anything else.
std::shared_ptr<MVDeviceSender> senderForCommand(const std::string& line)
{
    std::istringstream words(line);
    std::string kind, first, second;
    words >> kind >> first >> second;
    if (kind == "cast" && !second.empty())
        return std::make_shared<ChromecastSender>(std::make_shared<OCDevice>(
            QStringLiteral("hostile"), QStringLiteral("Hostile Cast"), QStringLiteral("Chromecast"),
            QString::fromStdString(first), quint16(std::stoi(second))));
    if (kind == "roku" && !first.empty())
        return std::make_shared<RokuSender>(UPPRokuDevice::deviceWithURN(
            QStringLiteral("urn:roku-com:device:player:1-0"), QUrl(QString::fromStdString(first))));
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString address;
    QString mediaPath;
    QString hlsDirectory;
    QString receiver;
    const QStringList arguments = application.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--address"))
            address = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--media"))
            mediaPath = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--hls-dir"))
            hlsDirectory = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--receiver"))
            receiver = arguments[i + 1];
    }
    if (address.isEmpty() || mediaPath.isEmpty() || hlsDirectory.isEmpty()) {
        std::fprintf(stderr, "usage: hostile_target --address A --media FILE --hls-dir DIR\n");
        return 2;
    }

    MVFileServer files;
    const QString name = files.serveFileAtPath(mediaPath);
    files.setCaptureStreamProvider([] { return std::make_shared<ScreenStandIn>(); });
    const QString mirror = files.serveCaptureStream();
    if (!files.start()) {
        std::fprintf(stderr, "The file server did not start: %s\n", qPrintable(files.errorString()));
        return 1;
    }

    auto media = std::make_shared<ZRHLSMedia>(mediaPath);
    const auto probe =
        mv::ChildProcess::run(ZRFFmpeg::programPath(), ZRFFmpeg::arguments({"-i", mediaPath}), 60000);
    media->parseFFmpegInfo(probe.standardError);
    ZRHLSServer hls(media, {}, hlsDirectory);
    hls.setSegmentWaitMilliseconds(5000);
    hls.streamReceiver().setDeviceAddress(mv::StreamReceiver::fromText(receiver));
    QString error;
    if (!hls.start(&error)) {
        std::fprintf(stderr, "The HLS server did not start: %s\n", qPrintable(error));
        return 1;
    }

    UPPEventServer events;
    if (!events.startServerAtInterface({}, QHostAddress(address))) {
        std::fprintf(stderr, "The event server did not start.\n");
        return 1;
    }

    UPPDiscovery discovery;
    discovery.setPreferredInterfaceProvider([] { return QString(); });
    discovery.setBrowserConfigurator([address](SSDPServiceBrowser& browser) {
        browser.setInterfaceAddressOverride(QHostAddress(address));
    });
    discovery.startBrowsingForServices(QStringLiteral("urn:schemas-upnp-org:device:MediaRenderer:1"));

    MVUserDefaults::store().setBool("UseNativePlayback", true);
    MVUserDefaults::store().setBool("EnableFirewallCheck", false);
    HostileSenderHost senderHost(files, mediaPath);

    HostileConsole console;
    console.setHandler([&](const std::string& line) {
        if (auto sender = senderForCommand(line)) {
            senderHost.start(std::move(sender));
            HostileConsole::print("STARTED");
            return;
        }
        QJsonArray devices;
        for (const auto& device : discovery.availableDevices())
            devices.append(QJsonObject{{"udn", device->udn()}, {"ip", device->ipAddress()}});
        for (const auto& device : discovery.availableRokuDevices())
            devices.append(QJsonObject{{"udn", device->udn()}, {"ip", device->ipAddress()}});
        HostileConsole::print("STATUS", console.measured({{"devices", devices},
                                                          {"pending", discovery.pendingCount()},
                                                          {"hls_last", hls.lastRequestedSegment()},
                                                          {"sender", senderHost.status()}}));
    });
    HostileConsole::print("READY", {{"file", files.listeningPort()},
                                    {"name", name},
                                    {"mirror", mirror},
                                    {"hls", hls.listeningPort()},
                                    {"event", events.port()},
                                    {"ssdp", SSDPServiceBrowser::kGroupPort}});
    const int status = application.exec();
    discovery.stopBrowsingForServices();
    hls.segmenter()->stopSegmenting();
    hls.stop();
    files.stop();
    events.stopServer();
    return status;
}
