/*
 * Tests the screen recording engine, which runs ffmpeg to capture an X display with sound and
 * feeds its output into a capture buffer for readers. The first tests call its pure helpers:
 * output size, ffmpeg's argument list and the reading of ffmpeg's error lines. The real tests run
 * against a test X server and sound server, or against a script put in ffmpeg's place through
 * MIRVANE_FFMPEG with no sound server reachable. They check the stream readers get, the default
 * sound output moving to the loopback device and back, a single report when ffmpeg ends by itself,
 * stops that do not wait, and the removal of the engine's working folder.
 */
#include "media/MVCaptureEngine.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "media/MVAudioManager.h"
#include "platform/AudioDevices.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CaptureStandIns.h"
#include "LoopbackAudioBackend.h"
#include "MediaFixtures.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

namespace {

// The argument after the first occurrence of the option, or an empty string when the option is
// absent or last.
QString valueAfter(const QStringList& arguments, const QString& option)
{
    const qsizetype i = arguments.indexOf(option);
    return i >= 0 && i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
}

// Quality 0 keeps the screen's size, -1 limits it to 1080 lines and any other number to that many
// lines, never scaling up. 2880x1800 at 720 gives a factor of 0.4 and 1152x720; fitting 1920x1200
// to 16:9 gives 1200*16/9 = 2133.3, made even as 2134; 1366x768 at 720 gives 1280.6, made even as
// 1280.
TEST(MVCaptureEngineTest, OutputSizeByQualityAndFitting)
{
    struct Case
    {
        QSize screen;
        bool fit;
        qint64 quality;
        QSize expected;
        bool unscaled;
    } cases[] = {
        {{3840, 2160}, false, 0, {3840, 2160}, true},   // the screen's own size: no reduction
        {{3840, 2160}, false, -1, {1920, 1080}, false}, // automatic: at most 1080 lines
        {{2880, 1800}, false, -1, {1728, 1080}, false}, {{2880, 1800}, false, 720, {1152, 720}, false},
        {{1280, 720}, false, 1080, {1280, 720}, true}, // small enough already
        {{1920, 1200}, true, 0, {2134, 1200}, false},  // fitted to 16:9, made even
        {{1366, 768}, false, 720, {1280, 720}, false},
    };
    for (const Case& c : cases) {
        const MVCaptureEngine::OutputGeometry g =
            MVCaptureEngine::outputGeometry(c.screen, 1.0, c.fit, c.quality);
        EXPECT_EQ(g.output, c.expected) << c.screen.width() << "x" << c.screen.height() << " q" << c.quality;
        EXPECT_EQ(g.unscaled, c.unscaled);
        EXPECT_EQ(g.output.width() % 2, 0);
        EXPECT_EQ(g.output.height() % 2, 0);
        // The factor only means something when the output was scaled.
        if (!g.unscaled) {
            EXPECT_FLOAT_EQ(g.factor, float(c.expected.height()) / float(c.screen.height()));
        }
    }
}

TEST(MVCaptureEngineTest, ArgumentsForSilenceAndForTheLoopbackDevice)
{
    // Quality 0 leaves 1280x720 unscaled, so the arguments below carry no scale filter.
    const MVCaptureEngine::OutputGeometry same = MVCaptureEngine::outputGeometry({1280, 720}, 1.0, false, 0);
    // No audio device: the sound is generated silence.
    const QStringList silent = MVCaptureEngine::ffmpegArguments(
        QStringLiteral(":5"), QRect(1280, 0, 1280, 720), QString(), true, same, QStringLiteral("unix:/s"));
    EXPECT_EQ(valueAfter(silent, QStringLiteral("-f")), QStringLiteral("x11grab"));
    EXPECT_EQ(valueAfter(silent, QStringLiteral("-video_size")), QStringLiteral("1280x720"));
    // The screen's origin is joined to the display name as the grab's input.
    EXPECT_TRUE(silent.contains(QStringLiteral(":5+1280,0")));
    EXPECT_EQ(valueAfter(silent, QStringLiteral("-draw_mouse")), QStringLiteral("1"));
    EXPECT_TRUE(silent.contains(QStringLiteral("anullsrc=channel_layout=stereo:sample_rate=48000")));
    EXPECT_FALSE(silent.contains(QStringLiteral("pulse")));
    EXPECT_FALSE(silent.contains(QStringLiteral("-isync"))); // lavfi's clock is not the wall clock
    EXPECT_FALSE(silent.contains(QStringLiteral("-c:a")));   // the container's default audio codec
    EXPECT_FALSE(silent.contains(QStringLiteral("-vf")));
    EXPECT_EQ(valueAfter(silent, QStringLiteral("-c:v")), QStringLiteral("libx264"));
    // Each message tagged with its level: only errors say why ffmpeg ended.
    EXPECT_EQ(valueAfter(silent, QStringLiteral("-loglevel")), QStringLiteral("level+verbose"));
    // The output address passed in is always the final argument.
    EXPECT_EQ(silent.last(), QStringLiteral("unix:/s"));

    // 3840x2160 under the automatic quality becomes 1920x1080, hence the scale filter below.
    const MVCaptureEngine::OutputGeometry reduced =
        MVCaptureEngine::outputGeometry({3840, 2160}, 1.0, false, -1);
    const QStringList loopback = MVCaptureEngine::ffmpegArguments(
        QStringLiteral(":0"), QRect(0, 0, 3840, 2160), QStringLiteral("sink.monitor"), false, reduced,
        QStringLiteral("unix:/s"));
    EXPECT_EQ(valueAfter(loopback, QStringLiteral("-draw_mouse")), QStringLiteral("0"));
    EXPECT_EQ(valueAfter(loopback, QStringLiteral("-i")), QStringLiteral(":0+0,0"));
    EXPECT_TRUE(loopback.contains(QStringLiteral("pulse")));
    EXPECT_TRUE(loopback.contains(QStringLiteral("sink.monitor")));
    // The sound's timestamps follow the screen's (input 0): an option of the pulse input, before it.
    const qsizetype sync = loopback.indexOf(QStringLiteral("-isync"));
    EXPECT_EQ(valueAfter(loopback, QStringLiteral("-isync")), QStringLiteral("0"));
    // Placed after the pulse format and before the device, so it applies to that input.
    EXPECT_GT(sync, loopback.indexOf(QStringLiteral("pulse")));
    EXPECT_LT(sync, loopback.indexOf(QStringLiteral("sink.monitor")));
    EXPECT_EQ(valueAfter(loopback, QStringLiteral("-async")), QStringLiteral("1")); // silence before it
    // With a real device there is no generated silence.
    EXPECT_FALSE(loopback.contains(QStringLiteral("anullsrc=channel_layout=stereo:sample_rate=48000")));
    EXPECT_EQ(valueAfter(loopback, QStringLiteral("-c:a")), QStringLiteral("libmp3lame"));
    EXPECT_EQ(valueAfter(loopback, QStringLiteral("-vf")), QStringLiteral("scale=1920:1080"));

    // No known screen: the whole display at its own size.
    const QStringList whole =
        MVCaptureEngine::ffmpegArguments(QStringLiteral(":0"), QRect(), QString(), true,
                                         MVCaptureEngine::OutputGeometry(), QStringLiteral("x"));
    // An empty screen rectangle and a default geometry leave out the size and the offset.
    EXPECT_FALSE(whole.contains(QStringLiteral("-video_size")));
    EXPECT_EQ(valueAfter(whole, QStringLiteral("-i")), QStringLiteral(":0"));
}

// ffmpeg tags each message with its level after the contexts it is about (none, the component,
// or a component within another); only errors count, and the kept line reads without the tag.
TEST(MVCaptureEngineTest, ErrorLinesAreKnownByTheirLevelAfterAnyContext)
{
    const struct
    {
        const char* line;
        bool error;
        const char* kept; // for an error line
    } rows[] = {
        {"[error] Conversion failed!", true, "Conversion failed!"},
        {"[x11grab @ 0x55d1] [error] Cannot open display :9", true,
         "[x11grab @ 0x55d1] Cannot open display :9"},
        {"[mpegts @ 0x1] [h264 @ 0x2] [fatal] no frame!", true, "[mpegts @ 0x1] [h264 @ 0x2] no frame!"},
        {"[pulse @ 0x7f] [panic] Assertion failed  ", true, "[pulse @ 0x7f] Assertion failed"},
        {"[aac @ 0x3] [warning] Too many bits", false, nullptr},
        {"[mpegts @ 0x1] [h264 @ 0x2] [info] frame size 1920x1080", false, nullptr},
        {"    Last message repeated 3 times", false, nullptr},
        {"frame=  100 fps= 25 [error] in the middle", false, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(MVCaptureEngine::isErrorLine(row.line), row.error);
        if (row.kept) {
            EXPECT_EQ(MVCaptureEngine::errorLineToKeep(row.line).toStdString(), row.kept);
        }
    }
}

// A screen whose name no display screen has still becomes the capture screen, but its index stays
// 0. Its pixel geometry is its rectangle times its scale: 1440x900 at 1440,0 times 2.0 is
// 2880x1800 at 2880,0.
TEST(MVCaptureEngineTest, ScreenIndexAndPixelGeometry)
{
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    MVCaptureEngine engine(&audio);
    EXPECT_EQ(engine.captureScreenIndex(), 0);
    engine.setCaptureScreen(
        MVCaptureEngine::Screen{QStringLiteral("GONE-1"), QRect(1440, 0, 1440, 900), 2.0});
    EXPECT_EQ(engine.captureScreenIndex(), 0); // not among the screens
    EXPECT_EQ(engine.captureScreen().pixelGeometry(), QRect(2880, 0, 2880, 1800));
}

// The engine makes its working folder in the temporary folder: a private one per test shows what
// is left behind.
class PrivateTemporaryFolder
{
public:
    // m_folder is declared first, so it exists when TMPDIR is pointed at it and is removed only
    // after the variable was restored.
    PrivateTemporaryFolder() : m_variable("TMPDIR", m_folder.path().toUtf8()) {}
    QStringList entries() const
    {
        return QDir(m_folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    }

private:
    QTemporaryDir m_folder{QStringLiteral("/tmp/mirvane-tmp-XXXXXX")};
    mv::test::ScopedEnvironmentVariable m_variable;
};

// Reads from the reader on a thread of its own until `bytes` were read or the stream ended.
class Collector
{
public:
    // The thread starts at once; it stops when read returns zero or less or once the data reach
    // `bytes`, which one block can overshoot by up to 64 KiB.
    Collector(std::shared_ptr<MVCaptureBuffer::Reader> reader, qsizetype bytes) : m_reader(std::move(reader))
    {
        m_thread = std::thread([this, bytes] {
            char block[65536];
            for (;;) {
                const ssize_t n = m_reader->read(block, sizeof block);
                if (n <= 0)
                    break;
                std::lock_guard lock(m_mutex);
                m_data.append(block, n);
                if (m_data.size() >= bytes)
                    break;
            }
            // Atomic because the test thread polls it while this thread runs.
            m_done = true;
        });
    }
    // Stopping the reader wakes a read still blocked, so the join cannot hang; a std::thread
    // destroyed unjoined would end the program.
    ~Collector()
    {
        m_reader->stop();
        m_thread.join();
    }
    bool done() const { return m_done; }
    // Copied under the lock, since the reading thread may still be appending.
    QByteArray data() const
    {
        std::lock_guard lock(m_mutex);
        return m_data;
    }

private:
    std::shared_ptr<MVCaptureBuffer::Reader> m_reader;
    mutable std::mutex m_mutex;
    QByteArray m_data;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// At least ten 188-byte packets, each starting with the transport stream sync byte 0x47; a
// trailing partial packet is not checked.
bool isTransportStream(const QByteArray& data)
{
    if (data.size() < 188 * 10)
        return false;
    for (qsizetype i = 0; i + 188 <= data.size(); i += 188) {
        if (data.at(i) != 0x47)
            return false;
    }
    return true;
}

// ffprobe's stream list of a file: "h264,640,480" and "mp3" lines.
QString probeStreams(const QString& path)
{
    // "csv=p=0" prints bare values, one stream per line; whatever was printed before the timeout
    // is returned.
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name,width,height"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), path});
    probe.waitForFinished(mv::test::scaledMs(60000));
    return QString::fromUtf8(probe.readAllStandardOutput());
}

// Skipped without the sound or X server. The installer script must succeed before recording, and
// the saved default output device is removed so the engine starts without one.
TEST(MVCaptureEngineRealTest, RecordsTheScreenWithSoundForTwoReadersAndStopsCleanly)
{
    mv::test::PulseTestServer pulse;
    if (!pulse.available())
        MV_SERVER_UNAVAILABLE("sound server", pulse);
    mv::test::XvfbTestServer x11(640, 480);
    if (!x11.available())
        MV_SERVER_UNAVAILABLE("X server", x11);
    mv::test::ScopedEnvironmentVariable display("DISPLAY", x11.display().toUtf8());
    mv::test::ScopedEnvironmentVariable session("XDG_SESSION_TYPE", "x11");
    EXPECT_TRUE(MVCaptureEngine::isScreenRecordingAllowed());
    const QString installer = MVAudioManager::installerScriptPath();
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/sh"), {installer}), 0);
    MVUserDefaults::store().removeObjectForKey(MVAudioManager::kDefaultAudioOutputDeviceKey);

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    MVCaptureEngine engine(&audio);
    engine.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("screen"), QRect(0, 0, 640, 480), 1.0});
    PrivateTemporaryFolder temporary;
    std::atomic<int> notices{0};
    // Counts each data-available notice the engine posts while recording.
    mv::ObserverToken token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationCapturedDataAvailable, &engine, [&](const mv::Notification&) { ++notices; });

    ASSERT_TRUE(engine.startRecording());
    EXPECT_TRUE(engine.isRecording());
    // The sound server is reachable, so the sound comes from the loopback device, not generated
    // silence.
    EXPECT_FALSE(engine.isGeneratingSilentAudio());
    // While recording, the default output is the loopback device; after the stop it must be back
    // on "speakers".
    EXPECT_EQ(pulse.defaultSink(), MVAudioManager::kLoopbackDeviceUID);
    {
        constexpr qsizetype kWanted = 200 * 1024;
        Collector first(engine.openReader(), kWanted);
        Collector second(engine.openReader(), kWanted);
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return first.done() && second.done(); }, std::chrono::seconds(90)));
        const QByteArray a = first.data();
        const QByteArray b = second.data();
        EXPECT_GE(a.size(), kWanted);
        EXPECT_TRUE(isTransportStream(a));
        EXPECT_TRUE(isTransportStream(b));
        // Both readers were opened at the same point, so their first bytes agree.
        EXPECT_EQ(a.left(4096), b.left(4096)); // the same stream from the same place
        EXPECT_TRUE(mv::test::waitUntil([&] { return notices > 0; }));

        // ffprobe needs a file: the stream must hold 640x480 H.264 video and MP3 sound.
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("capture.ts")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(a);
        file.close();
        const QString streams = probeStreams(file.fileName());
        EXPECT_TRUE(streams.contains(QStringLiteral("h264,640,480"))) << streams.toStdString();
        EXPECT_TRUE(streams.contains(QStringLiteral("mp3"))) << streams.toStdString();
    }

    // Opened before the stop: it drains what is left, then gets kEnd.
    auto waiting = engine.openReader();
    engine.stopRecording();
    EXPECT_FALSE(engine.isRecording());
    char block[65536];
    while (waiting->read(block, sizeof block) > 0) {
    }
    EXPECT_EQ(waiting->read(block, sizeof block), mv::HttpStreamSource::kEnd);
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("speakers"));
    // The working folder may be removed after stopRecording returns, hence the wait.
    EXPECT_TRUE(mv::test::waitUntil([&] { return temporary.entries().isEmpty(); }));
}

// ffmpeg replaced by `script`, and no sound server to reach.
struct FakeCaptureProgram
{
    // Members are built in declaration order: the folder, the script's path inside it, the script
    // written, then ffmpeg's variable set; the unreachable PULSE_SERVER makes the engine fall back
    // to silent audio.
    explicit FakeCaptureProgram(const QByteArray& script)
        : path(folder.filePath(QStringLiteral("ffmpeg"))),
          ready(mv::test::MediaFixtures::writeScript(path, script)), ffmpeg("MIRVANE_FFMPEG", path.toUtf8())
    {}

    QTemporaryDir folder;
    const QString path;
    const bool ready;
    mv::test::ScopedEnvironmentVariable ffmpeg;
    mv::test::ScopedEnvironmentVariable server{"PULSE_SERVER", "unix:/nonexistent/mirvane-socket"};
};

TEST(MVCaptureEngineRealTest, AStopTheUserAskedForIsLoggedAsAStop)
{
    const FakeCaptureProgram program("#!/bin/sh\nexec sleep 60\n");
    ASSERT_TRUE(program.ready);

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    MVCaptureEngine engine(&audio);
    PrivateTemporaryFolder temporary;
    ASSERT_TRUE(engine.startRecording());
    testing::internal::CaptureStdout();
    engine.stopRecording();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[Capture] ffmpeg task stopped."), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

TEST(MVCaptureEngineRealTest, TheDeathOfFFmpegEndsTheRecordingAndItsReaders)
{
    const FakeCaptureProgram program("#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n");
    ASSERT_TRUE(program.ready);

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    MVCaptureEngine engine(&audio);
    PrivateTemporaryFolder temporary;
    ASSERT_TRUE(engine.startRecording());
    // No sound server is reachable, so silence is generated.
    EXPECT_TRUE(engine.isGeneratingSilentAudio());
    auto reader = engine.openReader();
    std::atomic<ssize_t> result{1};
    std::thread thread([&] {
        char c;
        result = reader->read(&c, 1);
    });
    EXPECT_TRUE(mv::test::waitUntil([&] { return !engine.isRecording(); }));
    thread.join();
    EXPECT_EQ(result.load(), mv::HttpStreamSource::kEnd);
    EXPECT_TRUE(mv::test::waitUntil([&] { return temporary.entries().isEmpty(); }));
}

// A recording whose ffmpeg ends by itself, at once or after it streamed a while, ends: the sound
// goes back to the user's output, and the one who started it hears, once, ffmpeg's last error line
// (warnings and progress lines are no errors) or, without one, the signal that ended it.
TEST(MVCaptureEngineRealTest, AnFFmpegThatEndsByItselfIsReportedWithItsLastErrorLine)
{
    const struct
    {
        const char* name;
        const char* script;
        const char* reason;
    } cases[] = {
        {"fails at start", mv::test::kCaptureFailsAtStart, mv::test::kCaptureFailsAtStartLine},
        {"fails after streaming",
         "#!/usr/bin/env python3\n"
         "import socket, sys\n"
         "connection = socket.socket(socket.AF_UNIX)\n"
         "connection.connect(sys.argv[-1][len('unix:'):])\n"
         "connection.sendall(b'G' * 188 * 50)\n"
         "sys.stderr.write('[info] frame=   60 fps= 30 q=29.0 size=N/A\\r')\n"
         "sys.stderr.write('[error] :0+0,0: Invalid argument\\n')\n"
         "sys.stderr.write('[warning] Past duration 0.999992 too large\\n')\n"
         "sys.stderr.write('[info] frame=   61 fps= 30 q=29.0 size=N/A\\r')\n"
         "sys.exit(1)\n",
         ":0+0,0: Invalid argument"},
        {"killed after a warning", mv::test::kCaptureKilledAfterAWarning,
         mv::test::kCaptureKilledAfterAWarningReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeCaptureProgram program(c.script);
        ASSERT_TRUE(program.ready);
        const auto backend = std::make_shared<mv::test::LoopbackAudioBackend>();
        MVAudioManager audio(backend);
        MVCaptureEngine engine(&audio);
        PrivateTemporaryFolder temporary;
        QStringList reasons;
        QString soundWhenTold;
        ASSERT_TRUE(engine.startRecording([&](const QString& reason) {
            reasons << reason;
            // The sink at the moment of the report shows the sound is restored before the report
            // is made.
            soundWhenTold = backend->defaultSink;
        }));
        EXPECT_EQ(backend->defaultSink, MVAudioManager::kLoopbackDeviceUID);
        ASSERT_TRUE(mv::test::waitUntil([&] { return !reasons.isEmpty(); }));
        // A little more time, so a second report would be caught.
        mv::test::spinEventLoop(std::chrono::milliseconds(100));
        EXPECT_EQ(reasons, QStringList{QString::fromUtf8(c.reason)});
        EXPECT_EQ(soundWhenTold, QStringLiteral("speakers"));
        EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
        EXPECT_FALSE(engine.isRecording());
        EXPECT_TRUE(mv::test::waitUntil([&] { return temporary.entries().isEmpty(); }));
    }
}

// A recording that was stopped, or replaced by the next one, is not heard of again, whatever its
// ffmpeg writes as it ends.
TEST(MVCaptureEngineRealTest, AStoppedOrReplacedRecordingThatEndsIsNotReported)
{
    // On SIGTERM the script prints an error line and exits 1, which would be reported for a
    // recording still running.
    const FakeCaptureProgram program("#!/bin/sh\n"
                                     "trap 'echo \"Conversion failed!\" >&2; exit 1' TERM\n"
                                     "while :; do sleep 0.05; done\n");
    ASSERT_TRUE(program.ready);
    const auto backend = std::make_shared<mv::test::LoopbackAudioBackend>();
    MVAudioManager audio(backend);
    MVCaptureEngine engine(&audio);
    PrivateTemporaryFolder temporary;
    int reports = 0;
    const auto report = [&](const QString&) { ++reports; };
    ASSERT_TRUE(engine.startRecording(report));
    ASSERT_TRUE(engine.startRecording(report)); // replaces the first
    engine.stopRecording();
    EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
    ASSERT_TRUE(mv::test::waitUntil([&] { return temporary.entries().isEmpty(); }));
    // Time for either ffmpeg's late output to arrive; neither may be reported.
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(reports, 0);
}

// The interface thread never waits for ffmpeg: a stop returns at once even when ffmpeg ignores
// SIGTERM (it is killed after the grace time, and its working folder removed, in the background).
// A recording started right after gets only its own ffmpeg's stream.
TEST(MVCaptureEngineRealTest, AStopNeverWaitsForFFmpegAndTheNextRecordingGetsOnlyItsOwnStream)
{
    QTemporaryDir marks;
    const QString first = marks.filePath(QStringLiteral("first"));
    // The first run ignores SIGTERM and streams "O" until it is killed; the next streams "N".
    const FakeCaptureProgram program(QStringLiteral("#!/usr/bin/env python3\n"
                                                    "import os, signal, socket, sys, time\n"
                                                    "try:\n"
                                                    "    os.mkdir('%1')\n"
                                                    "    stubborn = True\n"
                                                    "except FileExistsError:\n"
                                                    "    stubborn = False\n"
                                                    "if stubborn:\n"
                                                    "    signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                                    "    with open('%1/pid', 'w') as f:\n"
                                                    "        f.write(str(os.getpid()))\n"
                                                    "connection = socket.socket(socket.AF_UNIX)\n"
                                                    "connection.connect(sys.argv[-1][len('unix:'):])\n"
                                                    "packet = (b'O' if stubborn else b'N') * 188\n"
                                                    "try:\n"
                                                    "    while True:\n"
                                                    "        connection.sendall(packet)\n"
                                                    "        time.sleep(0.005)\n"
                                                    "except OSError:\n"
                                                    "    pass\n"
                                                    "while True:\n"
                                                    "    time.sleep(1)\n")
                                         .arg(first)
                                         .toUtf8());
    ASSERT_TRUE(program.ready);

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    MVCaptureEngine engine(&audio);
    PrivateTemporaryFolder temporary;
    ASSERT_TRUE(engine.startRecording());
    {
        // Twenty packets, all 'O', prove the first run is the one streaming.
        Collector old(engine.openReader(), 188 * 20);
        ASSERT_TRUE(mv::test::waitUntil([&] { return old.done(); }));
        EXPECT_EQ(old.data().count('O'), old.data().size());
    }
    QFile pidFile(first + QStringLiteral("/pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    ASSERT_GT(pid, 0);
    // One working folder while recording, remembered to tell it from the next recording's.
    const QStringList stoppedFolder = temporary.entries();
    ASSERT_EQ(stoppedFolder.size(), 1);

    QElapsedTimer timer;
    timer.start();
    testing::internal::CaptureStdout();
    engine.stopRecording();
    const std::string log = testing::internal::GetCapturedStdout();
    // The stop must return within a second although the first run ignores SIGTERM.
    EXPECT_LT(timer.elapsed(), mv::test::scaledMs(1000));
    EXPECT_NE(log.find("[Capture] ffmpeg task stopped."), std::string::npos) << log;
    EXPECT_FALSE(engine.isRecording());
    // Still alive after the stop returned: it is killed later, in the background.
    EXPECT_TRUE(mv::test::processRuns(pid)); // SIGTERM is ignored: it runs on until it is killed

    ASSERT_TRUE(engine.startRecording());
    {
        // Only 'N' may reach the next recording's reader, so no leftover 'O' bytes from the first
        // run.
        Collector next(engine.openReader(), 188 * 200);
        ASSERT_TRUE(mv::test::waitUntil([&] { return next.done(); }));
        EXPECT_EQ(next.data().count('N'), next.data().size());
    }
    // The first run ends once the grace time passes.
    ASSERT_TRUE(mv::test::waitUntil([&] { return !mv::test::processRuns(pid); }));
    // The old working folder goes while the new recording's remains: one entry, not the remembered
    // one.
    EXPECT_TRUE(mv::test::waitUntil([&] {
        const QStringList entries = temporary.entries();
        return entries.size() == 1 && entries != stoppedFolder;
    }));
    EXPECT_TRUE(engine.isRecording());
    engine.stopRecording();
    EXPECT_TRUE(mv::test::waitUntil([&] { return temporary.entries().isEmpty(); }));
}

} // namespace
