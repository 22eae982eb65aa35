#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

class ZRHLSMedia;
class ZRHLSServer;

namespace mv {
class ChildProcess;
}

// The audio codec of a transcoded stream.
enum ZRAudioCodecType : qint64
{
    ZRAudioCodecTypeMP3 = 0,
    ZRAudioCodecTypeAC3 = 1,
    ZRAudioCodecTypeAAC = 2,
};

// What the sender of an HLS stream hears from its segmenter, always on the main thread.
class ZRHLSSegmenterDelegate
{
public:
    virtual ~ZRHLSSegmenterDelegate() = default;
    // After every finished segment of the main run.
    virtual void segmenterDidExtractSegment(int segment) { (void)segment; }
    // The receiver is about to run out of segments (transcoding is slower than playback).
    virtual void handleNotEnoughSegmentsReadyForDeployment() {}
    // Asked before ffmpeg is suspended a buffer ahead of the receiver; false keeps it running.
    virtual bool shouldSuspendSegmenting() { return true; }
};

// Turns one media file into a video-on-demand HLS stream while the receiver plays it: one ffmpeg
// run at a time transcodes from `offset` into numbered 5-second MPEG-TS segments
// "<hls folder>/stream/0/<n>.ts" (segment n holds media time from 5n s). The segmenter counts the
// finished segments from ffmpeg's verbose output, suspends ffmpeg (SIGSTOP) a buffer ahead of the
// last requested segment and continues it (SIGCONT) when the receiver catches up, restarts it at
// another segment when the receiver asks for one that does not exist, and deletes segments the
// receiver has left behind.
//
// A segment counts as ready only once ffmpeg reported it finished ("... ended"), from any run;
// a file that exists may still be half written.
//
// THREADS: own it through std::shared_ptr (std::make_shared). Every method belongs to the main
// thread except isSegmentReady(), the read-only properties and the pure argument builders, which
// are safe from any thread. ffmpeg's output is read on a reader thread and handled on the main
// thread, so the delegate is called on the main thread. Output and exit notices of a run that
// was replaced are ignored.
class ZRHLSSegmenter : public std::enable_shared_from_this<ZRHLSSegmenter>
{
public:
    // `server` supplies the last requested segment (may be null: no request yet).
    ZRHLSSegmenter(std::shared_ptr<ZRHLSMedia> media, ZRHLSServer* server);
    ~ZRHLSSegmenter();

    ZRHLSSegmenter(const ZRHLSSegmenter&) = delete;
    ZRHLSSegmenter& operator=(const ZRHLSSegmenter&) = delete;

    // ---- Properties

    std::shared_ptr<ZRHLSMedia> media() const { return m_media; }
    // The sender of the stream; it must clear it (nullptr) before it goes away.
    ZRHLSSegmenterDelegate* delegate() const { return m_delegate; }
    void setDelegate(ZRHLSSegmenterDelegate* delegate) { m_delegate = delegate; }
    float segmentLength() const { return m_segmentLength; } // 5 s
    float bufferDuration() const { return m_bufferDuration; }
    void setBufferDuration(float seconds) { m_bufferDuration = seconds; }
    int maxResolution() const { return m_maxResolution; } // highest output height
    void setMaxResolution(int height) { m_maxResolution = height; }
    float offset() const; // the media time up to which segments exist in the current run
    int extractedSegmentCount() const;
    int lastExtractedSegment() const;
    bool isSuspended() const;
    bool isForChromecastUse() const { return m_forChromecastUse; }
    void setForChromecastUse(bool forChromecast) { m_forChromecastUse = forChromecast; }
    double estimatedSegmentExtractionTime() const; // the longest a segment took, seconds
    qint64 outputAudioCodecType() const { return m_outputAudioCodecType; }
    void setOutputAudioCodecType(qint64 type) { m_outputAudioCodecType = type; }
    QString outputDirectoryPath() const; // "<hls folder>/stream/0", set at each start
    // The HLS working folder (default: MVFileManagerAdditions::hlsTemporaryDirectory()).
    QString hlsDirectory() const;
    void setHlsDirectory(const QString& path);
    // ceil(bufferDuration / segmentLength): 24 with the initial values.
    qint64 bufferSegmentCount() const;

    // ---- Runs

    // (Re)starts the main run at `offset` (aligned down to a whole segment). A start at or beyond
    // the media's duration makes the last segment when it is not ready (and leaves a running run
    // alone when it is); media without a duration launches nothing.
    void startSegmenting();
    void startSegmentingAtOffset(double seconds) { startSegmentingAtOffsetAccurate(seconds, false); }
    void startAccurateSegmentingAtOffset(double seconds) { startSegmentingAtOffsetAccurate(seconds, true); }
    // Does nothing but continue a suspended run when the main run already covers the time
    // (offset <= t < offset + bufferDuration); otherwise restarts at t (accurate) or one segment
    // earlier, never below 0.
    void startSegmentingAtOffsetAccurate(double seconds, bool accurate);
    // Restarts at the time (not below 0) without any test.
    void forceStartSegmentingAtOffset(double seconds);
    // An auxiliary run that makes the segments of the first `duration` seconds, beside the main
    // run (used when playback starts further in).
    void cacheFirstSegmentsForDuration(float duration);
    // The buffer check on a request of an existing segment: warns the delegate of a shortage and
    // continues a suspended run when the receiver has caught up.
    void resumeSegmentingIfNeeded();
    // Ends both runs: a suspended run is continued, then terminated (SIGTERM, SIGKILL after a
    // grace time). Returns at once: the runs are reaped in the background, their reports are
    // ignored from here on, and a later run in the same folder ends them first.
    void stopSegmenting();
    // Called on the main thread when the main run ends by itself before the media's end: the
    // file's data ends early (a file cut short of the length its header states), or ffmpeg failed.
    // `lastSegment` is the last segment that run made, -1 when it made none. A run that succeeded
    // and made segments has found the end of the data: the media's duration is cut first to where
    // the data of its last segment ends (whole seconds; the segment's end when its times cannot
    // be read), so that the playlists end there.
    void setEarlyEndHandler(std::function<void(int lastSegment)> handler)
    {
        m_earlyEndHandler = std::move(handler);
    }
    // Forgets the server (it is going away); the last requested segment then reads -1, and the
    // server hears of no more finished segments.
    void detachServer();
    // Whether the main run exists and has not ended (a suspended run counts).
    bool isRunning() const;
    // The process id of the main run, 0 when none.
    qint64 processID() const;

    // Whether segment n was reported finished by ffmpeg and has not been deleted or rewritten
    // since. Safe from any thread. A segment counts as ready as soon as ffmpeg's report of it is
    // read (on the reader thread), and the server is told at once (ZRHLSServer::segmentsChanged),
    // so that a request waiting for it is answered without waiting for the main thread.
    bool isSegmentReady(int segment) const;

    // ---- Pieces, public for the server, the sender and tests

    // ffmpeg's argument list for a run from `offset` for `duration` seconds (not above 0: to the
    // end of the file).
    QStringList argumentsForFFmpegSegmentationTask(float offset, float duration) const;
    // Deletes, in the background, the files of `path` whose name's leading integer lies more than
    // three below the last requested segment.
    void cleanupSegmentsAtPath(const QString& path);
    // The automatic video bitrate in Mbit/s for a video height (a file's source height, the live
    // screen recording's output height).
    static int bitrateForResolution(qint64 height);
    // The CODECS value of the master playlist.
    QString codecsDescription() const;
    // "mp4a.69", "ac-3", "mp4a.40.5"; empty for any other value.
    static QString stringFromAudioCodecType(qint64 type);
    // The segment number of a line of ffmpeg's verbose segment muxer reporting a finished segment
    // ("[segment @ 0x..] segment:'/path/12.ts' count:12 ended" -> 12), or -1 for any other line.
    static int finishedSegmentNumber(const QString& line);
    // The media time an MPEG-TS segment file covers, in seconds: from its earliest presentation
    // time to its latest one plus one frame step. 0 when the file holds no timestamps (not
    // MPEG-TS, empty, missing).
    static double segmentFileSpan(const QString& path);

private:
    int lastRequestedSegment() const;
    void handleOutputLine(quint64 generation, bool auxiliary, const QByteArray& line);
    void taskExited(quint64 generation);
    std::shared_ptr<mv::ChildProcess> launch(const QStringList& arguments, quint64 generation,
                                             bool auxiliary);
    void markSegmentsUnready(int from, int to);
    // Gracefully: ffmpeg is asked to end (SIGTERM) and finishes the segment it writes (killed
    // after a grace period); Immediately: it is killed.
    enum class StopMode
    {
        Gracefully,
        Immediately,
    };
    void stopMainRun(StopMode mode);
    // stopSegmenting(), the runs ended as `mode` says.
    void stopRuns(StopMode mode);
    void endAuxiliaryRun(StopMode mode);
    // Ends a run without waiting for it (see stopSegmenting()).
    void endRun(std::shared_ptr<mv::ChildProcess> run, StopMode mode);
    // The folder every run writes: "<hls folder>/stream/0".
    QString outputFolder() const;
    // A main run that ended by itself: cuts the duration to the data's end when it ended early,
    // and tells the handler.
    void noteRunEnded(bool succeeded);

    std::shared_ptr<ZRHLSMedia> m_media;
    std::atomic<ZRHLSServer*> m_server;
    ZRHLSSegmenterDelegate* m_delegate = nullptr;
    const float m_segmentLength = 5.0f;
    float m_bufferDuration = 120.0f;
    int m_maxResolution = 1080;
    std::atomic<bool> m_forChromecastUse{false};
    std::atomic<qint64> m_outputAudioCodecType{ZRAudioCodecTypeMP3};

    mutable std::recursive_mutex m_mutex; // the run state below
    float m_offset = 0;
    int m_extractedSegmentCount = 0;
    int m_lastExtractedSegment = -1;
    bool m_suspended = false;
    // The run's state last logged on a request (0: none yet, then 1 running, 2 suspended, 3
    // finished): a receiver asks for segments all the time, and the log says only what changed.
    int m_loggedRequestState = 0;
    double m_estimatedSegmentExtractionTime = 0;
    QString m_outputDirectoryPath;
    QString m_hlsDirectory;
    std::chrono::steady_clock::time_point m_startTime;
    std::shared_ptr<mv::ChildProcess> m_task;
    std::shared_ptr<mv::ChildProcess> m_auxiliaryTask;
    float m_auxiliaryDuration = 0;
    quint64 m_generation = 0;
    // A new generation: what earlier runs still report is ignored from here on.
    void newGeneration();
    // The same for the run of the first segments.
    void newAuxiliaryGeneration();
    quint64 auxiliaryGeneration() const;
    // The segments the current main run made: from its first, the last (-1: none yet).
    int m_runFirstSegment = 0;
    int m_runLastSegment = -1;
    std::function<void(int lastSegment)> m_earlyEndHandler;

    // The finished segments, shared with the runs' reader threads.
    struct ReadySegments;
    const std::shared_ptr<ReadySegments> m_ready;
};
