#pragma once

#include "media/MVCaptureBuffer.h"

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class MVAudioManager;
class QScreen;

namespace mv {
class ChildProcess;
}

// The one object that knows which screen is mirrored, and the recorder of the continuous MPEG-TS
// stream that DLNA renderers receive: ffmpeg grabs the screen of the X11 display (x11grab) with
// the loopback device's sound (or silence) and the bytes go into a buffer that any number of
// readers (the file server's replies) take them from.
//
// startRecording() and stopRecording() may be called from any thread (usually the main thread);
// readers run on the server's threads. When ffmpeg ends by itself the recording ends: readers get
// the bytes that are left and then the end of the stream, the sound goes back, and the one who
// started the recording is told why.
class MVCaptureEngine
{
public:
    // The screen to capture, in the X11 display's pixel coordinates.
    struct Screen
    {
        QString name;       // the Qt screen name ("DP-1"); empty when unknown
        QRect geometry;     // in points (Qt's logical pixels)
        double scale = 1.0; // device pixels per point

        bool isNull() const { return geometry.isEmpty(); }
        // The screen's origin and size in device pixels.
        QRect pixelGeometry() const;
    };

    // The output size of a recording from the screen's pixel size and the settings.
    struct OutputGeometry
    {
        QSize size;           // the captured size in pixels
        QSize output;         // the size sent to the receiver
        float factor = 1.0f;  // output height / captured height
        bool unscaled = true; // the output is the captured picture as it is
    };

    static MVCaptureEngine& sharedCaptureEngine();

    // An engine that routes the sound through `audio` (the shared audio manager when null).
    explicit MVCaptureEngine(MVAudioManager* audio = nullptr);
    ~MVCaptureEngine();
    MVCaptureEngine(const MVCaptureEngine&) = delete;
    MVCaptureEngine& operator=(const MVCaptureEngine&) = delete;

    void setCaptureScreen(const QScreen* screen);
    void setCaptureScreen(const Screen& screen);
    Screen captureScreen() const;
    // The capture screen's position in the application's screen list; 0 when it is not listed.
    long captureScreenIndex() const;

    // Screen recording works when an X11 display is reachable ($DISPLAY) and the session is not a
    // pure Wayland session (x11grab cannot see a Wayland desktop).
    static bool isScreenRecordingAllowed();
    // Why screen recording does not work (a localized sentence); empty when it does.
    static QString screenRecordingProblem();

    // What the one who started a recording hears when its ffmpeg ended by itself (or could not be
    // started): why, as endReason() gives it. Called on the main thread once the recording has
    // ended (readers ended, sound switched back); never for a recording that was stopped.
    using EndHandler = std::function<void(const QString& reason)>;

    // Starts ffmpeg (stopping a recording that still runs first). Answers true.
    bool startRecording(EndHandler endedByItself = {});
    // Ends the readers once they took what is left and switches the sound back when this
    // recording switched it; ends ffmpeg and removes the working folder without waiting: ffmpeg
    // is sent SIGTERM (SIGKILL after a grace time), and what it still writes goes nowhere. A new
    // recording may start at once.
    void stopRecording();
    bool isRecording() const { return m_recording.load(); }
    bool isGeneratingSilentAudio() const { return m_generatingSilentAudio.load(); }

    // A reader of the stream from the first byte not sent yet (see MVCaptureBuffer).
    std::shared_ptr<MVCaptureBuffer::Reader> openReader() { return m_buffer->openReader(); }
    MVCaptureBuffer& buffer() { return *m_buffer; }

    // The size steps of a recording; logs the screen and output resolutions.
    static OutputGeometry outputGeometry(QSize pixelSize, double scale, bool scalesToFit, qint64 quality);
    // Narrows `size` a pixel at a time, keeping its shape, until it fits within `maxHeight` and the
    // usual width of that resolution; answers false (and leaves `size`) when it fits already.
    static bool reduceSizeToFit(QSize& size, int maxHeight);
    // ffmpeg's arguments: x11grab of `display` at the screen's pixel geometry (the whole display
    // when the screen is null), the monitor source through pulse or silence when it is empty, and
    // the stream written to `output`.
    static QStringList ffmpegArguments(const QString& display, const QRect& pixelGeometry,
                                       const QString& monitorSource, bool drawsMouse,
                                       const OutputGeometry& geometry, const QString& output);
    // The sound input that follows the screen input (ffmpeg's input 0) in every capture: the
    // monitor source through pulse, its timestamps lined up with the screen's on the wall clock;
    // silence when `monitorSource` is empty.
    static QStringList soundInputArguments(const QString& monitorSource);

    // Whether a line of ffmpeg's messages, each tagged with its level ("-loglevel level+..."), is
    // an error, which may say why it ended: tagged "error", "fatal" or "panic". Warnings (a
    // deprecated option), progress lines and segment reports are not.
    static bool isErrorLine(const QByteArray& line);
    // The error line kept for endReason(): trimmed, without its level tag, and cut to a length an
    // alert can show.
    static QByteArray errorLineToKeep(const QByteArray& line);
    // Why a capture's ffmpeg ended by itself, for the user: its last error line; without one, why
    // it could not start, the signal that ended it, or its exit status.
    static QString endReason(const QByteArray& lastErrorLine, const mv::ChildProcess& process);

private:
    struct Recording;
    void readStream(std::shared_ptr<Recording> recording);
    // Tells the one who started the recording why its ffmpeg ended by itself; main thread, once.
    void reportEndedByItself(const std::shared_ptr<Recording>& recording);
    void endRecording(std::shared_ptr<Recording> recording, bool stoppedByUser); // by value: may be m_current

    MVAudioManager* m_audio;
    std::shared_ptr<MVCaptureBuffer> m_buffer = MVCaptureBuffer::create();
    mutable std::mutex m_mutex; // guards m_screen and m_recordingState
    Screen m_screen;
    std::shared_ptr<Recording> m_current;
    std::mutex m_controlMutex; // one start or stop at a time
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_generatingSilentAudio{true};
    std::atomic<bool> m_notificationPending{false};
    // Calls posted to the main thread check it: they do nothing once the engine is gone.
    std::shared_ptr<char> m_alive = std::make_shared<char>();
};
