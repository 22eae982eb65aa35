// The Chromecast sender's pure rules (native playback, text track ids, time texts), the media
// information of a mirrored screen, and the scanner's list fed with browser reports.

#include "renderers/ChromecastMediaRules.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"
#include "renderers/ChromecastSender.h"
#include "renderers/OCCastMessages.h"
#include "renderers/OCDeviceManager.h"
#include "renderers/OCDeviceScanner.h"

#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Builds a 16:9 stream of the given height using integer arithmetic: 720 gives width 1280, 1080
// gives 1920 and 576 gives 1024.
std::shared_ptr<ZRVideoStream> video(const QString& codec, int height, float fps)
{
    auto stream = std::make_shared<ZRVideoStream>(0, 0);
    stream->setCodec(codec);
    stream->setWidth(height * 16 / 9);
    stream->setHeight(height);
    stream->setFps(fps);
    return stream;
}

// The channel layout is given as text such as "stereo", "mono" or "5.1".
std::shared_ptr<ZRAudioStream> audio(const QString& codec, const QString& channels)
{
    auto stream = std::make_shared<ZRAudioStream>(1, 0);
    stream->setCodec(codec);
    stream->setChannelConfig(channels);
    return stream;
}

TEST(ChromecastMediaRules, NativePlaybackDecisions)
{
    struct Case
    {
        const char* name;
        const char* file;
        std::shared_ptr<ZRVideoStream> video;
        std::shared_ptr<ZRAudioStream> audio;
        const char* model;
        qint64 quality;
        bool native;
    };
    const QString plain = QStringLiteral("Chromecast");
    // The cases come in pairs that change one factor. 1080p50 fails on the plain model but passes
    // on the Ultra or with quality 720, while 1080p30 passes on the plain model. HEVC passes only
    // on the Ultra. Over 60 fps fails even on the Ultra. .ts and .M2TS fail on the Ultra with a
    // fixed quality too, so the container alone decides, in upper case as well.
    const Case cases[] = {
        {"h264 720p stereo aac", "a.mp4", video("h264", 720, 25), audio("aac", "stereo"), "Chromecast", -1,
         true},
        {"aac 5.1", "a.mp4", video("h264", 720, 25), audio("aac", "5.1"), "Chromecast", -1, false},
        {"1080p50 on a plain model", "a.mp4", video("h264", 1080, 50), audio("aac", "stereo"), "Chromecast",
         -1, false},
        {"1080p50 on the Ultra", "a.mp4", video("h264", 1080, 50), audio("aac", "stereo"), "Chromecast Ultra",
         -1, true},
        {"1080p50 with a fixed quality", "a.mp4", video("h264", 1080, 50), audio("aac", "stereo"),
         "Chromecast", 720, true},
        {"1080p30 on a plain model", "a.mp4", video("h264", 1080, 30), audio("aac", "stereo"), "Chromecast",
         -1, true},
        {"hevc on a plain model", "a.mkv", video("hevc", 720, 25), audio("aac", "stereo"), "Chromecast", -1,
         false},
        {"hevc on the Ultra", "a.mkv", video("hevc", 720, 25), audio("aac", "stereo"), "Chromecast Ultra", -1,
         true},
        {"2160p on the Ultra", "a.mp4", video("h264", 2160, 30), nullptr, "Chromecast Ultra", -1, true},
        {"over 60 fps on the Ultra", "a.mp4", video("h264", 720, 120), nullptr, "Chromecast Ultra", -1,
         false},
        {"ts never", "a.ts", video("h264", 720, 25), audio("aac", "stereo"), "Chromecast Ultra", 720, false},
        {"m2ts never", "a.M2TS", video("h264", 720, 25), audio("aac", "stereo"), "Chromecast Ultra", 720,
         false},
        {"flac in a video", "a.mkv", video("h264", 720, 25), audio("flac", "stereo"), "Chromecast", -1,
         false},
        {"mpeg2 video", "a.mkv", video("mpeg2video", 576, 25), audio("mp3", "stereo"), "Chromecast", -1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name under /m/ supplies the extension that the ts and M2TS cases depend on;
        // each case builds its own media object.
        ZRHLSMedia media(QStringLiteral("/m/") + QLatin1String(c.file));
        media.addStream(c.video);
        // The Ultra's 2160p and 120 fps cases have no audio, so only the video stream is added.
        if (c.audio)
            media.addStream(c.audio);
        EXPECT_EQ(ChromecastMediaRules::canPlayVideoNatively(media, QLatin1String(c.model), c.quality),
                  c.native);
    }
    (void)plain;

    struct AudioCase
    {
        const char* file;
        std::shared_ptr<ZRAudioStream> audio;
        bool native;
    };
    // For audio-only files, mp3 stereo and flac 5.1 play natively, while mono AAC in m4a, ac3, dts
    // and 16-bit PCM in wav do not.
    const AudioCase audioCases[] = {
        {"a.mp3", audio("mp3", "stereo"), true},  {"a.flac", audio("flac", "5.1"), true},
        {"a.m4a", audio("aac", "mono"), false},   {"a.ac3", audio("ac3", "stereo"), false},
        {"a.dts", audio("dts", "stereo"), false}, {"a.wav", audio("pcm_s16le", "stereo"), false},
    };
    for (const AudioCase& c : audioCases) {
        SCOPED_TRACE(c.file);
        ZRHLSMedia media(QStringLiteral("/m/") + QLatin1String(c.file));
        media.addStream(c.audio);
        EXPECT_EQ(ChromecastMediaRules::canPlayAudioNatively(media), c.native);
    }
}

TEST(ChromecastMediaRules, TextTrackIdsSkipPictureSubtitles)
{
    // Subindexes 0 text, 1 picture (PGS), 2 text.
    ZRHLSMedia media(QStringLiteral("/m/film.mkv"));
    const char* codecs[] = {"subrip", "hdmv_pgs_subtitle", "ass"};
    for (int i = 0; i < 3; ++i) {
        auto stream = std::make_shared<ZRSubtitleStream>(i + 2, i);
        stream->setCodec(QLatin1String(codecs[i]));
        media.addStream(stream);
    }
    ASSERT_TRUE(media.subtitleStreamWithID(1)->isImageBased());
    // Pairs of subtitle index and expected track id: text subtitles 0 and 2 get track ids 1 and 2
    // because the picture subtitle is skipped in the numbering. The picture subtitle 1 gets 0, and
    // so do the negative index, the far negative one and 7, which is past the three streams.
    const std::pair<int, int> cases[] = {{0, 1}, {1, 0}, {2, 2}, {-1, 0}, {-1000, 0}, {7, 0}};
    for (const auto& [subtitle, track] : cases) {
        SCOPED_TRACE(subtitle);
        EXPECT_EQ(ChromecastMediaRules::trackIdForSubtitle(media, subtitle), track);
    }
}

TEST(ChromecastMediaRules, TextsOfTimesAndContentTypes)
{
    // 3725 s is 1 h 2 min 5 s; a negative time keeps a leading minus, and zero still pads every
    // field to two digits.
    EXPECT_EQ(ChromecastMediaRules::stringForIntegerValue(3725), QStringLiteral("01:02:05"));
    EXPECT_EQ(ChromecastMediaRules::stringForIntegerValue(-65), QStringLiteral("-00:01:05"));
    EXPECT_EQ(ChromecastMediaRules::stringForIntegerValue(0), QStringLiteral("00:00:00"));
    // The upper-case extension still gives "video/mkv"; in this pair the boolean picks the audio/
    // prefix for m4a.
    EXPECT_EQ(ChromecastMediaRules::nativeContentType(QStringLiteral("/m/A.MKV"), false),
              QStringLiteral("video/mkv"));
    EXPECT_EQ(ChromecastMediaRules::nativeContentType(QStringLiteral("/m/a.m4a"), true),
              QStringLiteral("audio/m4a"));
}

TEST(ChromecastSender, MirroringLoadsTheLivePlaylistWithoutTracks)
{
    const OCMediaInformation info =
        ChromecastSender::mirroringMediaInformation(QStringLiteral("10.0.0.2"), 4242, QStringLiteral("/S"));
    const QJsonObject json = OCCastMessages::load(info, 0, std::nullopt, 3);
    EXPECT_EQ(json.value(QStringLiteral("media")).toObject().value(QStringLiteral("contentId")).toString(),
              QStringLiteral("http://10.0.0.2:4242/S/livestream.m3u8"));
    EXPECT_EQ(json.value(QStringLiteral("media")).toObject().value(QStringLiteral("streamType")).toString(),
              QStringLiteral("LIVE"));
    EXPECT_EQ(json.value(QStringLiteral("media")).toObject().value(QStringLiteral("contentType")).toString(),
              QStringLiteral("application/vnd.apple.mpegurl"));
    // A live mirror has no length and no text tracks, so duration, tracks and activeTrackIds must
    // be absent from the message, not just empty.
    EXPECT_FALSE(json.value(QStringLiteral("media")).toObject().contains(QStringLiteral("duration")));
    EXPECT_FALSE(json.value(QStringLiteral("media")).toObject().contains(QStringLiteral("tracks")));
    EXPECT_FALSE(json.contains(QStringLiteral("activeTrackIds")));
    EXPECT_EQ(json.value(QStringLiteral("currentTime")).toDouble(), 0.0);
}

// The television shows the program by the name it shows itself by, not by the lower-case name of
// its files and folders.
TEST(ChromecastSender, MirroringTitleIsTheProgramsDisplayName)
{
    // The display name is global to the application, so it is saved here and put back before the
    // checks, leaving later tests with the earlier value.
    const QString shownBefore = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Mirvane")); // as main() does
    // The lower-case application name differs from the display name, so the title check can tell
    // which one was used.
    ASSERT_EQ(QCoreApplication::applicationName(), QStringLiteral("mirvane"));
    const QJsonObject json = OCCastMessages::load(
        ChromecastSender::mirroringMediaInformation(QStringLiteral("10.0.0.2"), 4242, QStringLiteral("/S")),
        0, std::nullopt, 3);
    QGuiApplication::setApplicationDisplayName(shownBefore);
    EXPECT_EQ(json.value(QStringLiteral("media"))
                  .toObject()
                  .value(QStringLiteral("metadata"))
                  .toObject()
                  .value(QStringLiteral("title"))
                  .toString(),
              QStringLiteral("Mirvane"))
        << QJsonDocument(json).toJson().toStdString();
}

TEST(ChromecastSender, TogglingBeforeTheMediaLoadedSendsNothing)
{
    auto sender = std::make_shared<ChromecastSender>(
        std::make_shared<OCDevice>(QStringLiteral("id"), QStringLiteral("TV"),
                                   QStringLiteral("Chromecast Ultra"), QStringLiteral("127.0.0.1"), 9));
    // No connection or media session exists yet, so toggling must neither create a receiver
    // application nor connect.
    sender->togglePlayPause();
    EXPECT_EQ(sender->chromecastReceiverApp(), nullptr);
    EXPECT_FALSE(sender->chromecastDeviceManager()->isConnected());
    // The Ultra model gives 2160 as its highest quality.
    EXPECT_EQ(sender->maxSupportedQuality(), 2160);
    EXPECT_EQ(sender->deviceType(), MVDeviceTypeChromecast);
    EXPECT_EQ(sender->supportedAudioCodecType(), 2);
}

// ---- Scanner

struct ScannerRecorder : OCDeviceScannerListener
{
    // Each listener call is recorded in order as "online" or "offline" plus the friendly name, so
    // both the count and the sequence can be checked.
    QStringList calls;
    void deviceDidComeOnline(const OCDevicePtr& device) override
    {
        calls << "online " + device->friendlyName();
    }
    void deviceDidGoOffline(const OCDevicePtr& device) override
    {
        calls << "offline " + device->friendlyName();
    }
};

mv::DnsSdService castService(const QString& name, const QString& address, quint16 port = 8009)
{
    mv::DnsSdService service;
    // The key is built the same way the browser builds it, so a second report for the same name is
    // treated as the same service.
    service.key =
        mv::DnsSdBrowser::serviceKey(name, QStringLiteral("_googlecast._tcp"), QStringLiteral("local"));
    service.name = name;
    service.type = QStringLiteral("_googlecast._tcp");
    service.domain = QStringLiteral("local");
    service.resolved = true;
    service.port = port;
    if (!address.isEmpty())
        service.addresses = {QHostAddress(QStringLiteral("fe80::1")), QHostAddress(address)};
    // The friendly name becomes "Room <name>", which is what the recorder and the checks see.
    service.txt.insert("fn", ("Room " + name).toUtf8());
    service.txt.insert("md", "Chromecast");
    service.txt.insert("id", name.toUtf8());
    return service;
}

TEST(OCDeviceScanner, KeepsTheOrderFoundAndReportsComingAndGoing)
{
    OCDeviceScanner scanner;
    ScannerRecorder listener;
    scanner.addListener(&listener);
    scanner.addListener(&listener); // added at every start: still called once

    scanner.serviceResolved(castService(QStringLiteral("b"), QStringLiteral("10.0.0.2")));
    scanner.serviceResolved(castService(QStringLiteral("a"), QString()));
    scanner.serviceResolved(castService(QStringLiteral("c"), QStringLiteral("10.0.0.3"), 8010));
    // Resolving b again with a new address keeps b in first place and reports no second coming
    // online, but the device takes 10.0.0.9.
    scanner.serviceResolved(castService(QStringLiteral("b"), QStringLiteral("10.0.0.9"))); // changed record
    EXPECT_EQ(listener.calls, QStringList({"online Room b", "online Room a", "online Room c"}));
    const auto devices = scanner.devices();
    ASSERT_EQ(devices.size(), 3);
    EXPECT_EQ(devices[0]->ipAddress(), QStringLiteral("10.0.0.9"));
    EXPECT_EQ(devices[1]->ipAddress(), QString()) << "an IPv6-only device is listed without an address";
    EXPECT_FALSE(devices[1]->isOnSameNetwork());
    EXPECT_EQ(devices[2]->servicePort(), 8010);
    EXPECT_EQ(devices[2]->modelName(), QStringLiteral("Chromecast"));
    EXPECT_EQ(devices[2]->deviceID(), QStringLiteral("c"));
    // Lookup matches address and port together. An empty address finds nothing, even though device
    // a has no address and port 8009.
    EXPECT_EQ(scanner.deviceWithAddress(QStringLiteral("10.0.0.3"), 8010), devices[2]);
    EXPECT_EQ(scanner.deviceWithAddress(QString(), 8009), nullptr);

    // Removal reports offline for that one device and shrinks the list from three to two.
    scanner.serviceRemoved(castService(QStringLiteral("a"), QString()));
    EXPECT_EQ(listener.calls.last(), QStringLiteral("offline Room a"));
    EXPECT_EQ(scanner.devices().size(), 2);

    listener.calls.clear();
    // Clearing the list is silent: no offline call is made for the two devices that were left.
    scanner.removeAllFoundDevices();
    EXPECT_TRUE(scanner.devices().isEmpty());
    EXPECT_TRUE(listener.calls.isEmpty());
}

} // namespace
