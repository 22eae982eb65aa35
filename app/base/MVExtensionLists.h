#pragma once

#include <QString>
#include <QStringList>

// File classes of the controller's extension lists.
enum MVFileClass : int
{
    MVFileClassVideoAndAudio = 0,
    MVFileClassAudio = 1,
    MVFileClassVideo = 2,
    MVFileClassSubtitles = 4,
};

// The extensions of the files the program plays and of the subtitle files it reads, by file class.
class MVExtensionLists
{
public:
    // The lists (lower case, without the dot); "webm" is both audio and video.
    static const QStringList& supportedAudioExtensions();
    static const QStringList& supportedVideoExtensions();
    static const QStringList& supportedSubtitleExtensions();
    // The extensions of a file class; class 0 is the video list followed by the audio list; any
    // other class gives an empty list.
    static QStringList getExtensionsForType(int fileClass);
    // Whether the extension (any case) belongs to the class.
    static bool isExtension(const QString& extension, int fileClass);
};
