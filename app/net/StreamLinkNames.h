#pragma once

#include <QString>
#include <QStringList>

namespace mv {

// The unique names that our stream links carry (the servers name each stream, file and capture
// with a UUID of its own), and whether a link that a receiver reports carries one of them. A
// receiver may report our link in another form: its host as a name, the port dropped, the path in
// other letter case or with a doubled slash, an IPv4-mapped IPv6 host, or our link held inside one
// of its own (a playlist or a local proxy URL, percent-encoded once or more). The unique name
// survives each of these.
class StreamLinkNames
{
public:
    // The UUIDs in `link`, in lower case; empty when it carries none.
    static QStringList namesIn(const QString& link);

    // Whether `reported` carries one of `names` anywhere (scheme, host, path, query or a link
    // inside it), in any letter case and any depth of percent-encoding.
    static bool carriesAny(const QString& reported, const QStringList& names);

    // Whether `reported` is a network link (http, https or rtsp, in any letter case): the only
    // kind that can show another sender's stream. Queue URIs, vendor schemes, "file:" and values
    // without a scheme show nothing either way.
    static bool isNetworkLink(const QString& reported);
};

} // namespace mv
