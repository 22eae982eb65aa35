/*
 * Tests for the HLS playlist builder, which turns a ZRHLSMedia's duration, streams and subtitle
 * choice into master, media and subtitle playlists and WebVTT segments. Small helpers build text
 * subtitle streams and a media of 12.3 s by default. Each test compares the builder's text with an
 * expected string in which every URI starts with kBase. The master playlist cases vary the current
 * subtitle ID and the ZRHLSReceiverTraits flags, which change which subtitle entries are listed
 * and how they are marked. The last test checks how attribute text is cleaned.
 */
#include "media/ZRHLSPlaylistBuilder.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRWebVTTCue.h"

#include <gtest/gtest.h>

namespace {

// Passed to masterPlaylist and expected back verbatim in the CODECS attribute of the stream entry.
const QString kCodecs = "avc1.640028,mp4a.69";
// The stream's prefix that every URI begins with.
const QString kBase = "/5D1A0E2C-7B3F-4E59-9C61-0A8B2D4F6E13";

std::shared_ptr<ZRWebVTTCue> cue(float start, float end, const QString& text)
{
    auto result = std::make_shared<ZRWebVTTCue>(start, end);
    result->setText(text);
    return result;
}

// Builds a subrip stream. With cued left true it gets two cues ending by 4 s; with cued false it
// has no cues set.
std::shared_ptr<ZRSubtitleStream> textStream(int index, int subindex, const QString& lang, bool cued = true,
                                             const QString& title = {})
{
    auto stream = std::make_shared<ZRSubtitleStream>(index, subindex);
    stream->setCodec("subrip");
    stream->setLang(lang);
    if (!title.isEmpty())
        stream->setMetaValue("title", title);
    if (cued)
        stream->setCues({cue(1, 2.5, "Hello"), cue(3, 4, "World")});
    return stream;
}

std::shared_ptr<ZRHLSMedia> mediaWith(const ZRHLSMedia::StreamList& streams, float duration = 12.3f)
{
    auto media = std::make_shared<ZRHLSMedia>("/films/movie.mkv");
    media->setDuration(duration);
    media->setStreams(streams);
    return media;
}

// Expected EXT-X-MEDIA line for one subtitle stream. arg(subindex) fills %1 first, then the
// three-string arg fills %2, %3 and %4 in order. Subindex 1 gives a URI ending
// "/subtitles/1.m3u8", and kind is appended verbatim.
QString entry(const char* kind, int subindex, const QString& label, const QString& name)
{
    const QString head =
        QStringLiteral(
            "#EXT-X-MEDIA:TYPE=SUBTITLES,URI=\"%4/subtitles/%1.m3u8\",GROUP-ID=\"subs\",LANGUAGE=\"%2\","
            "NAME=\"%3\"")
            .arg(subindex)
            .arg(label, name, kBase);
    return head + QString::fromUtf8(kind);
}

// A title with a quote and a line break, as it appears in the playlist: neither can end the
// attribute or add a line.
const QString kSafeTitle = "Forced & 'loud'#EXT-X-ENDLIST";

// When the receiver picks, every entry is AUTOSELECT only. When subtitles are off, every entry
// says NO to both. When one is chosen it gets YES to both, and the rest (kOther) get no flags.
const char kAutoSelect[] = ",AUTOSELECT=YES";
const char kOff[] = ",DEFAULT=NO,AUTOSELECT=NO";
const char kChosen[] = ",DEFAULT=YES,AUTOSELECT=YES";
const char kOther[] = "";

// Appended once any subtitle entry exists: it names the group "subs", which every subtitle entry's
// GROUP-ID matches.
const QString kSubtitleVariant = "\n#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,"
                                 "CODECS=\"avc1.640028,mp4a.69\",SUBTITLES=\"subs\"\n" +
                                 kBase + "/stream/0.m3u8";

TEST(HLSMediaPlaylist, ListsWholeSegmentsWithARoundedLastOne)
{
    // With 5 s segments, 12.3 s gives 5, 5 and a last 2.3 s listed as 3, so the last EXTINF is
    // rounded up, while 10 s makes exactly two. Starting at segment 2 lists only the last, and
    // starting at 3 lists none, as does a zero duration. MEDIA-SEQUENCE stays 0 whichever segment
    // starts.
    struct Case
    {
        float duration;
        int startingSegment;
        QString entries;
    } cases[] = {
        {12.3f, 0, "#EXTINF:5\n$/stream/0/0.ts\n#EXTINF:5\n$/stream/0/1.ts\n#EXTINF:3\n$/stream/0/2.ts"},
        {10.f, 0, "#EXTINF:5\n$/stream/0/0.ts\n#EXTINF:5\n$/stream/0/1.ts"},
        {12.3f, 2, "#EXTINF:3\n$/stream/0/2.ts"},
        {12.3f, 3, ""},
        {0.f, 0, ""},
    };
    for (const auto& c : cases) {
        auto media = mediaWith({}, c.duration);
        media->setStartingSegmentNumber(c.startingSegment);
        // "$" in the entries stands for the base.
        EXPECT_EQ(ZRHLSPlaylistBuilder::mediaPlaylist(*media, 0, 5, kBase),
                  "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n" +
                      QString(c.entries).replace('$', kBase) + "\n#EXT-X-ENDLIST")
            << c.duration << " from " << c.startingSegment;
    }
    // 12.3 / 5 rounded up is 3; a zero segment length gives no segments.
    EXPECT_EQ(ZRHLSPlaylistBuilder::segmentCount(12.3, 5), 3);
    EXPECT_EQ(ZRHLSPlaylistBuilder::segmentCount(12.3, 0), 0);
}

TEST(HLSMasterPlaylist, WithoutSubtitles)
{
    // A stream whose cues are not parsed yet and a bitmap stream give no subtitle group.
    auto pgs = std::make_shared<ZRSubtitleStream>(3, 1);
    pgs->setCodec("hdmv_pgs_subtitle");
    auto media = mediaWith({textStream(2, 0, "eng", false), pgs});
    EXPECT_EQ(ZRHLSPlaylistBuilder::masterPlaylist(*media, {}, kCodecs, kBase),
              "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,"
              "CODECS=\"avc1.640028,mp4a.69\"\n" +
                  kBase + "/stream/0.m3u8");
}

TEST(HLSMasterPlaylist, EntriesFollowTheSubtitleChoiceAndTheReceiver)
{
    // The Samsung traits list a single entry: the chosen stream, or the first one when the
    // receiver picks. Choosing ID 3, the bitmap stream, gives the same entries as off.
    struct Case
    {
        const char* what;
        int chosen;
        ZRHLSReceiverTraits receiver;
        QStringList entries;
    } cases[] = {
        {"receiver picks",
         ZRSubtitleIDSelectedByDevice,
         {},
         {entry(kAutoSelect, 0, "eng", "eng"), entry(kAutoSelect, 1, "eng-2", "eng-2"),
          entry(kAutoSelect, 2, "und", kSafeTitle)}},
        {"off",
         ZRSubtitleIDDisabled,
         {},
         {entry(kOff, 0, "eng", "eng"), entry(kOff, 1, "eng-2", "eng-2"), entry(kOff, 2, "und", kSafeTitle)}},
        {"chosen",
         1,
         {},
         {entry(kOther, 0, "eng", "eng"), entry(kChosen, 1, "eng-2", "eng-2"),
          entry(kOther, 2, "und", kSafeTitle)}},
        {"Samsung, chosen", 2, {true, false, false}, {entry(kChosen, 2, "und", kSafeTitle)}},
        {"Samsung, receiver picks",
         ZRSubtitleIDSelectedByDevice,
         {true, false, false},
         {entry(kAutoSelect, 0, "eng", "eng")}},
        {"burnt in",
         3,
         {},
         {entry(kOff, 0, "eng", "eng"), entry(kOff, 1, "eng-2", "eng-2"), entry(kOff, 2, "und", kSafeTitle)}},
    };
    auto pgs = std::make_shared<ZRSubtitleStream>(6, 3);
    pgs->setCodec("hdmv_pgs_subtitle");
    // Subindices 0 to 2 are text streams and 3 is bitmap. The second "eng" label becomes "eng-2",
    // and the empty language becomes "und" with the sanitised title as NAME. The PGS stream
    // appears in no case.
    auto media = mediaWith({textStream(3, 0, "eng"), textStream(4, 1, "eng"),
                            textStream(5, 2, "", true, "Forced & \"loud\"\n#EXT-X-ENDLIST"), pgs});
    for (const auto& c : cases) {
        media->setCurrentSubtitleID(c.chosen);
        EXPECT_EQ(ZRHLSPlaylistBuilder::masterPlaylist(*media, c.receiver, kCodecs, kBase).toStdString(),
                  ("#EXTM3U\n" + c.entries.join('\n') + kSubtitleVariant).toStdString())
            << c.what;
    }
}

TEST(HLSMasterPlaylist, AppleTvGetsTheChosenSubtitleInEveryLanguage)
{
    auto media = mediaWith({textStream(2, 0, "eng"), textStream(3, 1, "fre")});
    media->setCurrentSubtitleID(1);
    // Traits with only the second flag set: the playlist gains an audio group and lists the chosen
    // stream's URI once per language, with FORCED=YES, then an Undefined entry marked default.
    const QString text = ZRHLSPlaylistBuilder::masterPlaylist(*media, {false, true, false}, kCodecs, kBase);
    const QStringList lines = text.split('\n');
    // The header line, 35 audio entries, 35 subtitle entries, then the stream entry and its URI.
    // The ASSERT guards the indexing below.
    ASSERT_EQ(lines.size(), 1 + 35 + 35 + 2);
    EXPECT_EQ(lines[1],
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,"
              "AUTOSELECT=YES");
    EXPECT_EQ(lines[35],
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Undefined\",DEFAULT=YES,AUTOSELECT=YES");
    const QString uri = "URI=\"" + kBase + "/subtitles/1.m3u8\"";
    EXPECT_EQ(lines[36], "#EXT-X-MEDIA:TYPE=SUBTITLES," + uri +
                             ",GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English\",AUTOSELECT=YES,FORCED=YES");
    EXPECT_EQ(lines[69],
              "#EXT-X-MEDIA:TYPE=SUBTITLES," + uri +
                  ",GROUP-ID=\"subs\",LANGUAGE=\"pt-PT\",NAME=\"português\",AUTOSELECT=YES,FORCED=YES");
    EXPECT_EQ(lines[70], "#EXT-X-MEDIA:TYPE=SUBTITLES," + uri +
                             ",GROUP-ID=\"subs\",NAME=\"Undefined\",DEFAULT=YES,AUTOSELECT=YES");
    EXPECT_EQ(lines[71], "#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,"
                         "CODECS=\"avc1.640028,mp4a.69\",AUDIO=\"audio\",SUBTITLES=\"subs\"");
    EXPECT_EQ(lines[72], kBase + "/stream/0.m3u8");
    // Only the chosen stream, subindex 1, is referenced.
    EXPECT_EQ(text.count("/subtitles/0.m3u8"), 0);
}

TEST(HLSSubtitlePlaylist, CoversTheMediaAndTheCues)
{
    auto late = textStream(4, 1, "fre", false);
    late->setCues({cue(14, 16.5f, "late")});
    // Stream 0 keeps the default cues and so spans the media's 12.3 s. Stream 1's only cue ends at
    // 16.5 s, past the media.
    auto media = mediaWith({textStream(3, 0, "eng"), late});
    const QString head =
        "#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    EXPECT_EQ(ZRHLSPlaylistBuilder::subtitlePlaylist(*media, 0, 5, kBase),
              head + QString("#EXTINF:5\n$/subtitles/0/0.vtt\n#EXTINF:5\n$/subtitles/0/1.vtt\n#EXTINF:3\n"
                             "$/subtitles/0/2.vtt\n#EXT-X-ENDLIST")
                         .replace('$', kBase));
    // 16.5 / 5 rounded up is 4, and the last segment of 1.5 s is listed as 2.
    EXPECT_EQ(ZRHLSPlaylistBuilder::subtitleSegmentCount(*media, 1, 5), 4);
    EXPECT_TRUE(ZRHLSPlaylistBuilder::subtitlePlaylist(*media, 1, 5, kBase)
                    .endsWith("#EXTINF:2\n" + kBase + "/subtitles/1/3.vtt\n#EXT-X-ENDLIST"));
    // Subindex 7 matches no stream, so the playlist is empty and the count is -1.
    EXPECT_TRUE(ZRHLSPlaylistBuilder::subtitlePlaylist(*media, 7, 5, kBase).isEmpty());
    EXPECT_EQ(ZRHLSPlaylistBuilder::subtitleSegmentCount(*media, 7, 5), -1);
}

TEST(HLSSubtitleSegment, HoldsTheCuesOfItsWindow)
{
    auto stream = textStream(3, 0, "eng", false);
    // Two cues sit on window edges: 3 to 5 ends where the first 5 s window ends, and 10 to 11
    // starts where the second ends.
    stream->setCues({cue(1, 2.5f, "Hello"), cue(3, 5, "touches the end"), cue(10, 11, "touches the start"),
                     cue(12, 13, "later")});
    auto media = mediaWith({stream}, 30);
    const QString head = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:126000,LOCAL:00:00:00.000\n\n";
    EXPECT_EQ(
        ZRHLSPlaylistBuilder::subtitleSegment(*media, 0, 0),
        head + "00:00:01.000 --> 00:00:02.500\nHello\n\n00:00:03.000 --> 00:00:05.000\ntouches the end\n\n");
    // Segment 1 covers 5 to 10 s and holds both edge cues, so a cue touching a window at either
    // end is in it; the cue at 12 s is not.
    EXPECT_EQ(ZRHLSPlaylistBuilder::subtitleSegment(*media, 1, 0),
              head + "00:00:03.000 --> 00:00:05.000\ntouches the end\n\n00:00:10.000 --> 00:00:11.000\n"
                     "touches the start\n\n");
    // Beyond the last cue: one empty cue for the window.
    EXPECT_EQ(ZRHLSPlaylistBuilder::subtitleSegment(*media, 4, 0),
              head + "00:00:20.000 --> 00:00:25.000\n\n\n\n");
    // No stream has subindex 5, so the result is empty.
    EXPECT_TRUE(ZRHLSPlaylistBuilder::subtitleSegment(*media, 0, 5).isEmpty());
}

TEST(HLSPlaylistText, AttributesAreSanitised)
{
    // The double quote becomes a single quote; CR, LF, tab and the control byte are dropped.
    EXPECT_EQ(ZRHLSPlaylistBuilder::sanitizedAttribute("a\"b\r\nc\td\x01"), "a'bcd");
    // Non-ASCII letters and the space pass unchanged.
    EXPECT_EQ(ZRHLSPlaylistBuilder::sanitizedAttribute("Türkçe 中文"), "Türkçe 中文");
}

} // namespace
