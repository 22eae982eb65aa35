#include "net/StreamLinkNames.h"

#include <QRegularExpression>
#include <QUrl>

namespace mv {

namespace {

// Decodings of a reported link tried at most: enough for a link inside a link inside a link.
constexpr int kMaxDecodings = 4;
// Longer reports are not searched (a renderer's value is a link, not a document).
constexpr qsizetype kMaxReportedLength = 16384;

const QRegularExpression& uuidPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

} // namespace

QStringList StreamLinkNames::namesIn(const QString& link)
{
    QStringList names;
    auto matches = uuidPattern().globalMatch(link);
    while (matches.hasNext()) {
        const QString name = matches.next().captured(0).toLower();
        if (!names.contains(name))
            names.append(name);
    }
    return names;
}

bool StreamLinkNames::carriesAny(const QString& reported, const QStringList& names)
{
    if (names.isEmpty() || reported.size() > kMaxReportedLength)
        return false;
    QString text = reported.toLower();
    for (int decoding = 0; decoding <= kMaxDecodings; ++decoding) {
        for (const QString& name : names)
            if (text.contains(name))
                return true;
        // XML's escape of "&" as well as percent-encoding, as renderers write them.
        const QString decoded =
            QUrl::fromPercentEncoding(text.replace(QLatin1String("&amp;"), QLatin1String("&")).toUtf8())
                .toLower();
        if (decoded == text)
            break;
        text = decoded;
    }
    return false;
}

bool StreamLinkNames::isNetworkLink(const QString& reported)
{
    const QString scheme = QUrl(reported.trimmed()).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
           scheme == QLatin1String("rtsp");
}

} // namespace mv
