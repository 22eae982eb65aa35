// Live mirroring capture at 1280x720 and 30 fps on a private X display (Xvfb) and sound server,
// Mirvane and its ffmpeg held to two cores: the time from the start of mirroring to the fourth
// live segment, and the frames the encoder lost, those of the first 3 seconds (the start-up
// burst) apart from those after. Each sample is a run of --seconds; the live segmenter and plain
// ffmpeg with the segmenter's own command line (taken from the segmenter's run, into a folder of
// its own) take turns, a b b a ...
//
//   bench_livecapture [--runs N] [--seconds S] [--cores 0,1] [--folder F]
//     N samples a side (default 7), S seconds each (default 20); the run's log is kept in F
//     (default /tmp/mirvane-bench).
//
// Targets: the fourth segment within 1.05 of plain ffmpeg; under 1 % of the frames lost after
// the first 3 seconds.
#include "BenchEnvironment.h"
#include "SampleSeries.h"

#include "base/MVUserDefaults.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVAudioManager.h"
#include "media/ZRFFmpeg.h"
#include "platform/AudioDevices.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdlib>

#include "support/PulseTestServer.h"

namespace {

using mv::bench::report;
using mv::bench::SampleSeries;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr double kFps = 30;
constexpr double kBurstSeconds = 3;

struct Options
{
    int runs = 7;
    double seconds = 20;
    QString cores = QStringLiteral("0,1");
    QString folder = QStringLiteral("/tmp/mirvane-bench");
};

Options parseOptions(const QStringList& arguments)
{
    const auto named = mv::bench::namedArguments(arguments);
    Options options;
    options.runs = qMax(1, named.value(QStringLiteral("runs"), QString::number(options.runs)).toInt());
    options.seconds =
        qMax(kBurstSeconds + 5,
             named.value(QStringLiteral("seconds"), QString::number(options.seconds)).toDouble());
    options.cores = named.value(QStringLiteral("cores"), options.cores);
    options.folder = named.value(QStringLiteral("folder"), options.folder);
    return options;
}

// Frames that ffmpeg did not capture in time, from its verbose messages: with a constant output
// rate every missing frame is filled by a duplicate ("*** N dup!"), every surplus one is dropped.
long framesLost(const QString& log)
{
    long lost = 0;
    static const QRegularExpression dup(QStringLiteral("\\*\\*\\* (\\d+) dup!"));
    for (const QRegularExpressionMatch& match : dup.globalMatch(log))
        lost += match.captured(1).toLong();
    return lost + long(log.count(QStringLiteral("*** dropping frame")));
}

int finishedSegments(const QByteArray& log)
{
    int count = 0;
    for (const QByteArray& line : log.split('\n')) {
        if (line.contains("segment:") && line.contains("ended"))
            ++count;
    }
    return count;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One run of either road.
struct Run
{
    double toFourthSegment = -1;
    long lostAtStart = 0; // within the first kBurstSeconds
    long lostAfter = 0;
    double secondsAfter = 0; // the time the later figure covers
};

struct Side
{
    SampleSeries lostAtStart;
    SampleSeries lostShareAfter; // percent of the frames due
    void add(const Run& run)
    {
        lostAtStart.add(double(run.lostAtStart));
        lostShareAfter.add(100.0 * double(run.lostAfter) / (kFps * run.secondsAfter));
    }
};

// Follows a run for `seconds`: its log as far as written, its finished segments and whether it runs
// are read through the functions.
Run follow(const std::function<QByteArray()>& log, const std::function<int()>& segments,
           const std::function<bool()>& running, double seconds)
{
    Run run;
    QElapsedTimer clock;
    clock.start();
    bool burstCounted = false;
    mv::bench::runEventLoopUntil(
        [&] {
            const double now = clock.nsecsElapsed() / 1e9;
            if (run.toFourthSegment < 0 && segments() >= 4)
                run.toFourthSegment = now;
            if (!burstCounted && now >= kBurstSeconds) {
                run.lostAtStart = framesLost(QString::fromUtf8(log()));
                burstCounted = true;
            }
            return now >= seconds || !running();
        },
        std::chrono::milliseconds(qint64(seconds * 1000) + 60000), 5);
    run.secondsAfter = clock.nsecsElapsed() / 1e9 - kBurstSeconds;
    return run;
}

class Bench
{
public:
    // `staying`: children of this process that run throughout (the moving picture).
    Bench(HLSCapturedStreamSegmenter& segmenter, QString work, QString wrapper, double seconds,
          QList<qint64> staying)
        : m_segmenter(segmenter), m_work(std::move(work)), m_wrapper(std::move(wrapper)), m_seconds(seconds),
          m_staying(std::move(staying))
    {}

    // The live segmenter as mirroring starts it.
    double segmenterRun(Side& side)
    {
        const QString log = nextLog();
        m_segmenter.startSegmenting();
        // The fourth segment as the segmenter counts it for the sender.
        Run run = follow([&] { return readAll(log); }, [&] { return m_segmenter.extractedSegmentCount(); },
                         [&] { return m_segmenter.isSegmenting(); }, m_seconds);
        m_segmenter.stopSegmenting();
        // Its ffmpeg ends in the background; the next run starts once it has (the moving
        // picture's ffmpeg stays).
        mv::bench::waitForChildrenToEnd(QStringLiteral("ffmpeg"), m_staying);
        run.lostAfter = framesLost(QString::fromUtf8(readAll(log))) - run.lostAtStart;
        m_arguments = QString::fromUtf8(readAll(log + QStringLiteral(".arguments"))).split(QChar(0));
        if (!m_arguments.isEmpty() && m_arguments.last().isEmpty())
            m_arguments.removeLast();
        if (run.toFourthSegment < 0 || run.secondsAfter <= 0)
            return -1;
        side.add(run);
        return run.toFourthSegment;
    }

    // ffmpeg alone with the segmenter's command line, through the same wrapper.
    double plainRun(Side& side)
    {
        if (m_arguments.isEmpty())
            return -1;
        const QString folder = QDir(m_work).filePath(QStringLiteral("plain"));
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        QStringList arguments = m_arguments;
        arguments.last() = ZRFFmpeg::escapedForOutputPattern(folder) + QStringLiteral("/%d.ts");
        const QString log = nextLog();
        QProcess ffmpeg;
        mv::test::endWithParent(ffmpeg);
        ffmpeg.setStandardOutputFile(QProcess::nullDevice());
        ffmpeg.setStandardErrorFile(QProcess::nullDevice());
        ffmpeg.start(m_wrapper, arguments);
        Run run = follow([&] { return readAll(log); }, [&] { return finishedSegments(readAll(log)); },
                         [&] { return ffmpeg.state() != QProcess::NotRunning; }, m_seconds);
        ffmpeg.terminate();
        if (!ffmpeg.waitForFinished(10000)) {
            ffmpeg.kill();
            ffmpeg.waitForFinished(5000);
        }
        run.lostAfter = framesLost(QString::fromUtf8(readAll(log))) - run.lostAtStart;
        if (run.toFourthSegment < 0 || run.secondsAfter <= 0)
            return -1;
        side.add(run);
        return run.toFourthSegment;
    }

    QString commandLine() const { return m_arguments.join(u' '); }

private:
    // Each run's messages go to a log of their own (the wrapper reads the variable at its start).
    QString nextLog()
    {
        const QString log = QDir(m_work).filePath(QStringLiteral("ffmpeg-%1.log").arg(++m_runs));
        ::setenv("BENCH_FFMPEG_LOG", log.toUtf8().constData(), 1);
        return log;
    }

    HLSCapturedStreamSegmenter& m_segmenter;
    QString m_work;
    QString m_wrapper;
    double m_seconds;
    QList<qint64> m_staying;
    QStringList m_arguments;
    int m_runs = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/mirvane-bench-XXXXXX"));
    const QByteArray root = home.path().toUtf8();
    ::setenv("HOME", root.constData(), 1);
    mv::bench::usePrivateSettingsFolders(home.path());
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("mirvane"));
    const Options options = parseOptions(app.arguments());
    const QList<int> cores = mv::bench::parseCores(options.cores);
    QDir().mkpath(options.folder);
    const QString programLog = QDir(options.folder).filePath(QStringLiteral("livecapture.log"));
    if (cores.isEmpty() || !mv::bench::divertProgramOutput(programLog)) {
        report("Cores are written as 0,1 or 2-3, and %s must be writable.\n", qPrintable(programLog));
        return 1;
    }

    // The display, the sound server and the moving picture run beside, on any core.
    mv::test::PulseTestServer pulse;
    mv::test::XvfbTestServer x11(kWidth, kHeight);
    if (!pulse.available() || !x11.available()) {
        report("Cannot run: %s %s\n", qPrintable(pulse.reason()), qPrintable(x11.reason()));
        return 1;
    }
    ::setenv("DISPLAY", x11.display().toUtf8().constData(), 1);
    if (QProcess::execute(QStringLiteral("/bin/sh"), {MVAudioManager::installerScriptPath()}) != 0) {
        report("Cannot install the loopback device.\n");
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
    if (!mv::bench::pinToCores(cores)) {
        report("Could not hold the benchmark to cores %s.\n", qPrintable(options.cores));
        return 1;
    }
    mv::bench::watchOtherWork(int(cores.size()));

    // Both roads start ffmpeg through this wrapper, which keeps its messages and its command line.
    QTemporaryDir work;
    const QString wrapper = work.filePath(QStringLiteral("ffmpeg"));
    {
        QFile script(wrapper);
        script.open(QIODevice::WriteOnly);
        script.write("#!/bin/bash\nprintf '%s\\0' \"$@\" > \"$BENCH_FFMPEG_LOG.arguments\"\n"
                     "exec /usr/bin/ffmpeg \"$@\" 2> >(tee -a \"$BENCH_FFMPEG_LOG\" >&2)\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    ::setenv("MIRVANE_FFMPEG", wrapper.toUtf8().constData(), 1);
    MVUserDefaults::setMirroringQuality(-1);

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("bench"), QRect(0, 0, kWidth, kHeight), 1.0});
    server.start();

    Bench bench(segmenter, work.path(), wrapper, options.seconds, {picture.processId()});
    Side mirvane;
    Side plain;
    const auto fourth = mv::bench::compareAlternately(
        options.runs, [&] { return bench.segmenterRun(mirvane); }, [&] { return bench.plainRun(plain); });
    server.stop();
    mv::test::stopServerProcess(picture);

    report("\nLive capture at %dx%d, %.0f fps, cores %s; %d runs of %.0f s a side, alternating\n", kWidth,
           kHeight, kFps, qPrintable(options.cores), options.runs, options.seconds);
    report("  %-40s %s\n",
           "start to fourth segment, Mirvane:", qPrintable(fourth.a.describe(QStringLiteral(" s"))));
    report("  %-40s %s\n",
           "start to fourth segment, plain ffmpeg:", qPrintable(fourth.b.describe(QStringLiteral(" s"))));
    report("  %-40s %s   target <= 1.05: %s\n", "ratio:", qPrintable(fourth.ratios.describe(QString(), 3)),
           qPrintable(fourth.ratios.verdictAtMost(1.05)));
    if (fourth.failedPairs > 0)
        report("  %-40s %d\n", "failed pairs:", fourth.failedPairs);
    report("  %-40s %s\n",
           "frames lost in the first 3 s, Mirvane:", qPrintable(mirvane.lostAtStart.describe(QString(), 0)));
    report("  %-40s %s\n",
           "frames lost in the first 3 s, plain:", qPrintable(plain.lostAtStart.describe(QString(), 0)));
    report("  %-40s %s   target < 1 %%: %s\n", "frames lost after 3 s, Mirvane:",
           qPrintable(mirvane.lostShareAfter.describe(QStringLiteral(" %"))),
           qPrintable(mirvane.lostShareAfter.verdictAtMost(1.0)));
    report("  %-40s %s\n", "frames lost after 3 s, plain ffmpeg:",
           qPrintable(plain.lostShareAfter.describe(QStringLiteral(" %"))));
    report("  command line: %s\n", qPrintable(bench.commandLine()));
    report("(Mirvane's messages: %s)\n", qPrintable(programLog));
    return 0;
}
