// SIGTERM quits the program through its quit sequence whatever is shown: with the popover open,
// Qt's quit() would first ask the windows to close, and the popover only hides when asked.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

#include "support/TestUtils.h"
#include "support/XvfbServer.h"

namespace {

TEST(ProgramQuit, SigtermQuitsWhileThePopoverIsShown)
{
    const QString program = qEnvironmentVariable("MIRVANE_BINARY", QStringLiteral(MV_BINARY_DIR "/mirvane"));
    // The popover is detected through xwininfo's window tree, so the test fails at once without
    // that tool instead of skipping.
    const QString xwininfo = QStandardPaths::findExecutable(QStringLiteral("xwininfo"));
    ASSERT_FALSE(xwininfo.isEmpty()) << "xwininfo is missing (x11-utils)";

    mv::test::XvfbServer xvfb;
    ASSERT_TRUE(xvfb.available()) << xvfb.reason().toStdString();
    const QString display = xvfb.display();

    QTemporaryDir home;
    QProcessEnvironment environment = mv::test::programEnvironment(home.path());
    // "off" keeps the program from searching for receivers, so its startup and its quit depend on
    // no other device.
    environment.insert("MIRVANE_DISCOVERY", "off");
    environment.insert("DISPLAY", display);
    environment.insert("QT_QPA_PLATFORM", "xcb");

    QProcess mirvane;
    mirvane.setProcessEnvironment(environment);
    mirvane.start(program, {});
    ASSERT_TRUE(mirvane.waitForStarted(mv::test::scaledMs(10000)));
    // Reads the whole log again on each call and gives an empty string while the log cannot be
    // opened; it serves both the failure messages and the final check for the quit line.
    auto logText = [&] {
        QFile log(home.filePath("state/mirvane/Mirvane.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    // Without a tray the popover is an ordinary window, shown at launch.
    auto popoverShown = [&] {
        QProcess query;
        QProcessEnvironment queryEnvironment = QProcessEnvironment::systemEnvironment();
        queryEnvironment.insert("DISPLAY", display);
        query.setProcessEnvironment(queryEnvironment);
        query.start(xwininfo, {"-root", "-tree"});
        query.waitForFinished(mv::test::scaledMs(10000));
        const QString tree = QString::fromLocal8Bit(query.readAllStandardOutput());
        // Any line naming a "Mirvane" window counts as shown unless its geometry starts with 1x1,
        // so a 1x1 window of that name is not taken for the popover.
        for (const QString& line : tree.split(u'\n'))
            if (line.contains(QStringLiteral("\"Mirvane\"")) && !line.contains(QStringLiteral("1x1+")))
                return true;
        return false;
    };
    // EXPECT rather than ASSERT: the SIGTERM is still sent and checked even when the popover was
    // never seen.
    const bool shown = mv::test::waitUntil(popoverShown, std::chrono::seconds(60));
    EXPECT_TRUE(shown) << logText().toStdString();

    ASSERT_GT(mirvane.processId(), 0) << logText().toStdString(); // kill(0) would reach our whole group
    ::kill(static_cast<pid_t>(mirvane.processId()), SIGTERM);
    const bool ended = mirvane.waitForFinished(mv::test::scaledMs(30000));
    // A program that ignores the signal for 30 s (scaled) is killed so that no process outlives
    // the test; the expectation below still fails.
    if (!ended)
        mirvane.kill();
    EXPECT_TRUE(ended) << "one SIGTERM must be enough";
    EXPECT_EQ(mirvane.exitCode(), 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("Mirvane quit."))) << logText().toStdString();
    // Reaps the process killed above; when it ended on its own this returns at once.
    mirvane.waitForFinished(mv::test::scaledMs(10000));
}

} // namespace
