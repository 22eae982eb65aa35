// Entry point of every test executable: a private HOME and XDG folders, then the Qt
// application object the code under test expects, then GoogleTest.
#include "base/MVFileManagerAdditions.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#ifdef MV_TEST_GUI
#include <QApplication>
#endif

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/mirvane-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    const QByteArray root = home.path().toUtf8();
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/data").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/cache").constData(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Tests never touch the keyring of the machine they run on.
    ::setenv("MIRVANE_SECRETS", "memory", 1);
    // Programs that tests start never search the network for receivers (no traffic off the machine).
    ::setenv("MIRVANE_DISCOVERY", "off", 1);

#ifdef MV_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    QCoreApplication::setApplicationName(QStringLiteral("mirvane"));
#ifdef MV_TEST_GUI
    // The name the program shows in its windows and texts, as main() sets it.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Mirvane"));
#endif
    const int result = RUN_ALL_TESTS();
    // Background removals run on detached threads: none may still be deleting as the program exits
    // and the leak checker of the sanitizer build stops every thread to scan it.
    for (int waitedMs = 0; MVFileManagerAdditions::backgroundRemovalsUnderWay() > 0 && waitedMs < 30000;
         waitedMs += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return result;
}
