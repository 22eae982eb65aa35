/*
 * Turns Unix signals into Qt signals through a process-wide self-pipe. The handler writes the
 * signal number as one byte to the write end. A socket notifier on the read end then calls
 * readPipe() from the event loop, which emits received once for each byte. After
 * endProcessOnSignal() sets the flag, the handler writes nothing and ends the process through the
 * default action instead.
 */
#include "platform/SignalWatcher.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace mv {

namespace {

int g_pipe[2] = {-1, -1};
// Set by ordinary code and read inside the handler, hence sig_atomic_t.
volatile std::sig_atomic_t g_endProcess = 0;

void handleSignal(int signalNumber)
{
    if (g_endProcess) {
        static const char kLine[] = "Received a signal to end while exiting; ending now.\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
        // Blocked until the handler returns, then the default action ends the process.
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
        return;
    }
    // write() may change errno while interrupted code is using it, so errno is restored
    // afterwards. Because the pipe is non-blocking, a full pipe loses the byte instead of hanging
    // the handler.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalWatcher::SignalWatcher(std::initializer_list<int> signalNumbers, QObject* parent) : QObject(parent)
{
    // The pipe is made once per process and later instances reuse it. If pipe2 fails, no notifier
    // is made and no handler is installed.
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readPipe);
    for (int number : signalNumbers) {
        struct sigaction action
        {
        };
        action.sa_handler = handleSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes slow system calls interrupted by the signal resume instead of failing
        // with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
}

SignalWatcher::~SignalWatcher() = default;

void SignalWatcher::endProcessOnSignal()
{
    g_endProcess = 1;
}

void SignalWatcher::readPipe()
{
    unsigned char byte = 0;
    // Drains every waiting byte, since several signals may arrive before one notification. The
    // non-blocking read ends the loop once the pipe is empty.
    while (::read(g_pipe[0], &byte, 1) == 1)
        emit received(byte);
}

} // namespace mv
