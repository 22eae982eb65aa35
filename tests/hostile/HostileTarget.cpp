// The program's network-facing parts, started together for the hostile-network suite
// (hostile_network.py): the file server, the HLS server of a media file with the real ffmpeg,
// the GENA event server and the UPnP discovery. It runs in a network namespace that the suite
// makes, prints "READY <json>" with its ports, and answers "status" on standard input with one
// JSON line (the devices found, its memory, the HLS server's last requested segment, the longest
// stall of its event loop since the last status, and the sender's progress).
//
// The servers' receiver is named as a sender names it, by the device's address (--receiver); hosts
// that ask for a stream's own link count as receivers too. The file server serves a mirroring
// stream (a few seconds of MPEG-TS null packets) under the name of its session, which READY tells
// as "mirror"; READY also tells the prefixes of the HLS stream ("hls_prefix") and of the live
// stream ("live", "live_prefix").
//
// "live" on standard input starts the live stream's segmenter (answered STARTED), with a stand-in
// for the screen capture that makes twenty small segments a second (the real ffmpeg still makes
// the film's HLS segments); the status then tells the live window ("live_last", "live_count") and
// the oldest live segment still on disk ("live_oldest"). "live stop" stops it (answered STOPPED).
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
#include "media/HLSCapturedStreamServer.h"
#include "media/MVAudioManager.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "net/HttpStreamSource.h"
#include "net/StreamReceiver.h"
#include "platform/AudioDevices.h"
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
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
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

// Puts a stand-in for the screen capture in front of ffmpeg: a run that records the screen
// (x11grab) makes twenty small segments a second and reports them as ffmpeg does; every other run
// is the real ffmpeg's. Set before any thread starts.
bool useCaptureStandIn(const QTemporaryDir& folder)
{
    const QString program = folder.filePath(QStringLiteral("ffmpeg"));
    const QString real = ZRFFmpeg::programPath();
    QFile script(program);
    if (!script.open(QIODevice::WriteOnly))
        return false;
    // The capture's run: its output pattern is its last argument.
    static const char kStandIn[] = R"(#!/bin/sh
case " $* " in *" x11grab "*)
  for last; do :; done
  dir=$(dirname "$last"); mkdir -p "$dir"; n=0
  while [ $n -lt 100000 ]; do
    printf 'segment %s\n' $n > "$dir/$n.ts"
    echo "[segment @ 0x1] segment:'$dir/$n.ts' count:$n ended" >&2
    n=$((n + 1)); sleep 0.05
  done
  exec sleep 3600;;
esac
)";
    script.write(kStandIn);
    script.write("exec '" + real.toLocal8Bit() + "' \"$@\"\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv(ZRFFmpeg::kProgramVariable, program.toLocal8Bit());
    // No sound server: the live stream carries silence.
    qputenv("PULSE_SERVER", "unix:/nonexistent/mirvane-hostile");
    return true;
}

// The lowest number of a live segment file in `folder`; -1 when there is none.
int oldestSegment(const QString& folder)
{
    static const QRegularExpression name(QStringLiteral("^(\\d+)\\.ts$"));
    int oldest = -1;
    for (const QString& file : QDir(folder).entryList(QDir::Files)) {
        const QRegularExpressionMatch match = name.match(file);
        if (match.hasMatch() && (oldest < 0 || match.captured(1).toInt() < oldest))
            oldest = match.captured(1).toInt();
    }
    return oldest;
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir standIn;
    if (!standIn.isValid() || !useCaptureStandIn(standIn)) {
        std::fprintf(stderr, "The stand-in for the screen capture could not be written.\n");
        return 1;
    }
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
    files.streamReceiver().setDeviceAddress(mv::StreamReceiver::fromText(receiver));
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
    // A segment not made yet is waited for twice this long before the 404. The suite gives the
    // receiver's segments 30 s: a cold ffmpeg run that transcodes the first segment on a loaded
    // machine takes several seconds (3.8 s with two busy cores), so a shorter wait here, not the
    // program, would end the request first.
    hls.setSegmentWaitMilliseconds(15000);
    hls.streamReceiver().setDeviceAddress(mv::StreamReceiver::fromText(receiver));
    QString error;
    if (!hls.start(&error)) {
        std::fprintf(stderr, "The HLS server did not start: %s\n", qPrintable(error));
        return 1;
    }

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer live(false, &audio);
    live.streamReceiver().setDeviceAddress(mv::StreamReceiver::fromText(receiver));
    live.streamSegmenter().setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("hostile"), QRect(0, 0, 320, 240), 1.0});
    if (!live.start()) {
        std::fprintf(stderr, "The live server did not start: %s\n",
                     qPrintable(live.httpServer().errorString()));
        return 1;
    }

    UPPEventServer events;
    // Subscribed to the receiver's services, as a sender would be.
    events.setSubscribedHosts({mv::StreamReceiver::fromText(receiver)});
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
        if (line == "live") {
            live.streamSegmenter().startSegmenting();
            HostileConsole::print("STARTED");
            return;
        }
        if (line == "live stop") {
            // Ends the stand-in's twenty segments a second, which no one deletes once the receiver
            // stops fetching: the status's walk of that folder would grow with every later attack.
            live.streamSegmenter().stopSegmenting();
            HostileConsole::print("STOPPED");
            return;
        }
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
        HostileConsole::print(
            "STATUS",
            console.measured({{"devices", devices},
                              {"pending", discovery.pendingCount()},
                              {"hls_last", hls.lastRequestedSegment()},
                              {"live_last", live.lastRequestedSegment()},
                              {"live_count", live.streamSegmenter().extractedSegmentCount()},
                              {"live_oldest", oldestSegment(live.streamSegmenter().outputDirectoryPath())},
                              {"sender", senderHost.status()}}));
    });
    HostileConsole::print("READY", {{"file", files.listeningPort()},
                                    {"name", name},
                                    {"mirror", mirror},
                                    {"hls", hls.listeningPort()},
                                    {"hls_prefix", hls.pathPrefix()},
                                    {"live", live.listeningPort()},
                                    {"live_prefix", live.pathPrefix()},
                                    {"event", events.port()},
                                    {"ssdp", SSDPServiceBrowser::kGroupPort}});
    const int status = application.exec();
    discovery.stopBrowsingForServices();
    hls.segmenter()->stopSegmenting();
    hls.stop();
    live.streamSegmenter().stopSegmenting();
    live.stop();
    files.stop();
    events.stopServer();
    return status;
}
