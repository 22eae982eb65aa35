// Mirroring latency, glass to glass: a clock on a private X screen draws the monotonic time as
// blocks (bench_latencyclock), Mirvane mirrors that screen with the system sound, a receiver
// decodes the stream and hands its decoded frames, as it presents them, to bench_latencyreader,
// which reads the time back: latency = time of arrival - time drawn, for every frame.
//
// Two roads, each beside plain ffmpeg with the same capture and encoding arguments writing
// straight to the same decoder (no server):
// - DLNA: the DLNA sender mirrors to gmediarender (its live MPEG-TS stream from the file server);
//   gmediarender runs in a network namespace of its own with a video pipeline that writes the
//   decoded frames to a named pipe. Two renderers: one as it comes, one with its buffering off
//   (the difference is the receiver's own buffering). Reference: the capture's ffmpeg command line
//   into GStreamer's decodebin (what gmediarender's playbin decodes with).
// - live HLS: the live HLS server and its segmenter, started as the HLS senders start them; a
//   GStreamer HLS client (hlsdemux) follows the live playlist once the sender would hand it over,
//   and decodes with the same decodebin. Reference: the segmenter's capture and encoding
//   arguments, MPEG-TS to the standard output, into that decodebin.
// Mirvane (this process: the senders and servers) and its ffmpeg are held to the first --cores
// cores; the screen, the clock, the receivers and the reader run on the others. Mirvane's CPU
// (share of one core, averaged) and memory (largest resident size) are sampled once a second.
//
// The latency is fixed at each start (where the receiver's buffer begins), so each road is started
// --starts times (at least 7), alternately with its reference (a b b a ...): each start gives its
// median latency, and the road's figure is the median of those with their spread, and of the
// ratios to the reference started beside it, with a verdict on the target (at most 1.10 times
// plain ffmpeg's) only when the spread and the other work on the machine allow one.
//
// Needs root (the namespaces; nothing leaves the machine), gmediarender, gst-launch-1.0, Xvfb and
// pulseaudio. It runs itself again inside the client namespace for the measurements.
//
//   bench_mirroringlatency [--seconds S] [--starts K] [--cores N] [--roads dlna,hls]
//     (defaults: 20 s a start, 7 starts a side, 2 cores)
#include "BenchEnvironment.h"
#include "SampleSeries.h"

#include "base/MVUserDefaults.h"
#include "core/SenderFakes.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVAudioManager.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "renderers/DlnaSender.h"
#include "renderers/RokuSender.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>

#include "support/GMediaRenderPeer.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

namespace {

constexpr const char* kInnerFlag = "MIRVANE_LATENCY_BENCH_INNER";
constexpr const char* kRendererFolder = "MIRVANE_LATENCY_BENCH_RENDERERS";
// The inner run writes its report here; its own output (the program's log) goes to a log file.
constexpr const char* kReportFile = "MIRVANE_LATENCY_BENCH_REPORT";
constexpr const char* kClientInterface = "mvlc0";
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The decoded frames go to the reader scaled down to this size, in 8-bit grey.
constexpr int kFrameWidth = 256;
constexpr int kFrameHeight = 144;
constexpr double kSettleSeconds = 3;

// The two gmediarenders: as it comes (its own buffering), and with its buffering off, which shows
// how much of the DLNA latency is the receiver's.
struct Renderer
{
    const char* name;
    const char* uuid;
    const char* port;
    const char* bufferSeconds; // nullptr: gmediarender's default
    const char* label;
};
constexpr Renderer kRenderers[] = {
    {"LatencyRenderer", "6c61746e-0000-4000-8000-000000000001", "49152", nullptr, "gmediarender as it comes"},
    {"LatencyRendererUnbuffered", "6c61746e-0000-4000-8000-000000000002", "49200", "0",
     "gmediarender, buffering off"},
};

struct Options
{
    double seconds = 20;
    int starts = 7;
    int cores = 2;
    QStringList roads{QStringLiteral("dlna"), QStringLiteral("hls")};
};

// The receivers' video output: the decoded frames, scaled, grey, written as they are presented.
QString frameSink(const QString& pipe)
{
    return QStringLiteral("videoconvert ! videoscale add-borders=false ! "
                          "video/x-raw,format=GRAY8,width=%1,height=%2 ! "
                          "filesink location=%3 buffer-mode=unbuffered sync=true")
        .arg(kFrameWidth)
        .arg(kFrameHeight)
        .arg(pipe);
}

const QString kAudioSink = QStringLiteral("audioconvert ! audioresample ! fakesink sync=true");

// ---- Report

// Lines of the inner run's report (the report file; standard output when there is none).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    static FILE* out = [] {
        const QByteArray path = qgetenv(kReportFile);
        FILE* file = path.isEmpty() ? nullptr : std::fopen(path.constData(), "a");
        return file ? file : stdout;
    }();
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(out, format, arguments);
    va_end(arguments);
    std::fflush(out);
}

// ---- Cores

void holdToCores(int first, int count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = first; i < first + count && i < CPU_SETSIZE; ++i)
        CPU_SET(i, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Children that are not Mirvane's run on the cores Mirvane does not use, and end with this process.
void runBeside(QProcess& process, int mirvaneCores)
{
    process.setChildProcessModifier([mirvaneCores] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const long all = ::sysconf(_SC_NPROCESSORS_ONLN);
        if (all > mirvaneCores)
            holdToCores(mirvaneCores, int(all) - mirvaneCores);
    });
}

// The screen (Xvfb and the clock) is the glass, not part of a road: real-time priority, so that a
// busy machine does not hold back the pictures that every road starts from.
void giveScreenPriority(qint64 pid)
{
    sched_param priority{};
    priority.sched_priority = 10;
    if (pid > 0 && sched_setscheduler(pid_t(pid), SCHED_FIFO, &priority) != 0)
        say("Could not give the screen (process %lld) real-time priority.\n", (long long)pid);
}

// ---- Mirvane's CPU and memory

// Samples this process and its ffmpeg children from /proc once a second.
class UsageMeter
{
public:
    struct Figures
    {
        double cpu = 0;     // percent of one core, averaged
        double peakMiB = 0; // largest resident size
    };

    void sample()
    {
        const qint64 now = m_clock.isValid() ? m_clock.nsecsElapsed() : 0;
        if (!m_clock.isValid())
            m_clock.start();
        const Reading self = read(QStringLiteral("/proc/self/stat"));
        Reading ffmpeg;
        for (const qint64 pid : mv::bench::childProcesses(QStringLiteral("ffmpeg"))) {
            const Reading child = read(QStringLiteral("/proc/%1/stat").arg(pid));
            ffmpeg.ticks += child.ticks;
            ffmpeg.rssPages += child.rssPages;
        }
        if (m_samples > 0) {
            // An ffmpeg that ended between samples takes its ticks with it: count only growth.
            m_selfTicks += qMax<qint64>(0, self.ticks - m_lastSelf);
            m_ffmpegTicks += qMax<qint64>(0, ffmpeg.ticks - m_lastFfmpeg);
            m_elapsedNs = now;
        }
        m_lastSelf = self.ticks;
        m_lastFfmpeg = ffmpeg.ticks;
        m_selfPeak = qMax(m_selfPeak, self.rssPages);
        m_ffmpegPeak = qMax(m_ffmpegPeak, ffmpeg.rssPages);
        ++m_samples;
    }
    Figures mirvane() const { return figures(m_selfTicks, m_selfPeak); }
    Figures ffmpeg() const { return figures(m_ffmpegTicks, m_ffmpegPeak); }

private:
    struct Reading
    {
        qint64 ticks = 0;
        qint64 rssPages = 0;
    };

    static Reading read(const QString& path)
    {
        Reading reading;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return reading;
        const QByteArray text = file.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0)
            return reading;
        // After the name: state ppid ... utime(14) stime(15) ... rss(24), counted from the pid.
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        if (fields.size() < 22)
            return reading;
        reading.ticks = fields.at(11).toLongLong() + fields.at(12).toLongLong();
        reading.rssPages = fields.at(21).toLongLong();
        return reading;
    }

    Figures figures(qint64 ticks, qint64 pages) const
    {
        Figures result;
        if (m_elapsedNs > 0)
            result.cpu = double(ticks) / double(::sysconf(_SC_CLK_TCK)) / (double(m_elapsedNs) / 1e9) * 100.0;
        result.peakMiB = double(pages) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
        return result;
    }

    QElapsedTimer m_clock;
    qint64 m_elapsedNs = 0;
    int m_samples = 0;
    qint64 m_lastSelf = 0;
    qint64 m_lastFfmpeg = 0;
    qint64 m_selfTicks = 0;
    qint64 m_ffmpegTicks = 0;
    qint64 m_selfPeak = 0;
    qint64 m_ffmpegPeak = 0;
};

// ---- One measurement

struct Measurement
{
    QMap<QString, QString> values; // the reader's "result" line
    UsageMeter::Figures mirvane;
    UsageMeter::Figures ffmpeg;
    QString problem;

    double number(const char* key) const { return values.value(QString::fromLatin1(key), "-1").toDouble(); }
};

// The reader on the named pipe `pipe` (made when missing); the receiver writes to it.
class FrameReader
{
public:
    FrameReader(const QString& pipe, const Options& options) : m_pipe(pipe), m_options(options)
    {
        if (!QFile::exists(m_pipe))
            ::mkfifo(m_pipe.toLocal8Bit().constData(), 0666);
        runBeside(m_process, options.cores);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QCoreApplication::applicationDirPath() + QStringLiteral("/bench_latencyreader"),
            {QStringLiteral("--input"), m_pipe, QStringLiteral("--width"), QString::number(kFrameWidth),
             QStringLiteral("--height"), QString::number(kFrameHeight), QStringLiteral("--seconds"),
             QString::number(options.seconds), QStringLiteral("--settle"), QString::number(kSettleSeconds)});
        m_process.waitForStarted(5000);
    }
    ~FrameReader() { mv::test::stopServerProcess(m_process); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Waits for the reader's result (the first frame, then the run), sampling the meter meanwhile.
    Measurement wait(UsageMeter& meter)
    {
        Measurement result;
        QByteArray output;
        QElapsedTimer timer;
        timer.start();
        const qint64 limit = (qint64(m_options.seconds) + 150) * 1000;
        while (!output.contains('\n') && m_process.state() != QProcess::NotRunning &&
               timer.elapsed() < limit) {
            meter.sample();
            mv::test::spinEventLoop(std::chrono::milliseconds(1000));
            output += m_process.readAllStandardOutput();
        }
        output += m_process.readAllStandardOutput();
        result.mirvane = meter.mirvane();
        result.ffmpeg = meter.ffmpeg();
        const QString line = QString::fromUtf8(output).section(QLatin1Char('\n'), 0, 0).trimmed();
        if (!line.startsWith(QLatin1String("result ")) || line.startsWith(QLatin1String("result none"))) {
            result.problem = line.isEmpty() ? QStringLiteral("the receiver gave no frames") : line;
            return result;
        }
        for (const QString& pair : line.mid(7).split(QLatin1Char(' '), Qt::SkipEmptyParts))
            result.values.insert(pair.section(QLatin1Char('='), 0, 0), pair.section(QLatin1Char('='), 1));
        return result;
    }

private:
    QString m_pipe;
    Options m_options;
    QProcess m_process;
};

// gst-launch-1.0 with `pipeline` (shell words), beside Mirvane.
void startGStreamer(QProcess& process, const QString& pipeline, const Options& options)
{
    runBeside(process, options.cores);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("exec gst-launch-1.0 -q ") + pipeline});
}

// Plain ffmpeg with `arguments` (its output "pipe:1") straight into `decoder`'s standard input;
// ffmpeg is held to Mirvane's cores like Mirvane's own.
Measurement measureReference(const QStringList& arguments, const QString& decoder, const QString& pipe,
                             const Options& options)
{
    FrameReader reader(pipe, options);
    QProcess decoding;
    QProcess ffmpeg;
    ffmpeg.setStandardOutputProcess(&decoding); // before either starts
    startGStreamer(decoding, decoder, options);
    mv::test::endWithParent(ffmpeg);
    ffmpeg.setStandardErrorFile(QProcess::nullDevice());
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"), arguments);
    UsageMeter meter;
    Measurement result = reader.wait(meter);
    mv::test::stopServerProcess(ffmpeg);
    mv::test::stopServerProcess(decoding);
    return result;
}

// ---- The roads (inside the client namespace)

QString loopbackMonitor()
{
    return MVAudioManager::kLoopbackDeviceUID + QStringLiteral(".monitor");
}

// The receivers' decoding: GStreamer's decodebin (the MPEG-TS demuxer, the H.264 parser and decoder
// that gmediarender's playbin and the HLS client pick too) into the sinks, without any buffering
// before playing. The queues have no limit, so that a stream whose sound runs ahead of its picture
// never starves the picture.
QString decoder(const QString& pipe)
{
    const QString queue = QStringLiteral("queue max-size-buffers=0 max-size-bytes=0 max-size-time=0");
    return QStringLiteral("decodebin name=d d. ! video/x-raw ! %1 ! %2 d. ! audio/x-raw ! %1 ! %3")
        .arg(queue, frameSink(pipe), kAudioSink);
}

const MVCaptureEngine::Screen kScreen{QStringLiteral("bench"), QRect(0, 0, kWidth, kHeight), 1.0};

// The controller's part in DLNA mirroring: the file server serves the capture stream under a name
// of the session, with the type the sender chose from the renderer's list.
class MirroringHost : public mv::test::FakeSenderHost
{
public:
    MirroringHost(mv::test::CallLog& log, MVFileServer& fileServer)
        : FakeSenderHost(log), m_fileServer(fileServer)
    {}
    quint16 fileServerPort() override { return m_fileServer.listeningPort(); }
    QString serveCaptureStream() override { return m_fileServer.serveCaptureStream(); }
    void setCaptureStreamContentType(const QString& type) override
    {
        m_fileServer.setCaptureContentType(type.toUtf8());
    }
    void stopServingCaptureStream() override { m_fileServer.stopServingCaptureStream(); }

private:
    MVFileServer& m_fileServer;
};

// The DLNA sender mirrors to the gmediarender called `name`, whose video pipeline writes to
// `rendererPipe`.
Measurement dlnaRoad(const QString& name, const QString& rendererPipe, const Options& options)
{
    UPPEventSubscriptionManager subscriptions;
    UPPDiscovery discovery;
    discovery.setEventSubscriptionManager(&subscriptions);
    discovery.setPreferredInterfaceProvider([] { return QString::fromLatin1(kClientInterface); });
    std::shared_ptr<UPPMediaRendererDevice> renderer;
    auto find = [&] {
        for (const auto& device : discovery.availableDevices()) {
            if (device->friendlyName() == name)
                renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(device);
        }
        return renderer != nullptr;
    };
    for (int attempt = 0; attempt < 15 && !find(); ++attempt) {
        discovery.startBrowsingForServices("urn:schemas-upnp-org:device:MediaRenderer:1");
        mv::test::waitUntil(find, std::chrono::seconds(2));
    }
    MVFileServer fileServer;
    Measurement result;
    if (!renderer || !fileServer.start(0)) {
        result.problem = QStringLiteral("the renderer did not answer, or the file server did not start");
        return result;
    }
    FrameReader reader(rendererPipe, options);
    auto sender = std::make_shared<DlnaSender>(renderer);
    mv::test::CallLog log;
    MirroringHost host(log, fileServer);
    host.current = sender.get();
    sender->setHost(&host);
    sender->setEventSubscriptionManager(&subscriptions);
    UsageMeter meter;
    sender->startMirroring();
    result = reader.wait(meter);
    if (!host.alertInfos.isEmpty())
        result.problem += QStringLiteral(" (alert: %1)").arg(host.alertInfos.join(QStringLiteral("; ")));
    sender->stopPlayback();
    sender->setHost(nullptr);
    mv::test::spinEventLoop(std::chrono::milliseconds(1500));
    // The capture's ffmpeg ends in the background; the next start waits for it.
    mv::bench::waitForChildrenToEnd(QStringLiteral("ffmpeg"));
    return result;
}

Measurement dlnaReference(const QString& display, const QString& pipe, const Options& options)
{
    const QRect pixels = kScreen.pixelGeometry();
    const MVCaptureEngine::OutputGeometry geometry = MVCaptureEngine::outputGeometry(
        pixels.size(), kScreen.scale, MVUserDefaults::scalesToFitTVWhenMirroring(),
        MVUserDefaults::mirroringQuality());
    const QStringList arguments = MVCaptureEngine::ffmpegArguments(
        display, pixels, loopbackMonitor(), MVUserDefaults::capturesCursorWhenMirroring(), geometry,
        QStringLiteral("pipe:1"));
    return measureReference(arguments, QStringLiteral("fdsrc fd=0 ! ") + decoder(pipe), pipe, options);
}

// The live HLS server and segmenter as the HLS senders start them; the client follows the
// playlist from when such a sender hands the link over.
Measurement hlsRoad(const QString& pipe, const Options& options)
{
    Measurement result;
    HLSCapturedStreamServer server(false);
    if (!server.start()) {
        result.problem = QStringLiteral("the live server did not start");
        return result;
    }
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setScreenSize(QSizeF(kScreen.geometry.size()));
    UsageMeter meter;
    segmenter.startSegmenting();
    mv::test::waitUntil(
        [&] { return segmenter.extractedSegmentCount() >= RokuSender::kMirroringStartSegment; },
        std::chrono::seconds(60));
    FrameReader reader(pipe, options);
    QProcess client;
    startGStreamer(
        client,
        QStringLiteral("souphttpsrc location=http://127.0.0.1:%1%2/livestream.m3u8 ! hlsdemux ! %3")
            .arg(server.listeningPort())
            .arg(server.pathPrefix(), decoder(pipe)),
        options);
    result = reader.wait(meter);
    mv::test::stopServerProcess(client);
    segmenter.stopSegmenting();
    server.stop();
    mv::bench::waitForChildrenToEnd(QStringLiteral("ffmpeg"));
    return result;
}

Measurement hlsReference(const QString& display, const QString& pipe, const Options& options)
{
    HLSCapturedStreamSegmenter::ArgumentInputs in;
    in.display = display;
    in.pixelGeometry = kScreen.pixelGeometry();
    in.screenSize = QSizeF(kScreen.geometry.size());
    in.scale = kScreen.scale;
    in.monitorSource = loopbackMonitor();
    in.drawsMouse = MVUserDefaults::capturesCursorWhenMirroring();
    in.scalesToFit = MVUserDefaults::scalesToFitTVWhenMirroring();
    in.quality = MVUserDefaults::mirroringQuality();
    in.outputDirectory = QDir::tempPath();
    QStringList arguments = HLSCapturedStreamSegmenter::segmentationArguments(in);
    // The same capture and encoding; MPEG-TS to the standard output in place of the segment files.
    arguments = arguments.mid(0, arguments.indexOf(QStringLiteral("-flags")));
    arguments << QStringLiteral("-muxdelay") << QStringLiteral("0") << QStringLiteral("-f")
              << QStringLiteral("mpegts") << QStringLiteral("pipe:1");
    return measureReference(arguments, QStringLiteral("fdsrc fd=0 ! ") + decoder(pipe), pipe, options);
}

// ---- Report

QString seconds(double milliseconds)
{
    return milliseconds < 0 ? QStringLiteral("n/a") : QString::number(milliseconds / 1000.0, 'f', 2) + " s";
}

QString describe(const Measurement& m)
{
    if (!m.problem.isEmpty() && m.values.isEmpty())
        return QStringLiteral("no result: %1").arg(m.problem);
    const double expected = m.number("expected");
    const double lost = m.number("lost");
    return QStringLiteral("median %1, p90 %2, max %3 (first frame %4); lost after %5 s: %6 % (%7 of %8: %9 "
                          "undecodable, %14 repeats), in the first %5 s: %10 of %11 (%12 undecodable)%13")
        .arg(seconds(m.number("median")), seconds(m.number("p90")), seconds(m.number("max")),
             seconds(m.number("first_latency")))
        .arg(kSettleSeconds)
        .arg(expected > 0 ? lost / expected * 100.0 : 0.0, 0, 'f', 2)
        .arg(lost)
        .arg(expected)
        .arg(m.number("undecodable"))
        .arg(m.number("settle_lost"))
        .arg(m.number("settle_expected"))
        .arg(m.number("settle_undecodable"))
        .arg(m.problem.isEmpty() ? QString() : QStringLiteral(" [%1]").arg(m.problem))
        .arg(m.number("repeated"));
}

QString usage(const Measurement& m, const char* who)
{
    return QStringLiteral("%1 %2 % CPU, %3 MiB; its ffmpeg %4 % CPU, %5 MiB")
        .arg(QLatin1String(who))
        .arg(m.mirvane.cpu, 0, 'f', 1)
        .arg(m.mirvane.peakMiB, 0, 'f', 0)
        .arg(m.ffmpeg.cpu, 0, 'f', 1)
        .arg(m.ffmpeg.peakMiB, 0, 'f', 0);
}

// One road's starts: the median latency of each, and its ratio to the reference started beside it.
struct RoadSeries
{
    QString label;
    mv::bench::SampleSeries medians; // seconds
    mv::bench::SampleSeries ratios;
    Measurement first; // the first start, in full
    int failed = 0;
};

// Starts every Mirvane road and the reference `options.starts` times, alternating which goes
// first, and reports them; false (and a line that names them) when a road gave no result at all.
bool compareRoads(const char* title, QList<RoadSeries>& mirvane, const std::function<Measurement(int)>& ours,
                  const std::function<Measurement()>& plain, const Options& options)
{
    RoadSeries reference{QStringLiteral("plain ffmpeg, straight to the decoder"), {}, {}, {}, 0};
    for (int start = 0; start < options.starts; ++start) {
        QList<Measurement> results(mirvane.size());
        Measurement plainResult;
        const auto runOurs = [&] {
            for (int road = 0; road < mirvane.size(); ++road)
                results[road] = ours(road);
        };
        if (start % 2 == 0) {
            runOurs();
            plainResult = plain();
        } else {
            plainResult = plain();
            runOurs();
        }
        const double plainMedian = plainResult.number("median");
        if (start == 0)
            reference.first = plainResult;
        if (plainMedian > 0)
            reference.medians.add(plainMedian / 1000.0);
        else
            ++reference.failed;
        QString line = QStringLiteral("  start %1:").arg(start + 1);
        for (int road = 0; road < mirvane.size(); ++road) {
            const double median = results[road].number("median");
            if (start == 0)
                mirvane[road].first = results[road];
            if (median <= 0) {
                ++mirvane[road].failed;
                line += QStringLiteral(" %1 no result;").arg(mirvane[road].label);
                continue;
            }
            mirvane[road].medians.add(median / 1000.0);
            if (plainMedian > 0)
                mirvane[road].ratios.add(median / plainMedian);
            line += QStringLiteral(" %1 %2;").arg(mirvane[road].label, seconds(median));
        }
        say("%s plain ffmpeg %s\n", qPrintable(line), qPrintable(seconds(plainMedian)));
    }
    say("%s\n", title);
    for (const RoadSeries& road : mirvane) {
        say("  Mirvane, %s:\n    first start: %s\n    %s\n", qPrintable(road.label),
            qPrintable(describe(road.first)), qPrintable(usage(road.first, "Mirvane")));
        say("    median latency of the starts: %s%s\n",
            qPrintable(road.medians.describe(QStringLiteral(" s"))),
            road.failed > 0 ? qPrintable(QStringLiteral(" (%1 starts failed)").arg(road.failed)) : "");
        say("    / plain ffmpeg's: %s   target <= 1.10: %s\n", qPrintable(road.ratios.describe(QString(), 2)),
            qPrintable(road.ratios.verdictAtMost(1.10)));
    }
    say("  %s:\n    first start: %s\n    %s\n    median latency of the starts: %s\n",
        qPrintable(reference.label), qPrintable(describe(reference.first)),
        qPrintable(usage(reference.first, "bench")),
        qPrintable(reference.medians.describe(QStringLiteral(" s"))));
    QStringList without;
    for (const RoadSeries& road : std::as_const(mirvane)) {
        if (road.failed >= options.starts)
            without.append(road.label);
    }
    if (reference.failed >= options.starts)
        without.append(reference.label);
    if (!without.isEmpty())
        say("  NO RESULT from: %s\n", qPrintable(without.join(QStringLiteral("; "))));
    return without.isEmpty();
}

int runInner(const Options& options)
{
    mv::test::PulseTestServer pulse;
    mv::test::XvfbTestServer x11(kWidth, kHeight);
    if (!pulse.available() || !x11.available()) {
        say("Cannot run: %s %s\n", qPrintable(pulse.reason()), qPrintable(x11.reason()));
        return 1;
    }
    ::setenv("DISPLAY", x11.display().toUtf8().constData(), 1);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    if (QProcess::execute(QStringLiteral("/bin/sh"), {MVAudioManager::installerScriptPath()}) != 0) {
        say("Cannot install the loopback device.\n");
        return 1;
    }
    QProcess clock;
    runBeside(clock, options.cores);
    clock.setProcessChannelMode(QProcess::ForwardedChannels);
    clock.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_latencyclock"));
    if (!clock.waitForStarted(5000)) {
        say("The clock did not start.\n");
        return 1;
    }
    giveScreenPriority(clock.processId());
    for (const qint64 server : mv::bench::childProcesses(QStringLiteral("Xvfb"))) {
        giveScreenPriority(server);
        cpu_set_t others;
        CPU_ZERO(&others);
        for (long i = options.cores; i < ::sysconf(_SC_NPROCESSORS_ONLN); ++i)
            CPU_SET(int(i), &others);
        sched_setaffinity(pid_t(server), sizeof others, &others);
    }
    holdToCores(0, options.cores);
    // The screen, the clock, the receivers and the reader keep about two more cores busy.
    mv::bench::watchOtherWork(options.cores + 2);
    MVCaptureEngine::sharedCaptureEngine().setCaptureScreen(kScreen);
    QTemporaryDir folder;
    const QString pipe = folder.filePath(QStringLiteral("frames"));

    say("\n== Mirroring latency, glass to glass: %dx%d at 30 fps, %d starts a road of %.0f s each, "
        "alternating with the reference; Mirvane and its ffmpeg on %d cores ==\n",
        kWidth, kHeight, options.starts, options.seconds, options.cores);
    bool measured = true;
    if (options.roads.contains(QStringLiteral("dlna"))) {
        QList<RoadSeries> ours;
        for (const Renderer& renderer : kRenderers)
            ours.append({QString::fromLatin1(renderer.label), {}, {}, {}, 0});
        measured &= compareRoads(
            "DLNA: the live MPEG-TS stream to gmediarender", ours,
            [&](int road) {
                const Renderer& renderer = kRenderers[road];
                const QString rendererPipe =
                    QDir(qEnvironmentVariable(kRendererFolder)).filePath(renderer.name);
                return dlnaRoad(QString::fromLatin1(renderer.name), rendererPipe, options);
            },
            [&] { return dlnaReference(x11.display(), pipe, options); }, options);
    }
    if (options.roads.contains(QStringLiteral("hls"))) {
        QList<RoadSeries> ours{{QStringLiteral("its live HLS server"), {}, {}, {}, 0}};
        measured &= compareRoads(
            "live HLS: a GStreamer client (hlsdemux) following the live playlist", ours,
            [&](int) { return hlsRoad(pipe, options); },
            [&] { return hlsReference(x11.display(), pipe, options); }, options);
    }
    mv::test::stopServerProcess(clock);
    return measured ? 0 : 1;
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
    Options options;
    const QStringList arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments.at(i) == QLatin1String("--seconds"))
            options.seconds = qMax(10.0, arguments.at(i + 1).toDouble());
        else if (arguments.at(i) == QLatin1String("--starts"))
            options.starts = qMax(7, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QLatin1String("--cores"))
            options.cores = qMax(1, arguments.at(i + 1).toInt());
        else if (arguments.at(i) == QLatin1String("--roads"))
            options.roads = arguments.at(i + 1).split(QLatin1Char(','));
    }
    if (qEnvironmentVariableIsSet(kInnerFlag))
        return runInner(options);

    if (const QString missing = mv::test::GMediaRenderPeer::missingPrerequisite(); !missing.isEmpty()) {
        std::printf("Cannot run: %s.\n", qPrintable(missing));
        return 1;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("gst-launch-1.0")).isEmpty()) {
        std::printf("Cannot run: gst-launch-1.0 (gstreamer1.0-tools) is not installed.\n");
        return 1;
    }
    mv::test::GMediaRenderPeer network({.tag = "lt",
                                        .clientInterface = kClientInterface,
                                        .peerInterface = "mvlr0",
                                        .clientAddress = "10.96.0.1",
                                        .peerAddress = "10.96.0.2"});
    if (const QString failure = network.setUp(); !failure.isEmpty()) {
        std::printf("Could not make the network namespaces: %s\n", qPrintable(failure));
        return 1;
    }
    // Each renderer's decoded frames go to a named pipe, named after it, that the inner run reads.
    QTemporaryDir folder;
    std::vector<std::unique_ptr<QProcess>> renderers;
    for (const Renderer& renderer : kRenderers) {
        const QString name = QString::fromLatin1(renderer.name);
        ::mkfifo(folder.filePath(name).toLocal8Bit().constData(), 0666);
        QStringList command{QStringLiteral("netns"),
                            QStringLiteral("exec"),
                            network.peerNamespace(),
                            QStringLiteral("gmediarender"),
                            QStringLiteral("-I"),
                            QStringLiteral("mvlr0"),
                            QStringLiteral("-f"),
                            name,
                            QStringLiteral("-u"),
                            QString::fromLatin1(renderer.uuid),
                            QStringLiteral("-p"),
                            QString::fromLatin1(renderer.port),
                            QStringLiteral("--gstout-audiopipe"),
                            kAudioSink,
                            QStringLiteral("--gstout-videopipe"),
                            frameSink(folder.filePath(name))};
        if (renderer.bufferSeconds)
            command << QStringLiteral("--gstout-buffer-duration")
                    << QString::fromLatin1(renderer.bufferSeconds);
        auto process = std::make_unique<QProcess>();
        runBeside(*process, options.cores);
        process->setStandardOutputFile(folder.filePath(name + QStringLiteral(".log")));
        process->setStandardErrorFile(folder.filePath(name + QStringLiteral(".log")), QIODevice::Append);
        process->start(QStringLiteral("ip"), command);
        if (!process->waitForStarted(5000)) {
            std::printf("gmediarender did not start.\n");
            return 1;
        }
        renderers.push_back(std::move(process));
    }
    const QString report = folder.filePath(QStringLiteral("report.txt"));
    const QString log = folder.filePath(QStringLiteral("inner.log"));
    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kInnerFlag, "1");
    environment.insert(kRendererFolder, folder.path());
    environment.insert(kReportFile, report);
    inner.setProcessEnvironment(environment);
    inner.setStandardOutputFile(log);
    inner.setStandardErrorFile(log, QIODevice::Append);
    inner.start(QStringLiteral("ip"),
                QStringList{QStringLiteral("netns"), QStringLiteral("exec"), network.clientNamespace(),
                            QCoreApplication::applicationFilePath()} +
                    arguments.mid(1));
    inner.waitForFinished(-1);
    for (const auto& renderer : renderers) {
        ::kill(static_cast<pid_t>(renderer->processId()), SIGINT);
        if (!renderer->waitForFinished(5000)) {
            renderer->kill();
            renderer->waitForFinished(2000);
        }
    }
    QFile text(report);
    if (text.open(QIODevice::ReadOnly))
        std::printf("%s", text.readAll().constData());
    if (inner.exitCode() != 0) {
        // What the program logged last tells why the run ended early.
        QFile lines(log);
        if (lines.open(QIODevice::ReadOnly))
            std::printf("The run ended early, or a road gave no result; the end of its log:\n%s\n",
                        lines.readAll().right(4000).constData());
    }
    return inner.exitCode();
}
