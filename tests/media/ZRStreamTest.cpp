/*
 * Checks how audio, subtitle and video streams describe themselves in menus and info text, with
 * the localized strings pinned by the fixture. Each stream is built from two numbers, and the
 * second is the track number the text shows. Setters fill in parts, and toString, infoComponents
 * and longDescription are compared with the expected joined text.
 */
#include "base/Localizer.h"
#include "media/ZRAudioStream.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"

#include <gtest/gtest.h>

namespace {

// Sets the Localizer to English before each test and resets it afterwards, so expected texts
// depend neither on the machine's languages nor on another test's tables.
class StreamDescriptions : public ::testing::Test
{
protected:
    void SetUp() override { Localizer::setPreferredLanguagesForTesting({"en"}); }
    void TearDown() override { Localizer::resetForTesting(); }
};

TEST_F(StreamDescriptions, LeaveOutUnknownParts)
{
    // A subtitle's undefined language "und" is left out of its text, and an embedded stream ends
    // with "Embedded".
    ZRSubtitleStream embedded(2, 0);
    embedded.setLang("und");
    embedded.setCodec("subrip");
    EXPECT_EQ(embedded.toString(), "Track 0: subrip, Embedded");

    // An external text subtitle shows its file name instead of its title, while the VobSub one
    // below shows its title.
    ZRSubtitleStream external(5, 1, ZRSubtitleStreamTypeExternalText);
    external.setLang("eng");
    external.setPath("/films/Movie.eng.srt");
    external.setMetaValue("title", "Movie.eng");
    EXPECT_EQ(external.toString(), "Track 1: eng, Movie.eng.srt, External");

    ZRSubtitleStream vobSub(6, 2, ZRSubtitleStreamTypeExternalVobSub);
    vobSub.setCodec("dvd_subtitle");
    vobSub.setMetaValue("title", "Movie");
    EXPECT_EQ(vobSub.toString(), "Track 2: Movie, dvd_subtitle, VobSub");

    // With no parts set, the short form is only the track label, and the long form keeps its
    // prefix with nothing after it.
    ZRAudioStream bare(1, 0);
    EXPECT_EQ(bare.toString(), "Track 0");
    EXPECT_EQ(bare.longDescription(), "Audio: ");

    ZRAudioStream full(7, 3);
    full.setExternalAudioPath("/films/extra/Commentary.m4a");
    full.setLang("eng");
    full.setCodec("aac");
    // 128000 prints as 128.0 kb/s and 44100 as 44.1 kHz; the external file's name comes first and
    // "External" last.
    full.setBitrate(128000);
    full.setSampleRate(44100);
    full.setChannelConfig("stereo");
    EXPECT_EQ(full.infoComponents(),
              QStringList({"Commentary.m4a", "eng", "aac", "128.0 kb/s", "44.1 kHz", "stereo", "External"}));
    EXPECT_EQ(full.toString(), "Track 3: Commentary.m4a, eng, aac, 128.0 kb/s, 44.1 kHz, stereo, External");
    EXPECT_EQ(full.longDescription(),
              "Audio: Commentary.m4a, eng, aac, 128.0 kb/s, 44.1 kHz, stereo, External");

    ZRVideoStream video(0, 0);
    video.setCodec("h264");
    video.setPixelFormat("yuv420p");
    video.setWidth(1920);
    // 23.976 is rounded to 23.98, and video uses a "Video:" label instead of a track number.
    video.setFps(23.976f);
    EXPECT_EQ(video.toString(), "Video: h264, yuv420p, 23.98 fps"); // no size without a height
    video.setHeight(1080);
    video.setBitrate(2500000);
    video.setMetaValue("title", "Main");
    // Unlike the subtitle above, a video stream keeps "und" in its text, and 2500000 prints as
    // 2500.0 kb/s.
    video.setLang("und");
    EXPECT_EQ(video.toString(),
              QString::fromUtf8("Video: Main, und, h264, yuv420p, 2500.0 kb/s, 1920×1080, 23.98 fps"));
}

TEST_F(StreamDescriptions, TrimsTheSeparatorByCharacters)
{
    // A translation whose separator ends with a character outside the Basic Multilingual Plane.
    mv::StringsTable table;
    // With no parts to list, the separator after the number must go as a whole character, both of
    // its UTF-16 units, leaving "Spur 4".
    table.insert("menuItemStreamFormat", QString::fromUtf8("Spur %d:\xF0\x9F\x8E\xB5"));
    Localizer::setPreferredLanguagesForTesting({"xx"});
    Localizer::addTableForTesting("xx", {}, table);
    EXPECT_EQ(ZRAudioStream(0, 4).toString(), "Spur 4");
}

TEST(SubtitleStream, BitmapCodecsAreExactCase)
{
    struct Case
    {
        const char* codec;
        bool dvd;
        bool pgs;
    };
    // Only the exact lower-case codec names count as bitmap formats. The upper-case spelling is
    // treated like a text codec, and isImageBased is true for either bitmap kind.
    const Case cases[] = {{"dvd_subtitle", true, false},
                          {"hdmv_pgs_subtitle", false, true},
                          {"DVD_SUBTITLE", false, false},
                          {"subrip", false, false}};
    for (const Case& c : cases) {
        ZRSubtitleStream stream(0, 0);
        stream.setCodec(c.codec);
        EXPECT_EQ(stream.isDvdSubtitle(), c.dvd) << c.codec;
        EXPECT_EQ(stream.isPgsSubtitle(), c.pgs) << c.codec;
        EXPECT_EQ(stream.isImageBased(), c.dvd || c.pgs) << c.codec;
    }
}

} // namespace
