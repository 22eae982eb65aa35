// The program's network-facing parts, started together for the hostile-network suite
// (hostile_network.py): the file server, the HLS server of a media file with the real ffmpeg,
// the GENA event server and the UPnP discovery. It runs in a network namespace that the suite
// makes, prints "READY <json>" with its ports, and answers "status" on standard input with one
// JSON line (the devices found, its memory, the HLS server's last requested segment).
//
//   hostile_target --address A --media FILE --hls-dir DIR
#include "media/MVFileServer.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "platform/ChildProcess.h"
#include "renderers/SSDPServiceBrowser.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventServer.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

qint64 residentKilobytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

void printLine(const QByteArray& prefix, const QJsonObject& object)
{
    std::fprintf(stderr, "%s %s\n", prefix.constData(),
                 QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stderr);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QString address;
    QString mediaPath;
    QString hlsDirectory;
    const QStringList arguments = application.arguments();
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--address"))
            address = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--media"))
            mediaPath = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--hls-dir"))
            hlsDirectory = arguments[i + 1];
    }
    if (address.isEmpty() || mediaPath.isEmpty() || hlsDirectory.isEmpty()) {
        std::fprintf(stderr, "usage: hostile_target --address A --media FILE --hls-dir DIR\n");
        return 2;
    }

    MVFileServer files;
    const QString name = files.serveFileAtPath(mediaPath);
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

    printLine("READY", {{"file", files.listeningPort()},
                        {"name", name},
                        {"hls", hls.listeningPort()},
                        {"event", events.port()},
                        {"ssdp", SSDPServiceBrowser::kGroupPort}});

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        QJsonArray devices;
        for (const auto& device : discovery.availableDevices())
            devices.append(QJsonObject{{"udn", device->udn()}, {"ip", device->ipAddress()}});
        for (const auto& device : discovery.availableRokuDevices())
            devices.append(QJsonObject{{"udn", device->udn()}, {"ip", device->ipAddress()}});
        printLine("STATUS", {{"devices", devices},
                             {"rss_kb", residentKilobytes()},
                             {"pending", discovery.pendingCount()},
                             {"hls_last", hls.lastRequestedSegment()}});
    });
    const int status = application.exec();
    discovery.stopBrowsingForServices();
    hls.segmenter()->stopSegmenting();
    hls.stop();
    files.stop();
    events.stopServer();
    return status;
}
