#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace mv::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void spinEventLoop(std::chrono::milliseconds duration)
{
    // At least one pass, however late this thread runs: calls already posted are always made.
    QDeadlineTimer deadline(duration);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    } while (!deadline.hasExpired());
}

QString sourceDir()
{
#ifdef MV_SOURCE_DIR
    return QStringLiteral(MV_SOURCE_DIR);
#else
    return QString::fromLocal8Bit(qgetenv("MV_SOURCE_DIR"));
#endif
}

} // namespace mv::test
