#include "media/MVCaptureEngine.h"

#include "base/CocoaAdditions.h"
#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "media/MVAudioManager.h"
#include "media/ZRFFmpeg.h"
#include "platform/ChildProcess.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QGuiApplication>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QScreen>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace {

// How long ffmpeg may take to end after SIGTERM before it is killed.
constexpr int kStopGraceMs = 5000;
constexpr std::size_t kReadBlock = 64 * 1024;
// The longest line of ffmpeg's kept to tell the user why it ended.
constexpr qsizetype kMaxErrorLineLength = 300;

// The level tag that "-loglevel level+..." puts on each line of ffmpeg's messages, after the
// contexts that the line is about ("[x11grab @ 0x1] [error] Cannot open display :0"); captures the
// contexts and the level. A line without one (a count of repeats) has no level.
const QRegularExpression& levelTag()
{
    static const QRegularExpression pattern(
        QStringLiteral("^((?:\\[[^\\]]* @ [^\\]]*\\] ){0,2})\\[([a-z]+)\\](?: |$)"));
    return pattern;
}

void logLine(const QString& text)
{
    std::printf("[Capture] %s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

// A Unix stream socket listening at `path`; -1 on failure.
int listenAt(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    if (std::size_t(native.size()) >= sizeof(address.sun_path))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, native.constData(), std::size_t(native.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 || ::listen(fd, 1) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the X server of a display name ("[host]:N[.S]") accepts connections.
bool isDisplayReachable(const QString& display)
{
    const qsizetype colon = display.lastIndexOf(u':');
    if (colon < 0)
        return false;
    const QString host = display.left(colon);
    bool ok = false;
    const int number = display.mid(colon + 1).section(u'.', 0, 0).toInt(&ok);
    if (!ok || number < 0)
        return false;
    if (host.isEmpty() || host == QLatin1String("unix")) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        // The abstract socket first (what the X server listens on by default), then the file.
        for (const bool abstract : {true, false}) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::size_t offset = abstract ? 1 : 0;
            std::memcpy(address.sun_path + offset, path.constData(), std::size_t(path.size()));
            const socklen_t length =
                socklen_t(offsetof(sockaddr_un, sun_path) + offset + std::size_t(path.size()));
            const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
            ::close(fd);
            if (connected)
                return true;
        }
        return false;
    }
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy); // the display's own port, never a proxy's
    socket.connectToHost(host, quint16(6000 + number));
    return socket.waitForConnected(2000);
}

} // namespace

struct MVCaptureEngine::Recording
{
    QString folder;
    int listenFd = -1;
    std::shared_ptr<mv::ChildProcess> process;
    std::thread reader;
    // Set under streamMutex, under which the reader reaches the engine (its buffer): once it is
    // set, the reader never does again, and the engine may start another recording or go.
    std::mutex streamMutex;
    std::atomic<bool> stopping{false};
    bool switchedSound = false;
    std::mutex errorMutex;
    std::deque<QByteArray> lastErrorLines; // ffmpeg's last messages, for the failure log
    QByteArray lastErrorLine;              // the last error line: it may say why (under errorMutex)
    EndHandler endedByItself;              // main thread only
};

QRect MVCaptureEngine::Screen::pixelGeometry() const
{
    const double s = scale > 1.0 ? scale : 1.0;
    return QRect(int(std::lround(geometry.x() * s)), int(std::lround(geometry.y() * s)),
                 int(geometry.width() * s), int(geometry.height() * s));
}

MVCaptureEngine& MVCaptureEngine::sharedCaptureEngine()
{
    static MVCaptureEngine engine;
    return engine;
}

MVCaptureEngine::MVCaptureEngine(MVAudioManager* audio)
    : m_audio(audio ? audio : &MVAudioManager::sharedAudioManager())
{}

MVCaptureEngine::~MVCaptureEngine()
{
    stopRecording();
}

void MVCaptureEngine::setCaptureScreen(const QScreen* screen)
{
    Screen value;
    if (screen) {
        value.name = screen->name();
        value.geometry = screen->geometry();
        value.scale = screen->devicePixelRatio();
    }
    setCaptureScreen(value);
}

void MVCaptureEngine::setCaptureScreen(const Screen& screen)
{
    std::lock_guard lock(m_mutex);
    m_screen = screen;
}

MVCaptureEngine::Screen MVCaptureEngine::captureScreen() const
{
    std::lock_guard lock(m_mutex);
    return m_screen;
}

long MVCaptureEngine::captureScreenIndex() const
{
    const Screen screen = captureScreen();
    if (screen.name.isEmpty() || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return 0;
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (qsizetype i = 0; i < screens.size() && i < 32; ++i) {
        if (screens.at(i)->name() == screen.name)
            return long(i);
    }
    return 0;
}

QString MVCaptureEngine::screenRecordingProblem()
{
    if (qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return Localizer::localizedStringForKey(QStringLiteral("capture.problem.wayland"));
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.isEmpty() || !isDisplayReachable(display))
        return Localizer::localizedStringForKey(QStringLiteral("capture.problem.noDisplay"));
    return {};
}

bool MVCaptureEngine::isScreenRecordingAllowed()
{
    const QString problem = screenRecordingProblem();
    if (!problem.isEmpty())
        logLine(QStringLiteral("Screen recording is not possible: %1").arg(problem));
    return problem.isEmpty();
}

bool MVCaptureEngine::reduceSizeToFit(QSize& size, int maxHeight)
{
    const int maxWidth = CocoaAdditions::resolutionWidthForHeight(maxHeight);
    if (size.height() <= maxHeight && size.width() <= maxWidth)
        return false;
    QSize reduced = size;
    int w = size.width();
    do {
        reduced = CocoaAdditions::newSizeWithWidth(w - 1, size);
        w = reduced.width();
    } while ((reduced.width() > maxWidth || reduced.height() > maxHeight) && w > 1);
    size = reduced;
    return true;
}

MVCaptureEngine::OutputGeometry MVCaptureEngine::outputGeometry(QSize pixelSize, double scale,
                                                                bool scalesToFit, qint64 quality)
{
    OutputGeometry result;
    logLine(QString::asprintf("Screen backing scale factor: %.1f", scale));
    result.size = pixelSize;
    result.output = pixelSize;
    const int width = pixelSize.width();
    const int height = pixelSize.height();
    if (width <= 0 || height <= 0)
        return result;
    logLine(QString::asprintf("Screen resolution: %dx%d", width, height));
    bool fitted = false;
    QSize out = pixelSize;
    if (scalesToFit) {
        const QSize fit = CocoaAdditions::fitSize(pixelSize, QSize(16, 9));
        if (fit != pixelSize) {
            out = fit;
            fitted = true;
        }
    }
    int target = 0;
    if (quality == 720 || quality == 1080)
        target = int(quality);
    else if (quality == -1)
        target = 1080;
    const bool reduced = target > 0 && reduceSizeToFit(out, target);
    if (!reduced && !fitted)
        return result;
    // The encoder takes even sizes only (also when only fitting changed the size).
    out = QSize(out.width() + (out.width() % 2), out.height() + (out.height() % 2));
    result.output = out;
    result.factor = float(out.height()) / float(height);
    result.unscaled = false;
    logLine(QString::asprintf("Output resolution: %dx%d, scale factor: %.5f", out.width(), out.height(),
                              double(result.factor)));
    return result;
}

QStringList MVCaptureEngine::ffmpegArguments(const QString& display, const QRect& pixelGeometry,
                                             const QString& monitorSource, bool drawsMouse,
                                             const OutputGeometry& geometry, const QString& output)
{
    QStringList arguments = ZRFFmpeg::arguments(
        {QStringLiteral("-loglevel"), QStringLiteral("level+verbose"), QStringLiteral("-f"),
         QStringLiteral("x11grab"), QStringLiteral("-framerate"), QStringLiteral("30"),
         QStringLiteral("-draw_mouse"), drawsMouse ? QStringLiteral("1") : QStringLiteral("0")});
    QString input = display;
    if (!pixelGeometry.isEmpty()) {
        arguments << QStringLiteral("-video_size")
                  << QStringLiteral("%1x%2").arg(pixelGeometry.width()).arg(pixelGeometry.height());
        input += QStringLiteral("+%1,%2").arg(pixelGeometry.x()).arg(pixelGeometry.y());
    }
    arguments << QStringLiteral("-thread_queue_size") << QStringLiteral("512") << QStringLiteral("-i")
              << input;
    const bool silent = monitorSource.isEmpty();
    arguments << soundInputArguments(monitorSource);
    arguments << QStringLiteral("-vsync") << QStringLiteral("1") << QStringLiteral("-c:v")
              << QStringLiteral("libx264") << QStringLiteral("-preset") << QStringLiteral("veryfast")
              << QStringLiteral("-tune") << QStringLiteral("zerolatency") << QStringLiteral("-profile:v")
              << QStringLiteral("main") << QStringLiteral("-coder") << QStringLiteral("cabac")
              << QStringLiteral("-r") << QStringLiteral("30") << QStringLiteral("-pix_fmt")
              << QStringLiteral("yuv420p") << QStringLiteral("-colorspace") << QStringLiteral("bt709");
    // x11grab has no scale factor of its own: every change of size is a scale filter.
    if (!geometry.unscaled && geometry.output != geometry.size)
        arguments << QStringLiteral("-vf")
                  << QStringLiteral("scale=%1:%2").arg(geometry.output.width()).arg(geometry.output.height());
    if (!silent)
        arguments << QStringLiteral("-c:a") << QStringLiteral("libmp3lame") << QStringLiteral("-ac")
                  << QStringLiteral("2") << QStringLiteral("-ar") << QStringLiteral("48000")
                  << QStringLiteral("-async") << QStringLiteral("1") << QStringLiteral("-b:a")
                  << QStringLiteral("123k");
    arguments << QStringLiteral("-muxdelay") << QStringLiteral("0") << QStringLiteral("-f")
              << QStringLiteral("mpegts") << QStringLiteral("-b:v") << QStringLiteral("5000k") << output;
    return arguments;
}

QStringList MVCaptureEngine::soundInputArguments(const QString& monitorSource)
{
    if (monitorSource.isEmpty())
        return {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("anullsrc=channel_layout=stereo:sample_rate=48000")};
    // ffmpeg starts each input's timestamps at zero on its own first packet. The monitor source's
    // first packet comes a second or more after the screen's first picture (an idle null sink
    // renders in long blocks), and the muxer, which waits for the sound to interleave, would hold
    // every picture back by that gap for the whole session.
    // Both inputs stamp their packets with the wall clock: -isync 0 offsets the sound by the
    // difference of the two starts instead, and -async 1 fills the gap before it with silence.
    return {QStringLiteral("-f"),
            QStringLiteral("pulse"),
            QStringLiteral("-thread_queue_size"),
            QStringLiteral("512"),
            QStringLiteral("-isync"),
            QStringLiteral("0"),
            QStringLiteral("-i"),
            monitorSource};
}

bool MVCaptureEngine::isErrorLine(const QByteArray& line)
{
    const QRegularExpressionMatch match = levelTag().match(QString::fromUtf8(line.trimmed()));
    if (!match.hasMatch())
        return false;
    const QString level = match.captured(2);
    return level == u"error" || level == u"fatal" || level == u"panic";
}

QByteArray MVCaptureEngine::errorLineToKeep(const QByteArray& line)
{
    QString text = QString::fromUtf8(line.trimmed());
    // Without its level tag the line reads as ffmpeg writes it to a terminal.
    if (const QRegularExpressionMatch match = levelTag().match(text); match.hasMatch())
        text = match.captured(1) + text.mid(match.capturedEnd(0));
    const QByteArray kept = text.toUtf8();
    return kept.size() > kMaxErrorLineLength ? kept.left(kMaxErrorLineLength) + "…" : kept;
}

QString MVCaptureEngine::endReason(const QByteArray& lastErrorLine, const mv::ChildProcess& process)
{
    if (!lastErrorLine.isEmpty())
        return QString::fromUtf8(lastErrorLine);
    if (!process.errorString().isEmpty())
        return QStringLiteral("ffmpeg could not be started: %1").arg(process.errorString());
    if (const int number = process.exitSignal(); number != 0) {
        // The signal's abbreviation ("KILL"), the same in every language.
        if (const char* name = ::sigabbrev_np(number))
            return QStringLiteral("ffmpeg was ended by signal %1 (SIG%2)")
                .arg(number)
                .arg(QLatin1String(name));
        return QStringLiteral("ffmpeg was ended by signal %1").arg(number);
    }
    return QStringLiteral("ffmpeg exited with status %1").arg(process.exitStatus());
}

bool MVCaptureEngine::startRecording(EndHandler endedByItself)
{
    std::lock_guard control(m_controlMutex);
    if (m_current) {
        logLine(QStringLiteral("A recording is running: stopping it first."));
        endRecording(m_current, true);
    }
    m_buffer->reset();
    m_generatingSilentAudio = true;

    auto recording = std::make_shared<Recording>();
    recording->endedByItself = std::move(endedByItself);
    const MVAudioManager::Route route = m_audio->switchSystemSoundToLoopback();
    recording->switchedSound = route.switched;
    m_generatingSilentAudio = !route.switched;

    const bool drawsMouse = MVUserDefaults::capturesCursorWhenMirroring();
    // The mouse-click highlight has no counterpart in x11grab; the setting is read and kept.
    (void)MVUserDefaults::capturesMouseClicksWhenMirroring();
    const Screen screen = captureScreen();
    const QRect pixels = screen.pixelGeometry();
    const OutputGeometry geometry =
        outputGeometry(pixels.size(), screen.scale, MVUserDefaults::scalesToFitTVWhenMirroring(),
                       MVUserDefaults::mirroringQuality());

    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/mirvane-capture-XXXXXX"));
    folder.setAutoRemove(false);
    recording->folder = folder.path();
    const QString socketPath = recording->folder + QStringLiteral("/stream.sock");
    recording->listenFd = folder.isValid() ? listenAt(socketPath) : -1;

    const QString display = qEnvironmentVariable("DISPLAY", QStringLiteral(":0"));
    const QStringList arguments = ffmpegArguments(display, pixels, route.monitorSource, drawsMouse, geometry,
                                                  QStringLiteral("unix:") + socketPath);
    logLine(QStringLiteral("Parameters: %1").arg(arguments.join(u' ')));

    recording->process = std::make_shared<mv::ChildProcess>(ZRFFmpeg::programPath(), arguments);
    recording->process->setStandardOutputMode(mv::ChildProcess::Output::Discard);
    recording->process->setCollectOutput(false);
    Recording* raw = recording.get();
    recording->process->onStderrLine([raw](const QByteArray& line) {
        std::lock_guard lock(raw->errorMutex);
        raw->lastErrorLines.push_back(line);
        if (raw->lastErrorLines.size() > 8)
            raw->lastErrorLines.pop_front();
        if (isErrorLine(line))
            raw->lastErrorLine = errorLineToKeep(line);
    });
    std::weak_ptr<Recording> weak = recording;
    std::weak_ptr<char> alive = m_alive;
    recording->process->onFinished([this, weak, alive] {
        // Another turn of the main loop, so that the process object is not busy with this call.
        mv::MainQueue::post([this, weak, alive] {
            if (!alive.lock())
                return;
            const std::shared_ptr<Recording> ended = weak.lock();
            {
                std::lock_guard control(m_controlMutex);
                if (!ended || ended != m_current)
                    return; // stopped: what it still reports counts for nothing
                endRecording(ended, false);
            }
            // Outside the lock: the one told may stop or start a recording at once.
            reportEndedByItself(ended);
        });
    });

    m_current = recording;
    m_recording = true;
    if (recording->listenFd < 0) {
        logLine(QStringLiteral("Could not prepare the stream socket in %1.").arg(recording->folder));
        endRecording(recording, false);
        return true;
    }
    if (!recording->process->start()) {
        endRecording(recording, false);
        // From the main loop, as when ffmpeg ends: the caller has not returned yet.
        mv::MainQueue::post([this, recording, alive] {
            if (alive.lock())
                reportEndedByItself(recording);
        });
        return true;
    }
    recording->reader = std::thread([this, recording] { readStream(recording); });
    return true;
}

void MVCaptureEngine::reportEndedByItself(const std::shared_ptr<Recording>& recording)
{
    QByteArray line;
    {
        std::lock_guard lock(recording->errorMutex);
        line = recording->lastErrorLine;
    }
    const QString reason = endReason(line, *recording->process);
    logLine(QStringLiteral("The recording ended by itself: %1").arg(reason));
    const EndHandler handler = std::exchange(recording->endedByItself, nullptr);
    if (handler)
        handler(reason);
}

void MVCaptureEngine::readStream(std::shared_ptr<Recording> recording)
{
    int connection = -1;
    while (!recording->stopping && connection < 0) {
        pollfd wait{recording->listenFd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 100);
        if (ready > 0)
            connection = ::accept4(recording->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        else if (recording->process->hasFinished())
            break; // ffmpeg ended before it wrote anything
    }
    std::vector<char> block(kReadBlock);
    while (connection >= 0 && !recording->stopping) {
        pollfd wait{connection, POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0)
            continue;
        const ssize_t count = ::read(connection, block.data(), block.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            break;
        std::lock_guard lock(recording->streamMutex);
        if (recording->stopping)
            break; // the buffer may be a new recording's already
        m_buffer->append(QByteArray(block.data(), count));
        if (!m_notificationPending.exchange(true)) {
            mv::MainQueue::post([this, alive = std::weak_ptr<char>(m_alive)] {
                if (!alive.lock())
                    return;
                m_notificationPending = false;
                mv::NotificationCenter::defaultCenter().post(MVNotificationCapturedDataAvailable, this);
            });
        }
    }
    if (connection >= 0)
        ::close(connection);
    // The end of the stream ends the readers now, whatever ffmpeg does next.
    std::lock_guard lock(recording->streamMutex);
    if (!recording->stopping)
        m_buffer->finish();
}

void MVCaptureEngine::stopRecording()
{
    std::lock_guard control(m_controlMutex);
    if (m_current)
        endRecording(m_current, true);
}

void MVCaptureEngine::endRecording(std::shared_ptr<Recording> recording, bool stoppedByUser)
{
    m_current.reset();
    m_recording = false;
    {
        std::lock_guard lock(recording->streamMutex);
        recording->stopping = true;
    }
    m_buffer->finish();

    const std::shared_ptr<mv::ChildProcess> process = recording->process;
    // ffmpeg ended here at the user's request: it is stopped, not failed, whatever its status says.
    const bool endedOnRequest = stoppedByUser && process->isRunning();
    if (endedOnRequest) {
        logLine(QStringLiteral("ffmpeg task stopped."));
    } else if (process->exitStatus() == 0) {
        logLine(QStringLiteral("ffmpeg task succeeded."));
    } else {
        logLine(QStringLiteral("ffmpeg task failed."));
        if (!stoppedByUser) {
            std::lock_guard lock(recording->errorMutex);
            for (const QByteArray& line : recording->lastErrorLines)
                logLine(QStringLiteral("ffmpeg: ") + QString::fromUtf8(line));
        }
    }
    if (recording->switchedSound)
        m_audio->restoreOriginalAudioOutputDeviceIfNeeded();

    // Never waited for here: ffmpeg is told to end (SIGKILL after the grace time), and once it
    // has, the reader (which leaves the buffer alone from now on) is joined and the working
    // folder removed, in the background.
    mv::ChildProcess::endInBackground(process, kStopGraceMs, [recording] {
        if (recording->reader.joinable())
            recording->reader.join();
        if (recording->listenFd >= 0)
            ::close(recording->listenFd);
        recording->listenFd = -1;
        if (!recording->folder.isEmpty())
            QDir(recording->folder).removeRecursively();
    });
}
