/*
 * Small helpers for subtitle files and video sizes: a fresh upper-case UUID, a language guess from
 * a file name's last suffix, rewriting the line position of every cue in a subtitle file, and
 * aspect-ratio arithmetic on sizes. The functions share no state.
 */
#include "base/CocoaAdditions.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringList>
#include <QUuid>

#include <cmath>
#include <cstdio>

QString CocoaAdditions::uuidString()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString CocoaAdditions::suggestedLanguageForSubtitleFile(const QString& fileName)
{
    // For example, "film.DE" gives "de", while a last part of one character or of more than ten
    // gives "und".
    const QString last = fileName.section(QLatin1Char('.'), -1);
    if (last.size() >= 2 && last.size() <= 10)
        return last.toLower();
    return QStringLiteral("und");
}

void CocoaAdditions::setLinePosition(int percent, const QString& path)
{
    const QByteArray nativePath = QFile::encodeName(path);
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        std::printf("[Subtitles] Could not read %s to set the cue line position\n", nativePath.constData());
        return;
    }
    const QByteArray data = in.readAll();
    in.close();
    if (data.isEmpty())
        return;

    // A cue setting is a name:value token after the timings, separated by blanks.
    static const QRegularExpression lineSetting(QStringLiteral("[ \\t]+line:\\S*"));
    const QString setting = QStringLiteral(" line:%1%").arg(percent);
    // The text is split on '\n' only, and the trailing '\r' is restored below, so CRLF files keep
    // their line endings.
    QStringList lines = QString::fromUtf8(data).split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (!line.contains(QLatin1String("-->")))
            continue;
        const bool carriageReturn = line.endsWith(QLatin1Char('\r'));
        if (carriageReturn)
            line.chop(1);
        // Any existing line setting is removed first, so the cue ends with exactly one. With
        // percent 90, "00:01.000 --> 00:02.000 line:10%" becomes "00:01.000 --> 00:02.000
        // line:90%".
        line.remove(lineSetting);
        line.append(setting);
        if (carriageReturn)
            line.append(QLatin1Char('\r'));
    }
    const QByteArray result = lines.join(QLatin1Char('\n')).toUtf8();
    // A file that would not change is not rewritten.
    if (result == data)
        return;

    // QSaveFile writes to a temporary file and replaces the original only on commit, so a failed
    // write leaves the old file in place.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(result) != result.size() || !out.commit())
        std::printf("[Subtitles] Could not write the cue line position to %s: %s\n", nativePath.constData(),
                    out.errorString().toUtf8().constData());
}

QSize CocoaAdditions::newSizeWithWidth(int width, QSize oldSize)
{
    // A zero width would divide by zero, so the size comes back unchanged.
    if (oldSize.width() == 0)
        return oldSize;
    const float height = static_cast<float>(oldSize.height()) / static_cast<float>(oldSize.width()) *
                         static_cast<float>(width);
    // Example: 1920x1080 scaled to width 1280 gives 1080 / 1920 * 1280 = 720, so 1280x720.
    return QSize(width, static_cast<int>(std::lround(height)));
}

int CocoaAdditions::resolutionWidthForHeight(int height)
{
    switch (height) {
    case 144:
        return 256;
    case 240:
        return 426;
    case 360:
        return 640;
    case 480:
        return 854;
    case 720:
        return 1280;
    case 2160:
        return 3840;
    case 4320:
        return 7680;
    default:
        // Heights not listed, 1080 among them, map to 1920.
        return 1920;
    }
}

QSize CocoaAdditions::fitSize(QSize size, QSize ratio)
{
    if (ratio.width() == 0 || ratio.height() == 0)
        return size;
    const float widthScale = static_cast<float>(size.width()) / static_cast<float>(ratio.width());
    const float heightScale = static_cast<float>(size.height()) / static_cast<float>(ratio.height());
    // The larger scale wins, so the result covers `size` with the shape of `ratio`. For example,
    // 1000x1000 with ratio 16x9 has scales 62.5 and about 111.1, giving 1778x1000.
    if (heightScale > widthScale)
        return QSize(static_cast<int>(std::lround(heightScale * static_cast<float>(ratio.width()))),
                     size.height());
    if (heightScale < widthScale)
        return QSize(size.width(),
                     static_cast<int>(std::lround(widthScale * static_cast<float>(ratio.height()))));
    return size;
}
