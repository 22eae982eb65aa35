#include "platform/FatalMessageHandler.h"

#include "platform/LogFile.h"

#include <QByteArray>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace mv {

namespace {

QtMessageHandler g_qtHandler = nullptr;
std::atomic<int> g_terminal{-1};

std::mutex& explanationMutex()
{
    static std::mutex instance;
    return instance;
}

QByteArray& explanation()
{
    static QByteArray instance;
    return instance;
}

void writeToTerminal(const QByteArray& text)
{
    const int terminal = g_terminal.load();
    if (terminal < 0)
        return;
    const char* data = text.constData();
    qsizetype left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(terminal, data, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_qtHandler)
        g_qtHandler(type, context, message);
    if (type != QtFatalMsg)
        return;
    // Qt aborts once this returns: the log gets the message now, the terminal a copy.
    LogFile::flush();
    QByteArray why;
    {
        std::lock_guard lock(explanationMutex());
        why = explanation();
    }
    // The program's own explanation is what the user reads first; Qt's text (its advice to
    // reinstall, its list of plug-ins) follows as detail.
    if (!why.isEmpty())
        writeToTerminal("mirvane: " + why + '\n');
    writeToTerminal("mirvane: " + qFormatLogMessage(type, context, message).toLocal8Bit() + '\n');
    if (why.isEmpty())
        return;
    std::fprintf(stderr, "%s\n", why.constData());
    std::fflush(stderr);
    LogFile::flush();
    // Ended as Qt would, without the abort: exit handlers and static destructors would run amid
    // Qt's failure, and the log has its lines already.
    ::_exit(EXIT_FAILURE);
}

} // namespace

void FatalMessageHandler::install(int terminal)
{
    g_terminal = terminal;
    g_qtHandler = qInstallMessageHandler(handleMessage);
}

void FatalMessageHandler::releaseTerminal()
{
    const int terminal = g_terminal.exchange(-1);
    if (terminal >= 0)
        ::close(terminal);
}

void FatalMessageHandler::setExplanation(const QString& text)
{
    std::lock_guard lock(explanationMutex());
    explanation() = text.toLocal8Bit();
}

} // namespace mv
