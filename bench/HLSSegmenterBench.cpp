// How the HLS segmenter keeps up on a small machine. Run it with bench/hlssegmenter.sh, or as
//   bench_hlssegmenter [--folder F] [--runs N] [--cores 0,1] [--buffer S] [--parts start,seek,suspend]
// (F the working folder, default /tmp/mirvane-bench; N samples a side, default 7; held to the
// cores, default 0 and 1; S the StreamingBufferDuration setting, default the application's; the
// parts to run, default all).
//
// It makes a 3-minute 1080p H.264 + AC-3 clip with ffmpeg's lavfi sources (once; kept in the
// folder, with the run's log), then prints, each comparison measured alternately (a b b a ...):
//   1. the start: from play (the probe of the media included) to the segments that a sender waits
//      for before it hands the stream over (the buffer), beside plain ffmpeg making as many
//      segments with the same arguments (target ratio <= 1.10), and the CPU that Mirvane itself
//      used meanwhile;
//   2. a seek 60 s past the buffer: from the receiver's request for that segment to its 200, the
//      receiver asking again after each 404, beside plain ffmpeg making that one segment with the
//      same arguments (-ss) (target ratio <= 1.10);
//   3. the CPU that the suspended ffmpeg, and Mirvane itself, use while the receiver is a buffer
//      behind (target ~0), with Mirvane's event loop running; measured with a 30-s buffer so that
//      the clip is long enough to reach the suspension.

#include "BenchEnvironment.h"
#include "SampleSeries.h"

#include "base/MVUserDefaults.h"
#include "core/MVDeviceSender.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRMediaGetInfoOperation.h"
#include "platform/ChildProcess.h"
#include "platform/OperationQueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <unistd.h>

#include <cmath>
#include <future>

namespace {

using mv::bench::report;
using mv::bench::SampleSeries;

struct Options
{
    QString folder = QDir::temp().filePath(QStringLiteral("mirvane-bench"));
    int runs = 7;
    QString cores = QStringLiteral("0,1");
    float buffer = 0; // 0: the setting
    QStringList parts = {QStringLiteral("start"), QStringLiteral("seek"), QStringLiteral("suspend")};
};

Options parseOptions(const QStringList& arguments)
{
    const auto named = mv::bench::namedArguments(arguments);
    Options options;
    options.folder = named.value(QStringLiteral("folder"), options.folder);
    options.runs = qMax(1, named.value(QStringLiteral("runs"), QString::number(options.runs)).toInt());
    options.cores = named.value(QStringLiteral("cores"), options.cores);
    if (named.contains(QStringLiteral("buffer")))
        options.buffer = qMax(1.0f, named.value(QStringLiteral("buffer")).toFloat());
    if (named.contains(QStringLiteral("parts")))
        options.parts = named.value(QStringLiteral("parts")).split(u',');
    return options;
}

// Counts the finished segments of the main run, as a sender does, and notes when `wanted` were
// reached on `clock`.
class SegmentCounter : public ZRHLSSegmenterDelegate
{
public:
    void segmenterDidExtractSegment(int) override
    {
        if (++count == wanted && clock)
            reachedAt = clock->nsecsElapsed() / 1e9;
    }
    bool shouldSuspendSegmenting() override { return true; }
    int count = 0;
    int wanted = -1;
    const QElapsedTimer* clock = nullptr;
    double reachedAt = -1;
};

// The HTTP status of a GET, or -1 without an answer.
int httpStatus(quint16 port, const QByteArray& path)
{
    QTcpSocket socket;
    socket.connectToHost("127.0.0.1", port);
    if (!socket.waitForConnected(5000))
        return -1;
    socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(30000))
        reply += socket.readAll();
    const QList<QByteArray> status = reply.left(reply.indexOf("\r\n")).split(' ');
    return status.size() > 1 ? status[1].toInt() : -1;
}

double plainFFmpeg(const QStringList& arguments, const QString& folder)
{
    QDir(folder).removeRecursively();
    QDir().mkpath(folder + QStringLiteral("/stream/0"));
    QElapsedTimer timer;
    timer.start();
    const auto result = mv::ChildProcess::run(ZRFFmpeg::programPath(), arguments);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!result.succeeded()) {
        report("  (plain ffmpeg failed: %s)\n", result.standardError.right(300).constData());
        return -1;
    }
    return seconds;
}

// A server and its segmenter on a fresh working folder, as a sender makes them.
struct Stream
{
    Stream(std::shared_ptr<ZRHLSMedia> media, const QString& folder, float buffer)
    {
        QDir(folder).removeRecursively();
        server = std::make_unique<ZRHLSServer>(std::move(media), ZRHLSReceiverTraits{}, folder);
        server->setLoopbackOnly(true);
        server->start();
        segmenter = server->segmenter();
        segmenter->setBufferDuration(buffer);
        segmenter->setDelegate(&counter);
    }
    ~Stream()
    {
        segmenter->setDelegate(nullptr);
        segmenter->stopSegmenting();
        server->stop();
        // The stopped ffmpeg ends in the background; the next sample starts once it has.
        mv::bench::waitForChildrenToEnd(QStringLiteral("ffmpeg"));
    }
    SegmentCounter counter;
    std::unique_ptr<ZRHLSServer> server;
    std::shared_ptr<ZRHLSSegmenter> segmenter;
};

class Bench
{
public:
    Bench(const Options& options, QString clip, float buffer)
        : m_folder(options.folder), m_clip(std::move(clip)), m_buffer(buffer)
    {}

    bool parse()
    {
        m_media = probe(m_clip);
        return m_media && m_media->duration() > 0;
    }
    std::shared_ptr<ZRHLSMedia> media() const { return m_media; }
    int bufferSegments() const
    {
        return MVDeviceSender::presegmentPlan(0, kSegmentLength, m_buffer, m_media->duration()).segmentCount;
    }
    // The same arguments as the segmenter's, into a folder of the reference's own.
    QStringList plainArguments(float offset, float duration) const
    {
        ZRHLSSegmenter plain(m_media, nullptr);
        plain.setHlsDirectory(plainFolder());
        return plain.argumentsForFFmpegSegmentationTask(offset, duration);
    }
    QString plainFolder() const { return QDir(m_folder).filePath(QStringLiteral("plain")); }
    QString streamFolder() const { return QDir(m_folder).filePath(QStringLiteral("hls")); }

    // 1. From play, probe included, to the buffer's segments.
    double start(SampleSeries& ownCpu, SampleSeries& probeSeconds)
    {
        const double cpuBefore = mv::bench::cpuSeconds(::getpid());
        QElapsedTimer clock;
        clock.start();
        const auto media = probe(m_clip);
        if (!media)
            return -1;
        probeSeconds.add(clock.nsecsElapsed() / 1e9);
        Stream stream(media, streamFolder(), m_buffer);
        stream.counter.wanted = bufferSegments();
        stream.counter.clock = &clock;
        stream.segmenter->startSegmenting();
        mv::bench::runEventLoopUntil([&] { return stream.counter.reachedAt >= 0; }, std::chrono::minutes(30),
                                     50);
        ownCpu.add(mv::bench::cpuSeconds(::getpid()) - cpuBefore);
        return stream.counter.reachedAt;
    }

    // 2. A receiver's request for a segment 60 s past the buffer, to its 200.
    double seek(int segment, SampleSeries& notFound, SampleSeries& restart)
    {
        Stream stream(m_media, streamFolder(), m_buffer);
        stream.segmenter->forceStartSegmentingAtOffset(0);
        if (!mv::bench::runEventLoopUntil([&] { return stream.segmenter->isSegmentReady(0); },
                                          std::chrono::minutes(5)))
            return -1;
        const qint64 replaced = stream.segmenter->processID();
        QElapsedTimer clock;
        clock.start();
        // The receiver: its seconds to the 200 and the 404 answers before it; -1 s without a 200.
        auto reply = std::async(std::launch::async, [port = stream.server->listeningPort(),
                                                     prefix = stream.server->pathPrefix(), segment, clock] {
            const QByteArray path = (prefix + QStringLiteral("/stream/0/%1.ts").arg(segment)).toUtf8();
            int refusals = 0;
            while (clock.elapsed() < 120000) {
                const int status = httpStatus(port, path);
                if (status == 200)
                    return std::make_pair(clock.nsecsElapsed() / 1e9, refusals);
                if (status != 404)
                    break;
                ++refusals; // a receiver asks again
            }
            return std::make_pair(-1.0, refusals);
        });
        double restarted = -1;
        mv::bench::runEventLoopUntil(
            [&] {
                if (restarted < 0 && stream.segmenter->processID() != replaced)
                    restarted = clock.nsecsElapsed() / 1e9;
                return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(150));
        const auto [seconds, refusals] = reply.get();
        if (seconds < 0 || restarted < 0)
            return -1;
        notFound.add(refusals);
        restart.add(restarted);
        return seconds;
    }

private:
    static constexpr float kSegmentLength = 5.0f;

    // The probe that a sender runs at play.
    static std::shared_ptr<ZRHLSMedia> probe(const QString& clip)
    {
        auto media = std::make_shared<ZRHLSMedia>(clip);
        mv::OperationQueue queue(QStringLiteral("bench probe"));
        bool parsed = false;
        queue.add(
            std::make_shared<ZRMediaGetInfoOperation>(media, [&](const QVariantMap&) { parsed = true; }));
        if (!mv::bench::runEventLoopUntil([&] { return parsed; }, std::chrono::seconds(60)))
            return nullptr;
        return media;
    }

    QString m_folder;
    QString m_clip;
    float m_buffer;
    std::shared_ptr<ZRHLSMedia> m_media;
};

void printComparison(const char* what, const mv::bench::AlternatingComparison& comparison, const char* plain)
{
    report("  %-44s %s\n", what, qPrintable(comparison.a.describe(QStringLiteral(" s"))));
    report("  %-44s %s\n", plain, qPrintable(comparison.b.describe(QStringLiteral(" s"))));
    report("  %-44s %s   target <= 1.10: %s\n",
           "ratio:", qPrintable(comparison.ratios.describe(QString(), 3)),
           qPrintable(comparison.ratios.verdictAtMost(1.10)));
    if (comparison.failedPairs > 0)
        report("  %-44s %d\n", "failed pairs:", comparison.failedPairs);
}

// 3. Suspended a buffer ahead of a receiver that asks for nothing.
void measureSuspension(Bench& bench, const QString& folder)
{
    Stream stream(bench.media(), folder, 30);
    stream.server->setLastRequestedSegment(-1);
    stream.segmenter->forceStartSegmentingAtOffset(0);
    if (!mv::bench::runEventLoopUntil([&] { return stream.segmenter->isSuspended(); },
                                      std::chrono::minutes(30))) {
        report("\n3. ffmpeg was never suspended (last segment %d)\n",
               stream.segmenter->lastExtractedSegment());
        return;
    }
    const qint64 ffmpeg = stream.segmenter->processID();
    constexpr int kSeconds = 5;
    const double ffmpegBefore = mv::bench::cpuSeconds(ffmpeg);
    const double ownBefore = mv::bench::cpuSeconds(::getpid());
    mv::bench::runEventLoopFor(std::chrono::seconds(kSeconds));
    const double ffmpegUsed = mv::bench::cpuSeconds(ffmpeg) - ffmpegBefore;
    const double ownUsed = mv::bench::cpuSeconds(::getpid()) - ownBefore;
    report("\n3. Suspended after segment %d, over %d s with Mirvane's event loop running (target ~0):\n",
           stream.segmenter->lastExtractedSegment(), kSeconds);
    report("  ffmpeg %.2f%% of a core, Mirvane itself %.2f%% of a core\n", 100.0 * ffmpegUsed / kSeconds,
           100.0 * ownUsed / kSeconds);
}

void measureStart(Bench& bench, int runs)
{
    const int segments = bench.bufferSegments();
    SampleSeries ownCpu;
    SampleSeries probeSeconds;
    const QStringList startArguments = bench.plainArguments(0, float(segments) * 5.0f);
    const auto start = mv::bench::compareAlternately(
        runs, [&] { return bench.start(ownCpu, probeSeconds); },
        [&] { return plainFFmpeg(startArguments, bench.plainFolder()); });
    report("\n1. Start, %d segments:\n", segments);
    printComparison("play (probe included) to the buffer:", start, "plain ffmpeg, as many segments:");
    report("  %-44s %s\n", "of which the probe:", qPrintable(probeSeconds.describe(QStringLiteral(" s"))));
    report("  %-44s %s\n",
           "Mirvane's own CPU during the start:", qPrintable(ownCpu.describe(QStringLiteral(" s"))));
}

void measureSeek(Bench& bench, int runs, float buffer)
{
    const int seekSegment =
        std::min(int((buffer + 60.0f) / 5.0f), int(std::ceil(bench.media()->duration() / 5.0f)) - 2);
    const QStringList seekArguments = bench.plainArguments(float(seekSegment) * 5.0f, 5.0f);
    SampleSeries notFound;
    SampleSeries restart;
    const auto seek = mv::bench::compareAlternately(
        runs, [&] { return bench.seek(seekSegment, notFound, restart); },
        [&] { return plainFFmpeg(seekArguments, bench.plainFolder()); });
    report("\n2. Seek to segment %d (%d s):\n", seekSegment, seekSegment * 5);
    printComparison("request to 200 (retries after 404 included):", seek,
                    "plain ffmpeg, that segment (-ss):");
    report("  %-44s %s\n",
           "of which to the new ffmpeg's start:", qPrintable(restart.describe(QStringLiteral(" s"))));
    report("  %-44s %s\n", "404 answers before the 200:", qPrintable(notFound.describe(QString(), 1)));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parseOptions(app.arguments());
    QDir().mkpath(options.folder);
    const QString log = QDir(options.folder).filePath(QStringLiteral("hlssegmenter.log"));
    if (!mv::bench::divertProgramOutput(log)) {
        report("Could not write %s.\n", qPrintable(log));
        return 1;
    }
    if (!mv::bench::pinToCores(mv::bench::parseCores(options.cores))) {
        report("Could not hold the benchmark to cores %s.\n", qPrintable(options.cores));
        return 1;
    }
    mv::bench::watchOtherWork(int(mv::bench::parseCores(options.cores).size()));
    const QString clip = mv::bench::videoClip(options.folder);
    if (clip.isEmpty())
        return 1;
    const float buffer = options.buffer > 0 ? options.buffer : MVUserDefaults::streamingBufferDuration();
    Bench bench(options, clip, buffer);
    if (!bench.parse()) {
        report("The clip could not be probed.\n");
        return 1;
    }
    const int segments = bench.bufferSegments();
    report("Clip: %s, %.0f s; buffer %.0f s = %d segments; cores %s; %d samples a side, alternating\n",
           qPrintable(clip), bench.media()->duration(), buffer, segments, qPrintable(options.cores),
           options.runs);

    if (options.parts.contains(QLatin1String("start")))
        measureStart(bench, options.runs);
    if (options.parts.contains(QLatin1String("seek")))
        measureSeek(bench, options.runs, buffer);
    if (options.parts.contains(QLatin1String("suspend")))
        measureSuspension(bench, bench.streamFolder());
    report("(Mirvane's messages: %s)\n", qPrintable(log));
    return 0;
}
