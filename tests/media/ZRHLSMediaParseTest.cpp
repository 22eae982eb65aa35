// The probe parser over literal diagnostic texts of ffmpeg 5.1 (no ffmpeg needed).
#include "media/ZRHLSMedia.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// ffmpeg 5.1's listing of a Matroska file: two audio tracks and a SubRip track with language
// tags, a font attachment, a chapter, and a container title with the word "Stream" in it.
const char* const kMatroska = R"(Input #0, matroska,webm, from 'm.mkv':
  Metadata:
    title           : My Stream of Life
    ENCODER         : Lavf59.27.100
  Duration: 00:00:12.34, start: 0.000000, bitrate: 297 kb/s
  Chapters:
    Chapter #0:0: start 0.000000, end 5.000000
      Metadata:
        title           : Chapter One
  Stream #0:0: Video: h264 (High 4:4:4 Predictive), yuv444p(tv, progressive), 320x240 [SAR 1:1 DAR 4:3], 25 fps, 25 tbr, 1k tbn
    Metadata:
      ENCODER         : Lavc59.37.100 libx264
      DURATION        : 00:00:12.343000000
  Stream #0:1(eng): Audio: aac (LC), 44100 Hz, mono, fltp (default)
    Metadata:
      ENCODER         : Lavc59.37.100 aac
      DURATION        : 00:00:12.323000000
  Stream #0:2(fre): Audio: aac (LC), 44100 Hz, 5.1(side), fltp, 384 kb/s
    Metadata:
      title           : Commentary
  Stream #0:3(eng): Subtitle: subrip
    Metadata:
      ENCODER         : Lavc59.37.100 srt
      DURATION        : 00:00:04.023000000
  Stream #0:4: Attachment: ttf
    Metadata:
      filename        : font.ttf
      mimetype        : application/x-truetype-font
At least one output file must be specified
)";

// ffmpeg 5.1's listing of an MP4 file: stream numbers carry a bracketed identifier.
const char* const kMp4 = R"(Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'm.mp4':
  Metadata:
    major_brand     : isom
    compatible_brands: isomiso2avc1mp41
  Duration: 01:02:03.50, start: 0.000000, bitrate: 981 kb/s
  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), 1920x1080 [SAR 1:1 DAR 16:9], 2500 kb/s, 23.98 fps, 23.98 tbr, 24k tbn (default)
    Metadata:
      handler_name    : VideoHandler
  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo, fltp, 69 kb/s (default)
  Stream #0:2[0x3](und): Data: none (tmcd / 0x64636D74)
    Metadata:
      timecode        : 00:00:00:00
)";

// name becomes the generated test's name, output is the probe text handed to the parser, and check
// holds that case's assertions.
struct ParseCase
{
    const char* name;
    QByteArray output;
    std::function<void(const ZRHLSMedia&)> check;
};

// Gives nullptr instead of asserting when the media has fewer video streams than subindex + 1.
std::shared_ptr<ZRVideoStream> video(const ZRHLSMedia& media, int subindex)
{
    const auto streams = media.streamsOfType<ZRVideoStream>();
    return subindex < streams.size() ? streams.at(subindex) : nullptr;
}

// Every entry becomes one ProbeParser.Parses test, named after its name field.
const ParseCase kCases[] = {
    {"MatroskaStreamsLanguagesAndSubindexes", kMatroska,
     [](const ZRHLSMedia& media) {
         // The container duration 00:00:12.34 comes out as the whole number 12.
         EXPECT_EQ(media.duration(), 12.0f);
         const auto streams = media.streams();
         ASSERT_EQ(streams.size(), 4); // the attachment makes no stream
         const auto v = std::dynamic_pointer_cast<ZRVideoStream>(streams.at(0));
         ASSERT_TRUE(v);
         EXPECT_EQ(v->index(), 0);
         EXPECT_EQ(v->codec(), "h264");
         EXPECT_EQ(v->pixelFormat(), "yuv444p");
         EXPECT_EQ(v->width(), 320);
         EXPECT_EQ(v->height(), 240);
         EXPECT_FLOAT_EQ(v->fps(), 25.0f);
         // The label "Stream #0:0:" has no parenthesised language, so the language stays empty.
         EXPECT_TRUE(v->lang().isEmpty());
         // The ID counts audio streams only, from 0, while index() keeps the number after "#0:" in
         // the label. So audio IDs 0 and 1 map to indexes 1 and 2.
         const auto a0 = media.audioStreamWithID(0);
         const auto a1 = media.audioStreamWithID(1);
         ASSERT_TRUE(a0 && a1);
         EXPECT_EQ(a0->index(), 1);
         EXPECT_EQ(a0->lang(), "eng");
         EXPECT_EQ(a0->codec(), "aac");
         EXPECT_EQ(a0->sampleRate(), 44100);
         EXPECT_EQ(a0->channelConfig(), "mono");
         // The mono line has no "kb/s" field, so the bitrate stays 0. The 5.1 line's "384 kb/s"
         // gives 384000.
         EXPECT_EQ(a0->bitrate(), 0);
         EXPECT_EQ(a1->index(), 2);
         EXPECT_EQ(a1->lang(), "fre");
         EXPECT_EQ(a1->channelConfig(), "5.1(side)");
         EXPECT_EQ(a1->bitrate(), 384000);
         EXPECT_EQ(a1->metaValue("title"), "Commentary");
         const auto s0 = media.subtitleStreamWithID(0);
         ASSERT_TRUE(s0);
         EXPECT_EQ(s0->index(), 3);
         EXPECT_EQ(s0->lang(), "eng");
         EXPECT_EQ(s0->codec(), "subrip");
         EXPECT_EQ(s0->type(), ZRSubtitleStreamTypeEmbedded);
         // The attachment's metadata lands in the stream before it.
         EXPECT_EQ(s0->metaValue("filename"), "font.ttf");
         // A DURATION tag is stream metadata, with its key as written.
         EXPECT_EQ(s0->metaValue("DURATION"), "00:00:04.023000000");
         // Container keys are lower-cased; the "Stream of Life" title is swallowed as a stream
         // line and the chapter's title is dropped.
         const auto metadata = media.metadata();
         // The container's ENCODER key is stored only as "encoder".
         EXPECT_EQ(metadata.value("encoder"), "Lavf59.27.100");
         EXPECT_FALSE(metadata.contains("title"));
         EXPECT_FALSE(metadata.contains("ENCODER"));
         EXPECT_TRUE(media.isTextBasedSubtitles());
         EXPECT_EQ(media.textBasedEmbeddedSubtitleCount(), 1);
     }},
    {"Mp4BracketedIdsGiveNoLanguage", kMp4,
     [](const ZRHLSMedia& media) {
         EXPECT_EQ(media.duration(), 3724.0f); // 1 h 2 min 3.5 s, half rounded up
         ASSERT_EQ(media.streams().size(), 2); // the data stream makes none
         const auto v = media.mainVideoStream();
         ASSERT_TRUE(v);
         EXPECT_EQ(v->index(), 0);
         EXPECT_TRUE(v->lang().isEmpty());
         EXPECT_EQ(v->codec(), "h264");
         EXPECT_EQ(v->pixelFormat(), "yuv420p");
         EXPECT_EQ(v->width(), 1920); // not taken from the hexadecimal codec tag
         EXPECT_EQ(v->height(), 1080);
         // "2500 kb/s" becomes 2500000 bits per second, and "23.98 fps" is kept as a fraction.
         EXPECT_EQ(v->bitrate(), 2500000);
         EXPECT_FLOAT_EQ(v->fps(), 23.98f);
         EXPECT_EQ(v->metaValue("handler_name"), "VideoHandler");
         const auto a = media.audioStreamWithID(0);
         ASSERT_TRUE(a);
         EXPECT_EQ(a->index(), 1);
         EXPECT_EQ(a->channelConfig(), "stereo");
         EXPECT_EQ(a->bitrate(), 69000);
         // The timecode of the data stream goes to the stream before it.
         EXPECT_EQ(a->metaValue("timecode"), "00:00:00:00");
         EXPECT_EQ(media.metadata().value("compatible_brands"), "isomiso2avc1mp41");
     }},
    {"UsualVideoLineWithLanguage",
     "  Stream #0:0(und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), "
     "1920x1080 [SAR 1:1 DAR 16:9], 2500 kb/s, 23.98 fps\n",
     [](const ZRHLSMedia& media) {
         const auto v = video(media, 0);
         ASSERT_TRUE(v);
         // The language "und" is kept as written and not treated as missing.
         EXPECT_EQ(v->lang(), "und");
         EXPECT_EQ(v->subindex(), 0);
         EXPECT_EQ(v->width(), 1920);
         EXPECT_EQ(v->bitrate(), 2500000);
     }},
    {"AttachedPictureIsNotTheMainVideo",
     "  Duration: N/A, bitrate: N/A\n"
     "  Stream #0:0: Audio: mp3, 44100 Hz, mono, fltp, 64 kb/s\n"
     "  Stream #0:1: Video: mjpeg (Baseline), yuvj444p(pc, bt470bg/unknown/unknown), 64x64 [SAR 1:1 DAR "
     "1:1], 90k tbr, 90k tbn (attached pic)\n",
     [](const ZRHLSMedia& media) {
         // "Duration: N/A" gives 0. The attached picture counts as a video stream but is never
         // chosen as the main video.
         EXPECT_EQ(media.duration(), 0.0f);
         EXPECT_TRUE(media.hasVideo());
         EXPECT_FALSE(media.mainVideoStream());
         ASSERT_TRUE(video(media, 0));
         EXPECT_EQ(video(media, 0)->width(), 64);
     }},
    {"TagValuesCannotInventStreams",
     // A multi-line title as ffmpeg prints it, and a one-line title shaped like a stream label.
     "  Metadata:\n"
     "    title           : x\n"
     "                    : Stream #0:9: Video: h264, 99999x99999\n"
     "    comment         : Stream #0:8: Audio: aac, 48000 Hz, stereo\n"
     "    artist          : Someone\n",
     [](const ZRHLSMedia& media) {
         // Tag lines under Metadata never create streams, even when their values look like stream
         // labels. The comment tag is dropped, while title and artist are kept.
         EXPECT_TRUE(media.streams().isEmpty());
         EXPECT_EQ(media.metadata().value("title"), "x");
         EXPECT_EQ(media.metadata().value("artist"), "Someone");
         EXPECT_FALSE(media.metadata().contains("comment"));
     }},
    {"ChapterInTitleDropsMetadataUntilTheFirstStream",
     "    title           : The Chapter\n"
     "    artist          : Someone\n"
     "  Stream #0:0: Audio: flac, 48000 Hz, stereo, s16\n"
     "    Metadata:\n"
     "      title           : Main\n",
     [](const ZRHLSMedia& media) {
         // A title containing "Chapter" drops the container metadata that follows, yet the
         // stream's own title is still read.
         EXPECT_TRUE(media.metadata().isEmpty());
         ASSERT_TRUE(media.audioStreamWithID(0));
         EXPECT_EQ(media.audioStreamWithID(0)->metaValue("title"), "Main");
     }},
    {"BitrateUnitsAndSubtitleKinds",
     "Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n"
     "Stream #0:1: Audio: dts (DTS-HD MA), 48000 Hz, 7.1, s32p (24 bit), 2 Mb/s\n"
     "Stream #0:2: Audio: opus, 48000 Hz, stereo, fltp, 96 b/s\n"
     "Stream #0:3(ger): Subtitle: hdmv_pgs_subtitle, 1920x1080\n"
     "Stream #0:4(ger): Subtitle: dvd_subtitle (dvd_subtitle), 720x576\n"
     "Stream #0:5(eng): Subtitle: ass\n",
     [](const ZRHLSMedia& media) {
         ASSERT_EQ(media.countOfStreamsOfType<ZRAudioStream>(), 3);
         // "1536 kb/s" gives 1536000 and "96 b/s" gives 96.
         EXPECT_EQ(media.audioStreamWithID(0)->bitrate(), 1536000);
         EXPECT_EQ(media.audioStreamWithID(1)->bitrate(), 2); // only a small "m" multiplies
         EXPECT_EQ(media.audioStreamWithID(2)->bitrate(), 96);
         ASSERT_EQ(media.countOfStreamsOfType<ZRSubtitleStream>(), 3);
         // Subtitle ID 2 is the third subtitle stream, whose label number is 5.
         EXPECT_EQ(media.subtitleStreamWithID(2)->index(), 5);
         EXPECT_TRUE(media.hasPgsSubtitles());
         // Of the PGS, DVD and ASS tracks, only ASS counts as text-based.
         EXPECT_EQ(media.textBasedEmbeddedSubtitleCount(), 1);
         EXPECT_TRUE(media.isTextBasedSubtitles()); // the first one is PGS, not DVD
         // Negative IDs and IDs past the last stream give null.
         EXPECT_FALSE(media.subtitleStreamWithID(-1));
         EXPECT_FALSE(media.subtitleStreamWithID(-1000));
         EXPECT_FALSE(media.audioStreamWithID(3));
     }},
    {"NoDurationLineLeavesZero", "Input #0, srt, from 'a.srt':\n  Stream #0:0: Subtitle: dvd_subtitle\n",
     [](const ZRHLSMedia& media) {
         // Without a Duration line the duration stays 0. A dvd_subtitle first stream is not
         // text-based.
         EXPECT_EQ(media.duration(), 0.0f);
         EXPECT_FALSE(media.isTextBasedSubtitles());
     }},
    {"InvalidUtf8IsDecodedLossily",
     "Input #0, matroska,webm, from '/films/caf\xe9.mkv':\n  Duration: 00:01:30.49, start: 0.0\n",
     [](const ZRHLSMedia& media) { EXPECT_EQ(media.duration(), 90.0f); }},
    {"EmptyOutput", "",
     [](const ZRHLSMedia& media) {
         EXPECT_EQ(media.duration(), 0.0f);
         EXPECT_TRUE(media.streams().isEmpty());
         EXPECT_TRUE(media.metadata().isEmpty());
     }},
};

// Takes its cases from kCases through INSTANTIATE_TEST_SUITE_P.
class ProbeParser : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ProbeParser, Parses)
{
    ZRHLSMedia media(QStringLiteral("/films/a.mkv"));
    // Parses the given text directly, so no ffmpeg process is started.
    media.parseFFmpegInfo(GetParam().output);
    GetParam().check(media);
}

// Each name must be a valid, unique identifier, since gtest builds test names from it.
INSTANTIATE_TEST_SUITE_P(Samples, ProbeParser, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A second parse appends instead of replacing. The fourth audio stream keeps label index 2 from
// the second pass, and the subtitle IDs go on from 1.
TEST(ProbeParser, ParsingTwiceAddsTheStreamsAgainWithContinuedSubindexes)
{
    ZRHLSMedia media(QStringLiteral("/films/a.mkv"));
    media.parseFFmpegInfo(kMatroska);
    media.parseFFmpegInfo(kMatroska);
    ASSERT_EQ(media.streams().size(), 8);
    EXPECT_EQ(media.audioStreamWithID(3)->index(), 2);
    EXPECT_EQ(media.subtitleStreamWithID(1)->index(), 3);
}

TEST(ProbeParser, TimeStamps)
{
    struct Case
    {
        const char* text;
        float seconds;
    };
    // Two parts mean minutes and seconds, and three mean hours, minutes and seconds. More than
    // three parts, "N/A" and empty text all give 0. Unlike duration(), fractions are kept, and
    // 01:02:03.5 gives 3723.5.
    const Case cases[] = {{"1:23.45", 83.45f}, {"01:02:03.5", 3723.5f},        {"N/A", 0}, {"", 0},
                          {"1:2:3:4", 0},      {"00:00:12.343000000", 12.343f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(ZRHLSMedia::parseTimeStampStr(QString::fromLatin1(c.text)), c.seconds) << c.text;
}

TEST(MediaModel, RemovesOnlyEmbeddedTextSubtitles)
{
    ZRHLSMedia media(QStringLiteral("/films/a.mkv"));
    media.parseFFmpegInfo("Stream #0:0: Subtitle: subrip\n"
                          "Stream #0:1: Subtitle: hdmv_pgs_subtitle\n"
                          "Stream #0:2: Audio: aac, 48000 Hz, stereo\n");
    auto external = std::make_shared<ZRSubtitleStream>(3, 2, ZRSubtitleStreamTypeExternalText);
    external->setCodec(QStringLiteral("subrip"));
    media.addStream(external);
    // Only the embedded SubRip stream is removed. The PGS stream, the external SubRip stream (the
    // same object) and the audio stream all remain.
    media.removeAllEmbeddedTextBasedSubtitles();
    const auto subtitles = media.streamsOfType<ZRSubtitleStream>();
    ASSERT_EQ(subtitles.size(), 2);
    EXPECT_EQ(subtitles.at(0)->codec(), "hdmv_pgs_subtitle");
    EXPECT_EQ(subtitles.at(1), external);
    EXPECT_TRUE(media.hasAudio());
}

} // namespace

namespace {

// The extension check ignores case. For .webm the streams decide: audio only counts as audio, and
// a video stream does not.
TEST(MediaModel, IsAudioByExtensionAndWebmByStreams)
{
    struct Case
    {
        const char* path;
        const char* probe;
        bool isAudio;
    };
    const Case cases[] = {
        {"/music/a.MP3", "", true},
        {"/music/a.flac", "", true},
        {"/films/a.mkv", "", false},
        {"/films/noextension", "", false},
        {"/music/a.webm", "Stream #0:0: Audio: opus, 48000 Hz, stereo, fltp\n", true},
        {"/films/a.webm", "Stream #0:0: Video: vp9, yuv420p(tv), 640x360, 25 fps\n", false},
    };
    for (const Case& c : cases) {
        ZRHLSMedia media(QString::fromUtf8(c.path));
        media.parseFFmpegInfo(c.probe);
        EXPECT_EQ(media.isAudio(), c.isAudio) << c.path;
    }
}

} // namespace

namespace {

TEST(MediaModel, ExternalSubtitlesAreNumberedAfterTheProbedStreams)
{
    ZRHLSMedia media(QStringLiteral("/films/Movie.mkv"));
    // After streams 0 to 3 the external file gets index 4. It also gets subtitle ID 1, since one
    // embedded subtitle stream comes before it.
    media.parseFFmpegInfo(kMatroska); // four streams, one of them a subtitle stream
    const auto external =
        media.addExternalSubtitleFileWithPath("/films/Movie.eng.srt", "/work/Movie.eng.vtt", false);
    EXPECT_EQ(external->index(), 4);
    EXPECT_EQ(external->subindex(), 1);
    EXPECT_EQ(external->type(), ZRSubtitleStreamTypeExternalText);
    // The language "eng" comes from the name part before the extension, and the title is the file
    // name without its extension.
    EXPECT_EQ(external->lang(), "eng");
    EXPECT_EQ(external->metaValue("title"), "Movie.eng");
    EXPECT_EQ(external->path(), "/films/Movie.eng.srt");
    EXPECT_EQ(external->convertedSubtitlePath(), "/work/Movie.eng.vtt");
    // The cue list stays empty when the stream is added.
    EXPECT_TRUE(external->cues().isEmpty());

    const auto downloaded = media.addYouTubeSubtitleWithLanguage("de", "/work/de.vtt");
    // A downloaded subtitle keeps numbering after the external file, and the language code doubles
    // as its title.
    EXPECT_EQ(downloaded->index(), 5);
    EXPECT_EQ(downloaded->subindex(), 2);
    EXPECT_EQ(downloaded->lang(), "de");
    EXPECT_EQ(downloaded->metaValue("title"), "de");
    EXPECT_EQ(downloaded->convertedSubtitlePath(), "/work/de.vtt");
    EXPECT_EQ(media.subtitleStreamWithID(2), downloaded);

    // The language guess takes the name's last part after a dot when it has 2 to 10 characters.
    EXPECT_EQ(media.addExternalSubtitleWithPath("/films/Movie.srt", "/work/Movie.vtt")->lang(), "movie");
    // External streams survive the removal of embedded text subtitles.
    media.removeAllEmbeddedTextBasedSubtitles();
    // The embedded SubRip stream is removed, and the external, downloaded and guessed-language
    // streams remain.
    EXPECT_EQ(media.countOfStreamsOfType<ZRSubtitleStream>(), 3);
}

} // namespace

namespace {

TEST(MediaModel, SynchronizesTheSubtitleChoiceIntoThePlayingItem)
{
    ZRHLSMedia media(QStringLiteral("/films/Movie.mkv"));
    // The embedded subtitle gets ID 0 and the external file ID 1, so the VobSub stream added next
    // becomes ID 2.
    media.parseFFmpegInfo("Stream #0:0: Video: h264, yuv420p, 320x240\nStream #0:1(eng): Subtitle: subrip\n");
    media.addExternalSubtitleFileWithPath("/films/Movie.eng.srt", "/work/Movie.eng.vtt", false);
    // The playing item chose track 3 of a VobSub file: the new VobSub stream takes it.
    auto playing = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/films/Movie.mkv"));
    playing->setSelectedSubType(2);
    playing->setSelectedSubID(3);
    // The substream ID is taken from the playing item's chosen ID. When the chosen ID is
    // ZRSubtitleIDSelectedByDevice, it is 0 instead.
    const auto vobSub = media.addExternalDvdSubtitlesWithPath("/films/Movie.idx", playing);
    EXPECT_EQ(vobSub->subindex(), 2);
    EXPECT_EQ(vobSub->substreamID(), 3);
    EXPECT_EQ(vobSub->codec(), "dvd_subtitle");
    EXPECT_TRUE(vobSub->isExternalDvdSubtitle());
    playing->setSelectedSubID(ZRSubtitleIDSelectedByDevice);
    EXPECT_EQ(media.addExternalDvdSubtitlesWithPath("/films/Movie.sub", playing)->substreamID(), 0);

    struct Case
    {
        int currentSubtitleID;
        int type;
        int id;
        const char* external;
    };
    // Expected type, ID and external file name for each current subtitle ID. The external name is
    // only the file's name, not its full path.
    const Case cases[] = {
        {ZRSubtitleIDSelectedByDevice, 7, 9, "unchanged.srt"}, // nothing written
        {ZRSubtitleIDDisabled, -1, -1, ""},
        {0, 0, 0, ""},              // embedded
        {1, 1, 1, "Movie.eng.srt"}, // external text file
        {2, 2, 3, ""},              // VobSub: its track, no file name
        {9, 0, 9, ""},              // no such stream: taken as embedded
    };
    for (const Case& c : cases) {
        auto item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/films/Movie.mkv"));
        // Every item starts with the values 7, 9 and "unchanged.srt", so any field the sync leaves
        // alone shows up in the checks.
        item->setSelectedSubType(7);
        item->setSelectedSubID(9);
        item->setSelectedExternalSub("unchanged.srt");
        media.setCurrentSubtitleID(c.currentSubtitleID);
        media.synchronizeWithItem(item);
        EXPECT_EQ(item->selectedSubType(), c.type) << c.currentSubtitleID;
        EXPECT_EQ(item->selectedSubID(), c.id) << c.currentSubtitleID;
        EXPECT_EQ(item->selectedExternalSub(), c.external) << c.currentSubtitleID;
    }
    // Without a playing item nothing happens.
    media.synchronizeWithItem(nullptr);
}

} // namespace
