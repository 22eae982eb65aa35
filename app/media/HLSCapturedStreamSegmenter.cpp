#include "media/HLSCapturedStreamSegmenter.h"

#include "base/CocoaAdditions.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "media/HLSCapturedStreamServer.h"
#include "media/MVAudioManager.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSSegmenter.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// How long ffmpeg may take to end after SIGTERM before it is killed.
constexpr int kStopGraceMs = 5000;

void logLine(const char* tag, const QString& text)
{
    std::printf("[%s] %s\n", tag, text.toUtf8().constData());
    std::fflush(stdout);
}

// The names of the run folders that this program made in the live-stream folder and has not
// removed yet (every segmenter's). Anything else there was left by an earlier program (one that
// crashed, say): a start removes it.
class OwnRunFolders
{
public:
    static void add(const QString& name)
    {
        std::lock_guard lock(mutex());
        names().insert(name);
    }
    static void remove(const QString& name)
    {
        std::lock_guard lock(mutex());
        names().remove(name);
    }
    static bool contains(const QString& name)
    {
        std::lock_guard lock(mutex());
        return names().contains(name);
    }

private:
    // Never destroyed: a run stopped while the program exits removes its folder after them.
    static std::mutex& mutex()
    {
        static auto* instance = new std::mutex;
        return *instance;
    }
    static QSet<QString>& names()
    {
        static auto* instance = new QSet<QString>;
        return *instance;
    }
};

// Makes a new folder of a name never used before in `parent` for one run; empty when it cannot.
// The name is known as this program's before the folder exists, so that no clean-up of
// leftovers takes it for one.
QString makeRunFolder(const QString& parent)
{
    if (!QDir().mkpath(parent))
        return {};
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QString name =
            QStringLiteral("run-%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
        OwnRunFolders::add(name);
        if (QDir(parent).mkdir(name))
            return parent + u'/' + name;
        OwnRunFolders::remove(name);
    }
    return {};
}

// Removes a run's folder; off the main thread (thousands of segments may be there).
void removeRunFolder(const QString& folder, const QStringList& ownFolders)
{
    MVFileManagerAdditions::removeItemAtPath(folder, ownFolders);
    OwnRunFolders::remove(QFileInfo(folder).fileName());
}

// Removes what earlier programs left in the live-stream folder; off the main thread.
void removeLeftovers(const QString& parent, const QStringList& ownFolders)
{
    const QStringList names =
        QDir(parent).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (!OwnRunFolders::contains(name))
            MVFileManagerAdditions::removeItemAtPath(parent + u'/' + name, ownFolders);
    }
}

} // namespace

struct HLSCapturedStreamSegmenter::Run
{
    std::shared_ptr<mv::ChildProcess> process;
    QString folder; // its own: a stopped run that still ends never writes where the next one does
    bool switchedSound = false;
    std::mutex errorMutex;
    QByteArray lastErrorLine; // ffmpeg's last error line, which may say why it ended (under errorMutex)
};

HLSCapturedStreamSegmenter::HLSCapturedStreamSegmenter(HLSCapturedStreamServer* server, MVAudioManager* audio)
    : m_server(server), m_audio(audio ? audio : &MVAudioManager::sharedAudioManager())
{}

HLSCapturedStreamSegmenter::~HLSCapturedStreamSegmenter()
{
    stopSegmenting();
}

QString HLSCapturedStreamSegmenter::outputDirectoryPath() const
{
    std::lock_guard lock(m_mutex);
    return m_outputDirectoryPath;
}

bool HLSCapturedStreamSegmenter::isSegmenting() const
{
    std::lock_guard lock(m_mutex);
    return m_run != nullptr;
}

MVCaptureEngine::OutputGeometry HLSCapturedStreamSegmenter::outputGeometry(QSizeF pixelSize, bool scalesToFit,
                                                                           qint64 quality, int maxResolution)
{
    MVCaptureEngine::OutputGeometry result;
    const int width = int(pixelSize.width());
    const int height = int(pixelSize.height());
    result.size = QSize(width, height);
    result.output = result.size;
    if (width > 0 && height > 0) {
        logLine("Capture", QString::asprintf("Screen resolution: %dx%d", width, height));
        QSize out = result.size;
        bool fitted = false;
        if (scalesToFit) {
            const QSize fit = CocoaAdditions::fitSize(result.size, QSize(16, 9));
            if (fit != result.size) {
                out = fit;
                fitted = true;
            }
        }
        int target = maxResolution;
        if (quality == 720 || quality == 1080)
            target = std::min(target, int(quality));
        else if (quality == 0)
            target = std::max(target, out.height());
        const bool reduced = MVCaptureEngine::reduceSizeToFit(out, target);
        if (reduced || fitted) {
            // The encoder takes even sizes only (also when only fitting changed the size).
            out = QSize(out.width() + (out.width() % 2), out.height() + (out.height() % 2));
            result.output = out;
            result.factor = float(out.height()) / float(height);
            result.unscaled = false;
        }
    }
    logLine("Capture",
            QString::asprintf("Output resolution: %dx%d", result.output.width(), result.output.height()));
    return result;
}

QStringList HLSCapturedStreamSegmenter::segmentationArguments(const ArgumentInputs& in)
{
    logLine("Capture", QString::asprintf("Screen backing scale factor: %.1f", in.scale));
    QSizeF pixels = in.screenSize;
    if (in.scale > 1.0)
        pixels *= in.scale;
    const MVCaptureEngine::OutputGeometry geometry =
        outputGeometry(pixels, in.scalesToFit, in.quality, in.maxResolution);

    QStringList arguments = ZRFFmpeg::arguments(
        {QStringLiteral("-y"), QStringLiteral("-loglevel"), QStringLiteral("level+verbose"),
         QStringLiteral("-f"), QStringLiteral("x11grab"), QStringLiteral("-framerate"), QStringLiteral("30"),
         QStringLiteral("-draw_mouse"), in.drawsMouse ? QStringLiteral("1") : QStringLiteral("0")});
    QString input = in.display;
    if (!in.pixelGeometry.isEmpty()) {
        arguments << QStringLiteral("-video_size")
                  << QStringLiteral("%1x%2").arg(in.pixelGeometry.width()).arg(in.pixelGeometry.height());
        input += QStringLiteral("+%1,%2").arg(in.pixelGeometry.x()).arg(in.pixelGeometry.y());
    }
    arguments << QStringLiteral("-thread_queue_size") << QStringLiteral("512") << QStringLiteral("-i")
              << input;
    arguments << MVCaptureEngine::soundInputArguments(in.monitorSource);

    const long bitrate = ZRHLSSegmenter::bitrateForResolution(geometry.output.height());
    arguments << QStringLiteral("-vsync") << QStringLiteral("1") << QStringLiteral("-c:v")
              << QStringLiteral("libx264") << QStringLiteral("-preset") << QStringLiteral("veryfast")
              << QStringLiteral("-tune") << QStringLiteral("zerolatency") << QStringLiteral("-profile:v")
              << QStringLiteral("main") << QStringLiteral("-coder") << QStringLiteral("cabac")
              << QStringLiteral("-r") << QStringLiteral("30") << QStringLiteral("-b:v")
              << QStringLiteral("%1M").arg(bitrate) << QStringLiteral("-maxrate")
              << QStringLiteral("%1M").arg(2 * bitrate) << QStringLiteral("-bufsize")
              << QStringLiteral("%1M").arg(bitrate / 2) << QStringLiteral("-force_key_frames")
              << QStringLiteral("expr:gte(t,n_forced*%1)").arg(int(in.segmentLength))
              << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p") << QStringLiteral("-colorspace")
              << QStringLiteral("bt709");
    switch (in.audioCodec) {
    case 1:
        arguments << QStringLiteral("-c:a") << QStringLiteral("ac3");
        break;
    case 2:
        arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-strict")
                  << QStringLiteral("experimental") << QStringLiteral("-ac") << QStringLiteral("2")
                  << QStringLiteral("-b:a") << QStringLiteral("240k");
        break;
    default:
        arguments << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-ac")
                  << QStringLiteral("2") << QStringLiteral("-aq") << QStringLiteral("4")
                  << QStringLiteral("-matrix_encoding") << QStringLiteral("dplii");
        break;
    }
    arguments << QStringLiteral("-ar") << QStringLiteral("48000") << QStringLiteral("-async")
              << QStringLiteral("1");
    // x11grab has no scale factor of its own: every change of size is a scale filter.
    if (!geometry.unscaled && geometry.output != geometry.size)
        arguments << QStringLiteral("-vf")
                  << QStringLiteral("scale=%1:%2").arg(geometry.output.width()).arg(geometry.output.height());
    arguments << QStringLiteral("-flags") << QStringLiteral("-global_header") << QStringLiteral("-muxdelay")
              << QStringLiteral("0") << QStringLiteral("-f") << QStringLiteral("segment")
              << QStringLiteral("-segment_time") << QString::asprintf("%f", double(in.segmentLength))
              << QStringLiteral("-segment_format") << QStringLiteral("mpeg_ts")
              << ZRFFmpeg::escapedForOutputPattern(in.outputDirectory) + QStringLiteral("/%d.ts");
    return arguments;
}

QStringList HLSCapturedStreamSegmenter::ffmpegSegmentationTaskArguments()
{
    m_generatingSilentAudio = true;
    const MVAudioManager::Route route = m_audio->switchSystemSoundToLoopback();
    m_switchedSound = route.switched;
    m_generatingSilentAudio = !route.switched;

    const MVCaptureEngine::Screen screen =
        m_screen ? *m_screen : MVCaptureEngine::sharedCaptureEngine().captureScreen();
    ArgumentInputs in;
    in.display = qEnvironmentVariable("DISPLAY", QStringLiteral(":0"));
    in.pixelGeometry = screen.pixelGeometry();
    in.screenSize = m_screenSize.isEmpty() ? QSizeF(screen.geometry.size()) : m_screenSize;
    in.scale = screen.scale;
    in.monitorSource = route.monitorSource;
    in.drawsMouse = MVUserDefaults::capturesCursorWhenMirroring();
    // The mouse-click highlight has no counterpart in x11grab.
    (void)MVUserDefaults::capturesMouseClicksWhenMirroring();
    in.scalesToFit = MVUserDefaults::scalesToFitTVWhenMirroring();
    in.quality = MVUserDefaults::mirroringQuality();
    in.maxResolution = m_maxResolution;
    in.segmentLength = m_segmentLength;
    in.audioCodec = m_outputAudioCodecType;
    in.outputDirectory = outputDirectoryPath();
    return segmentationArguments(in);
}

void HLSCapturedStreamSegmenter::startSegmenting()
{
    stopSegmenting();
    // Each run writes a new folder of its own, so that a stopped run that is still ending (it is
    // not waited for) never writes among the new run's segments, and the removal of its folder
    // never touches them.
    const QString parent = MVFileManagerAdditions::liveStreamTemporaryDirectory();
    const QString folder = makeRunFolder(parent);
    {
        std::lock_guard lock(m_mutex);
        m_outputDirectoryPath = folder;
    }
    m_extractedSegmentCount = 0;
    (void)QtConcurrent::run(
        [parent, own = MVFileManagerAdditions::ownFolders()] { removeLeftovers(parent, own); });
    if (folder.isEmpty()) {
        logLine("Segmenter",
                QStringLiteral("Could not create a working folder in %1: the screen is not recorded.")
                    .arg(parent));
        return;
    }

    const QStringList arguments = ffmpegSegmentationTaskArguments();
    auto run = std::make_shared<Run>();
    run->folder = folder;
    run->switchedSound = m_switchedSound;
    run->process = std::make_shared<mv::ChildProcess>(ZRFFmpeg::programPath(), arguments);
    run->process->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    run->process->setCollectOutput(false);
    std::weak_ptr<char> alive = m_alive;
    std::weak_ptr<Run> weakRun = run;
    run->process->onStderrLine([this, alive, weakRun](const QByteArray& line) {
        // Only the segment reports and the last error line, which may tell why ffmpeg ended, matter;
        // everything else is dropped here, off the main thread.
        if (MVCaptureEngine::isErrorLine(line)) {
            if (const std::shared_ptr<Run> reporting = weakRun.lock()) {
                std::lock_guard lock(reporting->errorMutex);
                reporting->lastErrorLine = MVCaptureEngine::errorLineToKeep(line);
            }
        }
        if (!line.contains("segment:") || !line.contains("ended"))
            return;
        mv::MainQueue::post([this, alive, weakRun, line] {
            if (alive.lock() && isCurrentRun(weakRun))
                readOutput(line);
        });
    });
    run->process->onFinished([this, alive, weakRun] {
        mv::MainQueue::post([this, alive, weakRun] {
            if (!alive.lock())
                return;
            if (const std::shared_ptr<Run> ended = weakRun.lock())
                taskExited(ended);
        });
    });
    {
        std::lock_guard lock(m_mutex);
        m_run = run;
    }
    logLine("Segmenter", QStringLiteral("Starting ffmpeg with arguments: %1").arg(arguments.join(u' ')));
    if (!run->process->start()) {
        // Heard as an end by itself, from the main loop: the caller has not returned yet.
        mv::MainQueue::post([this, alive, weakRun] {
            if (!alive.lock())
                return;
            if (const std::shared_ptr<Run> ended = weakRun.lock())
                taskExited(ended);
        });
    }
}

void HLSCapturedStreamSegmenter::readOutput(const QByteArray& data)
{
    const QStringList lines = QString::fromUtf8(data).split(u'\n');
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype at = line.indexOf(QLatin1String("segment:"));
        if (at < 0 || !line.contains(QLatin1String("ended")))
            continue;
        const QString rest = line.mid(at + 8);
        const qsizetype countAt = rest.indexOf(QLatin1String("count"));
        if (countAt < 0)
            continue;
        int count = 0;
        {
            std::lock_guard lock(m_mutex);
            count = ++m_extractedSegmentCount;
            logLine("Segmenter", QStringLiteral("Extracted %1").arg(count));
            if (count % 120 == 0)
                cleanupSegmentsAtPath(m_outputDirectoryPath);
        }
        // "'<path>' count:N ended": the path between the quotes.
        const QString path = rest.mid(1, countAt - 3);
        bool ok = false;
        const int number = QFileInfo(path).completeBaseName().toInt(&ok);
        m_lastExtractedSegment = ok ? number : 0;
        if (m_delegate)
            m_delegate->capturedStreamSegmenterDidExtractSegment(m_lastExtractedSegment);
    }
}

void HLSCapturedStreamSegmenter::removeOldSegments(const QString& folder, int lastRequestedSegment)
{
    static const QRegularExpression segmentName(QStringLiteral("^(\\d+)\\.ts$"));
    const QStringList names = QDir(folder).entryList(QDir::Files);
    const int limit = std::max(lastRequestedSegment, 5) - 5;
    for (const QString& name : names) {
        const QRegularExpressionMatch match = segmentName.match(name);
        if (match.hasMatch() && match.captured(1).toLongLong() < limit)
            QFile::remove(folder + u'/' + name);
    }
}

void HLSCapturedStreamSegmenter::cleanupSegmentsAtPath(const QString& folder)
{
    const int lastRequested = m_server ? m_server->lastRequestedSegment() : -1;
    (void)QtConcurrent::run([folder, lastRequested] { removeOldSegments(folder, lastRequested); });
}

bool HLSCapturedStreamSegmenter::isCurrentRun(const std::weak_ptr<Run>& run) const
{
    // What a stopped run still reports (it may take a while to end) counts for nothing.
    const std::shared_ptr<Run> reporting = run.lock();
    std::lock_guard lock(m_mutex);
    return reporting && reporting == m_run;
}

void HLSCapturedStreamSegmenter::taskExited(const std::shared_ptr<Run>& run)
{
    logLine("Segmenter", QStringLiteral("The task has stopped execution."));
    {
        std::lock_guard lock(m_mutex);
        if (m_run != run)
            return; // stopSegmenting has dealt with it
    }
    const int status = run->process->exitStatus();
    if (status != 0)
        logLine("Segmenter", QStringLiteral("Task failed (status code: %1).").arg(status));
    else
        logLine("Segmenter", QStringLiteral("Task succeeded."));
    QByteArray line;
    {
        std::lock_guard lock(run->errorMutex);
        line = run->lastErrorLine;
    }
    const QString reason = MVCaptureEngine::endReason(line, *run->process);
    logLine("Segmenter", QStringLiteral("The recording ended by itself: %1").arg(reason));
    // ffmpeg ended by itself: the recording is over, and the sound goes back.
    stopSegmenting();
    // Last: the one told may stop the stream and so destroy this segmenter.
    if (const MVCaptureEngine::EndHandler handler = m_endHandler)
        handler(reason);
}

void HLSCapturedStreamSegmenter::stopSegmenting()
{
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(m_mutex);
        run.swap(m_run);
    }
    if (!run)
        return;
    if (run->process->isRunning())
        logLine("Segmenter", QStringLiteral("Terminating running segmentation task..."));
    if (run->switchedSound)
        m_audio->restoreOriginalAudioOutputDeviceIfNeeded();
    // Never waited for here: ffmpeg is told to end (SIGKILL after the grace time) and its folder
    // is removed once it has, both in the background. Its reports are ignored from now on.
    mv::ChildProcess::endInBackground(
        std::move(run->process), kStopGraceMs,
        [folder = run->folder, own = MVFileManagerAdditions::ownFolders()] { removeRunFolder(folder, own); });
}
