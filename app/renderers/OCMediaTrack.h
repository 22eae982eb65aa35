#pragma once

#include <QString>

// One side track of a media (only text tracks: type 1 text, subtype 1 subtitles).
struct OCMediaTrack
{
    static constexpr int kTypeText = 1;
    static constexpr int kSubtypeSubtitles = 1;

    OCMediaTrack() = default;
    OCMediaTrack(int identifier, QString contentIdentifier, QString contentType, int type, int textSubtype,
                 QString name, QString languageCode)
        : identifier(identifier), contentIdentifier(std::move(contentIdentifier)),
          contentType(std::move(contentType)), type(type), textSubtype(textSubtype), name(std::move(name)),
          languageCode(std::move(languageCode))
    {}

    int identifier = 0;
    QString contentIdentifier; // the track's URL
    QString contentType;       // "text/vtt"
    int type = kTypeText;
    int textSubtype = kSubtypeSubtitles;
    QString name;
    QString languageCode;
};
