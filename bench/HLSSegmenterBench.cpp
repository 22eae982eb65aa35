// How the HLS segmenter keeps up on a small machine. Run it with bench/hlssegmenter.sh, or as
// "bench_hlssegmenter [folder]" (it pins itself to cores 0 and 1).
//
// It makes a 3-minute 1080p H.264 + AC-3 clip with ffmpeg's lavfi sources (once; kept in the
// folder), then prints side by side:
//   1. the time to make the default buffer (StreamingBufferDuration / 5 segments) through the
//      segmenter, and plain ffmpeg making as many segments with the same arguments (target ratio
//      <= 1.10);
//   2. the time from a request for a segment 60 s past the buffer (a seek that restarts ffmpeg)
//      to its reply (target: 200 within the server's two 1-second waits);
//   3. the CPU that the suspended ffmpeg uses while the receiver is a buffer behind (target ~0;
//      measured with a 30-second buffer so that the clip is long enough to reach the suspension).

#include "base/MVUserDefaults.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "platform/ChildProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <QThread>

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <future>

namespace {

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void pinToTwoCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::printf("Could not pin to cores 0 and 1; figures are for all cores.\n");
}

QString makeClip(const QString& folder)
{
    const QString path = QDir(folder).filePath("bench-1080p-ac3.mkv");
    if (QFileInfo(path).size() > 0)
        return path;
    std::printf("Making the 3-minute 1080p clip (once)...\n");
    std::fflush(stdout);
    const auto result = mv::ChildProcess::run(
        ZRFFmpeg::programPath(), ZRFFmpeg::arguments({"-y",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "testsrc2=size=1920x1080:rate=25:duration=180",
                                                      "-f",
                                                      "lavfi",
                                                      "-i",
                                                      "sine=frequency=440:duration=180",
                                                      "-c:v",
                                                      "libx264",
                                                      "-preset",
                                                      "ultrafast",
                                                      "-pix_fmt",
                                                      "yuv420p",
                                                      "-c:a",
                                                      "ac3",
                                                      "-ac",
                                                      "6",
                                                      path}));
    if (!result.succeeded()) {
        std::printf("ffmpeg could not make the clip:\n%s\n", result.standardError.constData());
        return QString();
    }
    return path;
}

// user + system ticks of a process.
long long cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    pinToTwoCores();
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::temp().filePath("mirvane-bench");
    QDir().mkpath(folder);
    const QString clip = makeClip(folder);
    if (clip.isEmpty())
        return 1;

    auto media = std::make_shared<ZRHLSMedia>(clip);
    media->parseFFmpegInfo(
        mv::ChildProcess::run(ZRFFmpeg::programPath(), ZRFFmpeg::arguments({"-i", clip})).standardError);
    const float buffer = MVUserDefaults::streamingBufferDuration();
    const int bufferSegments = int(std::ceil(buffer / 5.0f));
    std::printf("Clip: %s, %.0f s; buffer %.0f s = %d segments\n", qPrintable(clip), media->duration(),
                buffer, bufferSegments);

    // 1. The default buffer through the segmenter, and plain ffmpeg.
    const QString hls = QDir(folder).filePath("hls");
    QDir(hls).removeRecursively();
    ZRHLSServer server(media, {}, hls);
    server.setLoopbackOnly(true);
    server.start();
    auto segmenter = server.segmenter();
    segmenter->setBufferDuration(buffer);
    QElapsedTimer timer;
    timer.start();
    segmenter->startSegmenting();
    waitUntil([&] { return segmenter->lastExtractedSegment() >= bufferSegments - 1; }, 30 * 60 * 1000);
    const double segmenterSeconds = timer.elapsed() / 1000.0;
    segmenter->stopSegmenting(); // the reference run gets the two cores to itself

    const QString plainFolder = QDir(folder).filePath("plain");
    QDir(plainFolder).removeRecursively();
    ZRHLSSegmenter plain(media, nullptr);
    plain.setHlsDirectory(plainFolder);
    QDir().mkpath(plainFolder + "/stream/0");
    timer.restart();
    mv::ChildProcess::run(ZRFFmpeg::programPath(), plain.argumentsForFFmpegSegmentationTask(0, buffer));
    const double plainSeconds = timer.elapsed() / 1000.0;
    std::printf("\n1. %d segments: segmenter %.2f s, plain ffmpeg %.2f s, ratio %.3f (target <= 1.10)\n",
                bufferSegments, segmenterSeconds, plainSeconds, segmenterSeconds / plainSeconds);

    // 2. A seek 60 s past the buffer restarts ffmpeg at that segment.
    segmenter->forceStartSegmentingAtOffset(0);
    waitUntil([&] { return segmenter->isSegmentReady(0); }, 10 * 60 * 1000);
    const int target = int((segmenter->offset() + segmenter->bufferDuration() + 60.0f) / 5.0f);
    const int seekSegment = std::min(target, int(media->duration() / 5.0f) - 1);
    timer.restart();
    auto reply = std::async(std::launch::async, [port = server.listeningPort(), seekSegment] {
        return httpStatus(port, QStringLiteral("/stream/0/%1.ts").arg(seekSegment).toUtf8());
    });
    waitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
    const double seekSeconds = timer.elapsed() / 1000.0;
    std::printf("2. Seek to segment %d: status %d after %.2f s (target: 200 within the 2 s wait)\n",
                seekSegment, reply.get(), seekSeconds);

    // 3. Suspended a buffer ahead of a receiver that asks for nothing.
    segmenter->setBufferDuration(30);
    server.setLastRequestedSegment(-1);
    segmenter->forceStartSegmentingAtOffset(0);
    if (!waitUntil([&] { return segmenter->isSuspended(); }, 30 * 60 * 1000)) {
        std::printf("3. ffmpeg was never suspended (last segment %d)\n", segmenter->lastExtractedSegment());
    } else {
        const qint64 pid = segmenter->processID();
        const long long before = cpuTicks(pid);
        QThread::sleep(3);
        const long long after = cpuTicks(pid);
        std::printf("3. Suspended after segment %d: ffmpeg used %.1f%% of a core over 3 s (target ~0)\n",
                    segmenter->lastExtractedSegment(),
                    100.0 * double(after - before) / double(sysconf(_SC_CLK_TCK)) / 3.0);
    }
    segmenter->stopSegmenting();
    server.stop();
    return 0;
}
