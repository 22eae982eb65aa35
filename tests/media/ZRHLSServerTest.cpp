#include "media/ZRHLSServer.h"
#include "base/MVNotifications.h"
#include "media/ZRAudioStream.h"
#include "media/ZRFFmpeg.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSPlaylistBuilder.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"
#include "media/ZRWebVTTCue.h"
#include "platform/ChildProcess.h"
#include "platform/NotificationCenter.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>

#include "FakeSegmenterFFmpeg.h"
#include "MediaFixtures.h"
#include "support/HttpTestClient.h"

namespace {

using namespace std::chrono_literals;
using mv::test::HttpReply;
using mv::test::waitUntil;

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Sends one request from another thread (the server needs the main thread meanwhile) and keeps
// the event loop running until the reply is there.
std::optional<HttpReply> send(quint16 port, const QByteArray& method, const QByteArray& target,
                              const QList<QByteArray>& headers = {})
{
    auto reply =
        std::async(std::launch::async, [=] { return mv::test::httpRequest(port, method, target, headers); });
    waitUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 120s);
    return reply.get();
}

class HLSServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        hls = dir.filePath("hls");
        fake = std::make_unique<mv::test::FakeSegmenterFFmpeg>(dir.path());

        media = std::make_shared<ZRHLSMedia>("/films/movie.mkv");
        media->setDuration(62); // segments 0 to 12
        auto videoStream = std::make_shared<ZRVideoStream>(0, 0);
        videoStream->setCodec("h264");
        videoStream->setWidth(640);
        videoStream->setHeight(360);
        auto subtitles = std::make_shared<ZRSubtitleStream>(2, 0);
        subtitles->setCodec("subrip");
        subtitles->setLang("eng");
        auto cue = std::make_shared<ZRWebVTTCue>(6, 7);
        cue->setText("Hi");
        subtitles->setCues({cue});
        media->setStreams({videoStream, std::make_shared<ZRAudioStream>(1, 0), subtitles});
    }

    void TearDown() override
    {
        if (server) {
            server->segmenter()->stopSegmenting();
            server->stop();
        }
        server.reset();
    }

    void startServer(ZRHLSReceiverTraits receiver = {})
    {
        server = std::make_unique<ZRHLSServer>(media, receiver, hls);
        server->setLoopbackOnly(true);
        server->setSegmentWaitMilliseconds(20000); // generous: the fake makes segments when allowed
        QString error;
        ASSERT_TRUE(server->start(&error)) << error.toStdString();
        port = server->listeningPort();
        ASSERT_NE(port, 0);
    }

    // What a stream serves besides its playlists and segments.
    void writeSubtitlesAndPictures()
    {
        ASSERT_TRUE(writeFile(hls + "/subtitles/0/subtitles.vtt", "WEBVTT\n"));
        ASSERT_TRUE(writeFile(hls + "/subtitles/external/movie.eng.srt", "1\n"));
        ASSERT_TRUE(writeFile(hls + "/screenshot/screenshot.jpg", "jpeg"));
        ASSERT_TRUE(writeFile(hls + "/artwork/artwork.jpg", "artwork"));
    }

    void allow(int limit) { ASSERT_TRUE(fake->allow(limit)); }
    QStringList runs() const { return fake->runs(); }

    // A path below the server's prefix, where all its URLs lie.
    QByteArray at(const QByteArray& path) const { return server->pathPrefix().toUtf8() + path; }
    std::optional<HttpReply> get(const QByteArray& path, const QList<QByteArray>& headers = {})
    {
        return send(port, "GET", at(path), headers);
    }

    QTemporaryDir dir;
    QString hls;
    std::unique_ptr<mv::test::FakeSegmenterFFmpeg> fake;
    std::shared_ptr<ZRHLSMedia> media;
    std::unique_ptr<ZRHLSServer> server;
    quint16 port = 0;
};

TEST_F(HLSServerTest, UrlSpace)
{
    startServer();
    writeSubtitlesAndPictures();
    ASSERT_TRUE(writeFile(dir.filePath("secret.ts"), "secret"));
    ASSERT_TRUE(writeFile(dir.filePath("secret.srt"), "secret"));
    ASSERT_TRUE(QFile::link(dir.filePath("secret.srt"), hls + "/subtitles/external/link.srt"));

    const QString prefix = server->pathPrefix();
    const QString master = ZRHLSPlaylistBuilder::masterPlaylist(
        *media, {}, "avc1.640028,mp4a.69", QStringLiteral("http://127.0.0.1:%1").arg(port) + prefix);
    const QString playlist = ZRHLSPlaylistBuilder::mediaPlaylist(*media, 0, 5, prefix);
    const QString subtitlePlaylist = ZRHLSPlaylistBuilder::subtitlePlaylist(*media, 0, 5, prefix);
    const QString vtt = ZRHLSPlaylistBuilder::subtitleSegment(*media, 1, 0);
    const QByteArray mpegUrl = "application/x-mpegURL";

    struct Row
    {
        QByteArray method;
        QByteArray target; // below the prefix
        int status;
        QByteArray contentType;
        QByteArray body; // checked for GET replies with status 200
    } rows[] = {
        {"GET", "", 200, mpegUrl, master.toUtf8()},
        {"GET", "/", 200, mpegUrl, master.toUtf8()},
        {"GET", "/stream/0.m3u8", 200, mpegUrl, playlist.toUtf8()},
        {"HEAD", "/stream/0.m3u8", 200, mpegUrl, {}},
        {"GET", "/stream/7.m3u8", 404, {}, {}},
        {"GET", "/subtitles/0.m3u8", 200, mpegUrl, subtitlePlaylist.toUtf8()},
        {"GET", "/subtitles/9.m3u8", 404, {}, {}},
        {"GET", "/subtitles/0/1.vtt", 200, "text/vtt", vtt.toUtf8()},
        {"GET", "/subtitles/0/13.vtt", 404, {}, {}},
        {"GET", "/subtitles/4/1.vtt", 404, {}, {}},
        {"HEAD", "/subtitles/0/1.vtt", 404, {}, {}},
        {"GET", "/subtitles/0/subtitles.vtt", 200, "text/vtt", "WEBVTT\n"},
        {"HEAD", "/subtitles/0/subtitles.vtt", 404, {}, {}},
        {"GET", "/subtitles/0/subtitles.srt", 404, {}, {}},
        {"GET", "/subtitles/external/movie.eng.srt", 200, "text/plain", "1\n"},
        {"GET", "/screenshot/screenshot.jpg", 200, "image/jpeg", "jpeg"},
        {"HEAD", "/screenshot/screenshot.jpg", 200, "image/jpeg", {}},
        {"GET", "/screenshot", 404, {}, {}},
        {"GET", "/artwork.jpg", 200, "image/jpeg", "artwork"},
        {"GET", "/nothing", 404, {}, {}},
        // Segment numbers outside the media, other renditions and odd names.
        {"GET", "/stream/12.ts", 404, {}, {}},
        {"GET", "/stream/0/13.ts", 404, {}, {}},
        {"GET", "/stream/0/99999.ts", 404, {}, {}},
        {"GET", "/stream/0/-5.ts", 404, {}, {}},
        {"GET", "/stream/1/3.ts", 404, {}, {}},
        {"HEAD", "/stream/0/x.ts", 404, {}, {}},
        // Paths that would leave the HLS folder or its sub-folders.
        {"GET", "/subtitles/external/../../secret.srt", 404, {}, {}},
        {"GET", "/subtitles/external/%2e%2e/%2e%2e/secret.srt", 404, {}, {}},
        {"GET", "/subtitles/external/..%2F..%2Fsecret.srt", 404, {}, {}},
        {"GET", "/subtitles/external/link.srt", 404, {}, {}},
        {"GET", "/screenshot/../../secret.ts", 404, {}, {}},
        {"GET", "/screenshot/..%5c..%5csecret.ts", 404, {}, {}},
        {"GET", "/stream/../../secret.ts", 404, {}, {}},
        {"GET", "/subtitles/0/../../../secret.srt", 404, {}, {}},
        {"GET", "/screenshot//screenshot.jpg", 404, {}, {}},
        {"POST", "/", 405, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE((row.method + " " + row.target).toStdString());
        const auto reply = send(port, row.method, at(row.target));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, row.status);
        if (row.status == 404 || row.status == 405) {
            EXPECT_FALSE(reply->hasHeader("Access-Control-Allow-Origin"));
            continue;
        }
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
        // Every reply with a body says what it is.
        EXPECT_EQ(reply->header("Content-Type"), row.contentType);
        if (row.method == "GET") {
            EXPECT_EQ(reply->body, row.body);
        }
    }
    // None of these touched the segmenter.
    EXPECT_EQ(server->lastRequestedSegment(), -1);
    EXPECT_TRUE(runs().isEmpty());
}

// Every URL of a stream lies under a prefix of its own, made for each server: the fixed paths, a
// name close to it and another stream's name serve nothing, to the receiver or to any other host.
TEST_F(HLSServerTest, OnlyTheStreamsOwnPrefixIsServed)
{
    startServer();
    writeSubtitlesAndPictures();
    allow(1000);
    ASSERT_EQ(get("/stream/0/3.ts")->status, 200); // a finished segment, served to any host

    const ZRHLSServer other(media, {}, hls);
    const QByteArray prefix = server->pathPrefix().toUtf8();
    const QByteArray otherPrefix = other.pathPrefix().toUtf8();
    EXPECT_NE(prefix, otherPrefix);
    const QRegularExpression uuid("^/[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
    EXPECT_TRUE(uuid.match(QString::fromUtf8(prefix)).hasMatch()) << prefix.constData();

    const QByteArray resources[] = {"",
                                    "/",
                                    "/stream/0.m3u8",
                                    "/stream/0/3.ts",
                                    "/subtitles/0.m3u8",
                                    "/subtitles/0/1.vtt",
                                    "/subtitles/0/subtitles.vtt",
                                    "/subtitles/external/movie.eng.srt",
                                    "/screenshot/screenshot.jpg",
                                    "/artwork.jpg"};
    for (const char* receiver : {"127.0.0.1", "127.0.0.2"}) {
        server->streamReceiver().setDeviceAddress(QHostAddress(QString::fromLatin1(receiver)));
        for (const QByteArray& resource : resources) {
            const struct
            {
                QByteArray method;
                QByteArray target;
                int status;
            } rows[] = {
                {"GET", prefix + resource, 200},
                {"GET", resource.isEmpty() ? QByteArray("/") : resource, 404},
                {"HEAD", resource.isEmpty() ? QByteArray("/") : resource, 404},
                {"GET", otherPrefix + resource, 404},
                {"GET", prefix.toLower() + resource, 404},
                {"GET", prefix + "0" + resource, 404},
                {"GET", prefix.chopped(1) + resource, 404},
                {"GET", "/stream" + prefix + resource, 404},
            };
            for (const auto& row : rows) {
                SCOPED_TRACE(
                    (QByteArray(receiver) + " asks for " + row.method + " " + row.target).toStdString());
                const auto reply = send(port, row.method, row.target);
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->status, row.status);
            }
        }
    }
    EXPECT_EQ(runs().size(), 1); // nothing outside the prefix moved the segmenter

    // The test the server's rules use for "asks for this stream".
    EXPECT_TRUE(server->isUnderPathPrefix(server->pathPrefix()));
    EXPECT_TRUE(server->isUnderPathPrefix(server->pathPrefix() + "/stream/0/3.ts"));
    EXPECT_FALSE(server->isUnderPathPrefix(server->pathPrefix() + "0/stream/0/3.ts"));
    EXPECT_FALSE(server->isUnderPathPrefix("/stream/0/3.ts"));
    EXPECT_FALSE(server->isUnderPathPrefix(other.pathPrefix() + "/stream/0/3.ts"));
    EXPECT_FALSE(server->isUnderPathPrefix(""));
}

TEST_F(HLSServerTest, HeadRepliesAndNotifications)
{
    media->setForcedSubtitleUrlString("http://10.0.0.2:5000/subtitles/external/a.srt");
    startServer();
    int requests = 0;
    QList<QVariant> subtitleIds;
    auto requestToken = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationLocalServerDidReceiveRequest, server.get(), [&](const mv::Notification& notification) {
            ++requests;
            EXPECT_EQ(notification.userInfo.value(MVUserInfoKeyPeerAddress).toString(), "127.0.0.1");
        });
    auto subtitleToken = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationAirPlayDeviceDidRequestSubtitles, nullptr, [&](const mv::Notification& notification) {
            subtitleIds << notification.userInfo.value(MVUserInfoKeySid);
            // The controller accepts a choice only from the receiver's own address.
            EXPECT_EQ(notification.userInfo.value(MVUserInfoKeyPeerAddress).toString(), "127.0.0.1");
        });

    const auto body = get("/");
    const auto head =
        send(port, "HEAD", at("/"), {"getcontentFeatures.dlna.org: 1", "getCaptionInfo.sec: 1"});
    ASSERT_TRUE(body && head);
    EXPECT_EQ(head->header("Content-Length"), QByteArray::number(body->body.size()));
    EXPECT_TRUE(head->body.isEmpty());
    EXPECT_EQ(head->header("transferMode.dlna.org"), "Streaming");
    EXPECT_EQ(head->header("contentFeatures.dlna.org"),
              "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000");
    EXPECT_EQ(head->header("CaptionInfo.sec"), "http://10.0.0.2:5000/subtitles/external/a.srt");
    const auto plainGet = get("/", {"getcontentFeatures.dlna.org: 1"});
    EXPECT_FALSE(plainGet->hasHeader("transferMode.dlna.org"));
    const auto playlistHead =
        send(port, "HEAD", at("/stream/0.m3u8"), {"getcontentFeatures.dlna.org: 1", "getCaptionInfo.sec: 1"});
    EXPECT_EQ(playlistHead->header("transferMode.dlna.org"), "Streaming");
    EXPECT_FALSE(playlistHead->hasHeader("CaptionInfo.sec"));
    EXPECT_TRUE(waitUntil([&] { return requests == 4; }));

    // Pictures are not announced ("jpg"), a subtitle playlist also announces its subtitle.
    get("/artwork.jpg");
    get("/screenshot/screenshot.JPG");
    get("/subtitles/0.m3u8");
    EXPECT_TRUE(waitUntil([&] { return requests == 5 && subtitleIds.size() == 1; }));
    EXPECT_EQ(subtitleIds.value(0).toInt(), 0);
    get("/screenshot");
    EXPECT_TRUE(waitUntil([&] { return requests == 6; }));
}

TEST_F(HLSServerTest, ChromecastMaster)
{
    startServer({false, false, true});
    const auto reply = get("/");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(reply->body,
              "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=192000,BANDWIDTH=192000,"
              "CODECS=\"avc1.640028,mp4a.40.5\"\n" +
                  at("/stream/0.m3u8"));
    EXPECT_EQ(get("/subtitles/0.m3u8")->header("Content-Type"), "application/x-mpegURL");
}

TEST_F(HLSServerTest, PlaylistsCarryTheAnnouncedTypeAndAbsoluteEntries)
{
    startServer();
    server->setPlaylistContentType("video/x-mpegurl");
    // The Host header names another host: the entries keep to the address the request came in on.
    const QByteArray request =
        "GET " + at("/") + " HTTP/1.1\r\nHost: elsewhere.example:9\r\nConnection: close\r\n\r\n";
    auto pending = std::async(std::launch::async, [&] {
        mv::test::HttpTestConnection connection(port);
        return connection.send(request) ? connection.readReply() : std::nullopt;
    });
    waitUntil([&] { return pending.wait_for(0s) == std::future_status::ready; }, 120s);
    const auto master = pending.get();
    ASSERT_TRUE(master);
    EXPECT_EQ(master->header("Content-Type"), "video/x-mpegurl");
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port) + at("");
    EXPECT_TRUE(master->body.endsWith("\n" + base + "/stream/0.m3u8")) << master->body.constData();
    EXPECT_TRUE(master->body.contains("URI=\"" + base + "/subtitles/0.m3u8\"")) << master->body.constData();
    EXPECT_FALSE(master->body.contains("elsewhere"));
    for (const QByteArray& method : {QByteArray("GET"), QByteArray("HEAD")}) {
        SCOPED_TRACE(method.constData());
        EXPECT_EQ(send(port, method, at("/"))->header("Content-Type"), "video/x-mpegurl");
        EXPECT_EQ(send(port, method, at("/stream/0.m3u8"))->header("Content-Type"), "video/x-mpegurl");
    }
}

TEST_F(HLSServerTest, SegmentsDriveTheSegmenter)
{
    startServer();
    // A missing segment restarts ffmpeg exactly at its time and is answered once finished.
    allow(1000);
    auto reply = get("/stream/0/3.ts");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "first half of segment 3\nsecond half\n");
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply->header("Content-Type"), "video/MP2T");
    EXPECT_EQ(server->lastRequestedSegment(), 3);
    ASSERT_FALSE(runs().isEmpty());
    EXPECT_TRUE(runs().first().contains("-ss 15.000000 -i"));

    // An existing segment is served from disk, with byte ranges; upper-case extensions count.
    ASSERT_TRUE(waitUntil([&] { return server->segmenter()->isSegmentReady(5); }));
    reply = send(port, "GET", at("/stream/0/5.TS"), {"Range: bytes=6-9"});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 206);
    EXPECT_EQ(reply->body, "half");
    EXPECT_EQ(reply->header("Content-Type"), "video/MP2T");
    reply = send(port, "HEAD", at("/stream/0/5.ts"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "video/MP2T");
    EXPECT_EQ(server->lastRequestedSegment(), 5);
    EXPECT_EQ(runs().size(), 1);
}

// The receiver steers the segmenter: the device's own address, and a host that asks for the
// stream's own link, such as a renderer controlled at one address that fetches from another (two
// interfaces, IPv6 URLs, a proxy). A host without the link moves nothing.
TEST_F(HLSServerTest, TheReceiverSteersTheSegmenterFromWhateverAddressItFetches)
{
    media->setDuration(300); // segments 0 to 59
    startServer();
    allow(1000);
    server->streamReceiver().setDeviceAddress(QHostAddress(QStringLiteral("127.0.0.1")));
    const auto from = [&](const char* source, const QByteArray& target) {
        auto reply = std::async(std::launch::async, [=, port = port] {
            return mv::test::httpRequestFrom(source, port, "GET", target);
        });
        waitUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 120s);
        return reply.get();
    };

    // Without the link: the fixed paths of old and guesses are 404 and move nothing.
    for (const QByteArray& guess : {QByteArray("/stream/0/48.ts"), QByteArray("/stream/0.m3u8")}) {
        const auto reply = from("127.0.0.2", guess);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 404);
    }
    EXPECT_EQ(server->lastRequestedSegment(), -1);
    EXPECT_TRUE(runs().isEmpty());

    // The renderer fetches its link from its second address: the segment it needs is made, and
    // its seek further on is served, not refused.
    for (const int segment : {48, 55}) {
        SCOPED_TRACE(segment);
        const auto reply = from("127.0.0.2", at("/stream/0/" + QByteArray::number(segment) + ".ts"));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(server->lastRequestedSegment(), segment);
    }
    ASSERT_FALSE(runs().isEmpty());
    EXPECT_TRUE(runs().first().contains("-ss 240.000000 -i")) << runs().first().toStdString();
    EXPECT_TRUE(server->streamReceiver().isReceiver(QHostAddress(QStringLiteral("127.0.0.2"))));
    EXPECT_FALSE(server->streamReceiver().isReceiver(QHostAddress(QStringLiteral("127.0.0.3"))));
}

// Other hosts fill the share of the connections they may hold with idle kept-alive ones: the
// renderer asking for its link from a second address of its own is a host like them at first, so
// its first connection may be refused, but the request makes it a holder of the link and it is
// served from its next connection on.
TEST_F(HLSServerTest, TheRenderersSecondAddressIsServedWhileOtherHostsFillTheirShare)
{
    startServer();
    server->streamReceiver().setDeviceAddress(QHostAddress(QStringLiteral("127.0.0.1")));
    constexpr unsigned kShare =
        mv::HttpServer::kDefaultConnectionLimit - mv::HttpServer::kDefaultReceiverReserve;
    std::vector<std::unique_ptr<mv::test::HttpTestConnection>> held;
    for (unsigned i = 0; i < kShare; ++i) {
        const QByteArray from = "127.0.0." + QByteArray::number(10 + i / 60);
        held.push_back(std::make_unique<mv::test::HttpTestConnection>(port, from.constData()));
        ASSERT_TRUE(held.back()->send(mv::test::requestText("GET", "/elsewhere")));
        const auto reply = held.back()->readReply();
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 404);
    }
    const auto from = [&](const char* source, const QByteArray& target) {
        auto reply = std::async(std::launch::async, [=, port = port] {
            return mv::test::httpRequestFrom(source, port, "GET", target);
        });
        waitUntil([&] { return reply.wait_for(0s) == std::future_status::ready; }, 120s);
        return reply.get();
    };
    const auto refused = from("127.0.0.40", "/elsewhere");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503); // the other hosts hold their share

    // Its first ask is served: asking for the stream's own link makes it a receiver.
    const auto reply = from("127.0.0.2", at("/"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(server->streamReceiver().isReceiver(QHostAddress(QStringLiteral("127.0.0.2"))));
}

// A request that waits for a segment is answered as soon as ffmpeg reports the segment finished:
// neither at an interval nor only once the main thread has read the report (it may be busy).
TEST_F(HLSServerTest, AWaitingRequestIsAnsweredWhenItsSegmentIsFinishedEvenWithABusyMainThread)
{
    startServer();
    auto reply = std::async(std::launch::async, [port = port, target = at("/stream/0/3.ts")] {
        return mv::test::httpRequest(port, "GET", target);
    });
    // The restart needs the main thread; then it stays away from the event loop.
    ASSERT_TRUE(waitUntil([&] { return server->lastRequestedSegment() == 3 && !runs().isEmpty(); }));
    allow(4);
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << "the request waits for the main thread";
    const auto answer = reply.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "first half of segment 3\nsecond half\n");
}

TEST_F(HLSServerTest, UnfinishedSegmentsAreNeverServed)
{
    startServer();
    server->setSegmentWaitMilliseconds(300);
    allow(2); // segment 2 stays half written
    server->segmenter()->forceStartSegmentingAtOffset(10);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(hls + "/stream/0/2.ts"); }));
    const auto reply = get("/stream/0/2.ts");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(runs().size(), 1); // the running transcode covers it: no restart
}

TEST_F(HLSServerTest, StoppingWhileARequestWaitsReturns)
{
    startServer();
    auto reply = std::async(std::launch::async, [port = port, target = at("/stream/0/4.ts")] {
        return mv::test::httpRequest(port, "GET", target);
    });
    ASSERT_TRUE(waitUntil([&] { return server->lastRequestedSegment() == 4 && !runs().isEmpty(); }));
    server->stop(); // the request waits up to 20 s for a segment that never comes
    EXPECT_FALSE(server->isRunning());
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    const auto answer = reply.get();
    EXPECT_TRUE(!answer || answer->status == 404);
}

// ---- With the real ffmpeg: segments served follow the playlist and decode.

double probeStartTime(const QString& path)
{
    const auto probe = mv::ChildProcess::run(
        "ffprobe", {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", path}, 60000);
    return probe.succeeded() ? probe.standardOutput.trimmed().toDouble() : -1;
}

TEST(HLSServerWithFFmpeg, ServesDecodableSegmentsThatFollowThePlaylist)
{
    QTemporaryDir dir;
    const QString path = mv::test::MediaFixtures::makeMatroska(dir.path());
    ASSERT_FALSE(path.isEmpty());
    auto media = std::make_shared<ZRHLSMedia>(path);
    const auto probe =
        mv::ChildProcess::run(ZRFFmpeg::programPath(), ZRFFmpeg::arguments({"-i", path}), 60000);
    media->parseFFmpegInfo(probe.standardError);
    ASSERT_GE(media->duration(), 12.f);

    ZRHLSServer server(media, {}, dir.filePath("hls"));
    server.setLoopbackOnly(true);
    server.setSegmentWaitMilliseconds(60000);
    ASSERT_TRUE(server.start());
    // The receiver asks for the last segment first: ffmpeg starts there.
    const QByteArray prefix = server.pathPrefix().toUtf8();
    const auto last = send(server.listeningPort(), "GET", prefix + "/stream/0/2.ts");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->status, 200);

    const auto master = send(server.listeningPort(), "GET", prefix);
    ASSERT_TRUE(master && master->body.endsWith(prefix + "/stream/0.m3u8"));
    const auto playlist = send(server.listeningPort(), "GET", prefix + "/stream/0.m3u8");
    ASSERT_TRUE(playlist);
    double start = 0;
    int checked = 0;
    const QStringList lines = QString::fromUtf8(playlist->body).split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("#EXTINF:"))
            continue;
        const QString uri = lines[i + 1];
        const auto segment = send(server.listeningPort(), "GET", uri.toUtf8());
        ASSERT_TRUE(segment);
        ASSERT_EQ(segment->status, 200) << uri.toStdString();
        const QString file = dir.filePath(QStringLiteral("served-%1.ts").arg(checked));
        ASSERT_TRUE(writeFile(file, segment->body));
        // The segment decodes...
        const auto decode =
            mv::ChildProcess::run(ZRFFmpeg::programPath(),
                                  ZRFFmpeg::arguments({"-v", "error", "-i", file, "-f", "null", "-"}), 60000);
        EXPECT_TRUE(decode.succeeded()) << decode.standardError.constData();
        EXPECT_TRUE(decode.standardError.trimmed().isEmpty()) << decode.standardError.constData();
        // ... and starts where the playlist puts it (plus the transport stream's 1.4 s).
        EXPECT_NEAR(probeStartTime(file), start + 1.4, 0.2) << uri.toStdString();
        start += lines[i].mid(8).toDouble();
        ++checked;
    }
    EXPECT_EQ(checked, 3);
    server.segmenter()->stopSegmenting();
    server.stop();
}

} // namespace
