// Start of playback on a real DLNA renderer (gmediarender): the time from play() to the first
// polled position above 0, for the file served unchanged and through HLS (default buffer and the
// smallest buffer setting), beside plain ffmpeg making the first 5-s segment of the same clip.
//
// Needs root (it makes two network namespaces joined by a veth link; nothing leaves the machine)
// and gmediarender. It runs itself again inside the client namespace for the measurements.
//
//   bench_dlnastart [--runs N]     (default 3 runs per road)
#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/MVFileServer.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "support/TestUtils.h"

namespace {

constexpr const char* kInnerFlag = "MIRVANE_DLNA_BENCH_INNER";
constexpr const char* kClientInterface = "mvbc0";

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

double medianOf(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

QString seconds(double value)
{
    return value < 0 ? QStringLiteral("n/a") : QString::number(value, 'f', 2) + QStringLiteral(" s");
}

// ---- Inside the client namespace

// Seconds from play() to a position above 0; -1 when that did not happen within the limit.
double measureOnce(const std::shared_ptr<UPPMediaRendererDevice>& renderer, MVFileServer& fileServer,
                   UPPEventSubscriptionManager& subscriptions, const QString& clip)
{
    auto sender = std::make_shared<DlnaSender>(renderer);
    DlnaSender::Controller controller;
    controller.serveFileAtPath = [&](const QString& path, const QString& mime, const QString& subtitle) {
        return fileServer.serveFileAtPath(path, mime, subtitle);
    };
    controller.fileServerPort = [&] { return fileServer.listeningPort(); };
    sender->setController(controller);
    sender->setEventSubscriptionManager(&subscriptions);
    // A controller stand-in that plays the clip.
    mv::test::CallLog log;
    mv::test::FakeSenderHost host(log);
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(clip));
    host.current = sender.get();
    sender->setHost(&host);
    QElapsedTimer timer;
    timer.start();
    sender->play(QUrl::fromLocalFile(clip), 0);
    const bool started = mv::test::waitUntil(
        [&] { return sender->currentPosition() > 0 || sender->state() == MVDeviceSenderStateStopped; },
        std::chrono::seconds(60));
    const double elapsed = timer.nsecsElapsed() / 1e9;
    const bool ok = started && sender->currentPosition() > 0;
    sender->stopPlayback();
    sender->setHost(nullptr);
    mv::test::spinEventLoop(std::chrono::milliseconds(1500));
    return ok ? elapsed : -1;
}

int runInner(int runs)
{
    QTemporaryDir folder;
    const QString clip = folder.filePath("clip.wav");
    if (!run("ffmpeg",
             {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=duration=30", clip})) {
        std::printf("Could not make the clip.\n");
        return 1;
    }
    // Plain ffmpeg: the first 5-s MPEG-TS segment of the clip (the work before the first HLS hand-over).
    QList<double> plain;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        run("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-i", clip, "-t", "5", "-c:a",
                       "libmp3lame", "-f", "mpegts", folder.filePath("first.ts")});
        plain << timer.nsecsElapsed() / 1e9;
    }

    UPPEventSubscriptionManager subscriptions;
    UPPDiscovery discovery;
    discovery.setEventSubscriptionManager(&subscriptions);
    discovery.setPreferredInterfaceProvider([] { return QString::fromLatin1(kClientInterface); });
    for (int attempt = 0; attempt < 15 && discovery.availableDevices().isEmpty(); ++attempt) {
        discovery.startBrowsingForServices("urn:schemas-upnp-org:device:MediaRenderer:1");
        mv::test::waitUntil([&] { return !discovery.availableDevices().isEmpty(); }, std::chrono::seconds(2));
    }
    if (discovery.availableDevices().isEmpty()) {
        std::printf("The renderer did not answer.\n");
        return 1;
    }
    const auto renderer =
        std::dynamic_pointer_cast<UPPMediaRendererDevice>(discovery.availableDevices().first());
    MVFileServer fileServer;
    if (!renderer || !fileServer.start(0)) {
        std::printf("No renderer or no file server.\n");
        return 1;
    }

    struct Road
    {
        const char* name;
        bool native;
        int buffer; // StreamingBufferDuration; 0: the default
    };
    const Road roads[] = {
        {"native", true, 0}, {"HLS, default buffer", false, 0}, {"HLS, smallest buffer", false, 10}};
    QStringList lines;
    for (const Road& road : roads) {
        MVUserDefaults::store().setBool("UseNativePlayback", road.native);
        if (road.buffer > 0)
            MVUserDefaults::store().setInteger("StreamingBufferDuration", road.buffer);
        else
            MVUserDefaults::store().removeObjectForKey("StreamingBufferDuration");
        QList<double> times;
        for (int i = 0; i < runs; ++i) {
            const double time = measureOnce(renderer, fileServer, subscriptions, clip);
            if (time < 0)
                break; // this road does not start here: do not wait for it again
            times << time;
        }
        lines << QStringLiteral("%1: play to position > 0: %2 (median of %3 of %4 runs)")
                     .arg(QLatin1String(road.name), seconds(medianOf(times)))
                     .arg(times.size())
                     .arg(runs);
    }
    lines << QStringLiteral("plain ffmpeg, first 5-s segment: %1 (median of %2 runs)")
                 .arg(seconds(medianOf(plain)))
                 .arg(runs);
    std::printf("\n== DLNA start of playback (gmediarender, 30-s WAV) ==\n%s\n",
                qPrintable(lines.join('\n')));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Settings and working folders of the run stay private (the inner run inherits them).
    QTemporaryDir home;
    if (!qEnvironmentVariableIsSet(kInnerFlag)) {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            qputenv(name, QDir(home.path()).filePath(QString::fromLatin1(name)).toLocal8Bit());
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirvane"));
    int runs = 3;
    const QStringList arguments = app.arguments();
    const int at = int(arguments.indexOf(QStringLiteral("--runs")));
    if (at >= 0 && at + 1 < arguments.size())
        runs = qMax(1, arguments.at(at + 1).toInt());

    if (qEnvironmentVariableIsSet(kInnerFlag))
        return runInner(runs);

    if (::geteuid() != 0 || QStandardPaths::findExecutable("gmediarender").isEmpty()) {
        std::printf("Needs root (network namespaces) and gmediarender.\n");
        return 1;
    }
    const QString client = QStringLiteral("mvbc%1").arg(::getpid());
    const QString rendererNs = QStringLiteral("mvbr%1").arg(::getpid());
    const QList<QStringList> steps = {
        {"netns", "add", client},
        {"netns", "add", rendererNs},
        {"link", "add", kClientInterface, "netns", client, "type", "veth", "peer", "name", "mvbr0", "netns",
         rendererNs},
        {"-n", client, "addr", "add", "10.97.0.1/24", "dev", kClientInterface},
        {"-n", rendererNs, "addr", "add", "10.97.0.2/24", "dev", "mvbr0"},
        {"-n", client, "link", "set", "lo", "up"},
        {"-n", rendererNs, "link", "set", "lo", "up"},
        {"-n", client, "link", "set", kClientInterface, "up"},
        {"-n", rendererNs, "link", "set", "mvbr0", "up"},
        {"-n", client, "route", "add", "224.0.0.0/4", "dev", kClientInterface},
        {"-n", rendererNs, "route", "add", "224.0.0.0/4", "dev", "mvbr0"},
    };
    int status = 1;
    bool ready = true;
    for (const QStringList& step : steps)
        ready = ready && run("ip", step);
    QProcess renderer;
    if (ready) {
        renderer.setProcessChannelMode(QProcess::ForwardedChannels);
        renderer.start("ip",
                       {"netns", "exec", rendererNs, "gmediarender", "-I", "mvbr0", "-f", "BenchRenderer",
                        "--gstout-audiopipe", "audioconvert ! audioresample ! fakesink sync=true",
                        "--gstout-videosink", "fakesink"});
        if (renderer.waitForStarted(5000)) {
            QProcess inner;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(kInnerFlag, "1");
            inner.setProcessEnvironment(environment);
            inner.setProcessChannelMode(QProcess::ForwardedChannels);
            inner.start("ip", {"netns", "exec", client, QCoreApplication::applicationFilePath(), "--runs",
                               QString::number(runs)});
            inner.waitForFinished(-1);
            status = inner.exitCode();
            ::kill(static_cast<pid_t>(renderer.processId()), SIGINT);
            renderer.waitForFinished(5000);
        }
    } else {
        std::printf("Could not make the network namespaces.\n");
    }
    run("ip", {"netns", "del", client});
    run("ip", {"netns", "del", rendererNs});
    return status;
}
