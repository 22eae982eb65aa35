#include "media/ZRHLSSegmenter.h"

#include "base/CocoaAdditions.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThreadPool>

#include <climits>
#include <cmath>
#include <cstdio>
#include <map>

namespace {

constexpr int kTerminateGraceMs = 3000;

// The leading decimal integer of a text ("12.ts" -> 12); 0 when there is none.
int leadingInteger(const QString& text)
{
    qsizetype end = 0;
    if (end < text.size() && (text.at(0) == QLatin1Char('-') || text.at(0) == QLatin1Char('+')))
        ++end;
    while (end < text.size() && text.at(end).isDigit())
        ++end;
    bool ok = false;
    const int value = text.left(end).toInt(&ok);
    return ok ? value : 0;
}

QString fixed(double value)
{
    return QString::asprintf("%f", value);
}

// Runs that were told to end gracefully and may still be finishing a segment, by output folder,
// for every segmenter (a restarted stream's new segmenter writes where the old one did). A run
// about to start in a folder kills them first, so that two runs never write one file.
class EndingRuns
{
public:
    static void add(const QString& folder, const std::shared_ptr<mv::ChildProcess>& run)
    {
        std::lock_guard lock(mutex());
        auto& all = runs();
        prune(all);
        all.push_back({folder, run});
    }

    static void killRunsIn(const QString& folder)
    {
        std::lock_guard lock(mutex());
        auto& all = runs();
        for (const auto& [path, weak] : all) {
            if (path != folder)
                continue;
            if (const auto run = weak.lock(); run && run->isRunning()) {
                std::printf("[Segmenter] A stopped run (pid %lld) still writes here; ending it now.\n",
                            run->pid());
                run->kill();
            }
        }
        prune(all);
    }

private:
    using Entry = std::pair<QString, std::weak_ptr<mv::ChildProcess>>;
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<Entry>& runs()
    {
        static std::vector<Entry> instance;
        return instance;
    }
    static void prune(std::vector<Entry>& all)
    {
        std::erase_if(all, [](const Entry& entry) {
            const auto run = entry.second.lock();
            return !run || !run->isRunning();
        });
    }
};

} // namespace

// The segments reported finished, and the run whose reports count (its generation), shared with
// the reader threads of the runs: a report is taken there, as soon as it is read.
struct ZRHLSSegmenter::ReadySegments
{
    std::mutex mutex;
    std::set<int> segments;
    quint64 generation = 0;          // of the main run
    quint64 auxiliaryGeneration = 0; // of the run of the first segments
    ZRHLSServer* server = nullptr;   // told of every finished segment, until it is detached

    void finished(int segment, quint64 reportedBy, bool auxiliary)
    {
        std::lock_guard lock(mutex);
        if (reportedBy != (auxiliary ? auxiliaryGeneration : generation))
            return; // a run that was replaced or stopped: it ends in the background
        segments.insert(segment);
        if (server)
            server->segmentsChanged();
    }
};

ZRHLSSegmenter::ZRHLSSegmenter(std::shared_ptr<ZRHLSMedia> media, ZRHLSServer* server)
    : m_media(std::move(media)), m_server(server), m_startTime(std::chrono::steady_clock::now()),
      m_ready(std::make_shared<ReadySegments>())
{
    m_ready->server = server;
}

void ZRHLSSegmenter::detachServer()
{
    m_server.store(nullptr);
    std::lock_guard lock(m_ready->mutex);
    m_ready->server = nullptr;
}

void ZRHLSSegmenter::newGeneration()
{
    ++m_generation;
    std::lock_guard lock(m_ready->mutex);
    m_ready->generation = m_generation;
}

ZRHLSSegmenter::~ZRHLSSegmenter()
{
    // Ends both runs without touching the delegate, and without waiting for them.
    std::lock_guard lock(m_mutex);
    newGeneration();
    newAuxiliaryGeneration();
    endRun(std::move(m_task), StopMode::Gracefully);
    endRun(std::move(m_auxiliaryTask), StopMode::Gracefully);
}

void ZRHLSSegmenter::newAuxiliaryGeneration()
{
    std::lock_guard lock(m_ready->mutex);
    ++m_ready->auxiliaryGeneration;
}

quint64 ZRHLSSegmenter::auxiliaryGeneration() const
{
    std::lock_guard lock(m_ready->mutex);
    return m_ready->auxiliaryGeneration;
}

void ZRHLSSegmenter::endAuxiliaryRun(StopMode mode)
{
    if (!m_auxiliaryTask)
        return;
    newAuxiliaryGeneration(); // what it still reports is ignored
    endRun(std::move(m_auxiliaryTask), mode);
}

void ZRHLSSegmenter::endRun(std::shared_ptr<mv::ChildProcess> run, StopMode mode)
{
    if (!run)
        return;
    if (mode == StopMode::Gracefully && run->isRunning())
        EndingRuns::add(outputFolder(), run);
    mv::ChildProcess::endInBackground(std::move(run), mode == StopMode::Immediately ? 0 : kTerminateGraceMs);
}

QString ZRHLSSegmenter::outputFolder() const
{
    return QDir(hlsDirectory()).filePath(QStringLiteral("stream/0"));
}

// ---- Properties

float ZRHLSSegmenter::offset() const
{
    std::lock_guard lock(m_mutex);
    return m_offset;
}

int ZRHLSSegmenter::extractedSegmentCount() const
{
    std::lock_guard lock(m_mutex);
    return m_extractedSegmentCount;
}

int ZRHLSSegmenter::lastExtractedSegment() const
{
    std::lock_guard lock(m_mutex);
    return m_lastExtractedSegment;
}

bool ZRHLSSegmenter::isSuspended() const
{
    std::lock_guard lock(m_mutex);
    return m_suspended;
}

double ZRHLSSegmenter::estimatedSegmentExtractionTime() const
{
    std::lock_guard lock(m_mutex);
    return m_estimatedSegmentExtractionTime;
}

QString ZRHLSSegmenter::outputDirectoryPath() const
{
    std::lock_guard lock(m_mutex);
    return m_outputDirectoryPath;
}

QString ZRHLSSegmenter::hlsDirectory() const
{
    std::lock_guard lock(m_mutex);
    return m_hlsDirectory.isEmpty() ? MVFileManagerAdditions::hlsTemporaryDirectory() : m_hlsDirectory;
}

void ZRHLSSegmenter::setHlsDirectory(const QString& path)
{
    std::lock_guard lock(m_mutex);
    m_hlsDirectory = path;
}

qint64 ZRHLSSegmenter::bufferSegmentCount() const
{
    return qint64(std::ceil(m_bufferDuration / m_segmentLength));
}

int ZRHLSSegmenter::lastRequestedSegment() const
{
    ZRHLSServer* server = m_server.load();
    return server ? server->lastRequestedSegment() : -1;
}

bool ZRHLSSegmenter::isRunning() const
{
    std::lock_guard lock(m_mutex);
    return m_task && m_task->isRunning();
}

qint64 ZRHLSSegmenter::processID() const
{
    std::lock_guard lock(m_mutex);
    return m_task ? m_task->pid() : 0;
}

bool ZRHLSSegmenter::isSegmentReady(int segment) const
{
    std::lock_guard lock(m_ready->mutex);
    return m_ready->segments.count(segment) > 0;
}

void ZRHLSSegmenter::markSegmentsUnready(int from, int to)
{
    std::lock_guard lock(m_ready->mutex);
    m_ready->segments.erase(m_ready->segments.lower_bound(from), m_ready->segments.lower_bound(to));
}

// ---- Runs

std::shared_ptr<mv::ChildProcess> ZRHLSSegmenter::launch(const QStringList& arguments, quint64 generation,
                                                         bool auxiliary)
{
    auto task = std::make_shared<mv::ChildProcess>(ZRFFmpeg::programPath(), arguments);
    task->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    task->setCollectOutput(false);
    const std::weak_ptr<ZRHLSSegmenter> weakSelf = weak_from_this();
    // Lines arrive whole (the reader joins them across reads) on the reader thread. A finished
    // segment is ready from here on; the rest is handled on the main thread in the order read.
    task->onStderrLine(
        [weakSelf, ready = m_ready, generation, auxiliary, folder = outputFolder()](const QByteArray& line) {
            if (!line.contains("ended"))
                return;
            const int segment = finishedSegmentNumber(QString::fromUtf8(line));
            if (segment < 0)
                return;
            // A run that finds no data where it starts (past the end of a file cut short) still
            // reports the segment it opened, empty: it is not made.
            if (QFileInfo(QDir(folder).filePath(QStringLiteral("%1.ts").arg(segment))).size() == 0) {
                std::printf("[Segmenter] Segment %d ended empty: ignored.\n", segment);
                return;
            }
            ready->finished(segment, generation, auxiliary);
            mv::MainQueue::post([weakSelf, generation, auxiliary, line] {
                if (auto self = weakSelf.lock())
                    self->handleOutputLine(generation, auxiliary, line);
            });
        });
    if (!auxiliary) {
        task->onFinished([weakSelf, generation] {
            if (auto self = weakSelf.lock())
                self->taskExited(generation);
        });
    }
    std::printf("[Segmenter] Starting ffmpeg with arguments: %s\n",
                qPrintable(arguments.join(QLatin1Char(' '))));
    std::fflush(stdout);
    EndingRuns::killRunsIn(outputFolder());
    if (!task->start())
        std::printf("[Segmenter] ffmpeg could not be started: %s\n", qPrintable(task->errorString()));
    return task;
}

void ZRHLSSegmenter::startSegmenting()
{
    std::lock_guard lock(m_mutex);
    m_startTime = std::chrono::steady_clock::now();
    const float duration = m_media->duration();
    if (m_offset >= duration && duration > 0) {
        // A seek to the very end: what is left to make is the last segment, and waiting for
        // anything after it would never end.
        const int last = int(std::ceil(duration / m_segmentLength)) - 1;
        std::printf("[Segmenter] Offset %.3f is at or beyond the end of the media (%.3f); the last segment "
                    "is %d.\n",
                    m_offset, duration, last);
        if (isSegmentReady(last))
            return;
        m_offset = float(last) * m_segmentLength;
    }
    if (m_task && m_task->isRunning()) {
        std::printf("[Segmenter] Terminating running segmentation task...\n");
        // Nothing it still writes is used (its reports are ignored from here on, and the new run
        // writes the segments it needs), so it is ended at once: left to finish its segment and
        // flush its encoder, it would hold up a seek by a few tenths of a second.
        stopRuns(StopMode::Immediately);
    }
    m_extractedSegmentCount = 0;

    // Only whole segments give file numbers that match the playlist's times.
    m_offset = std::max(0.0f, std::floor(m_offset / m_segmentLength) * m_segmentLength);
    if (m_offset >= duration) {
        std::printf("[Segmenter] Offset %.3f is at or beyond the end of the media (%.3f).\n", m_offset,
                    duration);
        return;
    }

    const int firstSegment = int(std::lround(m_offset / m_segmentLength));
    // The auxiliary run writes the first segments' files too: never let two runs write one file.
    // It is cut back to the segments before the main run's first, or stopped when there are none.
    if (m_auxiliaryTask && m_auxiliaryTask->isRunning() && m_offset < m_auxiliaryDuration) {
        if (m_offset > 0) {
            std::printf(
                "[Segmenter] The run of the first segments stops at %.3f, where the main run begins.\n",
                m_offset);
            cacheFirstSegmentsForDuration(m_offset);
        } else {
            std::printf("[Segmenter] Stopping the run of the first segments, the main run makes them.\n");
            // Ended at once: the main run writes the same files from now on.
            endAuxiliaryRun(StopMode::Immediately);
        }
    }
    markSegmentsUnready(firstSegment, INT_MAX);

    const QString output = outputFolder();
    QDir().mkpath(output);
    m_outputDirectoryPath = output;
    cleanupSegmentsAtPath(output);

    newGeneration();
    m_runFirstSegment = firstSegment;
    m_runLastSegment = -1;
    m_task = launch(argumentsForFFmpegSegmentationTask(m_offset, -1), m_generation, false);
}

void ZRHLSSegmenter::startSegmentingAtOffsetAccurate(double seconds, bool accurate)
{
    std::lock_guard lock(m_mutex);
    const float t = float(seconds);
    std::printf("%s: %.1f\n", accurate ? "startAccurateSegmentingAtOffset" : "startSegmentingAtOffset", t);
    if (m_task && m_task->isRunning() && m_offset <= t && t < m_offset + m_bufferDuration) {
        std::printf("[Segmenter] Segmentation is in progress. Wait until it completes...\n");
        // A suspended run would never reach t by itself.
        if (m_suspended)
            resumeSegmentingIfNeeded();
        return;
    }
    m_offset = std::max(0.0f, accurate ? t : t - m_segmentLength);
    startSegmenting();
}

void ZRHLSSegmenter::forceStartSegmentingAtOffset(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_offset = std::max(0.0f, float(seconds));
    startSegmenting();
}

void ZRHLSSegmenter::cacheFirstSegmentsForDuration(float duration)
{
    std::lock_guard lock(m_mutex);
    QDir().mkpath(outputFolder());
    // The new run writes the same files: the one it replaces is ended at once.
    endAuxiliaryRun(StopMode::Immediately);
    m_auxiliaryDuration = duration;
    markSegmentsUnready(0, int(std::ceil(duration / m_segmentLength)));
    m_auxiliaryTask = launch(argumentsForFFmpegSegmentationTask(0, duration), auxiliaryGeneration(), true);
}

void ZRHLSSegmenter::resumeSegmentingIfNeeded()
{
    std::lock_guard lock(m_mutex);
    const int requested = lastRequestedSegment();
    const bool running = m_task && m_task->isRunning();
    const int total = int(std::ceil(m_media->duration() / m_segmentLength));

    if (running && m_estimatedSegmentExtractionTime > 2.0 && m_lastExtractedSegment - requested <= 2 &&
        total - m_lastExtractedSegment - 1 >= 3) {
        if (m_delegate)
            m_delegate->handleNotEnoughSegmentsReadyForDeployment();
    }

    if (m_suspended && m_lastExtractedSegment - requested <= bufferSegmentCount()) {
        if (m_offset >= m_media->duration()) {
            std::printf("[Segmenter] End of file is reached.\n");
            return;
        }
        std::printf(
            "[Segmenter] Segmentation should be resumed (last extracted segment: %d, last requested: %d)\n",
            m_lastExtractedSegment, requested);
        cleanupSegmentsAtPath(m_outputDirectoryPath);
        m_extractedSegmentCount = 0;
        m_startTime = std::chrono::steady_clock::now();
        m_suspended = !(m_task && m_task->resume());
    }

    const int state = !(m_task && m_task->isRunning()) ? 3 : m_suspended ? 2 : 1;
    if (state == m_loggedRequestState)
        return;
    m_loggedRequestState = state;
    if (state == 3)
        std::printf("[Segmenter] Segmentation has finished.\n");
    else
        std::printf("[Segmenter] Segmentation state: %s.\n", state == 2 ? "suspended" : "running");
}

void ZRHLSSegmenter::stopMainRun(StopMode mode)
{
    if (!m_task)
        return;
    if (mode == StopMode::Gracefully && m_suspended) {
        m_suspended = !m_task->resume();
        std::printf("[Segmenter] Task was resumed before stopping: %d.\n", int(!m_suspended));
    }
    // Never waited for here: the run is told to end (a suspended one too: SIGKILL, or SIGTERM
    // with SIGCONT) and is reaped in the background. Its reports are ignored already (a new
    // generation), and a run that follows first ends it at once (launch()).
    endRun(std::move(m_task), mode);
}

void ZRHLSSegmenter::stopSegmenting()
{
    stopRuns(StopMode::Gracefully);
}

void ZRHLSSegmenter::stopRuns(StopMode mode)
{
    std::lock_guard lock(m_mutex);
    std::printf("[Segmenter] Stopping the task...\n");
    newGeneration(); // what the stopped run still reports is ignored
    stopMainRun(mode);
    m_suspended = false;
    endAuxiliaryRun(mode);
}

// ---- ffmpeg's output

int ZRHLSSegmenter::finishedSegmentNumber(const QString& line)
{
    // Greedy: the last " count:" of the line is ffmpeg's own, whatever the path holds.
    static const QRegularExpression pattern(
        QStringLiteral("^(?:\\[segment @ [^\\]]*\\] )?segment:'(.*)' count:(\\d+) ended$"));
    const QRegularExpressionMatch match = pattern.match(line.trimmed());
    if (!match.hasMatch())
        return -1;
    const QString name = QFileInfo(match.captured(1)).fileName();
    if (name.isEmpty() || !name.at(0).isDigit())
        return -1;
    return leadingInteger(name);
}

double ZRHLSSegmenter::segmentFileSpan(const QString& path)
{
    constexpr qsizetype kPacket = 188;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < kPacket)
        return 0;
    qsizetype length = qsizetype(file.size());
    const uchar* data = file.map(0, length);
    QByteArray copy;
    if (!data) {
        copy = file.readAll();
        data = reinterpret_cast<const uchar*>(copy.constData());
        length = copy.size();
    }
    struct Times
    {
        qint64 latest = -1;
        qint64 before = -1; // the latest below `latest`
    };
    std::map<int, Times> streams;
    qint64 earliest = -1;
    for (qsizetype at = 0; at + kPacket <= length; at += kPacket) {
        const uchar* packet = data + at;
        if (packet[0] != 0x47)
            return 0; // not MPEG-TS (or not from its start)
        if (!(packet[1] & 0x40))
            continue; // no PES starts here
        const int pid = ((packet[1] & 0x1f) << 8) | packet[2];
        const int control = (packet[3] >> 4) & 3;
        qsizetype payload = 4;
        if (control == 2 || control == 0)
            continue; // no payload
        if (control == 3)
            payload += 1 + packet[4];
        if (payload + 14 > kPacket)
            continue;
        const uchar* pes = packet + payload;
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
            continue; // tables
        const int streamId = pes[3];
        const bool media = (streamId >= 0xc0 && streamId <= 0xef) || streamId == 0xbd;
        if (!media || !(pes[7] & 0x80))
            continue; // no presentation time
        const qint64 pts = (qint64(pes[9] & 0x0e) << 29) | (qint64(pes[10]) << 22) |
                           (qint64(pes[11] & 0xfe) << 14) | (qint64(pes[12]) << 7) | (qint64(pes[13]) >> 1);
        earliest = earliest < 0 ? pts : std::min(earliest, pts);
        Times& times = streams[pid];
        if (pts > times.latest) {
            times.before = times.latest;
            times.latest = pts;
        } else if (pts < times.latest && pts > times.before) {
            times.before = pts;
        }
    }
    // The last frame lasts one step of its stream; the shortest step of all is taken (an audio
    // PES may carry several frames, and the last one fewer).
    qint64 latest = -1;
    qint64 step = -1;
    for (const auto& [pid, times] : streams) {
        (void)pid;
        latest = std::max(latest, times.latest);
        if (times.before >= 0)
            step = step < 0 ? times.latest - times.before : std::min(step, times.latest - times.before);
    }
    const qint64 end = latest + std::max<qint64>(step, 0);
    if (earliest < 0 || end <= earliest)
        return 0;
    return double(end - earliest) / 90000.0;
}

void ZRHLSSegmenter::handleOutputLine(quint64 generation, bool auxiliary, const QByteArray& line)
{
    const int segment = finishedSegmentNumber(QString::fromUtf8(line));
    if (segment < 0)
        return;
    if (auxiliary)
        return; // ready since it was read

    {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation)
            return; // a run that was replaced or stopped
        m_offset += m_segmentLength;
        m_extractedSegmentCount += 1;
        if (!m_suspended && m_extractedSegmentCount == bufferSegmentCount()) {
            m_extractedSegmentCount = 0;
            const int gap = m_lastExtractedSegment - lastRequestedSegment();
            if (gap >= bufferSegmentCount()) {
                const bool allowed = !m_delegate || m_delegate->shouldSuspendSegmenting();
                if (allowed && generation == m_generation && m_task) {
                    m_suspended = m_task->suspend();
                    std::printf("[Segmenter] Segmentation suspended: %d.\n", int(m_suspended));
                }
            }
        }
        if (generation != m_generation)
            return; // the delegate restarted or stopped the run
        m_lastExtractedSegment = segment;
        m_runLastSegment = segment;
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - m_startTime).count();
        m_estimatedSegmentExtractionTime = std::max(m_estimatedSegmentExtractionTime, elapsed);
        std::printf("[Segmenter] Transcoded segment %d in %.3f\n", segment, elapsed);
        m_startTime = now;
    }
    std::fflush(stdout);
    if (m_delegate)
        m_delegate->segmenterDidExtractSegment(segment);
}

void ZRHLSSegmenter::taskExited(quint64 generation)
{
    std::shared_ptr<mv::ChildProcess> task;
    {
        std::lock_guard lock(m_mutex);
        if (generation != m_generation || !m_task)
            return;
        task = m_task;
    }
    std::printf("[Segmenter] No ffmpeg output data available.\n");
    std::printf("[Segmenter] The task has stopped execution.\n");
    const bool succeeded = task->exitStatus() == 0;
    if (!succeeded)
        std::printf("[Segmenter] Task failed (status code: %d).\n", task->exitStatus());
    else
        std::printf("[Segmenter] Task succeeded.\n");
    {
        // Only the main run is over: the run of the first segments goes on to make its own.
        std::lock_guard lock(m_mutex);
        newGeneration(); // what the ended run still reports is ignored
        stopMainRun(StopMode::Gracefully);
        m_suspended = false;
    }
    task.reset();
    noteRunEnded(succeeded);
}

void ZRHLSSegmenter::noteRunEnded(bool succeeded)
{
    int last = -1;
    {
        std::lock_guard lock(m_mutex);
        const float duration = m_media->duration();
        const int total = int(std::ceil(duration / m_segmentLength));
        last = m_runLastSegment;
        if (last >= total - 1)
            return; // it made everything to the end
        if (succeeded && last >= 0) {
            // ffmpeg read the file to its end: the data stops within the last segment, whatever
            // the header says. The segment's own timestamps tell where, in whole seconds as a
            // probed duration (so a last segment of under half a second is left out, but a stream
            // never ends before its first second).
            const float segmentEnd = float(last + 1) * m_segmentLength;
            const QString file = QDir(outputFolder()).filePath(QStringLiteral("%1.ts").arg(last));
            const double span = segmentFileSpan(file);
            float end = segmentEnd;
            if (span > 0 && span <= double(m_segmentLength) + 1.0)
                end = std::min(segmentEnd,
                               std::max(1.0f, std::round(float(last) * m_segmentLength + float(span))));
            else
                std::printf("[Segmenter] The length of segment %d is not known; the stream ends with it.\n",
                            last);
            std::printf("[Segmenter] The file's data ends within segment %d (%.3f s), before its stated "
                        "duration of %.3f s: the stream ends there.\n",
                        last, double(end), double(duration));
            m_media->setDuration(end);
        } else {
            std::printf("[Segmenter] The run from segment %d ended early, %s; it made %s.\n",
                        m_runFirstSegment, succeeded ? "having read all it could" : "failing",
                        last >= 0 ? qPrintable(QStringLiteral("segments up to %1").arg(last)) : "no segment");
        }
    }
    std::fflush(stdout);
    // On a turn of its own: the handler may raise an alert, which must not run inside the
    // process's exit notice.
    mv::MainQueue::post([weakSelf = weak_from_this(), last] {
        const auto self = weakSelf.lock();
        if (self && self->m_earlyEndHandler) {
            const auto handler = self->m_earlyEndHandler; // may replace itself
            handler(last);
        }
    });
}

// ---- Clean-up

void ZRHLSSegmenter::cleanupSegmentsAtPath(const QString& path)
{
    const int threshold = std::max(lastRequestedSegment(), 3) - 3;
    if (threshold <= 0 || path.isEmpty())
        return;
    markSegmentsUnready(INT_MIN, threshold);
    QThreadPool::globalInstance()->start([path, threshold] {
        const QStringList names = QDir(path).entryList(QDir::Files | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            const int number = leadingInteger(name);
            if (number < threshold && QFile::remove(QDir(path).filePath(name)))
                std::printf("[Segmenter] Removed obsolete segment %d\n", number);
        }
        std::fflush(stdout);
    });
}

// ---- ffmpeg's arguments

int ZRHLSSegmenter::bitrateForResolution(qint64 height)
{
    if (height >= 4320)
        return 50;
    if (height >= 2160)
        return 30;
    if (height >= 1440)
        return 20;
    if (height >= 1080)
        return 10;
    if (height >= 720)
        return 5;
    return 4;
}

QString ZRHLSSegmenter::stringFromAudioCodecType(qint64 type)
{
    switch (type) {
    case ZRAudioCodecTypeMP3:
        return QStringLiteral("mp4a.69");
    case ZRAudioCodecTypeAC3:
        return QStringLiteral("ac-3");
    case ZRAudioCodecTypeAAC:
        return QStringLiteral("mp4a.40.5");
    default:
        return QString();
    }
}

QString ZRHLSSegmenter::codecsDescription() const
{
    if (m_forChromecastUse) {
        if (m_media->isAudio())
            return QStringLiteral("mp4a.40.5");
        return m_media->hasAudio() ? QStringLiteral("avc1.640028,mp4a.40.5") : QStringLiteral("avc1.640028");
    }
    return QStringLiteral("avc1.640028,") + stringFromAudioCodecType(m_outputAudioCodecType);
}

QStringList ZRHLSSegmenter::argumentsForFFmpegSegmentationTask(float offset, float duration) const
{
    QStringList args = ZRFFmpeg::commonArguments();
    args << "-y"
         << "-loglevel"
         << "verbose";
    auto addInput = [&](const QString& path) {
        if (offset > 0)
            args << "-ss" << fixed(offset);
        args << "-i" << path;
    };
    addInput(m_media->path());

    // The chosen audio track; a saved choice that no longer exists falls back to the default.
    std::shared_ptr<ZRAudioStream> audio;
    bool externalAudio = false;
    if (m_media->hasAudio()) {
        const int audioID = m_media->currentAudioID();
        if (audioID != ZRAudioIDDefault)
            audio = m_media->audioStreamWithID(audioID);
        if (!audio) {
            if (audioID != ZRAudioIDDefault)
                std::printf("[Segmenter] Audio track %d not found, using the default one.\n", audioID);
            const auto audioStreams = m_media->streamsOfType<ZRAudioStream>();
            if (!audioStreams.isEmpty())
                audio = audioStreams.first();
        }
        if (audio && !audio->externalAudioPath().isEmpty()) {
            externalAudio = true;
            addInput(audio->externalAudioPath());
        }
    }

    const std::shared_ptr<ZRSubtitleStream> burnIn = m_media->subtitlesToBurnIntoVideo();
    if (burnIn && !burnIn->path().isEmpty())
        addInput(burnIn->path());

    if (duration > 0)
        args << "-t" << fixed(duration);

    if (const auto video = m_media->mainVideoStream()) {
        const int w = video->width();
        const int h = video->height();
        const int maxH = m_maxResolution;
        const int maxW = CocoaAdditions::resolutionWidthForHeight(maxH);
        QSize size(w, h);
        bool reduced = false;
        if (h > maxH || w > maxW) {
            reduced = true;
            while ((size.width() > maxW || size.height() > maxH) && size.width() > 1)
                size = CocoaAdditions::newSizeWithWidth(size.width() - 1, QSize(w, h));
            if (size.height() % 2)
                size.setHeight(size.height() + 1);
            if (size.width() % 2)
                size.setWidth(size.width() + 1);
            std::printf("[Segmenter] Proper size: %dx%d\n", size.width(), size.height());
        }

        const qint64 setting = MVUserDefaults::streamingBitrate();
        QString rate, maxRate, bufferSize;
        if (setting == -1) {
            const long bitrate = bitrateForResolution(h);
            rate = QString::asprintf("%ldM", bitrate);
            maxRate = QString::asprintf("%ldM", 2 * bitrate);
            bufferSize = QString::asprintf("%ldM", bitrate / 2);
        } else {
            const int bitrate = int(setting);
            rate = QString::number(bitrate);
            maxRate = QString::number(2 * bitrate);
            bufferSize = QString::number(bitrate / 2);
        }
        // The software encoder of this platform; fast enough to keep ahead on two cores.
        args << "-c:v"
             << "libx264"
             << "-preset"
             << "veryfast"
             << "-profile:v"
             << "main";
        args << "-b:v" << rate << "-maxrate" << maxRate << "-bufsize" << bufferSize;
        args << "-force_key_frames" << QStringLiteral("expr:gte(t,n_forced*%1)").arg(int(m_segmentLength));
        args << "-pix_fmt"
             << "yuv420p"
             << "-colorspace"
             << "bt709";

        if (burnIn) {
            int input = 0;
            int stream = burnIn->index();
            if (burnIn->isExternalDvdSubtitle()) {
                input = externalAudio ? 2 : 1;
                stream = burnIn->substreamID();
            }
            // The subtitle picture is laid over the source, so it takes the source's size; the
            // result is reduced afterwards like the video alone.
            args << "-filter_complex"
                 << QString::asprintf("[%d:%d]scale=%dx%d[s]; [0:%d][s]overlay[v]", input, stream, w, h,
                                      video->index())
                 << "-map"
                 << "[v]";
        } else {
            args << "-map" << QStringLiteral("0:%1").arg(video->index());
        }
        if (reduced) {
            args << "-s" << QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            if (size == QSize(1906, 1080))
                args << "-aspect"
                     << "16:9";
        }
    }

    if (audio) {
        const qint64 type = m_outputAudioCodecType;
        if (type == ZRAudioCodecTypeAC3) {
            args << "-c:a"
                 << "ac3";
            if (MVUserDefaults::shouldConvertAudioToStereo())
                args << "-ac"
                     << "2";
        } else if (type == ZRAudioCodecTypeAAC || m_forChromecastUse) {
            args << "-c:a"
                 << "aac"
                 << "-strict"
                 << "experimental"
                 << "-ac"
                 << "2"
                 << "-b:a"
                 << "240k";
        } else {
            args << "-c:a"
                 << "libmp3lame"
                 << "-ac"
                 << "2"
                 << "-aq"
                 << "4"
                 << "-matrix_encoding"
                 << "dplii";
        }
        args << "-ar"
             << "48000"
             << "-async"
             << "1";
        args << "-map"
             << (externalAudio ? QStringLiteral("1:0") : QStringLiteral("0:%1").arg(audio->index()));
    }

    args << "-flags"
         << "-global_header"
         << "-f"
         << "segment"
         << "-segment_time" << fixed(m_segmentLength) << "-segment_format"
         << "mpeg_ts";
    if (offset > 0) {
        args << "-segment_start_number" << QString::number(int(std::ceil(offset / m_segmentLength)));
        args << "-initial_offset" << fixed(offset);
    }
    args << "-max_muxing_queue_size"
         << "9999";
    const QString folder = QDir(hlsDirectory()).filePath(QStringLiteral("stream/0"));
    args << ZRFFmpeg::escapedForOutputPattern(folder) + QStringLiteral("/%d.ts");
    return args;
}
