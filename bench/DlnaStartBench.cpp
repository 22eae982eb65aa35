// Start of playback on a real DLNA renderer (gmediarender): from play() to the renderer's first
// request for the media (the file, or the HLS playlist), and to the first position above 0 (which
// the sender polls once a second); the renderer's PLAYING event is shown too, but it says little:
// gmediarender sends it right after the hand-over, before it has fetched anything. For
//   - a 30-s WAV served unchanged (target: first request within 0.5 s);
//   - the same WAV through HLS;
//   - the 3-minute 1080p H.264 + AC-3 clip through HLS (smallest buffer setting unless told);
// each HLS road beside plain ffmpeg making the same first segments (those the sender waits for
// before it hands the stream over) with the sender's own arguments, alternately, a b b a ...
// (target: the first request within 1.05 of plain ffmpeg).
//
// Needs root and gmediarender. It makes two network namespaces joined by a veth link (nothing
// leaves the machine) and runs itself again inside the client namespace, held to --cores (the
// sender, its servers and every ffmpeg); the renderer runs on --renderer-cores.
//
//   bench_dlnastart [--runs N] [--folder F] [--cores 0,1] [--renderer-cores 2,3] [--video-buffer S]
//     N: samples a side (default 7); F: where the video clip is kept (default /tmp/mirvane-bench);
//     S: the StreamingBufferDuration setting of the video road (default 10, the smallest).
#include "BenchEnvironment.h"
#include "SampleSeries.h"

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/SenderHost.h"
#include "media/MVFileServer.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "platform/ChildProcess.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>
#include <unistd.h>

#include "support/GMediaRenderPeer.h"

namespace {

using mv::bench::SampleSeries;

constexpr const char* kInnerFlag = "MIRVANE_DLNA_BENCH_INNER";
constexpr const char* kRendererNamespace = "MIRVANE_DLNA_BENCH_RENDERER_NS";
constexpr const char* kClientInterface = "mvbc0";
constexpr const char* kRendererInterface = "mvbr0";

struct Options
{
    int runs = 7;
    QString folder = QStringLiteral("/tmp/mirvane-bench");
    QString cores = QStringLiteral("0,1");
    QString rendererCores = QStringLiteral("2,3");
    int videoBuffer = 10;
};

Options parseOptions(const QStringList& arguments)
{
    const auto named = mv::bench::namedArguments(arguments);
    Options options;
    options.runs = qMax(1, named.value(QStringLiteral("runs"), QString::number(options.runs)).toInt());
    options.folder = named.value(QStringLiteral("folder"), options.folder);
    options.cores = named.value(QStringLiteral("cores"), options.cores);
    options.rendererCores = named.value(QStringLiteral("renderer-cores"), options.rendererCores);
    options.videoBuffer =
        qMax(1, named.value(QStringLiteral("video-buffer"), QString::number(options.videoBuffer)).toInt());
    return options;
}

// ---- Inside the client namespace

// The controller's part, as far as a start needs it: the playing item, the file server, alerts.
class BenchHost : public mv::SenderHost
{
public:
    mv::MainViewInterface* mainView() const override { return nullptr; }
    PlaylistItemPtr playingItem() const override { return item; }
    bool isCurrentSender(const MVDeviceSender* sender) const override { return sender == current; }
    void stopPlayback() override { failure = QStringLiteral("the sender stopped the stream"); }
    void runAlertWithTitle(const QString& title, const QString& info, mv::AlertStyle) override
    {
        failure = title + QStringLiteral(": ") + info;
    }
    QString serveFileAtPath(const QString& path, const QString& mimeType,
                            const QString& forcedSubtitleURL) override
    {
        return fileServer->serveFileAtPath(path, mimeType, forcedSubtitleURL);
    }
    quint16 fileServerPort() override { return fileServer->listeningPort(); }

    MVFileServer* fileServer = nullptr;
    PlaylistItemPtr item;
    const MVDeviceSender* current = nullptr;
    QString failure;
};

// The DLNA sender, noting when the renderer's first PLAYING event reached it.
class TimedDlnaSender : public DlnaSender
{
public:
    TimedDlnaSender(std::shared_ptr<UPPMediaRendererDevice> renderer, const QElapsedTimer& clock)
        : DlnaSender(std::move(renderer)), m_clock(clock)
    {}
    void eventReceived(const QVariantMap& event) override
    {
        const QVariantMap variables = event.value(QStringLiteral("Event")).toMap();
        if (playingAt < 0 && variables.value(QStringLiteral("TransportState")) == QLatin1String("PLAYING"))
            playingAt = m_clock.nsecsElapsed() / 1e9;
        DlnaSender::eventReceived(event);
    }
    double playingAt = -1;

private:
    const QElapsedTimer& m_clock;
};

// gmediarender in the renderer namespace, started as the renderer peer of the tests starts it,
// and started again when it ends (it can abort on a race of its own under load).
class Renderer
{
public:
    Renderer(QString rendererNamespace, QString cores, QString logFile)
        : m_namespace(std::move(rendererNamespace)), m_cores(std::move(cores)), m_logFile(std::move(logFile))
    {}
    ~Renderer() { stop(); }

    bool start()
    {
        ++m_starts;
        m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        m_process.setStandardErrorFile(m_logFile + QStringLiteral(".stderr"), QIODevice::Append);
        m_process.start("ip", {"netns", "exec", m_namespace, "taskset", "-c", m_cores, "gmediarender", "-I",
                               kRendererInterface, "-f", "BenchRenderer", "--gstout-audiopipe",
                               "audioconvert ! audioresample ! fakesink sync=true", "--gstout-videosink",
                               "fakesink", "--logfile", m_logFile});
        return m_process.waitForStarted(5000);
    }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    int starts() const { return m_starts; }
    void stop()
    {
        if (!isRunning())
            return;
        ::kill(static_cast<pid_t>(m_process.processId()), SIGINT);
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

private:
    QString m_namespace;
    QString m_cores;
    QString m_logFile;
    QProcess m_process;
    int m_starts = 0;
};

std::shared_ptr<UPPMediaRendererDevice> discoverRenderer(UPPDiscovery& discovery)
{
    for (int attempt = 0; attempt < 15; ++attempt) {
        discovery.startBrowsingForServices("urn:schemas-upnp-org:device:MediaRenderer:1");
        const bool found = mv::bench::runEventLoopUntil(
            [&] { return !discovery.availableDevices().isEmpty(); }, std::chrono::seconds(2), 20);
        if (found)
            return std::dynamic_pointer_cast<UPPMediaRendererDevice>(discovery.availableDevices().first());
    }
    return nullptr;
}

QString transportState(UPPMediaRendererDevice& renderer)
{
    QString state;
    bool answered = false;
    renderer.avTransportService()->getTransportInfo("0", [&](const QVariantMap& response, const UPPError&) {
        state = response.value(QStringLiteral("CurrentTransportState")).toString();
        answered = true;
    });
    mv::bench::runEventLoopUntil([&] { return answered; }, std::chrono::seconds(5), 5);
    return state;
}

struct StartSample
{
    double probed = -1;     // the probe of the media done (the sender went on from PlayRequested)
    double segmenting = -1; // the segmenter started (HLS)
    double handOver = -1;   // the stream handed to the renderer (SetAVTransportURI sent)
    double playing = -1;    // the renderer's PLAYING event
    double firstRequest = -1; // the renderer's first request to our servers
    double position = -1;   // the first position above 0
    QString failure;
    // The sender's ffmpeg arguments for the segments it waited for, outside the sender's folder.
    QStringList referenceArguments;
};

struct Road
{
    QString name;
    QString clip;
    bool native = false;
    int buffer = 0;    // the StreamingBufferDuration setting; 0: the default
    double target = 0; // the most the first request may take, as a ratio to plain ffmpeg; 0: none
};

class Bench
{
public:
    Bench(Renderer& renderer, const QString& folder) : m_rendererProcess(renderer), m_folder(folder) {}

    bool setUp()
    {
        m_fileServer.start(0);
        m_host.fileServer = &m_fileServer;
        return m_fileServer.isRunning() && rediscover();
    }

    bool rediscover()
    {
        m_discovery = std::make_unique<UPPDiscovery>();
        m_discovery->setEventSubscriptionManager(&m_subscriptions);
        m_discovery->setPreferredInterfaceProvider([] { return QString::fromLatin1(kClientInterface); });
        m_renderer = discoverRenderer(*m_discovery);
        return m_renderer != nullptr;
    }

    void configure(const Road& road)
    {
        MVUserDefaults::store().setBool("UseNativePlayback", road.native);
        if (road.buffer > 0)
            MVUserDefaults::store().setInteger("StreamingBufferDuration", road.buffer);
        else
            MVUserDefaults::store().removeObjectForKey("StreamingBufferDuration");
    }

    int precacheSegments() const { return m_precacheSegments; }
    int rendererStarts() const { return m_rendererProcess.starts(); }

    // One start; a renderer that ended meanwhile is started again for the next one.
    StartSample measure(const Road& road)
    {
        StartSample sample = measureOnce(road);
        if (!sample.failure.isEmpty()) {
            mv::bench::report("  (a start failed: %s)\n", qPrintable(sample.failure));
            if (!m_rendererProcess.isRunning()) {
                mv::bench::report("  (the renderer ended; starting it again)\n");
                if (!m_rendererProcess.start() || !rediscover())
                    mv::bench::report("  (the renderer did not come back)\n");
            }
        }
        return sample;
    }

private:
    StartSample measureOnce(const Road& road)
    {
        StartSample sample;
        if (!m_renderer) {
            sample.failure = QStringLiteral("no renderer");
            return sample;
        }
        QElapsedTimer clock;
        auto sender = std::make_shared<TimedDlnaSender>(m_renderer, clock);
        sender->setEventSubscriptionManager(&m_subscriptions);
        m_host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(road.clip));
        m_host.current = sender.get();
        m_host.failure.clear();
        sender->setHost(&m_host);

        // Both servers tell of every request (the file server within some 10 ms).
        const mv::ObserverToken requests = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationLocalServerDidReceiveRequest, nullptr, [&](const mv::Notification&) {
                if (sample.firstRequest < 0)
                    sample.firstRequest = clock.nsecsElapsed() / 1e9;
            });
        clock.start();
        sender->play(QUrl::fromLocalFile(road.clip), 0);
        const bool done = mv::bench::runEventLoopUntil(
            [&] {
                const double now = clock.nsecsElapsed() / 1e9;
                if (sample.probed < 0 && sender->state() != MVDeviceSenderStatePlayRequested)
                    sample.probed = now;
                if (sample.segmenting < 0 && sender->state() == MVDeviceSenderStatePresegmenting)
                    sample.segmenting = now;
                if (sample.handOver < 0 && sender->state() == MVDeviceSenderStatePlaying)
                    sample.handOver = now;
                if (sample.position < 0 && sender->currentPosition() > 0)
                    sample.position = now;
                return (sender->playingAt >= 0 && sample.position >= 0 && sample.firstRequest >= 0) ||
                       !m_host.failure.isEmpty() || sender->state() == MVDeviceSenderStateStopped;
            },
            std::chrono::seconds(180));
        sample.playing = sender->playingAt;
        if (!m_host.failure.isEmpty())
            sample.failure = m_host.failure;
        else if (!done || sample.playing < 0 || sample.position < 0 || sample.firstRequest < 0)
            sample.failure =
                QStringLiteral("no PLAYING event, first request and first position within 180 s");

        if (const auto server = sender->hlsServer()) {
            const auto segmenter = server->segmenter();
            const auto media = sender->streamingMedia();
            const auto plan = MVDeviceSender::presegmentPlan(0, segmenter->segmentLength(),
                                                             segmenter->bufferDuration(), media->duration());
            sample.referenceArguments = segmenter->argumentsForFFmpegSegmentationTask(
                0, float(plan.segmentCount) * segmenter->segmentLength());
            sample.referenceArguments.last() =
                ZRFFmpeg::escapedForOutputPattern(QDir(m_folder).filePath(QStringLiteral("plain"))) +
                QStringLiteral("/%d.ts");
            m_precacheSegments = plan.segmentCount;
        }
        sender->stopPlayback();
        mv::bench::runEventLoopUntil(
            [&] {
                const QString state = transportState(*m_renderer);
                return state == QLatin1String("STOPPED") || state == QLatin1String("NO_MEDIA_PRESENT") ||
                       state.isEmpty();
            },
            std::chrono::seconds(5), 100);
        sender->setHost(nullptr);
        m_host.current = nullptr;
        mv::bench::runEventLoopFor(std::chrono::milliseconds(300));
        return sample;
    }

    Renderer& m_rendererProcess;
    QString m_folder;
    UPPEventSubscriptionManager m_subscriptions;
    std::unique_ptr<UPPDiscovery> m_discovery;
    std::shared_ptr<UPPMediaRendererDevice> m_renderer;
    MVFileServer m_fileServer;
    BenchHost m_host;
    int m_precacheSegments = 0;
};

// Plain ffmpeg with the arguments; its seconds, or -1 when it failed.
double runPlainFFmpeg(const QStringList& arguments, const QString& folder)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QElapsedTimer timer;
    timer.start();
    const auto result = mv::ChildProcess::run(ZRFFmpeg::programPath(), arguments);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!result.succeeded()) {
        mv::bench::report("  (plain ffmpeg failed: %s)\n", result.standardError.right(300).constData());
        return -1;
    }
    return seconds;
}

void printLine(const char* what, const QString& figure, const QString& target = QString())
{
    mv::bench::report("  %-34s %s%s\n", what, qPrintable(figure), qPrintable(target));
}

void printNativeRoad(Bench& bench, const Road& road, int runs)
{
    bench.configure(road);
    bench.measure(road); // warm-up: caches, the renderer's pipeline
    SampleSeries playing;
    SampleSeries request;
    SampleSeries position;
    for (int i = 0; i < runs; ++i) {
        const StartSample sample = bench.measure(road);
        if (!sample.failure.isEmpty())
            continue;
        playing.add(sample.playing);
        request.add(sample.firstRequest);
        position.add(sample.position);
    }
    mv::bench::report("%s\n", qPrintable(road.name));
    printLine("play to PLAYING event:", playing.describe(QStringLiteral(" s")));
    printLine("play to first media request:", request.describe(QStringLiteral(" s")),
              QStringLiteral("   target <= 0.50 s: %1").arg(request.verdictAtMost(0.5)));
    printLine("play to first position:", position.describe(QStringLiteral(" s")),
              QStringLiteral("   (the position is polled once a second)"));
}

void printHlsRoad(Bench& bench, const Road& road, int runs, const QString& folder)
{
    bench.configure(road);
    StartSample last = bench.measure(road); // warm-up, and the arguments of the reference
    SampleSeries probed;
    SampleSeries segmenting;
    SampleSeries handOver;
    SampleSeries playing;
    SampleSeries position;
    const QString plainFolder = QDir(folder).filePath(QStringLiteral("plain"));
    const auto comparison = mv::bench::compareAlternately(
        runs,
        [&] {
            const StartSample sample = bench.measure(road);
            if (!sample.failure.isEmpty())
                return -1.0;
            last = sample;
            probed.add(sample.probed);
            segmenting.add(sample.segmenting);
            handOver.add(sample.handOver);
            playing.add(sample.playing);
            position.add(sample.position);
            return sample.firstRequest;
        },
        [&] {
            return last.referenceArguments.isEmpty() ? -1.0
                                                     : runPlainFFmpeg(last.referenceArguments, plainFolder);
        });
    mv::bench::report("%s (%d segments before the hand-over)\n", qPrintable(road.name),
                      bench.precacheSegments());
    printLine("play to the probe's end:", probed.describe(QStringLiteral(" s")));
    printLine("play to the segmenter's start:", segmenting.describe(QStringLiteral(" s")));
    printLine("play to hand-over:", handOver.describe(QStringLiteral(" s")));
    printLine("play to PLAYING event:", playing.describe(QStringLiteral(" s")));
    printLine("play to first media request:", comparison.a.describe(QStringLiteral(" s")));
    printLine("play to first position:", position.describe(QStringLiteral(" s")));
    printLine("plain ffmpeg, the same segments:", comparison.b.describe(QStringLiteral(" s")));
    printLine("first request / plain ffmpeg:", comparison.ratios.describe(QString(), 3),
              road.target > 0 ? QStringLiteral("   target <= %1: %2")
                                    .arg(road.target, 0, 'f', 2)
                                    .arg(comparison.ratios.verdictAtMost(road.target))
                              : QStringLiteral("   (no target)"));
    if (comparison.failedPairs > 0)
        printLine("failed pairs:", QString::number(comparison.failedPairs));
    mv::bench::report("  arguments: %s\n", qPrintable(last.referenceArguments.join(u' ')));
}

int runInner(const Options& options)
{
    const QString log = QDir(options.folder).filePath(QStringLiteral("dlnastart.log"));
    if (!mv::bench::divertProgramOutput(log)) {
        mv::bench::report("Could not write %s.\n", qPrintable(log));
        return 1;
    }
    QTemporaryDir folder;
    const QString wav = folder.filePath("clip.wav");
    if (!mv::ChildProcess::run(ZRFFmpeg::programPath(),
                               ZRFFmpeg::arguments({"-y", "-f", "lavfi", "-i", "sine=duration=30", wav}))
             .succeeded()) {
        mv::bench::report("Could not make the WAV clip.\n");
        return 1;
    }
    const QString video = mv::bench::videoClip(options.folder);
    if (video.isEmpty())
        return 1;

    Renderer renderer(qEnvironmentVariable(kRendererNamespace), options.rendererCores,
                      folder.filePath("renderer.log"));
    Bench bench(renderer, folder.path());
    if (!renderer.start() || !bench.setUp()) {
        mv::bench::report("The renderer did not answer, or the file server did not start.\n");
        return 1;
    }
    mv::bench::report(
        "\n== DLNA start of playback on gmediarender: Mirvane and its ffmpeg on cores %s, the renderer "
        "on %s; %d samples a side, alternating ==\n",
        qPrintable(options.cores), qPrintable(options.rendererCores), options.runs);
    printNativeRoad(bench, {QStringLiteral("native, 30-s WAV"), wav, true, 0}, options.runs);
    printHlsRoad(bench, {QStringLiteral("HLS, 30-s WAV"), wav, false, 0}, options.runs, folder.path());
    printHlsRoad(bench,
                 {QStringLiteral("HLS, 1080p H.264 + AC-3, buffer setting %1 s").arg(options.videoBuffer),
                  video, false, options.videoBuffer, 1.05},
                 options.runs, folder.path());
    mv::bench::report("(Mirvane's and the renderer's messages: %s)\n", qPrintable(log));
    if (bench.rendererStarts() > 1)
        mv::bench::report("The renderer was started %d times (it ended during the run).\n",
                          bench.rendererStarts());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Settings and working folders of the run stay private (the inner run inherits them).
    QTemporaryDir home;
    if (!qEnvironmentVariableIsSet(kInnerFlag))
        mv::bench::usePrivateSettingsFolders(home.path());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirvane"));
    const Options options = parseOptions(app.arguments());
    const QList<int> cores = mv::bench::parseCores(options.cores);
    if (cores.isEmpty() || mv::bench::parseCores(options.rendererCores).isEmpty()) {
        mv::bench::report("Cores are written as 0,1 or 2-3.\n");
        return 1;
    }

    if (qEnvironmentVariableIsSet(kInnerFlag)) {
        if (!mv::bench::pinToCores(cores)) {
            mv::bench::report("Could not hold the run to cores %s.\n", qPrintable(options.cores));
            return 1;
        }
        // The renderer (started outside this run) counts as other work, on cores of its own.
        mv::bench::watchOtherWork(int(cores.size() + mv::bench::parseCores(options.rendererCores).size()));
        return runInner(options);
    }

    const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite();
    if (!missing.isEmpty()) {
        mv::bench::report("Cannot run: %s.\n", qPrintable(missing));
        return 1;
    }
    // Made here, before the measured runs, so that the clip's making is never timed.
    if (mv::bench::videoClip(options.folder).isEmpty())
        return 1;
    mv::test::GMediaRenderPeer peer(
        {QStringLiteral("bd"), kClientInterface, kRendererInterface, "10.97.0.1", "10.97.0.2"});
    const QString failure = peer.setUp();
    if (!failure.isEmpty()) {
        mv::bench::report("Could not make the network namespaces: %s\n", qPrintable(failure));
        return 1;
    }
    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kInnerFlag, "1");
    environment.insert(kRendererNamespace, peer.peerNamespace());
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList arguments = {"netns", "exec", peer.clientNamespace(),
                             QCoreApplication::applicationFilePath()};
    arguments << app.arguments().mid(1);
    inner.start("ip", arguments);
    inner.waitForFinished(-1);
    return inner.exitStatus() == QProcess::NormalExit ? inner.exitCode() : 1;
}
