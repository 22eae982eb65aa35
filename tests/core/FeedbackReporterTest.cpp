#include "core/FeedbackReporter.h"

#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using mv::FeedbackReport;
using mv::FeedbackReporter;

namespace {

void writeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified = QDateTime())
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.flush(); // before the time is set: a later flush would set it again
    if (modified.isValid())
        file.setFileTime(modified, QFileDevice::FileModificationTime);
}

QDateTime at(const char* text)
{
    return QDateTime::fromString(QString::fromLatin1(text), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The excerpt without its last line, the load address.
QStringList excerptLines(const QString& excerpt)
{
    QStringList lines = excerpt.split(u'\n');
    EXPECT_EQ(lines.takeLast(), QString());
    EXPECT_TRUE(lines.takeLast().startsWith(QStringLiteral("us.tessaly.mirvane : load address (0x")));
    return lines;
}

TEST(FeedbackReporterTest, LogExcerptTakesThePeriodElseTheLastTwentyLines)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("Mirvane.log"));
    QByteArray text;
    for (int i = 0; i < 30; ++i)
        text += QStringLiteral("2026-01-01 10:00:%1.000 old line %2\n")
                    .arg(i, 2, 10, QChar(u'0'))
                    .arg(i)
                    .toUtf8();
    text += "2026-01-01 11:00:00 x\n"; // a stamp, but shorter than 25 characters
    text += "2026-01-01 11:00:01.000 first of the period\n";
    text += "no stamp, still taken\n";
    text += "1999-01-01 00:00:00.000 an older stamp, still taken";
    writeFile(log, text);

    EXPECT_EQ(excerptLines(FeedbackReporter::logSince(log, at("2026-01-01 10:30:00"))),
              QStringList({"2026-01-01 11:00:01.000 first of the period", "no stamp, still taken",
                           "1999-01-01 00:00:00.000 an older stamp, still taken"}));

    // Nothing later than the date: the last 20 lines.
    const QStringList last = excerptLines(FeedbackReporter::logSince(log, at("2027-01-01 00:00:00")));
    ASSERT_EQ(last.size(), 20);
    EXPECT_EQ(last.first(), "2026-01-01 10:00:14.000 old line 14");
    EXPECT_EQ(last.last(), "1999-01-01 00:00:00.000 an older stamp, still taken");

    // The size limit keeps the newest whole lines.
    EXPECT_EQ(excerptLines(FeedbackReporter::logSince(log, at("2026-01-01 10:00:00"), 80)),
              QStringList({"no stamp, still taken", "1999-01-01 00:00:00.000 an older stamp, still taken"}));

    // A missing log gives the load-address line alone.
    EXPECT_TRUE(excerptLines(FeedbackReporter::logSince(dir.filePath(QStringLiteral("none")), QDateTime()))
                    .isEmpty());
}

TEST(FeedbackReporterTest, CrashFinderVersionAndAddressGate)
{
    QTemporaryDir dir;
    const QDateTime now = QDateTime::currentDateTime();
    writeFile(dir.filePath(QStringLiteral("Mirvane_2.crash")), "b", now.addSecs(-10));
    writeFile(dir.filePath(QStringLiteral("Mirvane-1.ips")), "a", now.addSecs(-20));
    writeFile(dir.filePath(QStringLiteral("Mirvane_3.ips")), "c", now.addSecs(-5));
    writeFile(dir.filePath(QStringLiteral("Other_4.crash")), "d", now.addSecs(-5));
    writeFile(dir.filePath(QStringLiteral("Mirvane_0.crash")), "e", now.addSecs(-3600));
    EXPECT_EQ(FeedbackReporter::findCrashLogsSince(dir.path(), now.addSecs(-60), QStringLiteral("Mirvane")),
              QStringList({dir.filePath(QStringLiteral("Mirvane-1.ips")),
                           dir.filePath(QStringLiteral("Mirvane_2.crash"))}));
    EXPECT_TRUE(FeedbackReporter::findCrashLogsSince(dir.filePath(QStringLiteral("missing")), QDateTime(),
                                                     QStringLiteral("Mirvane"))
                    .isEmpty());

    EXPECT_EQ(FeedbackReporter::applicationShortVersion(QStringLiteral("us.tessaly.mirvane"),
                                                        QStringLiteral("1.2")),
              "Site 1.2");
    EXPECT_EQ(FeedbackReporter::applicationShortVersion(QStringLiteral("org.example"), QStringLiteral("1.2")),
              "1.2");
    EXPECT_TRUE(
        FeedbackReporter::applicationShortVersion(QStringLiteral("us.tessaly.mirvane"), QString()).isNull());

    const struct
    {
        const char* text;
        bool valid;
    } addresses[] = {{"a@b", true},    {"a@", false},        {"@b", false},
                     {"a@b@c", false}, {"anonymous", false}, {"", false}};
    for (const auto& c : addresses)
        EXPECT_EQ(FeedbackReporter::isValidEmail(QString::fromLatin1(c.text)), c.valid) << c.text;
}

TEST(FeedbackReporterTest, SecretsNeverReachTheReport)
{
    FeedbackReport report;
    report.logExcerpt = QStringLiteral("2026-01-01 10:00:00.000 POST /pair-setup\n"
                                       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\n"
                                       "authorization:Digest username=\"x\", response=\"abc\"\n"
                                       "AirPlay password=hunter2; device Living Room\n"
                                       "{\"password\": \"s3cr3t word\", \"name\": \"TV\"}\n"
                                       "pairingKey: 00112233445566778899 pin=1234 accessToken=xyz\n"
                                       "spinning=yes mapping: kept\n");
    report.crashText = QStringLiteral("Mirvane_1.crash:\nsecret=topsecret\n");
    report.systemInfo = QStringLiteral("System: Debian\n");
    const QString text = report.text(QStringLiteral("me@example.org"), QStringLiteral("my PIN: 9876"), true);
    for (const char* secret : {"QWxhZGRpbjpvcGVuIHNlc2FtZQ", "abc", "hunter2", "s3cr3t",
                               "00112233445566778899", "1234", "xyz", "topsecret", "9876"})
        EXPECT_FALSE(text.contains(QString::fromLatin1(secret))) << secret << "\n" << text.toStdString();
    for (const char* kept : {"Living Room", "\"name\": \"TV\"", "spinning=yes", "mapping: kept",
                             "System: Debian", "me@example.org", "Mirvane_1.crash", "POST /pair-setup"})
        EXPECT_TRUE(text.contains(QString::fromLatin1(kept))) << kept << "\n" << text.toStdString();

    // Without details only the user's own part is in it.
    const QString bare = report.text(QStringLiteral("me@example.org"), QStringLiteral("hello"), false);
    EXPECT_FALSE(bare.contains(QStringLiteral("Debian")));
    EXPECT_TRUE(bare.contains(QStringLiteral("hello")));
}

TEST(FeedbackReporterTest, AMarkerLeftByTheLastRunIsReportedOnce)
{
    QTemporaryDir dir;
    mv::UserDefaults::resetStandardForTesting(dir.filePath(QStringLiteral("settings.json")));
    const QString crashes = dir.filePath(QStringLiteral("crashes"));
    const QString log = dir.filePath(QStringLiteral("Mirvane.log"));
    writeFile(log, "2026-03-01 09:00:00.000 before the crashed run\n"
                   "2026-03-01 10:00:05.000 during the crashed run\n");
    QDateTime now = at("2026-03-01 10:00:00");
    int presented = 0;
    FeedbackReport last;
    const auto makeReporter = [&] {
        auto reporter = std::make_unique<FeedbackReporter>(crashes, log);
        reporter->setClock([&] { return now; });
        reporter->setPresenter([&](const FeedbackReport& report, bool afterCrash) {
            EXPECT_TRUE(afterCrash);
            ++presented;
            last = report;
        });
        return reporter;
    };

    // A run that quits cleanly leaves nothing to report.
    auto first = makeReporter();
    first->markRunStarted();
    EXPECT_FALSE(first->reportIfCrash());
    first->markCleanQuit();
    // A run that is killed leaves its marker.
    auto killed = makeReporter();
    killed->markRunStarted();
    EXPECT_FALSE(killed->previousRunEndedUnexpectedly());

    now = at("2026-03-01 11:00:00");
    auto next = makeReporter();
    next->markRunStarted();
    EXPECT_TRUE(next->previousRunEndedUnexpectedly());
    EXPECT_TRUE(next->reportIfCrash());
    EXPECT_EQ(presented, 1);
    EXPECT_TRUE(
        last.logExcerpt.startsWith(QStringLiteral("2026-03-01 10:00:05.000 during the crashed run\n")))
        << last.logExcerpt.toStdString();
    EXPECT_FALSE(next->reportIfCrash());
    EXPECT_EQ(presented, 1);

    // A crash file written after the last check is offered, once.
    now = at("2026-03-01 12:00:00");
    writeFile(crashes + QStringLiteral("/Mirvane_1.crash"), "SIGSEGV\n", at("2026-03-01 11:30:00"));
    auto later = makeReporter();
    EXPECT_TRUE(later->reportIfCrash());
    EXPECT_TRUE(last.crashText.contains(QStringLiteral("SIGSEGV")));
    EXPECT_FALSE(later->reportIfCrash());
    EXPECT_EQ(presented, 2);
    mv::UserDefaults::resetStandardForTesting();
}

} // namespace
