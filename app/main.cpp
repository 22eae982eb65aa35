// Mirvane's entry point: prepares the log, then runs the Qt event loop until the user quits or
// the process is asked to end (SIGTERM, SIGINT).
#include "platform/LogFile.h"
#include "platform/SignalWatcher.h"
#include "platform/StandardPaths.h"

#include <QApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);

    const QString logPath = mv::StandardPaths::logFilePath();
    if (!mv::LogFile::prepareAndRedirect(logPath))
        std::fprintf(stderr, "Could not open the log file %s; logging to the terminal.\n",
                     logPath.toLocal8Bit().constData());

    QApplication::setApplicationName(QStringLiteral("mirvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Mirvane"));
    QApplication::setOrganizationDomain(QStringLiteral("tessaly.us"));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication app(argc, argv);

    mv::SignalWatcher signalWatcher({SIGTERM, SIGINT});
    QObject::connect(&signalWatcher, &mv::SignalWatcher::received, &app, [](int signalNumber) {
        std::printf("Received signal %d, quitting.\n", signalNumber);
        QCoreApplication::quit();
    });

    std::printf("Mirvane %s started.\n", MIRVANE_VERSION);
    const int status = app.exec();
    std::printf("Mirvane quit.\n");
    std::fflush(stdout);
    return status;
}
