#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace mv {

// Safe handling of request paths, shared by every local server.
class HttpPaths
{
public:
    // Percent-decodes the path of a request target ("/a%20b/c" -> "/a b/c"). Refuses (nullopt) a
    // path that does not start with "/", has a malformed escape, encodes a separator ("%2F",
    // "%5C") or NUL, holds a backslash or a NUL, is not UTF-8 once decoded, or has a "." or ".."
    // segment, whether written plainly or encoded ("%2e%2e"). Empty segments ("//", a trailing
    // "/") are kept: servers that map paths to names refuse them with segments().
    static std::optional<QString> decode(const QByteArray& rawPath);

    // The segments of a decoded path: "/" -> (), "/a/b" -> ("a", "b"). Refuses (nullopt) a path
    // that does not start with "/" or has an empty segment ("/a//b", "/a/").
    static std::optional<QStringList> segments(const QString& path);

    // Whether `path` is `root` or lies inside it, comparing whole path components: "/a/b/c" is
    // inside "/a/b", "/a/bc" is not. Both are cleaned first ("//", "/./", "x/.." removed);
    // relative paths are never inside.
    static bool isInside(const QString& root, const QString& path);

    // Resolves `relativePath` (segments separated by "/", one leading "/" allowed) under the
    // folder `root`: every segment must be non-empty and neither "." nor ".." and hold no NUL or
    // backslash; the result, with symbolic links resolved, must exist and lie inside the
    // folder's own resolved path. Answers that canonical path, or an empty string otherwise.
    static QString resolveUnder(const QString& root, const QString& relativePath);
};

} // namespace mv
