/*
 * Runs ZRSubtitleConversionOperation on a queue against real files and checks the map it passes to
 * its completion callback: "status" (0 for success, 1 for the failure seen here), "input" and
 * "output". Files made in the fixture's work folder under the subtitles temporary directory are
 * working copies, and the operation consumes them. Files in other folders are copied and left as
 * they were. The tests cover the choice of output format, the WebVTT line position, charset
 * conversion of a found file, and cancelling while a replaceable ffmpeg program runs.
 */
#include "media/ZRSubtitleConversionOperation.h"

#include "MediaFixtures.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVFileUtils.h"
#include "base/MVUserDefaults.h"
#include "media/MVAutoFileMatcher.h"
#include "platform/OperationQueue.h"
#include "platform/StandardPaths.h"
#include "platform/UserDefaults.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>

#include <optional>

#include <gtest/gtest.h>

namespace {

// A two-cue ASS script. It is used once as a file kept as ASS and once as one converted to WebVTT,
// where the times of its second cue are checked.
const QByteArray kAss = "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                        "Format: Name, Fontname, Fontsize, PrimaryColour, Bold, Italic, Alignment\n"
                        "Style: Default,Arial,20,&H00FFFFFF,0,0,2\n\n[Events]\n"
                        "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                        "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello\n"
                        "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,World\n";

class SubtitleConversion : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The folder is removed first, so each test starts with no leftovers from a failed run,
        // and is then created again.
        m_work = MVFileManagerAdditions::subtitlesTemporaryDirectory() + "/conversion-test";
        MVFileManagerAdditions::removeItemAtPath(m_work);
        ASSERT_TRUE(mv::StandardPaths::ensureFolder(m_work));
    }
    void TearDown() override
    {
        MVFileManagerAdditions::removeItemAtPath(m_work);
        // WritesTheClampedLinePosition stores this setting, and removing it keeps later tests on
        // the default position.
        MVUserDefaults::store().removeObjectForKey("SubtitlePosition");
    }

    // Returns the path even when opening failed, so a failed write shows as an expectation failure
    // and then as a missing or wrong file.
    static QString write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return path;
    }
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        // A file that cannot be opened reads as empty, so checks can compare content without a
        // separate existence test.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Runs one operation to its end and answers its result.
    std::optional<QVariantMap> convert(const QString& input,
                                       const std::function<void(ZRSubtitleConversionOperation&)>& setUp = {})
    {
        // The callback writes into this local. waitUntil spins until it holds a value, and on a
        // timeout it stays empty, so the callers' ASSERT_TRUE(result) stops the test.
        std::optional<QVariantMap> result;
        auto operation = std::make_shared<ZRSubtitleConversionOperation>(
            input, [&result](const QVariantMap& r) { result = r; });
        // setUp runs before the operation is queued, so its options are in place before it starts.
        if (setUp)
            setUp(*operation);
        m_queue.add(operation);
        EXPECT_TRUE(mv::test::waitUntil([&] { return result.has_value(); }));
        return result;
    }

    QString m_work;
    mv::OperationQueue m_queue{"conversion test"};
};

TEST_F(SubtitleConversion, ConvertsWorkingCopiesAndConsumesThem)
{
    // SubRip -> WebVTT beside the input, which is gone afterwards.
    const QString srt = mv::test::MediaFixtures::makeSubRip(m_work, "movie");
    auto result = convert(srt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status").toInt(), 0);
    EXPECT_EQ(result->value("input").toString(), srt);
    EXPECT_EQ(result->value("output").toString(), m_work + "/movie.vtt");
    // The input lay in the work folder, so it was consumed rather than copied.
    EXPECT_FALSE(QFile::exists(srt));
    const QByteArray vtt = read(m_work + "/movie.vtt");
    EXPECT_TRUE(vtt.startsWith("WEBVTT"));
    EXPECT_TRUE(vtt.contains("00:01.000 --> 00:02.500\nHello")) << vtt.constData();

    // ASS stays ASS when allowed: moved unchanged.
    const QString ass = write(m_work + "/show.ass", kAss);
    // With ASS allowed, the requested srt format does not apply to an ASS input: the file keeps
    // its name and its bytes.
    result = convert(ass, [](auto& op) {
        op.setAllowsASS(true);
        op.setOutputFormat("srt");
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status").toInt(), 0);
    EXPECT_EQ(result->value("output").toString(), m_work + "/show.ass");
    EXPECT_EQ(read(m_work + "/show.ass"), kAss);

    // Without the permission it becomes WebVTT.
    result = convert(ass);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status").toInt(), 0);
    EXPECT_FALSE(QFile::exists(ass));
    EXPECT_TRUE(read(m_work + "/show.vtt").contains("00:03.000 --> 00:04.000\nWorld"));

    // A file already in the format and in its place is a success, left as it is.
    const QString placed = write(m_work + "/placed.srt", mv::test::MediaFixtures::subRipText());
    result = convert(placed, [](auto& op) { op.setOutputFormat("srt"); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status").toInt(), 0);
    EXPECT_EQ(read(placed), mv::test::MediaFixtures::subRipText());

    // A move onto another existing file fails and keeps both.
    write(m_work + "/taken.srt", "other");
    // taken.SRT would become taken.srt, which already holds other text. The operation fails with
    // status 1 instead of overwriting, and neither file changes.
    const QString upper = write(m_work + "/taken.SRT", mv::test::MediaFixtures::subRipText());
    result = convert(upper, [](auto& op) { op.setOutputFormat("srt"); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status").toInt(), 1);
    EXPECT_TRUE(QFile::exists(upper));
    EXPECT_EQ(read(m_work + "/taken.srt"), "other");
}

TEST_F(SubtitleConversion, WritesTheClampedLinePosition)
{
    struct Case
    {
        qint64 setting;
        const char* expected;
    } cases[] = {{120, " line:100%"}, {-5, " line:0%"}, {40, " line:40%"}};
    for (const Case& c : cases) {
        MVUserDefaults::store().setInteger("SubtitlePosition", c.setting);
        const QString input = write(m_work + "/cues.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n\n"
                                                          "00:03.000 --> 00:04.000 line:10%\nThere\n");
        auto result = convert(input, [](auto& op) {
            op.setShouldSetVTTLinePosition(true);
            // Renaming gives an output path that differs from the input, and the input, a working
            // copy, is removed.
            op.setShouldRename(true);
        });
        ASSERT_TRUE(result);
        EXPECT_EQ(result->value("status").toInt(), 0);
        const QString output = result->value("output").toString();
        EXPECT_NE(output, input);
        EXPECT_FALSE(QFile::exists(input));
        const QList<QByteArray> lines = read(output).split('\n');
        int timings = 0;
        for (const QByteArray& line : lines) {
            if (line.contains("-->")) {
                ++timings;
                EXPECT_TRUE(line.endsWith(c.expected)) << line.constData();
            }
        }
        EXPECT_EQ(timings, 2);
        // Removed so the next case writes a fresh input at the same path without meeting this
        // output.
        QFile::remove(output);
    }
}

TEST_F(SubtitleConversion, NeverRemovesOrMovesTheUsersOwnFile)
{
    QTemporaryDir user;
    const QString srt = mv::test::MediaFixtures::makeSubRip(user.path(), "Film");
    const QString vtt = write(user.path() + "/Film.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nMine\n");
    // Neither file lies in the work folder. For both, the output must be a working file, even for
    // the WebVTT input, and the user's bytes must stay as they were.
    for (const QString& input : {srt, vtt}) {
        const QByteArray before = read(input);
        auto result = convert(input);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->value("status").toInt(), 0);
        EXPECT_EQ(result->value("input").toString(), input);
        const QString output = result->value("output").toString();
        EXPECT_TRUE(ZRSubtitleConversionOperation::isWorkingFile(output)) << qPrintable(output);
        EXPECT_TRUE(read(output).startsWith("WEBVTT"));
        EXPECT_EQ(read(input), before);
        MVFileManagerAdditions::removeItemAtPath(output);
    }
    // Only the two user files remain, so no output landed beside them.
    EXPECT_EQ(QDir(user.path()).entryList(QDir::Files).size(), 2);
}

TEST_F(SubtitleConversion, WindowsCodePageSubRipEndsUpAsUTF8WebVTT)
{
    // The road of a found subtitle file: detect its charset, make a UTF-8 copy, convert it.
    QTemporaryDir user;
    QByteArray latin = "1\n00:00:01,000 --> 00:00:02,500\nCaf\xe9 cr\xe8me br\xfbl\xe9"
                       "e, d\xe9j\xe0 vu\n\n"
                       "2\n00:00:03,000 --> 00:00:04,000\n\x93Na\xef"
                       "ve\x94 fa\xe7"
                       "ade \x96 \xa9 2024\n";
    // Enough ordinary French text for the detector to be sure.
    for (int i = 0; i < 20; ++i)
        latin += "\n" + QByteArray::number(3 + i) + "\n00:00:" + QByteArray::number(10 + i) +
                 ",000 --> 00:00:" + QByteArray::number(10 + i) +
                 ",900\nIl \xe9tait une fois une for\xeat tr\xe8s \xe9loign\xe9"
                 "e "
                 "o\xf9 les enfants ne pouvaient pas aller \xe0 l'\xe9"
                 "cole.\n";
    const QString input = write(user.path() + "/Film.srt", latin);
    // An empty movie file is enough to match the subtitle to it by name.
    write(user.path() + "/Film.mkv", "");
    // ICU's confidence for single-byte charsets stays well below the default threshold of 0.8.
    const auto matches = MVAutoFileMatcher::subtitlesMatchedToMovie(
        user.path() + "/Film.mkv", 1, true, MVAutoFileMatcher::SubtitleProbe(),
        MVAutoFileMatcher::detectCharsetOfFile, 0.0f, 0x08000100);
    // Any windows-125x or ISO-8859 name is accepted rather than one exact charset.
    ASSERT_EQ(matches.text.size(), 1);
    EXPECT_TRUE(matches.text.value(input).startsWith("windows-125", Qt::CaseInsensitive) ||
                matches.text.value(input).startsWith("ISO-8859", Qt::CaseInsensitive))
        << qPrintable(matches.text.value(input));
    // windows-1252 is named explicitly for the copy. The copy goes into the work folder, so the
    // conversion consumes it and not the user's file.
    const auto copies =
        MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo({{input, "windows-1252"}}, m_work);
    ASSERT_TRUE(copies && copies->size() == 1);

    auto result = convert(copies->first());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("status").toInt(), 0);
    const QString text = QString::fromUtf8(read(result->value("output").toString()));
    EXPECT_TRUE(text.contains(QString::fromUtf8("Café crème brûlée, déjà vu"))) << qPrintable(text);
    EXPECT_TRUE(text.contains(QString::fromUtf8("“Naïve” façade – © 2024"))) << qPrintable(text);
    // The user's original still holds its single-byte text.
    EXPECT_EQ(read(input), latin);
}

TEST_F(SubtitleConversion, CancelWhileFFmpegRunsRemovesBothFilesAndSendsNothing)
{
    QTemporaryDir scripts;
    const QString pidFile = scripts.path() + "/pid";
    // The shell script run in place of ffmpeg records its process id and writes partial text to
    // its last argument, the output path. It then execs sleep, so the recorded id is the sleeping
    // process.
    const QString script = write(scripts.path() + "/ffmpeg",
                                 "#!/bin/sh\necho $$ > '" + pidFile.toUtf8() +
                                     "'\n"
                                     "for last; do :; done\necho partial > \"$last\"\nexec sleep 60\n");
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    mv::test::ScopedEnvironmentVariable ffmpeg(ZRFFmpeg::kProgramVariable, script.toUtf8());

    const QString srt = mv::test::MediaFixtures::makeSubRip(m_work, "slow");
    bool called = false;
    auto operation = std::make_shared<ZRSubtitleConversionOperation>(
        srt, [&called](const QVariantMap&) { called = true; });
    m_queue.add(operation);
    // Waiting for both files makes sure the cancel arrives while the child runs and after a
    // partial output exists.
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return QFile::exists(pidFile) && QFile::exists(m_work + "/slow.vtt"); }));
    const pid_t pid = read(pidFile).trimmed().toInt();
    ASSERT_GT(pid, 0);

    operation->cancel();
    ASSERT_TRUE(operation->waitUntilFinished(20000));
    // Spinning the event loop lets any queued completion callback run before the check that none
    // was sent.
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_FALSE(called);
    EXPECT_FALSE(QFile::exists(srt));
    EXPECT_FALSE(QFile::exists(m_work + "/slow.vtt"));
    // kill with signal 0 only tests whether the process exists, and it fails once the child has
    // ended.
    EXPECT_NE(::kill(pid, 0), 0); // no child left
}

} // namespace
