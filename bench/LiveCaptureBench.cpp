// Live mirroring capture: the time from the start of mirroring to the fourth live segment, and the
// share of frames lost by the encoder over a longer run, at 1280x720 and 30 fps, on a private X
// display and sound server, with the process (and its children) held to a number of cores.
//
// Each figure is printed beside a reference run of ffmpeg alone in the same invocation.
//
//   bench_livecapture [--cores N] [--seconds S]     (defaults: 2 cores, 60 s)
#include "base/MVUserDefaults.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVAudioManager.h"
#include "platform/AudioDevices.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "media/MVCaptureTestServers.h"
#include "support/TestUtils.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

void holdToCores(int cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < cores; ++i)
        CPU_SET(i, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        std::printf("Could not hold the benchmark to %d cores; running on all.\n", cores);
}

// Frames that ffmpeg did not capture in time, from its verbose log: with a constant output rate
// every missing frame is filled by a duplicate ("*** N dup!"), every surplus one is dropped.
long framesLost(const QString& log)
{
    long lost = 0;
    static const QRegularExpression dup(QStringLiteral("\\*\\*\\* (\\d+) dup!"));
    for (const QRegularExpressionMatch& match : dup.globalMatch(log))
        lost += match.captured(1).toLong();
    return lost + long(log.count(QStringLiteral("*** dropping frame")));
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// ffmpeg alone with the segmenter's own command line: seconds to its fourth finished segment, or
// the frames it lost in `seconds`.
struct ReferenceRun
{
    double secondsToFourthSegment = -1;
    long lost = 0;
    double wallSeconds = 0;
};

ReferenceRun runReference(const QStringList& arguments, double seconds)
{
    ReferenceRun result;
    QProcess ffmpeg;
    mv::test::endWithParent(ffmpeg);
    QElapsedTimer timer;
    timer.start();
    ffmpeg.start(QStringLiteral("/usr/bin/ffmpeg"), arguments);
    QByteArray log;
    int segments = 0;
    mv::test::waitUntil(
        [&] {
            const QByteArray more = ffmpeg.readAllStandardError();
            log += more;
            segments += int(more.count("count:"));
            if (segments >= 4 && result.secondsToFourthSegment < 0)
                result.secondsToFourthSegment = timer.elapsed() / 1000.0;
            return timer.elapsed() >= seconds * 1000 || ffmpeg.state() == QProcess::NotRunning;
        },
        std::chrono::milliseconds(qint64(seconds * 1000) + 60000));
    result.wallSeconds = timer.elapsed() / 1000.0;
    ffmpeg.terminate();
    ffmpeg.waitForFinished(20000);
    log += ffmpeg.readAllStandardError();
    result.lost = framesLost(QString::fromUtf8(log));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    int cores = 2;
    double seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (qstrcmp(argv[i], "--cores") == 0)
            cores = std::atoi(argv[i + 1]);
        else if (qstrcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
    }
    holdToCores(cores);

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/mirvane-bench-XXXXXX"));
    const QByteArray root = home.path().toUtf8();
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirvane"));

    mv::test::PulseTestServer pulse;
    mv::test::XvfbTestServer x11(kWidth, kHeight);
    if (!pulse.available() || !x11.available()) {
        std::printf("Cannot run: %s %s\n", qPrintable(pulse.reason()), qPrintable(x11.reason()));
        return 1;
    }
    ::setenv("DISPLAY", x11.display().toUtf8().constData(), 1);
    if (QProcess::execute(QStringLiteral("/bin/sh"), {MVAudioManager::installerScriptPath()}) != 0) {
        std::printf("Cannot install the loopback device.\n");
        return 1;
    }
    // A moving picture on the screen (ffmpeg's XVideo output), so that the encoder has work to do.
    QProcess picture;
    mv::test::endWithParent(picture);
    picture.start(QStringLiteral("/usr/bin/ffmpeg"),
                  {QStringLiteral("-loglevel"), QStringLiteral("quiet"), QStringLiteral("-re"),
                   QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                   QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(kWidth).arg(kHeight),
                   QStringLiteral("-f"), QStringLiteral("xv"), QStringLiteral("bench")});

    // The segmenter's ffmpeg, with its messages kept in a log beside.
    QTemporaryDir work;
    const QString log = work.filePath(QStringLiteral("ffmpeg.log"));
    const QString wrapper = work.filePath(QStringLiteral("ffmpeg"));
    {
        QFile script(wrapper);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/bash\nexec /usr/bin/ffmpeg \"$@\" 2> >(tee -a \"$BENCH_FFMPEG_LOG\" >&2)\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ::setenv("MIRVANE_FFMPEG", wrapper.toUtf8().constData(), 1);
    ::setenv("BENCH_FFMPEG_LOG", log.toUtf8().constData(), 1);
    MVUserDefaults::setMirroringQuality(-1);

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("bench"), QRect(0, 0, kWidth, kHeight), 1.0});
    server.start();

    QElapsedTimer timer;
    timer.start();
    segmenter.startSegmenting();
    const bool four = mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() >= 4; },
                                          std::chrono::seconds(120));
    const double toFourth = timer.elapsed() / 1000.0;
    mv::test::waitUntil([] { return false; },
                        std::chrono::milliseconds(qint64(seconds * 1000) - timer.elapsed()));
    const double wall = timer.elapsed() / 1000.0;
    segmenter.stopSegmenting();
    server.stop();
    const long lost = framesLost(readAll(log));

    // ffmpeg alone, with the same command line, into a folder of its own.
    QStringList arguments = HLSCapturedStreamSegmenter::segmentationArguments([&] {
        HLSCapturedStreamSegmenter::ArgumentInputs in;
        in.display = x11.display();
        in.pixelGeometry = QRect(0, 0, kWidth, kHeight);
        in.screenSize = QSizeF(kWidth, kHeight);
        in.monitorSource = MVAudioManager::kLoopbackDeviceUID + QStringLiteral(".monitor");
        in.drawsMouse = false;
        in.outputDirectory = work.filePath(QStringLiteral("reference"));
        return in;
    }());
    QDir().mkpath(work.filePath(QStringLiteral("reference")));
    const ReferenceRun reference = runReference(arguments, seconds);
    mv::test::stopServerProcess(picture);

    auto share = [](long frames, double wallSeconds) {
        return double(frames) / (30.0 * wallSeconds) * 100.0;
    };
    std::printf("\nLive capture at %dx%d, 30 fps, %d cores\n", kWidth, kHeight, cores);
    std::printf("  start to fourth segment: %6.2f s %s  (ffmpeg alone: %6.2f s)   target <= 5 s\n", toFourth,
                four ? "" : "(not reached)", reference.secondsToFourthSegment);
    std::printf("  frames lost over %.0f s:    %6.2f %%  (%ld frames; ffmpeg alone: %.2f %%, %ld frames)"
                "   target < 2 %%\n",
                wall, share(lost, wall), lost, share(reference.lost, reference.wallSeconds), reference.lost);
    return 0;
}
