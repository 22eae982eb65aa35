/*
 * Tests the DIDL-Lite metadata builder and the device check that go with it. Expected documents
 * are assembled by didl from a shared header, item start and end, so each case spells out only the
 * item's body. Every item is checked both as an exact document and as the entity-escaped argument
 * that goes into a SOAP call. readEnvelope and parseDidl stand in for a renderer: they parse the
 * SOAP envelope once, then parse the embedded description namespace-aware, so texts must survive
 * both layers. The remaining cases cover time-string conversion, facts read from a file on disk,
 * and Samsung television recognition.
 */
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPBasicDeviceAdditions.h"
#include "renderers/UPPBasicService.h"

#include "media/ZRHLSMedia.h"

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace {

using Item = DlnaMetadataBuilder::MediaItem;

// The root tag is left unclosed so that didl can add the sec namespace declaration before the
// closing ">".
const char* const kHeader =
    "<?xml version=\"1.0\"?><DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"";
const char* const kItemStart = "<item id=\"0\" parentID=\"\" restricted=\"1\">";
const char* const kEnd = "</item></DIDL-Lite>";
// The fourth protocolInfo field that every file resource carries after "*"; the screen-capture
// resources below end in a bare "*" instead.
const char* const kFlags = ";DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// withSec is needed only when the body holds sec:CaptionInfo elements, which are the subtitle
// case.
QString didl(const QString& body, bool withSec = false)
{
    // Pieces go in this order: header, optional sec declaration, ">" to close the root tag, item
    // start, body, then the closing item and root tags.
    return QString::fromUtf8(kHeader) +
           (withSec ? QStringLiteral(" xmlns:sec=\"http://www.sec.co.kr/\"") : "") + ">" +
           QString::fromUtf8(kItemStart) + body + QString::fromUtf8(kEnd);
}

TEST(DlnaMetadataBuilder, BuildsTheDescriptionsOfFilesAndTheScreen)
{
    // A video with only title, link and type expects a res element with protocolInfo and no other
    // attribute.
    Item plainVideo;
    plainVideo.title = "Movie";
    plainVideo.uri = "http://10.0.0.1:8080/ABC.mkv";
    plainVideo.mimeType = "video/x-matroska";

    // Each fact becomes a res attribute: 3725 s is 1 h 2 min 5 s, giving "01:02:05". The date goes
    // into dc:date right after the title. The artist set on this video appears nowhere in the
    // expected output.
    Item fullVideo = plainVideo;
    fullVideo.facts.size = 1234567;
    fullVideo.facts.durationSeconds = 3725;
    fullVideo.facts.width = 320;
    fullVideo.facts.height = 240;
    fullVideo.facts.creationDate = QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9));
    fullVideo.artist = "left out for video";

    // An audio item takes the musicTrack class and adds album, art and artist elements, in that
    // order, between the class and the res.
    Item audio;
    audio.title = "Song";
    audio.uri = "http://10.0.0.1:8080/S.mp3";
    audio.isAudio = true;
    audio.mimeType = "audio/mpeg";
    audio.albumName = "Album";
    audio.artist = "Band";
    audio.artURI = "http://10.0.0.1:8080/A.jpg";
    audio.facts.durationSeconds = 3;
    audio.facts.width = 64; // cover picture: no resolution for audio
    audio.facts.height = 64;

    // Clearing the tags and facts leaves only title, class and a bare res, with no duration
    // attribute.
    Item audioWithoutTags = audio;
    audioWithoutTags.albumName.clear();
    audioWithoutTags.artist.clear();
    audioWithoutTags.artURI.clear();
    audioWithoutTags.facts = {};

    // Each subtitle becomes an extra res typed text/srt, even the .VTT one. It is also repeated as
    // CaptionInfoEx and then CaptionInfo, whose sec:type comes from the lowercased extension
    // ("VTT" gives "vtt").
    Item withSubtitles = plainVideo;
    withSubtitles.subtitleURIs = {"http://10.0.0.1:8080/S1.srt", "http://10.0.0.1:8080/S2.VTT"};

    const struct
    {
        const char* name;
        Item item;
        QString expected;
    } cases[] = {
        {"bare video: protocolInfo only", plainVideo,
         didl(QStringLiteral("<dc:title>Movie</dc:title><upnp:class>object.item.videoItem.movie</upnp:class>"
                             "<res protocolInfo=\"http-get:*:video/x-matroska:*%1\">"
                             "http://10.0.0.1:8080/ABC.mkv</res>")
                  .arg(kFlags))},
        {"video with every fact", fullVideo,
         didl(
             QStringLiteral("<dc:title>Movie</dc:title><dc:date>2024-03-05T07:08:09</dc:date>"
                            "<upnp:class>object.item.videoItem.movie</upnp:class>"
                            "<res protocolInfo=\"http-get:*:video/x-matroska:*%1\" size=\"1234567\" "
                            "duration=\"01:02:05\" resolution=\"320x240\">http://10.0.0.1:8080/ABC.mkv</res>")
                 .arg(kFlags))},
        {"audio with tags and art", audio,
         didl(QStringLiteral(
                  "<dc:title>Song</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                  "<upnp:album>Album</upnp:album><upnp:albumArtURI>http://10.0.0.1:8080/A.jpg"
                  "</upnp:albumArtURI><upnp:artist>Band</upnp:artist>"
                  "<res protocolInfo=\"http-get:*:audio/mpeg:*%1\" duration=\"00:00:03\">"
                  "http://10.0.0.1:8080/S.mp3</res>")
                  .arg(kFlags))},
        {"audio without tags", audioWithoutTags,
         didl(QStringLiteral(
                  "<dc:title>Song</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                  "<res protocolInfo=\"http-get:*:audio/mpeg:*%1\">http://10.0.0.1:8080/S.mp3</res>")
                  .arg(kFlags))},
        {"subtitles with the caption elements", withSubtitles,
         didl(QStringLiteral(
                  "<dc:title>Movie</dc:title><upnp:class>object.item.videoItem.movie</upnp:class>"
                  "<res protocolInfo=\"http-get:*:video/x-matroska:*%1\">"
                  "http://10.0.0.1:8080/ABC.mkv</res>"
                  "<res protocolInfo=\"http-get::text/srt:\">http://10.0.0.1:8080/S1.srt</res>"
                  "<res protocolInfo=\"http-get::text/srt:\">http://10.0.0.1:8080/S2.VTT</res>"
                  "<sec:CaptionInfoEx sec:type=\"srt\">http://10.0.0.1:8080/S1.srt</sec:CaptionInfoEx>"
                  "<sec:CaptionInfoEx sec:type=\"vtt\">http://10.0.0.1:8080/S2.VTT</sec:CaptionInfoEx>"
                  "<sec:CaptionInfo sec:type=\"srt\">http://10.0.0.1:8080/S1.srt</sec:CaptionInfo>"
                  "<sec:CaptionInfo sec:type=\"vtt\">http://10.0.0.1:8080/S2.VTT</sec:CaptionInfo>")
                  .arg(kFlags),
              true)},
    };
    for (const auto& c : cases) {
        const QString built = DlnaMetadataBuilder::didlForMediaItem(c.item);
        EXPECT_EQ(built, c.expected) << c.name;
        // The argument form is the document escaped once: entity references, no markup
        // characters (so the SOAP layer does not change it).
        const QString argument = DlnaMetadataBuilder::metadataForMediaItem(c.item);
        // The argument must equal the expected document passed once through
        // xmlSafeStringFromString.
        EXPECT_EQ(argument, DlnaMetadataBuilder::xmlSafeStringFromString(c.expected)) << c.name;
        EXPECT_EQ(UPPBasicService::escapeArgument(argument), argument) << c.name;
    }

    // A fixed time keeps dc:date predictable; seconds are kept, as "23:59:58" shows.
    const QDateTime now(QDate(2025, 12, 31), QTime(23, 59, 58));
    // Screen capture uses the plain videoItem class, defaults to video/vnd.dlna.mpeg-tts and
    // carries no DLNA flags in its protocolInfo.
    EXPECT_EQ(
        DlnaMetadataBuilder::didlForScreenCapture("Mirvane", now, "http://10.0.0.1:8080/mirroring/dummy.ts"),
        didl("<dc:title>Mirvane</dc:title><dc:date>2025-12-31T23:59:58</dc:date>"
             "<upnp:class>object.item.videoItem</upnp:class>"
             "<res protocolInfo=\"http-get:*:video/vnd.dlna.mpeg-tts:*\">"
             "http://10.0.0.1:8080/mirroring/dummy.ts</res>"));
    // The MPEG-TS type the renderer's list names.
    EXPECT_EQ(DlnaMetadataBuilder::didlForScreenCapture(
                  "Mirvane", now, "http://10.0.0.1:8080/mirroring/dummy.ts", "video/mp2t"),
              didl("<dc:title>Mirvane</dc:title><dc:date>2025-12-31T23:59:58</dc:date>"
                   "<upnp:class>object.item.videoItem</upnp:class>"
                   "<res protocolInfo=\"http-get:*:video/mp2t:*\">"
                   "http://10.0.0.1:8080/mirroring/dummy.ts</res>"));
}

// For texts without markup characters the argument is the long-standing entity-escaped form;
// the envelope then carries it as before.
TEST(DlnaMetadataBuilder, PlainTextsKeepTheEntityEscapedForm)
{
    Item item;
    // The ampersand is escaped once inside the document, "&amp;", and again in the argument form,
    // giving "&amp;amp;" in the expected string.
    item.title = "Tom & Jerry";
    item.uri = "http://10.0.0.1:8080/A.mkv";
    item.mimeType = "video/x-matroska";
    const QString legacy =
        QStringLiteral(
            "&lt;?xml version=\"1.0\"?&gt;&lt;DIDL-Lite "
            "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"&gt;&lt;item id=\"0\" parentID=\"\" "
            "restricted=\"1\"&gt;&lt;dc:title&gt;Tom &amp;amp; Jerry&lt;/dc:title&gt;&lt;upnp:class&gt;"
            "object.item.videoItem.movie&lt;/upnp:class&gt;&lt;res "
            "protocolInfo=\"http-get:*:video/x-matroska:*%1\"&gt;http://10.0.0.1:8080/A.mkv&lt;/res&gt;"
            "&lt;/item&gt;&lt;/DIDL-Lite&gt;")
            .arg(kFlags);
    // Both sides go through escapeArgument, so what is compared is the text as it would sit in the
    // envelope body.
    EXPECT_EQ(UPPBasicService::escapeArgument(DlnaMetadataBuilder::metadataForMediaItem(item)),
              UPPBasicService::escapeArgument(legacy));
}

// What a renderer reads: the envelope as the SOAP layer sends it, parsed once; then the
// description in it, parsed namespace-aware.
struct RendererView
{
    QString currentURI;
    QString metadata;
};

// The link is escaped with xmlSafeStringFromString and the metadata is passed as given, as the
// sender does. pugixml's text() then hands back each field unescaped once, which is what a
// renderer reads.
RendererView readEnvelope(const QString& link, const QString& metadata)
{
    const QByteArray body =
        UPPBasicService::envelope("urn:schemas-upnp-org:service:AVTransport:1", "SetAVTransportURI",
                                  {{"InstanceID", "0"},
                                   {"CurrentURI", DlnaMetadataBuilder::xmlSafeStringFromString(link)},
                                   {"CurrentURIMetaData", metadata}});
    pugi::xml_document document;
    // Because this function returns a value it uses EXPECT; after a failed parse the nodes are
    // empty, so the caller's comparisons fail as well.
    EXPECT_TRUE(document.load_buffer(body.constData(), size_t(body.size())));
    // pugixml matches these qualified names literally, so the path relies on the envelope using
    // the s: and u: prefixes.
    const pugi::xml_node action = document.first_element_by_path("s:Envelope/s:Body/u:SetAVTransportURI");
    return {QString::fromUtf8(action.child("CurrentURI").text().get()),
            QString::fromUtf8(action.child("CurrentURIMetaData").text().get())};
}

struct ParsedDidl
{
    QString error;
    QString title;
    QStringList resources;
    QStringList captions;
};

// QXmlStreamReader resolves prefixes to namespace URIs, so an element whose namespace is
// undeclared or wrong does not count as found.
ParsedDidl parseDidl(const QString& text)
{
    ParsedDidl parsed;
    QXmlStreamReader reader(text);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement())
            continue;
        const QString ns = reader.namespaceUri().toString();
        const QString name = reader.name().toString();
        if (ns == "http://purl.org/dc/elements/1.1/" && name == "title")
            parsed.title = reader.readElementText();
        else if (ns == "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" && name == "res")
            parsed.resources << reader.readElementText();
        else if (ns == DlnaMetadataBuilder::kSecNamespace && name == "CaptionInfo")
            parsed.captions << reader.readElementText();
    }
    // A parse error also ends the loop, because atEnd turns true on error, so it is checked
    // afterwards.
    if (reader.hasError())
        parsed.error = reader.errorString();
    return parsed;
}

TEST(DlnaMetadataBuilder, RendererReadsWellFormedDescriptionsWithTheTextsAsGiven)
{
    // Titles hold markup characters, both quote kinds, and text that is already entity-escaped;
    // one link has "&" in its query.
    const struct
    {
        const char* title;
        const char* uri;
    } cases[] = {
        {"Tom & Jerry", "http://10.0.0.1:8080/A.mkv"},
        {"Rock <n> Roll \"live\"", "http://10.0.0.1:8080/A.mkv"},
        {"It's a <b>bold</b> 'quote'", "http://10.0.0.1:8080/A.mkv?a=1&b=2"},
        {"text that reads &lt; and &amp;", "http://10.0.0.1:8080/A.mkv"},
        {"Ünïcødé — 日本語", "http://10.0.0.1:8080/A.mkv"},
    };
    for (const auto& c : cases) {
        Item item;
        item.title = QString::fromUtf8(c.title);
        item.uri = QString::fromUtf8(c.uri);
        item.mimeType = "video/mp4";
        // The "&" in the subtitle query must survive in both its res element and its CaptionInfo
        // element.
        item.subtitleURIs = {"http://10.0.0.1:8080/S.srt?x=1&y=2"};
        const RendererView view = readEnvelope(item.uri, DlnaMetadataBuilder::metadataForMediaItem(item));
        EXPECT_EQ(view.currentURI, item.uri) << c.title;
        const ParsedDidl parsed = parseDidl(view.metadata);
        EXPECT_TRUE(parsed.error.isEmpty()) << c.title << ": " << parsed.error.toStdString();
        EXPECT_EQ(parsed.title, item.title) << c.title;
        // The media link comes first, then the subtitle's res, in the order the builder writes
        // them.
        EXPECT_EQ(parsed.resources, QStringList({item.uri, item.subtitleURIs.first()})) << c.title;
        EXPECT_EQ(parsed.captions, item.subtitleURIs) << c.title;
    }

    // Control characters that XML cannot carry are dropped rather than breaking the document.
    Item tagged;
    // U+0001 is not allowed in XML 1.0, so the expected title has it removed rather than escaped.
    tagged.title = QStringLiteral("Bad\x01Tag");
    tagged.uri = "http://10.0.0.1:8080/A.mkv";
    const ParsedDidl parsed =
        parseDidl(readEnvelope(tagged.uri, DlnaMetadataBuilder::metadataForMediaItem(tagged)).metadata);
    EXPECT_TRUE(parsed.error.isEmpty()) << parsed.error.toStdString();
    EXPECT_EQ(parsed.title, "BadTag");

    // The link "x" is a placeholder; only the title "A & B" is checked after both parses.
    const QString screen =
        readEnvelope("x",
                     DlnaMetadataBuilder::metadataForScreenCapture("A & B", QDateTime::currentDateTime(),
                                                                   "http://10.0.0.1:8080/mirroring/dummy.ts"))
            .metadata;
    EXPECT_EQ(parseDidl(screen).title, "A & B");
}

TEST(DlnaMetadataBuilder, ConvertsTimeStrings)
{
    const struct
    {
        int seconds;
        const char* text;
    } toText[] = {
        {3725, "01:02:05"}, {0, "00:00:00"}, {59, "00:00:59"}, {360000, "100:00:00"}, {-5, "00:00:00"}};
    for (const auto& c : toText)
        EXPECT_EQ(DlnaMetadataBuilder::secondsIntoTimeString(c.seconds), c.text) << c.seconds;

    const struct
    {
        const char* text;
        int seconds;
    } fromText[] = {
        {"1:02:05", 3725},  {"01:02:05.000", 3725}, {"0:00:06", 6},         {"0:00:07", 7},
        {"00:40:00", 2400}, {"02:05", 0},           {"NOT_IMPLEMENTED", 0}, {"", 0},
        {"a:b:c", 0},       {"1:2:3:4", 0},         {"00:00:07.500", 7},    {"100:00:00", 360000},
    };
    for (const auto& c : fromText)
        EXPECT_EQ(DlnaMetadataBuilder::timeInSecondsFromString(c.text), c.seconds) << c.text;
}

TEST(DlnaMetadataBuilder, ReadsTheFactsOfTheMediaFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("clip.mkv");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The size fact is the byte count on disk, 4321 here.
    file.write(QByteArray(4321, 'x'));
    file.close();

    ZRHLSMedia media(path);
    // 12.7 s is truncated to 12, not rounded.
    media.setDuration(12.7f);
    auto video = std::make_shared<ZRVideoStream>(0, 0);
    video->setCodec("h264");
    video->setWidth(320);
    video->setHeight(240);
    media.setStreams({video});
    const auto facts = DlnaMetadataBuilder::factsForMedia(&media);
    ASSERT_TRUE(facts.size.has_value());
    EXPECT_EQ(*facts.size, 4321u);
    EXPECT_EQ(facts.durationSeconds, 12);
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 240);
    // The creation date is checked only when the filesystem reports one; since the file was just
    // written, it must lie within a day of now.
    if (facts.creationDate.isValid()) {
        EXPECT_LT(qAbs(facts.creationDate.secsTo(QDateTime::currentDateTime())), 24 * 3600);
    }

    // For a file that does not exist there is no size and no date, and the duration is 0 because
    // none was set.
    ZRHLSMedia missing(dir.filePath("gone.mkv"));
    const auto none = DlnaMetadataBuilder::factsForMedia(&missing);
    EXPECT_FALSE(none.size.has_value());
    EXPECT_FALSE(none.creationDate.isValid());
    EXPECT_EQ(none.durationSeconds, 0);
}

TEST(UPPBasicDeviceAdditions, RecognisesSamsungTelevisions)
{
    const struct
    {
        const char* manufacturer;
        const char* friendlyName;
        const char* modelDescription;
        bool samsung;
    } cases[] = {
        {"SAMSUNG", nullptr, nullptr, true},
        {"Samsung Electronics", "[TV] Living room", "Samsung DTV RCR", true},
        {nullptr, nullptr, "samsung dtv", true},
        {nullptr, "[TV] Samsung 7 Series", nullptr, true},
        {"Sony", "Bravia", "Sony TV", false},
        {nullptr, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        // A fresh device for each case keeps fields from one case out of the next.
        UPPBasicDevice device("urn:schemas-upnp-org:device:MediaRenderer:1",
                              QUrl("http://127.0.0.1:1/d.xml"));
        if (c.manufacturer)
            device.setManufacturer(c.manufacturer);
        if (c.friendlyName)
            device.setFriendlyName(c.friendlyName);
        if (c.modelDescription)
            device.setModelDescription(c.modelDescription);
        // Null fields print as empty text so that the failure message can always be built.
        EXPECT_EQ(UPPBasicDeviceAdditions::isSamsungTV(device), c.samsung)
            << (c.manufacturer ? c.manufacturer : "") << "/" << (c.friendlyName ? c.friendlyName : "");
    }
}

} // namespace
