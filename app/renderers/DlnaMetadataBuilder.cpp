/*
 * Builds DIDL-Lite descriptions with pugixml for a media file or a screen capture, and gathers the
 * file facts (size, creation date, duration, picture size) those descriptions carry. startDocument
 * writes the root and its single item, the build methods add title, class and res elements, and
 * finishDocument serializes the result without indentation behind a hand-written XML declaration.
 * metadataForMediaItem and metadataForScreenCapture escape the finished document once more so it
 * can travel as text inside another XML message. The remaining helpers convert between seconds and
 * H:MM:SS-style strings and format dates.
 */
#include "renderers/DlnaMetadataBuilder.h"

#include "media/ZRHLSMedia.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <string>

namespace {

// Characters that XML 1.0 does not allow in a document at all (C0 controls other than tab and
// line ends) are left out: a title read from a tag must not make the whole description unreadable.
std::string xmlText(const QString& text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            continue;
        // U+FFFE and U+FFFF are noncharacters that XML does not allow either.
        if (c.unicode() == 0xFFFE || c.unicode() == 0xFFFF)
            continue;
        clean.append(c);
    }
    // toStdString encodes as UTF-8, which matches the encoding finishDocument saves with.
    return clean.toStdString();
}

void appendElement(pugi::xml_node parent, const char* name, const QString& value)
{
    // pugixml escapes characters such as & and < itself when it saves, so only the characters XML
    // cannot hold at all are filtered here.
    parent.append_child(name).text().set(xmlText(value).c_str());
}

void appendAttribute(pugi::xml_node node, const char* name, const QString& value)
{
    node.append_attribute(name).set_value(xmlText(value).c_str());
}

class StringWriter : public pugi::xml_writer
{
public:
    // pugixml may call write several times while saving; each piece is appended in order.
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

// The document with the DIDL-Lite root and its one item; the "sec" namespace is declared when
// caption elements follow.
pugi::xml_node startDocument(pugi::xml_document& document, bool withCaptions)
{
    pugi::xml_node root = document.append_child("DIDL-Lite");
    root.append_attribute("xmlns").set_value("urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/");
    root.append_attribute("xmlns:dc").set_value("http://purl.org/dc/elements/1.1/");
    root.append_attribute("xmlns:upnp").set_value("urn:schemas-upnp-org:metadata-1-0/upnp/");
    root.append_attribute("xmlns:dlna").set_value("urn:schemas-dlna-org:metadata-1-0/");
    if (withCaptions)
        root.append_attribute("xmlns:sec").set_value(DlnaMetadataBuilder::kSecNamespace);
    pugi::xml_node item = root.append_child("item");
    item.append_attribute("id").set_value("0");
    item.append_attribute("parentID").set_value("");
    item.append_attribute("restricted").set_value("1");
    return item;
}

QString finishDocument(const pugi::xml_document& document)
{
    StringWriter writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    // The declaration carries no encoding, so readers fall back to UTF-8, the encoding the body
    // was saved in.
    return QStringLiteral("<?xml version=\"1.0\"?>") + QString::fromStdString(writer.text);
}

// The integer at the start of a text, as C's strtol reads it (spaces, a sign, digits), held
// within the int range; 0 when there is none.
int leadingInteger(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'-' || text.at(i) == u'+')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    qint64 value = 0;
    for (; i < text.size() && text.at(i) >= u'0' && text.at(i) <= u'9'; ++i) {
        value = value * 10 + (text.at(i).unicode() - u'0');
        // The value is capped one above INT_MAX so that long digit runs cannot overflow qint64,
        // and so that "-2147483648" negates to exactly INT_MIN; "  -12abc" gives -12 and "abc"
        // gives 0.
        if (value > INT_MAX)
            value = qint64(INT_MAX) + 1;
    }
    if (negative)
        value = -value;
    return int(qBound(qint64(INT_MIN), value, qint64(INT_MAX)));
}

} // namespace

QDateTime DlnaMetadataBuilder::fileCreationDate(const QString& path)
{
    if (path.isEmpty())
        return {};
    struct statx info = {};
    const QByteArray native = QFile::encodeName(path);
    // statx is asked only for the birth time; seconds are kept and nanoseconds are dropped.
    if (::statx(AT_FDCWD, native.constData(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &info) != 0)
        return {};
    // File systems that keep no birth time leave STATX_BTIME out of the mask, and the date then
    // stays invalid.
    if (!(info.stx_mask & STATX_BTIME))
        return {};
    return QDateTime::fromSecsSinceEpoch(qint64(info.stx_btime.tv_sec));
}

DlnaMetadataBuilder::FileFacts DlnaMetadataBuilder::factsForMedia(const ZRHLSMedia* media)
{
    FileFacts facts;
    if (!media)
        return facts;
    const QString path = media->path();
    if (!path.isEmpty()) {
        const QFileInfo info(path);
        // A missing file leaves both size and creation date unset, so neither a size attribute nor
        // a dc:date is written for it.
        if (info.exists()) {
            facts.size = quint64(info.size());
            facts.creationDate = fileCreationDate(path);
        }
    }
    if (media->duration() > 0)
        facts.durationSeconds = int(media->duration());
    if (const auto video = media->mainVideoStream()) {
        facts.width = video->width();
        facts.height = video->height();
    }
    return facts;
}

QString DlnaMetadataBuilder::didlForMediaItem(const MediaItem& item)
{
    // Any subtitle URI switches on both the sec namespace on the root and the caption elements at
    // the end.
    const bool withSubtitles = !item.subtitleURIs.isEmpty();
    pugi::xml_document document;
    pugi::xml_node node = startDocument(document, withSubtitles);

    appendElement(node, "dc:title", item.title);
    if (item.facts.creationDate.isValid())
        appendElement(node, "dc:date", dateString(item.facts.creationDate));
    appendElement(node, "upnp:class",
                  item.isAudio ? QStringLiteral("object.item.audioItem.musicTrack")
                               : QStringLiteral("object.item.videoItem.movie"));
    if (item.isAudio) {
        if (!item.albumName.isEmpty())
            appendElement(node, "upnp:album", item.albumName);
        if (!item.artURI.isEmpty())
            appendElement(node, "upnp:albumArtURI", item.artURI);
        if (!item.artist.isEmpty())
            appendElement(node, "upnp:artist", item.artist);
    }

    pugi::xml_node resource = node.append_child("res");
    appendAttribute(
        resource, "protocolInfo",
        QStringLiteral("http-get:*:%1:*;%2").arg(item.mimeType, QLatin1String(kDlnaProtocolInfoFlags)));
    // Written whenever a size is known, even when it is zero.
    if (item.facts.size)
        appendAttribute(resource, "size", QString::number(*item.facts.size));
    if (item.facts.durationSeconds > 0)
        appendAttribute(resource, "duration", secondsIntoTimeString(item.facts.durationSeconds));
    // Audio items never get a resolution, even if a video stream supplied a picture size.
    if (!item.isAudio && item.facts.width > 0 && item.facts.height > 0)
        appendAttribute(resource, "resolution",
                        QStringLiteral("%1x%2").arg(item.facts.width).arg(item.facts.height));
    resource.text().set(xmlText(item.uri).c_str());

    if (withSubtitles) {
        // The subtitle resources say "srt" whatever the file's format: that is what the
        // televisions that read them expect.
        for (const QString& uri : item.subtitleURIs) {
            pugi::xml_node subtitle = node.append_child("res");
            appendAttribute(subtitle, "protocolInfo", QStringLiteral("http-get::text/srt:"));
            subtitle.text().set(xmlText(uri).c_str());
        }
        // All CaptionInfoEx elements come first and then all CaptionInfo elements, each naming
        // every subtitle URI once.
        for (const char* name : {"sec:CaptionInfoEx", "sec:CaptionInfo"}) {
            for (const QString& uri : item.subtitleURIs) {
                pugi::xml_node caption = node.append_child(name);
                appendAttribute(caption, "sec:type", QFileInfo(QUrl(uri).path()).suffix().toLower());
                caption.text().set(xmlText(uri).c_str());
            }
        }
    }
    return finishDocument(document);
}

QString DlnaMetadataBuilder::didlForScreenCapture(const QString& title, const QDateTime& date,
                                                  const QString& uri, const QString& mimeType)
{
    pugi::xml_document document;
    pugi::xml_node node = startDocument(document, false);
    appendElement(node, "dc:title", title);
    appendElement(node, "dc:date", dateString(date));
    appendElement(node, "upnp:class", QStringLiteral("object.item.videoItem"));
    pugi::xml_node resource = node.append_child("res");
    appendAttribute(
        resource, "protocolInfo",
        QStringLiteral("http-get:*:%1:*").arg(mimeType.isEmpty() ? kScreenCaptureMimeType : mimeType));
    resource.text().set(xmlText(uri).c_str());
    return finishDocument(document);
}

QString DlnaMetadataBuilder::metadataForMediaItem(const MediaItem& item)
{
    // A second layer of escaping over the finished document: "<item" becomes "&lt;item" and an
    // existing "&amp;" becomes "&amp;amp;".
    return xmlSafeStringFromString(didlForMediaItem(item));
}

QString DlnaMetadataBuilder::metadataForScreenCapture(const QString& title, const QDateTime& date,
                                                      const QString& uri, const QString& mimeType)
{
    return xmlSafeStringFromString(didlForScreenCapture(title, date, uri, mimeType));
}

QString DlnaMetadataBuilder::xmlSafeStringFromString(const QString& text)
{
    QString out;
    // A quarter more room is reserved, since each escaped character grows by three to five
    // characters.
    out.reserve(text.size() + text.size() / 4);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&':
            out += QLatin1String("&amp;");
            break;
        case u'<':
            out += QLatin1String("&lt;");
            break;
        case u'>':
            out += QLatin1String("&gt;");
            break;
        case u'\'':
            out += QLatin1String("&apos;");
            break;
        case u'"':
            out += QLatin1String("&quot;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString DlnaMetadataBuilder::secondsIntoTimeString(int seconds)
{
    const int s = qMax(0, seconds);
    // Negative input gives "00:00:00", 3725 gives "01:02:05", and hours are not capped at two
    // digits, so 360000 gives "100:00:00".
    return QString::asprintf("%02d:%02d:%02d", s / 3600, s % 3600 / 60, s % 3600 % 60);
}

int DlnaMetadataBuilder::timeInSecondsFromString(const QString& text)
{
    const QStringList parts = text.split(u':');
    // Exactly three colon-separated parts are required: "1:02" and "1:2:3:4" both give 0.
    if (parts.size() != 3)
        return 0;
    // Each part is read up to its first non-digit, so "01:02:05.500" gives 3725; the sum is taken
    // in 64 bits and then clamped to the int range.
    const qint64 total = qint64(leadingInteger(parts[0])) * 3600 + qint64(leadingInteger(parts[1])) * 60 +
                         leadingInteger(parts[2]);
    return int(qBound(qint64(INT_MIN), total, qint64(INT_MAX)));
}

QString DlnaMetadataBuilder::dateString(const QDateTime& date)
{
    // Converted to local time and written to the second, with no zone offset and no fraction.
    return date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
}
