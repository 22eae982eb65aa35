// The program's network-facing parts, started together for the hostile-network suite
// (hostile_network.py): the file server, the HLS server of a media file with the real ffmpeg,
// the GENA event server and the UPnP discovery. It runs in a network namespace that the suite
// makes, prints "READY <json>" with its ports, and answers "status" on standard input with one
// JSON line (the devices found, its memory, the HLS server's last requested segment, the longest
// turn of its event loop since the last status, and the sender's progress).
//
// "cast ADDRESS PORT" and "roku BASE-URL" on standard input start a sender that plays the media
// natively on that device (the suite plays a misbehaving one there); the status then tells its
// state and the alerts the user was shown.
//
//   hostile_target --address A --media FILE --hls-dir DIR
#include "base/MVUserDefaults.h"
#include "base/PlaylistItem.h"
#include "core/MVDeviceSender.h"
#include "core/SenderHost.h"
#include "media/MVFileServer.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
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
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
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

// The controller's part for one sender: it plays the media, stops the sender when asked and
// keeps the alerts the user would see.
class HostileSenderHost : public mv::SenderHost
{
public:
    HostileSenderHost(MVFileServer& files, const QString& mediaPath)
        : m_files(files), m_item(std::make_shared<PlaylistItem>(QUrl::fromLocalFile(mediaPath)))
    {}

    void start(std::shared_ptr<MVDeviceSender> sender)
    {
        if (m_sender) {
            m_sender->setHost(nullptr);
            m_sender->stopPlayback();
        }
        m_alerts = QJsonArray();
        m_stops = 0;
        m_sender = std::move(sender);
        m_sender->setHost(this);
        m_sender->play(m_item->URL(), 0);
    }
    QJsonObject status() const
    {
        return {{"state", m_sender ? qint64(m_sender->state()) : -1},
                {"stopped", !m_sender || m_sender->state() == MVDeviceSenderStateStopped},
                {"stops", m_stops},
                {"alerts", m_alerts}};
    }

    mv::MainViewInterface* mainView() const override { return nullptr; }
    PlaylistItemPtr playingItem() const override { return m_item; }
    bool isCurrentSender(const MVDeviceSender* sender) const override { return sender == m_sender.get(); }
    void stopPlayback() override
    {
        ++m_stops;
        if (m_sender)
            m_sender->stopPlayback();
    }
    void runAlertWithTitle(const QString& title, const QString& info, mv::AlertStyle) override
    {
        m_alerts.append(title + QStringLiteral(" | ") + info.left(200));
    }
    QString serveFileAtPath(const QString& path, const QString& mimeType, const QString& subtitle) override
    {
        return m_files.serveFileAtPath(path, mimeType, subtitle);
    }
    quint16 fileServerPort() override { return m_files.listeningPort(); }

private:
    MVFileServer& m_files;
    PlaylistItemPtr m_item;
    std::shared_ptr<MVDeviceSender> m_sender;
    QJsonArray m_alerts;
    int m_stops = 0;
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

    // The longest turn of the event loop since the last status.
    QElapsedTimer turn;
    turn.start();
    qint64 longestTurn = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { longestTurn = std::max(longestTurn, turn.restart()); });
    ticker.start(20);

    MVUserDefaults::store().setBool("UseNativePlayback", true);
    MVUserDefaults::store().setBool("EnableFirewallCheck", false);
    HostileSenderHost senderHost(files, mediaPath);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        if (auto sender = senderForCommand(line)) {
            senderHost.start(std::move(sender));
            printLine("STARTED", {});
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
                             {"hls_last", hls.lastRequestedSegment()},
                             {"stall_ms", std::max(longestTurn, turn.elapsed())},
                             {"sender", senderHost.status()}});
        longestTurn = 0;
    });
    const int status = application.exec();
    discovery.stopBrowsingForServices();
    hls.segmenter()->stopSegmenting();
    hls.stop();
    files.stop();
    events.stopServer();
    return status;
}
