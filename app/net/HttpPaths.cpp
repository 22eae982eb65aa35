/*
 * Turns raw request paths into decoded text and maps them onto files under a folder. decode takes
 * a fast path for plain ASCII. Otherwise it percent-decodes byte by byte, decodes UTF-8, and
 * checks dot segments only after decoding, so encoded dots are caught too. resolveUnder checks
 * each segment before touching the file system, then compares canonical paths through isInside.
 */
#include "net/HttpPaths.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace mv {

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isDotSegment(QStringView segment)
{
    return segment == u"." || segment == u"..";
}

// Whether a "/"-separated path (bytes or text) has a "." or ".." segment.
template <typename View, typename Char> bool hasDotSegment(View path, Char slash, Char dot)
{
    qsizetype start = 0;
    // The loop runs until start passes the size, so the empty segment after a trailing "/" is
    // visited too. A segment of length 1 or 2 whose first and last characters are dots is "." or
    // "..", as in "/a/../b".
    while (start <= path.size()) {
        qsizetype end = path.indexOf(slash, start);
        if (end < 0)
            end = path.size();
        const qsizetype length = end - start;
        if ((length == 1 || length == 2) && path.at(start) == dot && path.at(end - 1) == dot)
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

std::optional<QString> HttpPaths::decode(const QByteArray& rawPath)
{
    if (!rawPath.startsWith('/'))
        return std::nullopt;
    // Most paths are ASCII without escapes: checked in one pass and converted without a decoder.
    const bool plain = std::none_of(rawPath.begin(), rawPath.end(), [](char c) {
        return c == '%' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) >= 0x80;
    });
    if (plain) {
        if (hasDotSegment(QByteArrayView(rawPath), '/', '.'))
            return std::nullopt;
        // No byte is 0x80 or above, so Latin-1 reads it as ASCII. Backslashes and NULs were sent
        // to the slow path, which refuses them.
        return QString::fromLatin1(rawPath);
    }
    QByteArray bytes;
    bytes.reserve(rawPath.size());
    for (qsizetype i = 0; i < rawPath.size(); ++i) {
        char c = rawPath[i];
        if (c == '%') {
            // An escape needs two more characters: "/a%4" is refused, while "%2e" becomes ".".
            if (i + 2 >= rawPath.size())
                return std::nullopt;
            const int high = hexValue(rawPath[i + 1]);
            const int low = hexValue(rawPath[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            c = static_cast<char>(high * 16 + low);
            i += 2;
            // An encoded separator would let one segment pose as two (or the reverse).
            if (c == '/')
                return std::nullopt;
        }
        // Also catches "%00" and "%5C" once they are decoded.
        if (c == '\0' || c == '\\')
            return std::nullopt;
        bytes.append(c);
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString path = decoder.decode(bytes);
    // A stateless decoder flags invalid UTF-8, such as a lone "%ff".
    if (decoder.hasError())
        return std::nullopt;
    if (hasDotSegment(QStringView(path), QChar(u'/'), QChar(u'.')))
        return std::nullopt;
    return path;
}

std::optional<QStringList> HttpPaths::segments(const QString& path)
{
    if (!path.startsWith(u'/'))
        return std::nullopt;
    if (path.size() == 1)
        return QStringList();
    const QStringList parts = path.mid(1).split(u'/');
    for (const QString& part : parts) {
        if (part.isEmpty())
            return std::nullopt;
    }
    return parts;
}

bool HttpPaths::isInside(const QString& root, const QString& path)
{
    if (!root.startsWith(u'/') || !path.startsWith(u'/'))
        return false;
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    // A root of "/" holds every absolute path. Otherwise the appended "/" keeps "/a/bc" from
    // matching "/a/b".
    if (cleanRoot == u"/")
        return true;
    return cleanPath == cleanRoot || cleanPath.startsWith(cleanRoot + u'/');
}

QString HttpPaths::resolveUnder(const QString& root, const QString& relativePath)
{
    QString relative = relativePath;
    if (relative.startsWith(u'/'))
        relative.remove(0, 1);
    if (relative.isEmpty())
        return {};
    for (const QString& segment : relative.split(u'/')) {
        if (segment.isEmpty() || isDotSegment(segment) || segment.contains(QChar(u'\0')) ||
            segment.contains(u'\\'))
            return {};
    }
    // canonicalFilePath is empty for a path that does not exist, so a missing root or file gives
    // an empty answer. Both sides are resolved, so a link pointing out of the folder is refused.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return {};
    const QString canonical = QFileInfo(canonicalRoot + u'/' + relative).canonicalFilePath();
    if (canonical.isEmpty() || !isInside(canonicalRoot, canonical))
        return {};
    return canonical;
}

} // namespace mv
