#include "renderers/CastFoundAgainCheck.h"

#include "support/TestUtils.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr const char* kInner = "MV_CAST_CHECK_LIFETIME_INNER";

OCDevicePtr deviceAt(quint16 port)
{
    return std::make_shared<OCDevice>(QStringLiteral("id%1").arg(port), QStringLiteral("Lost %1").arg(port),
                                      QStringLiteral("Chromecast"), QStringLiteral("127.0.0.1"), port);
}

} // namespace

// The program ends while checks are under way: one connected to a device that took the connection
// and never answers, one waiting to try a device that refuses again. The process ends cleanly and
// leaves nothing behind (the sanitizer build's leak check fails the inner process otherwise).
TEST(CastFoundAgainCheckLifetime, ChecksUnderWayWhenTheProgramEndsAreEndedAndFreed)
{
    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kInner), QStringLiteral("1"));
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    inner.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=CastFoundAgainCheckLifetimeInner.*")});
    ASSERT_TRUE(inner.waitForStarted(mv::test::scaledMs(10000)));
    if (!inner.waitForFinished(mv::test::scaledMs(60000)))
        inner.kill();
    inner.waitForFinished(mv::test::scaledMs(5000));
    const QString output = QString::fromLocal8Bit(inner.readAll());
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("LeakSanitizer"))) << output.toStdString();
}

TEST(CastFoundAgainCheckLifetimeInner, LeavesChecksRunning)
{
    if (qEnvironmentVariable(kInner) != QLatin1String("1"))
        GTEST_SKIP() << "runs in the process of CastFoundAgainCheckLifetime";

    // Takes connections and never answers.
    auto silent = new QTcpServer(QCoreApplication::instance());
    ASSERT_TRUE(silent->listen(QHostAddress::LocalHost));
    // Refuses: nothing listens there any more.
    quint16 refusing = 0;
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        refusing = closed.serverPort();
    }

    CastFoundAgainCheck::Timings timings;
    timings.retryIntervalMs = 600000;
    timings.watchMs = 600000;
    timings.connectTimeoutMs = 600000;
    timings.answerTimeoutMs = 600000;
    auto outcomes = std::make_shared<int>(0);
    const auto done = [outcomes](CastFoundAgainCheck::Outcome) { ++*outcomes; };
    CastFoundAgainCheck::watch(deviceAt(silent->serverPort()), QStringLiteral("http://127.0.0.1:1/a.mp4"),
                               timings, done);
    CastFoundAgainCheck::watch(deviceAt(refusing), QStringLiteral("http://127.0.0.1:1/b.mp4"), timings, done);
    ASSERT_TRUE(mv::test::waitUntil([silent] { return silent->hasPendingConnections(); }, 10s));
    // Both are under way when the test, and then the program, ends: the refused one waits to try
    // again (or is still trying).
    mv::test::spinEventLoop(200ms);
    EXPECT_EQ(CastFoundAgainCheck::running(), 2);
    EXPECT_EQ(*outcomes, 0);
}
