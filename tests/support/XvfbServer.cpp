#include "support/XvfbServer.h"

#include <QStandardPaths>

#include "support/TestUtils.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace mv::test {

namespace {

constexpr int kAttempts = 8;
constexpr int kFirstNumber = 1000;
constexpr int kNumbers = 58000; // below 65536 - 6000, the last number with a TCP port of its own
constexpr int kNumbersPerProcess = 16;

// This process's next display number: a range of its own, by process id, so that test programs
// running side by side rarely even ask for the same number.
int nextNumber()
{
    static std::atomic<int> sequence{0};
    const long long slot = static_cast<long long>(::getpid()) * kNumbersPerProcess + sequence++;
    return kFirstNumber + static_cast<int>(slot % kNumbers);
}

} // namespace

XvfbServer::XvfbServer(int width, int height)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        m_reason = QStringLiteral("Xvfb is not installed");
        return;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const Start start = startOn(program, nextNumber(), width, height);
        if (start == Start::Ready) {
            m_available = true;
            return;
        }
        if (start == Start::Failed)
            return;
    }
    m_reason = QStringLiteral("Xvfb found no free display number: ") + m_reason;
}

XvfbServer::~XvfbServer()
{
    stopServerProcess(m_process);
}

XvfbServer::Start XvfbServer::startOn(const QString& program, int number, int width, int height)
{
    const QString display = QStringLiteral(":%1").arg(number);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    endWithParent(m_process);
    // -displayfd writes the number once the server is set up; -noreset keeps it from resetting
    // (and remaking its sockets) when its last client leaves.
    m_process.start(program,
                    {display, QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                     QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
                     QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!m_process.waitForStarted(scaledMs(10000))) {
        m_reason = QStringLiteral("Xvfb cannot be started: ") + m_process.errorString();
        return Start::Failed;
    }
    QByteArray announced;
    const bool ready = waitUntil(
        [&] {
            announced += m_process.readAllStandardOutput();
            return m_process.state() == QProcess::NotRunning ||
                   (announced.contains('\n') && acceptsClients(display));
        },
        std::chrono::seconds(30));
    if (ready && m_process.state() == QProcess::Running) {
        m_display = display;
        return Start::Ready;
    }
    stopServerProcess(m_process);
    const QString errors = QString::fromLocal8Bit(m_process.readAllStandardError());
    m_reason = QStringLiteral("Xvfb on %1 did not start: %2").arg(display, errors.right(600).trimmed());
    // A number held by another server: its lock file, or its abstract socket in this network
    // namespace (a server started with -displayfd takes no lock). A keymap that failed to compile
    // means that another server on the same number wrote the same compiled keymap file meanwhile.
    const bool taken = errors.contains(QLatin1String("Server is already active for display")) ||
                       errors.contains(QLatin1String("server already running")) ||
                       errors.contains(QLatin1String("XKB: Failed to compile keymap"));
    return taken ? Start::NumberTaken : Start::Failed;
}

bool XvfbServer::acceptsClients(const QString& display)
{
    const QByteArray path = "/tmp/.X11-unix/X" + display.mid(1).toLatin1();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // Little-endian, protocol 11.0, no authorisation: the answer's first byte is 1 (Success).
        const char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        pollfd readable{fd, POLLIN, 0};
        char status = 0;
        accepted = ::write(fd, setup, sizeof(setup)) == ssize_t(sizeof(setup)) &&
                   ::poll(&readable, 1, 5000) == 1 && ::read(fd, &status, 1) == 1 && status == 1;
    }
    ::close(fd);
    return accepted;
}

} // namespace mv::test
