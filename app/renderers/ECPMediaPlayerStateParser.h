#pragma once

#include "renderers/UPPError.h"

#include <QByteArray>
#include <QVariantMap>

#include <optional>

// Reads a Roku player's answer to "query/media-player":
//
//   <player error="false" state="play">
//     <plugin id="15985" bandwidth="..." name="..."/>
//     <position>12345 ms</position>
//     <duration>60000 ms</duration>
//   </player>
//
// into a map with at most the keys "state", "error" (attribute texts as sent), "plugin" (a map of
// the first plugin child's attributes), "position" and "duration" (the texts of the first such
// children). Every player element counts, in document order; a later one overwrites the keys it
// has. The reply comes from the network: it is bounded in size and read without DTD or entity
// expansion (a document with a DOCTYPE is refused).
class ECPMediaPlayerStateParser
{
public:
    static constexpr qint64 kMaxSize = 64 * 1024;

    struct Result
    {
        // None for an empty reply and for an error; an empty map when no player element exists.
        std::optional<QVariantMap> state;
        UPPError error;
    };

    static Result parse(const QByteArray& data);
};
