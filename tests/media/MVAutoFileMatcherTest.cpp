/*
 * Tests how subtitle and external audio files next to a movie are chosen by a name rule, and how
 * text subtitles get a charset. The fixture fills a temporary folder with one movie and many
 * candidates, including a symbolic link, a folder named like a subtitle and copies in a subfolder.
 * Its match() calls subtitlesMatchedToMovie with a fake probe, which records each file it is asked
 * about, and a replaceable charset detector. The tests then compare the sorted relative names in
 * the text and bitmap results with each case.
 */
#include "media/MVAutoFileMatcher.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Passed as the fallback charset of subtitlesMatchedToMovie; the threshold test expects a
// detection below 0.8 to come back as "UTF-8".
constexpr quint32 kUTF8 = 0x08000100;

class AutoFileMatcher : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every later path is built inside this folder, so nothing can run without it.
        ASSERT_TRUE(m_folder.isValid());
        // Each file gets the same SRT text, the ".sub" files too, so only the probe tells text
        // from pictures; no expectation lists the "extras/" copies, so the subfolder is not
        // searched.
        for (const char* name : {"Film.mkv", "film.srt", "Film.en.srt", "my film extras.ass", "Fil.srt",
                                 "film.vob.idx", "film.vob.sub", "film.lone.sub", "film.pic.sub", "film.nfo",
                                 "film.mp3", "Film.commentary.m4a", "extras/film.srt", "extras/film.mp3"})
            write(name, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
        // The link is expected under its own name in rules 0 and 2, beside the file it points to.
        QFile::link(path("film.srt"), path("film.link.srt"));
        // A folder with a subtitle suffix appears in no expectation: only files are matched.
        QDir().mkpath(path("film.folder.srt"));
    }

    QString path(const QString& name) const { return m_folder.path() + "/" + name; }

    void write(const QString& name, const QByteArray& data)
    {
        // Names such as "extras/film.srt" need their parent folder first.
        QDir().mkpath(QFileInfo(path(name)).path());
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    // Relative and sorted, so a case compares with a fixed string whatever order the matcher
    // returns.
    QStringList names(const QStringList& paths) const
    {
        QStringList result;
        for (const QString& p : paths)
            result << QDir(m_folder.path()).relativeFilePath(p);
        result.sort();
        return result;
    }

    MVAutoFileMatcher::SubtitleMatches match(qint64 rule, bool withEncoding = false,
                                             MVAutoFileMatcher::CharsetDetector detector = {})
    {
        // Full confidence, so no case falls back unless it passes its own detector.
        if (!detector)
            detector = [](const QString&) { return MVFileUtils::Detection{"ISO-8859-1", 1.0f}; };
        // A fake probe: "pic" files hold pictures, every other ".sub" text.
        auto probe = [this](const QString& p) {
            // Kept so a test can check which files were opened at all; callers clear it between
            // runs.
            m_probed << QFileInfo(p).fileName();
            return !p.contains("pic");
        };
        // 0.8 is the least confidence a detected charset needs to be kept.
        return MVAutoFileMatcher::subtitlesMatchedToMovie(path("Film.mkv"), rule, withEncoding, probe,
                                                          detector, 0.8f, kUTF8);
    }

    QTemporaryDir m_folder;
    QStringList m_probed;
};

// Rule 0 takes a name containing the movie's name ("my film extras"), but not a shorter one
// ("fil"); rule 1 takes only the same name; rule 2 takes anything; 3 and -1 take nothing.
TEST(FileNameRule, Table)
{
    struct Case
    {
        const char* candidate;
        const char* movie;
        qint64 rule;
        bool matches;
    } cases[] = {
        {"film", "film", 0, true},     {"film.en", "film", 0, true}, {"my film extras", "film", 0, true},
        {"fil", "film", 0, false},     {"film", "film", 1, true},    {"film.en", "film", 1, false},
        {"anything", "film", 2, true}, {"film", "film", 3, false},   {"film", "film", -1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MVAutoFileMatcher::nameMatches(c.candidate, c.movie, c.rule), c.matches)
            << c.candidate << " / " << c.movie << " rule " << c.rule;
}

// Rule 1 is matched without regard to case ("Film.mkv" takes "film.srt") and against the whole
// name before the suffix, so "film.link.srt" and "film.vob.idx" fall out. Under rules 0 and 2 the
// idx file stands for its pair and its ".sub" is never listed, a lone ".sub" the probe accepts is
// text and "film.pic.sub" is a bitmap.
TEST_F(AutoFileMatcher, SubtitlesByRule)
{
    struct Case
    {
        qint64 rule;
        QStringList text;
        QStringList bitmap;
    } cases[] = {
        {0,
         {"Film.en.srt", "film.link.srt", "film.lone.sub", "film.srt", "my film extras.ass"},
         {"film.pic.sub", "film.vob.idx"}},
        {1, {"film.srt"}, {}},
        {2,
         {"Fil.srt", "Film.en.srt", "film.link.srt", "film.lone.sub", "film.srt", "my film extras.ass"},
         {"film.pic.sub", "film.vob.idx"}},
        {3, {}, {}},
    };
    for (const Case& c : cases) {
        m_probed.clear();
        const auto matches = match(c.rule);
        EXPECT_EQ(names(matches.text.keys()).join("|"), c.text.join("|")) << "rule " << c.rule;
        EXPECT_EQ(names(matches.bitmap).join("|"), c.bitmap.join("|")) << "rule " << c.rule;
        // Without encoding detection every text match carries an empty charset.
        for (const QString& charset : matches.text)
            EXPECT_TRUE(charset.isEmpty());
        // The ".sub" of an idx/sub pair is never probed.
        EXPECT_FALSE(m_probed.contains("film.vob.sub"));
    }
}

// 0.5 is below the 0.8 threshold and becomes the fallback; exactly 0.8 keeps the detected name, so
// the threshold is inclusive; an empty name drops the match altogether.
TEST_F(AutoFileMatcher, CharsetBelowTheThresholdBecomesTheFallback)
{
    struct Case
    {
        MVFileUtils::Detection detection;
        QString charset; // empty: left out
    } cases[] = {
        {{"windows-1252", 0.5f}, "UTF-8"},
        {{"windows-1252", 0.8f}, "windows-1252"},
        {{"windows-1252", 0.95f}, "windows-1252"},
        {{"", 1.0f}, ""},
    };
    for (const Case& c : cases) {
        // Rule 1 leaves only "film.srt", the one text match each case looks at.
        const auto matches = match(1, true, [&c](const QString&) { return c.detection; });
        if (c.charset.isEmpty()) {
            EXPECT_TRUE(matches.isEmpty());
        } else {
            ASSERT_EQ(matches.text.size(), 1);
            EXPECT_EQ(matches.text.first(), c.charset);
        }
    }
}

// The real detector under the default settings: a Latin-1 French subtitle keeps its charset.
TEST_F(AutoFileMatcher, ASingleByteSubtitleKeepsItsCharsetWithTheDefaultSettings)
{
    QByteArray french;
    // Sixty cues of accented Latin-1 text give the detector enough bytes; cue % 60 makes the last
    // cue "00".
    for (int cue = 1; cue <= 60; ++cue)
        french +=
            QStringLiteral("%1\n00:00:%2,000 --> 00:00:%2,900\nJ'ai reçu une lettre de ma cousine, à Noël.\n"
                           "Le café était déjà froid à côté du théâtre.\n\n")
                .arg(cue)
                .arg(cue % 60, 2, 10, QLatin1Char('0'))
                .toLatin1();
    write("film.srt", french);
    // Without a probe or detector the matcher uses its own, here the real charset detection.
    const auto matches = MVAutoFileMatcher::subtitlesMatchedToMovie(path("Film.mkv"), 1, true);
    ASSERT_EQ(matches.text.keys(), QStringList{path("film.srt")});
    EXPECT_TRUE(QStringList({"ISO-8859-1", "windows-1252"}).contains(matches.text.first()))
        << matches.text.first().toStdString();
}

// Rule 0 finds both audio files for "Film.mkv", rule 1 only "film.mp3"; with "film.mp3" as the
// movie, rule 2 leaves it out of its own results, and a missing folder gives nothing.
TEST_F(AutoFileMatcher, AudioTracksNeverIncludeTheMovie)
{
    auto audio = [this](const char* movie, qint64 rule) {
        return names(MVAutoFileMatcher::externalAudioTracksMatchedToMovie(path(movie), rule)).join("|");
    };
    EXPECT_EQ(audio("Film.mkv", 0), "Film.commentary.m4a|film.mp3");
    EXPECT_EQ(audio("Film.mkv", 1), "film.mp3");
    EXPECT_EQ(audio("film.mp3", 2), "Film.commentary.m4a");
    EXPECT_TRUE(MVAutoFileMatcher::externalAudioTracksMatchedToMovie(path("missing/Film.mkv"), 2).isEmpty());
}

TEST_F(AutoFileMatcher, RealProbeTellsTextSubFiles)
{
    // The default search probes a lone MicroDVD ".sub" with ffmpeg and detects its charset.
    write("micro/Micro.sub", "{1}{1}25.000\n{25}{50}Hello\n{75}{100}World\n");
    // The movie only has to exist for its folder and name to be used.
    write("micro/Micro.mkv", "");
    EXPECT_TRUE(MVAutoFileMatcher::isTextBasedSubtitleFile(path("micro/Micro.sub")));
    const auto matches = MVAutoFileMatcher::subtitlesMatchedToMovie(path("micro/Micro.mkv"), 1, true);
    ASSERT_EQ(matches.text.size(), 1);
    EXPECT_EQ(QFileInfo(matches.text.firstKey()).fileName(), "Micro.sub");
    // Encoding detection was asked for, so the text match carries a charset.
    EXPECT_FALSE(matches.text.first().isEmpty());
}

} // namespace
