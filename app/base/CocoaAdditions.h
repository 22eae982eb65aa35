#pragma once

#include <QSize>
#include <QString>

// Small stateless helpers shared by several subsystems: identifiers, subtitle file names, the
// WebVTT cue position and video size arithmetic.
class CocoaAdditions
{
public:
    CocoaAdditions() = delete;

    // A new random UUID in upper case without braces: "1B4E28BA-2FA1-11D2-883F-0016D3CCA427".
    static QString uuidString();

    // The language a subtitle file's name suggests: its last "."-separated component in lower case
    // when that is 2 to 10 characters long, else "und". Pass the name without its file extension
    // ("movie.eng", not "movie.eng.srt").
    static QString suggestedLanguageForSubtitleFile(const QString& fileName);

    // Gives every cue timing line (a line holding "-->") of a WebVTT file the setting
    // " line:<percent>%", replacing a line: setting the cue already has, so running it again leaves
    // one setting. Other lines are untouched; a line ending in "\r" keeps it at its end. The file is
    // read as UTF-8 and written back atomically; failures are logged and leave the file as it was.
    static void setLinePosition(int percent, const QString& path);

    // The size of the given width with the old size's aspect: height = old height / old width *
    // width, in single precision, rounded half away from zero. An old width of 0 answers the old
    // size unchanged.
    static QSize newSizeWithWidth(int width, QSize oldSize);

    // The width of the usual 16:9 resolution of a height: 144 -> 256, 240 -> 426, 360 -> 640,
    // 480 -> 854, 720 -> 1280, 2160 -> 3840, 4320 -> 7680; any other height -> 1920.
    static int resolutionWidthForHeight(int height);

    // The smallest size with the ratio's proportions that contains the size (single precision,
    // rounded to the nearest integer): 1920x800 to 16:9 gives 1920x1080. A ratio with a zero side
    // answers the size unchanged.
    static QSize fitSize(QSize size, QSize ratio);
};
