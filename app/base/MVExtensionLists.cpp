/*
 * Keeps the fixed extension lists of playable audio, video and subtitle files, each built once as
 * a function-local static and handed out by reference. getExtensionsForType() combines them by
 * file class, and isExtension() checks one extension against that result without regard to case.
 */
#include "base/MVExtensionLists.h"

const QStringList& MVExtensionLists::supportedAudioExtensions()
{
    // Built on the first call and kept for the run, so the returned reference stays valid.
    static const QStringList list = {
        "mp3", "m4a", "wma", "aac", "ac3", "aiff", "ape", "flac", "mka",  "ogg", "pcm",  "ra",   "vaw",
        "waw", "wav", "aif", "oga", "caf", "acm",  "dts", "mpa",  "webm", "amr", "eac3", "opus",
    };
    return list;
}

const QStringList& MVExtensionLists::supportedVideoExtensions()
{
    static const QStringList list = {
        "3gp", "avi",  "mp4",  "mpeg", "vob", "flv", "mov",  "mkv",  "3iv",  "asf", "fli",
        "m1v", "m2t",  "m2ts", "m2v",  "m4v", "mp2", "mpg",  "mpg2", "mpg4", "mpv", "mqv",
        "nut", "nuv",  "nsv",  "qt",   "ram", "rec", "rm",   "rmvb", "ts",   "vcd", "vfw",
        "wmv", "webm", "rv",   "f4v",  "ogv", "ogm", "divx", "asx",  "dat",  "tp",  "mjp",
        "yuv", "xvid", "vc1",  "mtv",  "mxf", "qtz", "dv",   "hdv",  "3g2",  "mts", "mpeg4",
    };
    return list;
}

const QStringList& MVExtensionLists::supportedSubtitleExtensions()
{
    static const QStringList list = {"utf",  "srt", "ass", "smi", "txt", "ssa",
                                     "smil", "jss", "rt",  "idx", "sub", "xml"};
    return list;
}

QStringList MVExtensionLists::getExtensionsForType(int fileClass)
{
    switch (fileClass) {
    case MVFileClassVideoAndAudio:
        // Video first, then audio; "webm" is in both lists, so it appears twice in this result.
        return supportedVideoExtensions() + supportedAudioExtensions();
    case MVFileClassAudio:
        return supportedAudioExtensions();
    case MVFileClassVideo:
        return supportedVideoExtensions();
    case MVFileClassSubtitles:
        return supportedSubtitleExtensions();
    // Any number outside the four classes, such as 3, lands here.
    default:
        return {};
    }
}

bool MVExtensionLists::isExtension(const QString& extension, int fileClass)
{
    // Answers false without building a list.
    if (extension.isEmpty())
        return false;
    // Case-insensitive, so "MKV" matches "mkv" for class 2.
    return getExtensionsForType(fileClass).contains(extension, Qt::CaseInsensitive);
}
