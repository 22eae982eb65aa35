#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

#include "media/ZRFFmpeg.h"
#include "support/TestUtils.h"

namespace mv::test {

// Small media files made with ffmpeg's lavfi sources at test time, for tests of anything that
// probes, transcodes or serves media. Each function writes into the given folder and answers the
// file's path, or an empty string when ffmpeg failed (its output is then printed).
// Header-only, so that the tests of any folder can use it.
class MediaFixtures
{
public:
    // Runs ffmpeg (the program the application would run) with the common arguments and "-y"
    // followed by `arguments`; answers whether it exited with status 0.
    static bool runFFmpeg(const QStringList& arguments);

    // "<name>.mkv": 12.3 s of 320x240 testsrc video at 25 fps (h264), two AAC tracks tagged
    // "eng" and "fre" (the second titled "Commentary"), and a SubRip track tagged "eng" with two
    // cues (1.0-2.5 s "Hello", 3.0-4.0 s "World").
    static QString makeMatroska(const QString& folder, const QString& name = QStringLiteral("movie"));

    // "<name>.mp4": `seconds` of 320x240 testsrc video at 25 fps (h264) with a stereo AAC sine
    // tone, as receivers take it unchanged.
    static QString makeMp4(const QString& folder, const QString& name, int seconds);

    // "<name>.mp3": 3 s of sine tone with a 64x64 JPEG cover picture (attached picture), title
    // "Song" and artist "Band".
    static QString makeMp3WithCover(const QString& folder, const QString& name = QStringLiteral("song"),
                                    const QString& coverCodec = QStringLiteral("mjpeg"));

    // "<name>.srt": the SubRip text of the Matroska fixture's subtitle track.
    static QString makeSubRip(const QString& folder, const QString& name = QStringLiteral("movie"));
    static QByteArray subRipText();
    // Writes an executable script (a fake program for the code under test); answers success.
    static bool writeScript(const QString& path, const QByteArray& text);

    // A copy of `source` (a file whose index comes first, such as a faststart MP4 with its
    // samples interleaved one by one) cut short at the first packet that begins at or after
    // `seconds`, as a download that broke off: its header still states the whole length, and its
    // data ends at `seconds`. Answers whether the copy was made.
    static bool cutAtTime(const QString& source, const QString& target, double seconds);
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable(const char* name, const QByteArray& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    QByteArray m_name;
    QByteArray m_oldValue;
    bool m_wasSet;
};

// ---- Definitions

inline bool MediaFixtures::writeScript(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline bool MediaFixtures::runFFmpeg(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ZRFFmpeg::programPath(),
                  ZRFFmpeg::arguments(QStringList{QStringLiteral("-y")} + arguments));
    if (!process.waitForStarted(mv::test::scaledMs(30000))) {
        std::printf("[Fixtures] ffmpeg could not be started: %s\n", qPrintable(process.errorString()));
        return false;
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(mv::test::scaledMs(120000))) {
        process.kill();
        process.waitForFinished();
        std::printf("[Fixtures] ffmpeg did not finish.\n");
        return false;
    }
    const QByteArray output = process.readAll();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::printf("[Fixtures] ffmpeg failed:\n%s\n", output.constData());
        return false;
    }
    return true;
}

inline bool MediaFixtures::cutAtTime(const QString& source, const QString& target, double seconds)
{
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {"-v", "error", "-show_entries", "packet=pts_time,pos", "-of", "csv=p=0", source});
    if (!ffprobe.waitForFinished(mv::test::scaledMs(60000)) || ffprobe.exitCode() != 0) {
        ffprobe.kill();
        std::printf("[Fixtures] ffprobe could not list the packets of %s.\n", qPrintable(source));
        return false;
    }
    qint64 cut = -1;
    for (const QByteArray& line : ffprobe.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        bool timed = false;
        bool placed = false;
        const double time = fields.value(0).toDouble(&timed);
        const qint64 position = fields.value(1).toLongLong(&placed);
        if (timed && placed && time >= seconds && (cut < 0 || position < cut))
            cut = position;
    }
    QFile::remove(target);
    return cut > 0 && QFile::copy(source, target) && QFile::resize(target, cut);
}

inline QByteArray MediaFixtures::subRipText()
{
    return "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n";
}

inline QString MediaFixtures::makeSubRip(const QString& folder, const QString& name)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".srt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(subRipText()) < 0)
        return QString();
    return path;
}

inline QString MediaFixtures::makeMatroska(const QString& folder, const QString& name)
{
    const QString subtitles = makeSubRip(folder, name + QStringLiteral("-fixture"));
    if (subtitles.isEmpty())
        return QString();
    const QString path = QDir(folder).filePath(name + QStringLiteral(".mkv"));
    const bool made = runFFmpeg({
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=320x240:rate=25:duration=12.3",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:duration=12.3",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=880:duration=12.3",
        "-i",
        subtitles,
        "-map",
        "0",
        "-map",
        "1",
        "-map",
        "2",
        "-map",
        "3",
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-pix_fmt",
        "yuv420p",
        "-c:a",
        "aac",
        "-c:s",
        "srt",
        "-metadata:s:a:0",
        "language=eng",
        "-metadata:s:a:1",
        "language=fre",
        "-metadata:s:a:1",
        "title=Commentary",
        "-metadata:s:s:0",
        "language=eng",
        path,
    });
    QFile::remove(subtitles);
    return made ? path : QString();
}

inline QString MediaFixtures::makeMp4(const QString& folder, const QString& name, int seconds)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".mp4"));
    const bool made =
        runFFmpeg({"-f",        "lavfi",
                   "-i",        QStringLiteral("testsrc=size=320x240:rate=25:duration=%1").arg(seconds),
                   "-f",        "lavfi",
                   "-i",        QStringLiteral("sine=frequency=440:duration=%1").arg(seconds),
                   "-ac",       "2",
                   "-c:v",      "libx264",
                   "-preset",   "ultrafast",
                   "-pix_fmt",  "yuv420p",
                   "-c:a",      "aac",
                   "-shortest", path});
    return made ? path : QString();
}

inline QString MediaFixtures::makeMp3WithCover(const QString& folder, const QString& name,
                                               const QString& coverCodec)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".mp3"));
    const bool made = runFFmpeg({
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:duration=3",
        "-f",
        "lavfi",
        "-i",
        "testsrc=size=64x64:rate=1:duration=1",
        "-map",
        "0",
        "-map",
        "1",
        "-frames:v",
        "1",
        "-c:a",
        "libmp3lame",
        "-c:v",
        coverCodec,
        "-disposition:v",
        "attached_pic",
        "-metadata",
        "title=Song",
        "-metadata",
        "artist=Band",
        path,
    });
    return made ? path : QString();
}

inline ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const QByteArray& value)
    : m_name(name)
{
    const char* old = std::getenv(name);
    m_wasSet = old != nullptr;
    if (old)
        m_oldValue = old;
    ::setenv(name, value.constData(), 1);
}

inline ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (m_wasSet)
        ::setenv(m_name.constData(), m_oldValue.constData(), 1);
    else
        ::unsetenv(m_name.constData());
}

} // namespace mv::test
