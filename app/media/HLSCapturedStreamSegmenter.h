#pragma once

#include "media/MVCaptureEngine.h"

#include <QSizeF>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class HLSCapturedStreamServer;
class MVAudioManager;

namespace mv {
class ChildProcess;
}

// What a mirroring sender hears of the live segmenter; called on the main thread.
class HLSCapturedStreamSegmenterDelegate
{
public:
    virtual ~HLSCapturedStreamSegmenterDelegate() = default;
    // A segment file is complete: its number (also lastExtractedSegment()). The sender reads
    // extractedSegmentCount() to decide when to hand the stream to the receiver.
    virtual void capturedStreamSegmenterDidExtractSegment(int segment) { (void)segment; }
};

// Records the screen (x11grab) with the loopback device's sound (or silence) into one-second
// MPEG-TS segment files "<n>.ts" in the live-stream working folder, for the live HLS server.
//
// Configure it, then startSegmenting(), on the main thread; the delegate is called there too.
class HLSCapturedStreamSegmenter
{
public:
    // The inputs of the command line, apart from the sound routing.
    struct ArgumentInputs
    {
        QString display;       // the X11 display (":0")
        QRect pixelGeometry;   // the screen in device pixels; empty: the whole display
        QSizeF screenSize;     // the screen in points
        double scale = 1.0;    // device pixels per point
        QString monitorSource; // the loopback device's monitor; empty: silence
        bool drawsMouse = true;
        bool scalesToFit = false;
        qint64 quality = -1;      // -1 automatic, 0 the screen's own, 720, 1080
        int maxResolution = 1080; // the receiver's highest height
        float segmentLength = 1.0f;
        int audioCodec = 0; // 0 MP3, 1 AC-3, 2 AAC
        QString outputDirectory;
    };

    explicit HLSCapturedStreamSegmenter(HLSCapturedStreamServer* server, MVAudioManager* audio = nullptr);
    ~HLSCapturedStreamSegmenter();
    HLSCapturedStreamSegmenter(const HLSCapturedStreamSegmenter&) = delete;
    HLSCapturedStreamSegmenter& operator=(const HLSCapturedStreamSegmenter&) = delete;

    // Makes a new working folder in the live-stream folder (what earlier programs left there is
    // removed in the background), switches the sound to the loopback device when it can and
    // starts ffmpeg. A segmenter that runs is stopped first.
    void startSegmenting();
    // Switches the sound back when this run switched it, and ends ffmpeg and removes its folder
    // without waiting: ffmpeg is sent SIGTERM (SIGKILL after a grace time), and the folder is
    // removed in the background once it has ended. What it still reports is ignored. Also done
    // when ffmpeg ends by itself (or cannot be started); the end handler is then told why.
    void stopSegmenting();
    // Called on the main thread when the running ffmpeg ended by itself or could not be started,
    // once the run is stopped (the sound is back): why, as MVCaptureEngine::endReason() gives it.
    // Never called for a run that was stopped. Set it before startSegmenting().
    void setEndHandler(MVCaptureEngine::EndHandler handler) { m_endHandler = std::move(handler); }
    bool isSegmenting() const;

    // The command line; routes the sound first (so call it once per start).
    QStringList ffmpegSegmentationTaskArguments();
    static QStringList segmentationArguments(const ArgumentInputs& inputs);
    // The output size: the screen size in pixels reduced to the receiver's and the user's limits.
    static MVCaptureEngine::OutputGeometry outputGeometry(QSizeF pixelSize, bool scalesToFit, qint64 quality,
                                                          int maxResolution);
    // Removes, off the main thread, the segment files more than five behind the last requested.
    void cleanupSegmentsAtPath(const QString& folder);
    // Synchronous form: removes every "<n>.ts" with n < max(lastRequested, 5) - 5.
    static void removeOldSegments(const QString& folder, int lastRequestedSegment);
    // One line of ffmpeg's messages (a finished segment is counted and reported).
    void readOutput(const QByteArray& line);

    bool isGeneratingSilentAudio() const { return m_generatingSilentAudio; }
    int displayIndex() const { return m_displayIndex; }
    void setDisplayIndex(int index) { m_displayIndex = index; }
    float segmentLength() const { return m_segmentLength; }
    void setSegmentLength(float seconds) { m_segmentLength = seconds; }
    int extractedSegmentCount() const { return m_extractedSegmentCount.load(); }
    int maxResolution() const { return m_maxResolution; }
    void setMaxResolution(int height) { m_maxResolution = height; }
    int lastExtractedSegment() const { return m_lastExtractedSegment.load(); }
    HLSCapturedStreamSegmenterDelegate* delegate() const { return m_delegate; }
    void setDelegate(HLSCapturedStreamSegmenterDelegate* delegate) { m_delegate = delegate; }
    int outputAudioCodecType() const { return m_outputAudioCodecType; }
    void setOutputAudioCodecType(int type) { m_outputAudioCodecType = type; }
    QString outputDirectoryPath() const;
    // The screen's size in points; zero takes the capture screen's own size.
    QSizeF screenSize() const { return m_screenSize; }
    void setScreenSize(QSizeF size) { m_screenSize = size; }
    // The screen to record; without one, the capture engine's screen.
    void setCaptureScreen(const MVCaptureEngine::Screen& screen) { m_screen = screen; }

private:
    struct Run;
    void taskExited(const std::shared_ptr<Run>& run);
    bool isCurrentRun(const std::weak_ptr<Run>& run) const;
    void stopLocked();

    HLSCapturedStreamServer* m_server;
    MVAudioManager* m_audio;
    HLSCapturedStreamSegmenterDelegate* m_delegate = nullptr;
    MVCaptureEngine::EndHandler m_endHandler;
    bool m_generatingSilentAudio = true;
    bool m_switchedSound = false;
    int m_displayIndex = 0;
    float m_segmentLength = 1.0f;
    std::atomic<int> m_extractedSegmentCount{0};
    int m_maxResolution = 1080;
    std::atomic<int> m_lastExtractedSegment{-1};
    int m_outputAudioCodecType = 0;
    QSizeF m_screenSize;
    std::optional<MVCaptureEngine::Screen> m_screen;
    mutable std::mutex m_mutex; // guards m_outputDirectoryPath, m_run and the segment count step
    QString m_outputDirectoryPath;
    std::shared_ptr<Run> m_run;
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
