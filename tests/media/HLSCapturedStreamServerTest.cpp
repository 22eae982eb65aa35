/*
 * Tests the live screen stream. The playlist window, the clean-up and the ffmpeg arguments are
 * checked as pure functions, and the segmenter's parsing of ffmpeg's segment reports is fed by
 * hand. The server is run end to end with shell scripts put in place of ffmpeg through
 * MIRVANE_FFMPEG: they write numbered .ts files beside their last argument and print segment lines
 * on standard error, which the segmenter counts. Either PULSE_SERVER pointing at a missing socket
 * or a loopback audio backend decides how the sound is made and where the default sink goes. The
 * last test uses the real ffmpeg with test X and sound servers.
 */
#include "media/HLSCapturedStreamServer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "media/HLSCapturedStreamConnection.h"
#include "media/HLSCapturedStreamSegmenter.h"
#include "media/MVAudioManager.h"
#include "media/ZRHLSSegmenter.h"
#include "platform/AudioDevices.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>

#include "CaptureStandIns.h"
#include "LoopbackAudioBackend.h"
#include "MediaFixtures.h"
#include "support/HttpTestClient.h"
#include "support/PulseTestServer.h"
#include "support/TestUtils.h"

namespace {

// Gives the argument after the first occurrence of `option`. It is empty when the option is absent
// or is the last argument, e.g. {"-b:v", "10M"} with "-b:v" gives "10M".
QString valueAfter(const QStringList& arguments, const QString& option)
{
    const qsizetype i = arguments.indexOf(option);
    return i >= 0 && i + 1 < arguments.size() ? arguments.at(i + 1) : QString();
}

// The parts of an HTTP answer the tests compare. fetch lower-cases the header names, so lookups
// ignore the server's case.
struct Reply
{
    // Stays 0 when the reply carries no HTTP status, as for a refused connection or an unfinished
    // reply.
    int status = 0;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
};

// Sends one request on a fresh QNetworkAccessManager and spins the event loop until the reply
// finishes or 30 s pass. HEAD goes through head(), and any other method through sendCustomRequest.
Reply fetch(const QByteArray& method, quint16 port, const QString& path,
            const QList<QPair<QByteArray, QByteArray>>& headers = {})
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    for (const auto& header : headers)
        request.setRawHeader(header.first, header.second);
    QNetworkReply* reply =
        method == "HEAD" ? manager.head(request) : manager.sendCustomRequest(request, method);
    // The wait's result is not checked: a reply still open after 30 s gives status 0 and whatever
    // body had arrived.
    mv::test::waitUntil([&] { return reply->isFinished(); }, std::chrono::seconds(30));
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Lower-cased keys let the tests look up "content-type" whatever case the server used.
    for (const auto& pair : reply->rawHeaderPairs())
        result.headers.insert(pair.first.toLower(), pair.second);
    // The reply is freed here, before the manager that made it is destroyed at the end of the
    // function.
    delete reply;
    return result;
}

TEST(HLSCapturedStreamTest, MediaPlaylistWindow)
{
    // Each case gives the last segment a receiver asked for, the number of segments made and the
    // first number the playlist must list. The window starts five before the last request, never
    // below 0: 12 gives 7, 6 gives 1 and 5 gives 0. With nothing asked for (-1) it starts at 0,
    // and with no segments only the header is left.
    struct Case
    {
        int lastRequested;
        int count;
        int first;
    } cases[] = {{-1, 3, 0}, {12, 20, 7}, {5, 20, 0}, {6, 20, 1}, {-1, 0, 0}};
    for (const Case& c : cases) {
        // The first argument is the target duration. The expected text lists one entry from
        // `first` to count-1, joined with no newline after the last.
        const QString playlist = HLSCapturedStreamConnection::mediaPlaylist(1, c.count, c.lastRequested);
        QString expected =
            QStringLiteral("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:%1\n").arg(c.first);
        QStringList entries;
        for (int n = c.first; n < c.count; ++n)
            entries << QStringLiteral("#EXTINF:1\n/livestream/%1.ts").arg(n);
        expected += entries.join(u'\n');
        EXPECT_EQ(playlist, expected) << c.lastRequested << " " << c.count;
    }
    // Without a prefix, the master playlist is fixed text that names the media playlist at the
    // server's root.
    EXPECT_EQ(HLSCapturedStreamConnection::masterPlaylist(),
              QStringLiteral("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=10813290,AVERAGE-BANDWIDTH=8853486,"
                             "CODECS=\"avc1.640028,ac-3\"\n/livestream.m3u8"));
}

TEST(HLSCapturedStreamTest, CleanUpKeepsFiveSegmentsBeforeTheLastRequested)
{
    // Segments below lastRequested-5 are removed, so 100 keeps 95 to 120 and 10 keeps 5 on. A last
    // request below 5, or none (-1), removes nothing.
    struct Case
    {
        int lastRequested;
        int firstKept;
    } cases[] = {{100, 95}, {4, 0}, {-1, 0}, {10, 5}};
    for (const Case& c : cases) {
        QTemporaryDir folder;
        // 121 empty segment files numbered 0 to 120, plus one file that is no segment and must
        // survive.
        for (int n = 0; n < 121; ++n) {
            QFile file(folder.filePath(QStringLiteral("%1.ts").arg(n)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        QFile other(folder.filePath(QStringLiteral("notes.txt")));
        ASSERT_TRUE(other.open(QIODevice::WriteOnly));
        other.close();
        HLSCapturedStreamSegmenter::removeOldSegments(folder.path(), c.lastRequested);
        const QStringList left = QDir(folder.path()).entryList(QDir::Files);
        // What remains is segments firstKept to 120 plus notes.txt: for 100 that is 26 + 1 = 27.
        EXPECT_EQ(left.size(), 121 - c.firstKept + 1) << c.lastRequested;
        EXPECT_TRUE(left.contains(QStringLiteral("%1.ts").arg(c.firstKept)));
        EXPECT_TRUE(left.contains(QStringLiteral("notes.txt")));
    }
}

TEST(HLSCapturedStreamTest, BitrateBySize)
{
    // The bitrate steps up at heights 720, 1080, 1440, 2160 and 4320. Each pair checks a step's
    // lower edge or the height just below the next, e.g. 1079 stays at 5 and 1080 gives 10.
    const std::pair<long, long> cases[] = {{480, 4},   {719, 4},   {720, 5},   {1079, 5},  {1080, 10},
                                           {1440, 20}, {2159, 20}, {2160, 30}, {4319, 30}, {4320, 50}};
    for (const auto& [height, bitrate] : cases)
        EXPECT_EQ(ZRHLSSegmenter::bitrateForResolution(height), bitrate) << height;
}

TEST(HLSCapturedStreamTest, ArgumentsForAHighDensityScreenAndEachAudioCodec)
{
    // A 1440x900 screen at scale 2 is captured at its 2880x1800 pixels. With quality -1 and a
    // limit of 1080, the output must be scaled to fit 1920x1080 with even sides, at the bitrate
    // for 1080: 10M, with maxrate twice that and bufsize half.
    HLSCapturedStreamSegmenter::ArgumentInputs in;
    in.display = QStringLiteral(":3");
    in.pixelGeometry = QRect(0, 0, 2880, 1800);
    in.screenSize = QSizeF(1440, 900);
    in.scale = 2.0;
    in.quality = -1;
    in.maxResolution = 1080;
    // The space and the % test quoting: the last argument must double the %, since ffmpeg's
    // segment output name is a pattern with %d.
    in.outputDirectory = QStringLiteral("/tmp/live 100%");
    const QStringList arguments = HLSCapturedStreamSegmenter::segmentationArguments(in);
    // The scale filter follows -vf; the expression takes its width and height apart.
    const QString scale = valueAfter(arguments, QStringLiteral("-vf"));
    const QRegularExpressionMatch size =
        QRegularExpression(QStringLiteral("^scale=(\\d+):(\\d+)$")).match(scale);
    ASSERT_TRUE(size.hasMatch()) << scale.toStdString();
    const int width = size.captured(1).toInt();
    const int height = size.captured(2).toInt();
    EXPECT_LE(height, 1080);
    EXPECT_LE(width, 1920);
    EXPECT_EQ(width % 2, 0);
    EXPECT_EQ(height % 2, 0);
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-video_size")), QStringLiteral("2880x1800"));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-b:v")), QStringLiteral("10M"));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-maxrate")), QStringLiteral("20M"));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-bufsize")), QStringLiteral("5M"));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-force_key_frames")),
              QStringLiteral("expr:gte(t,n_forced*1)"));
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-segment_time")), QStringLiteral("1.000000"));
    // Without a monitor source, the sound is silence generated by lavfi's anullsrc.
    EXPECT_TRUE(arguments.contains(QStringLiteral("anullsrc=channel_layout=stereo:sample_rate=48000")));
    // Each message tagged with its level: only errors say why ffmpeg ended.
    EXPECT_EQ(valueAfter(arguments, QStringLiteral("-loglevel")), QStringLiteral("level+verbose"));
    EXPECT_EQ(arguments.last(), QStringLiteral("/tmp/live 100%%/%d.ts"));

    // Each audio codec number must select the encoder that follows -c:a. The other values listed
    // must appear somewhere among the arguments.
    const std::pair<int, QStringList> codecs[] = {
        {0, {QStringLiteral("libmp3lame"), QStringLiteral("dplii")}},
        {1, {QStringLiteral("ac3")}},
        {2, {QStringLiteral("aac"), QStringLiteral("240k")}},
    };
    for (const auto& [codec, expected] : codecs) {
        in.audioCodec = codec;
        // With a monitor source set, the sound comes from that device and the lavfi input goes.
        // The 1800-pixel height is within the 2160 limit, so no -vf is added.
        in.monitorSource = QStringLiteral("loop.monitor");
        in.quality = 0; // the screen's own size when the receiver allows it: no scaling
        in.maxResolution = 2160;
        const QStringList withSound = HLSCapturedStreamSegmenter::segmentationArguments(in);
        EXPECT_EQ(valueAfter(withSound, QStringLiteral("-c:a")), expected.first());
        for (const QString& value : expected)
            EXPECT_TRUE(withSound.contains(value)) << value.toStdString();
        EXPECT_TRUE(withSound.contains(QStringLiteral("loop.monitor")));
        EXPECT_EQ(valueAfter(withSound, QStringLiteral("-isync")), QStringLiteral("0"));
        EXPECT_EQ(valueAfter(withSound, QStringLiteral("-async")), QStringLiteral("1"));
        EXPECT_FALSE(withSound.contains(QStringLiteral("lavfi")));
        EXPECT_FALSE(withSound.contains(QStringLiteral("-vf")));
        EXPECT_EQ(valueAfter(withSound, QStringLiteral("-ar")), QStringLiteral("48000"));
    }
}

// Keeps every segment number the segmenter reports, in order, so a test can compare them with what
// a run wrote.
class RecordingDelegate : public HLSCapturedStreamSegmenterDelegate
{
public:
    // Runs for each report the segmenter accepts, in the order the reports arrive.
    void capturedStreamSegmenterDidExtractSegment(int segment) override { segments.append(segment); }
    QList<int> segments;
};

TEST(HLSCapturedStreamTest, SegmentReportsAreCountedAndPassedOn)
{
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    RecordingDelegate delegate;
    segmenter.setDelegate(&delegate);
    // Only "segment:'...' count:N ended" lines count, even with spaces around them or a space in
    // the path. The "starts with packet" line and the empty line do not, so three segment lines
    // give two reports.
    segmenter.readOutput("[segment @ 0x5600] segment:'/data/livestream/0.ts' count:0 ended\n"
                         "[segment @ 0x5600] segment:'/data/livestream/1.ts' starts with packet stream:0\n"
                         "\n  [segment @ 0x5600] segment:'/data/live stream/1.ts' count:1 ended  ");
    // A progress line that ends in "ended" but lacks the segment form is ignored, so the count
    // stays 2.
    segmenter.readOutput("frame=  100 fps=30 ended");
    EXPECT_EQ(segmenter.extractedSegmentCount(), 2);
    EXPECT_EQ(delegate.segments, (QList<int>{0, 1}));
    // The last extracted segment is the highest number reported, 1.
    EXPECT_EQ(segmenter.lastExtractedSegment(), 1);
}

// A stand-in for ffmpeg that writes three segments, reports them as ffmpeg does and then waits.
QString writeFakeSegmenter(const QString& folder)
{
    const QString path = folder + QStringLiteral("/ffmpeg");
    // The script finds its last argument, the output pattern, with an empty for loop. It writes
    // 0.ts to 2.ts in that folder, reports each on standard error, then sleeps so the run stays
    // alive.
    mv::test::MediaFixtures::writeScript(
        path, "#!/bin/sh\n"
              "for last; do :; done\n"
              "dir=$(dirname \"$last\")\n"
              "for n in 0 1 2; do\n"
              "  printf 'segment %s\\n' \"$n\" > \"$dir/$n.ts\"\n"
              "  echo \"[segment @ 0x1] segment:'$dir/$n.ts' count:$n ended\" >&2\n"
              "done\n"
              "exec sleep 60\n");
    return path;
}

TEST(HLSCapturedStreamTest, ServesTheWindowAndNothingElse)
{
    QTemporaryDir bin;
    // MIRVANE_FFMPEG points the segmenter at the script. PULSE_SERVER at a missing socket leaves
    // no sound server, which the silent-audio check below expects.
    mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", writeFakeSegmenter(bin.path()).toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("s"), QRect(0, 0, 640, 480), 1.0});
    int requests = 0;
    // Counts each request the server announces, refused ones among them; the wait further down
    // needs at least 11.
    mv::ObserverToken token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationLocalServerDidReceiveRequest, &server, [&](const mv::Notification&) { ++requests; });
    ASSERT_TRUE(server.start());
    const quint16 port = server.listeningPort();
    const QString prefix = server.pathPrefix();
    segmenter.startSegmenting();
    EXPECT_TRUE(segmenter.isGeneratingSilentAudio());
    // The script writes its three segments at once and then sleeps, so the count settles at 3.
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() == 3; }));

    // Everything lies under the server's own prefix; nothing is served without it.
    const QRegularExpression form(
        QStringLiteral("^/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    EXPECT_TRUE(form.match(prefix).hasMatch()) << prefix.toStdString();
    // A second server gets a different prefix.
    EXPECT_NE(prefix, HLSCapturedStreamServer(false, &audio).pathPrefix()); // one for each server
    // Paths without the prefix, the prefix followed by more text, the prefix lower-cased or the
    // prefix at the end are all 404.
    for (const QString& path :
         {QStringLiteral("/"), QStringLiteral("/livestream.m3u8"), QStringLiteral("/livestream/1.ts"),
          prefix + QStringLiteral("x/livestream.m3u8"), prefix.toLower() + QStringLiteral("/livestream.m3u8"),
          QStringLiteral("/livestream.m3u8") + prefix})
        EXPECT_EQ(fetch("GET", port, path).status, 404) << path.toStdString();

    // "prefix/" and the bare prefix both return the master playlist, whose link to the media
    // playlist carries the prefix.
    Reply master = fetch("GET", port, prefix + QStringLiteral("/"));
    EXPECT_EQ(master.status, 200);
    EXPECT_EQ(master.body, HLSCapturedStreamConnection::masterPlaylist(prefix).toUtf8());
    EXPECT_TRUE(master.body.endsWith((prefix + QStringLiteral("/livestream.m3u8")).toUtf8()));
    EXPECT_EQ(fetch("GET", port, prefix).status, 200);
    // Without Chromecast use, playlists go out as application/x-mpegURL and allow any origin.
    EXPECT_EQ(master.headers.value("content-type"), QByteArrayLiteral("application/x-mpegURL"));
    EXPECT_EQ(master.headers.value("access-control-allow-origin"), QByteArrayLiteral("*"));

    Reply playlist = fetch("GET", port, prefix + QStringLiteral("/livestream.m3u8"));
    // With three segments made and none requested, the playlist lists 0 to 2 under the prefix.
    EXPECT_EQ(playlist.body, HLSCapturedStreamConnection::mediaPlaylist(1, 3, -1, prefix).toUtf8());
    // A HEAD with the DLNA getcontentFeatures header gets a Content-Length equal to the GET body's
    // size and the fixed DLNA headers.
    Reply head = fetch("HEAD", port, prefix + QStringLiteral("/livestream.m3u8"),
                       {{"getcontentFeatures.dlna.org", "1"}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.value("content-length").toInt(), playlist.body.size());
    EXPECT_EQ(head.headers.value("contentfeatures.dlna.org"),
              QByteArrayLiteral("DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000"));
    EXPECT_EQ(head.headers.value("transfermode.dlna.org"), QByteArrayLiteral("Streaming"));

    // A client without the stream's link never moves the window.
    EXPECT_EQ(fetch("GET", port, QStringLiteral("/livestream/1.ts")).status, 404);
    // That refused request leaves the last requested segment at -1.
    EXPECT_EQ(server.lastRequestedSegment(), -1);

    // The extension is matched without regard to case: 2.TS serves the file 2.ts and moves the
    // last requested segment to 2.
    Reply segment = fetch("GET", port, prefix + QStringLiteral("/livestream/2.TS"));
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.body, QByteArrayLiteral("segment 2\n"));
    EXPECT_EQ(server.lastRequestedSegment(), 2);

    // Numbers outside the playlist, other names and other folders: 404, and the window stays.
    for (const QString& path : {QStringLiteral("/livestream/999.ts"), QStringLiteral("/livestream/3.ts"),
                                QStringLiteral("/livestream/abc.ts"), QStringLiteral("/other/1.ts"),
                                QStringLiteral("/livestream/1.ts/x.ts"), QStringLiteral("/livestream.m3u")}) {
        // 999 and 3 lie past the three segments made. A name that is no number, another folder, a
        // .ts below a file and a wrong extension are refused too. None of them moves the last
        // requested segment from 2.
        EXPECT_EQ(fetch("GET", port, prefix + path).status, 404) << path.toStdString();
        EXPECT_EQ(server.lastRequestedSegment(), 2) << path.toStdString();
    }
    EXPECT_TRUE(mv::test::waitUntil([&] { return requests >= 11; }));
    // Paths that would leave the folder never name a file (the server refuses most of them before).
    for (const QString& path :
         {QStringLiteral("/livestream/../livestream/1.ts"), QStringLiteral("/livestream/../../1.ts"),
          QStringLiteral("/livestream/./1.ts"), QStringLiteral("/livestream//1.ts"),
          QStringLiteral("/livestream/1.ts/..")})
        EXPECT_EQ(HLSCapturedStreamConnection::filePathForURI(server, path), QString()) << path.toStdString();
    // filePathForURI takes the path below the prefix, so a plain /livestream/1.ts maps to a file
    // while every path with "..", "." or an empty component maps to none.
    EXPECT_FALSE(
        HLSCapturedStreamConnection::filePathForURI(server, QStringLiteral("/livestream/1.ts")).isEmpty());

    // Chromecast use switches the playlist's content type to application/vnd.apple.mpegurl.
    server.setForChromecastUse(true);
    EXPECT_EQ(fetch("GET", port, prefix + QStringLiteral("/livestream.m3u8")).headers.value("content-type"),
              QByteArrayLiteral("application/vnd.apple.mpegurl"));

    // The run's folder lies directly in the live-stream temporary directory. It is gone some time
    // after stopSegmenting returns.
    const QString folder = segmenter.outputDirectoryPath();
    EXPECT_EQ(QFileInfo(folder).absolutePath(), MVFileManagerAdditions::liveStreamTemporaryDirectory());
    segmenter.stopSegmenting();
    EXPECT_FALSE(segmenter.isSegmenting());
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(folder); })); // in the background
    server.stop();
}

// A renderer controlled at one address that fetches from another (two interfaces, IPv6 URLs, a
// proxy) holds the stream's link: its requests slide the live window, and the old segments are
// deleted behind it.
TEST(HLSCapturedStreamTest, TheWindowFollowsTheReceiverFetchingFromASecondAddress)
{
    QTemporaryDir bin;
    const QString go = bin.filePath(QStringLiteral("go"));
    const QString ffmpeg = bin.filePath(QStringLiteral("ffmpeg"));
    // Ten segments, then (once allowed) 120 more: the clean-up runs at the 120th.
    mv::test::MediaFixtures::writeScript(
        ffmpeg, QStringLiteral("#!/bin/sh\n"
                               "for last; do :; done\n"
                               "dir=$(dirname \"$last\")\n"
                               "n=0\n"
                               "while [ $n -lt 130 ]; do\n"
                               "  if [ $n -eq 10 ]; then while [ ! -e '%1' ]; do sleep 0.05; done; fi\n"
                               "  printf 'segment %s\\n' \"$n\" > \"$dir/$n.ts\"\n"
                               "  echo \"[segment @ 0x1] segment:'$dir/$n.ts' count:$n ended\" >&2\n"
                               "  n=$((n + 1))\n"
                               "done\n"
                               "exec sleep 60\n")
                    .arg(go)
                    .toUtf8());
    // Both variables are restored when the test ends, as in every test here that sets them.
    mv::test::ScopedEnvironmentVariable program("MIRVANE_FFMPEG", ffmpeg.toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("s"), QRect(0, 0, 640, 480), 1.0});
    server.streamReceiver().setDeviceAddress(QHostAddress(QStringLiteral("127.0.0.1")));
    ASSERT_TRUE(server.start());
    const quint16 port = server.listeningPort();
    const QByteArray prefix = server.pathPrefix().toUtf8();
    segmenter.startSegmenting();
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() == 10; }));
    const QString folder = segmenter.outputDirectoryPath();

    const auto fromSecondAddress = [&](const QByteArray& path) {
        auto reply = std::async(std::launch::async, [=] {
            return mv::test::httpRequestFrom("127.0.0.2", port, "GET", prefix + path);
        });
        mv::test::waitUntil(
            [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return reply.get();
    };
    // Asking for 9 makes 9 the last requested segment. Once the clean-up runs, only 4 and later
    // may remain.
    const auto segment = fromSecondAddress("/livestream/9.ts");
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->status, 200);
    EXPECT_EQ(server.lastRequestedSegment(), 9);

    // Creating the file lets the script go past segment 10 and write the other 120.
    QFile allowed(go);
    ASSERT_TRUE(allowed.open(QIODevice::WriteOnly));
    allowed.close();
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() == 130; }));
    // The clean-up runs in the background, hence the wait. With 9 last requested, 0 to 3 go and 4,
    // five before 9, stays.
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(folder + QStringLiteral("/3.ts")); }));
    for (int n : {0, 1, 2, 3})
        EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/%1.ts").arg(n))) << n;
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/4.ts")));

    const auto playlist = fromSecondAddress("/livestream.m3u8");
    ASSERT_TRUE(playlist);
    // With 130 segments and a last request of 9, the playlist starts at sequence 4 and runs to
    // 129.
    EXPECT_EQ(playlist->body,
              HLSCapturedStreamConnection::mediaPlaylist(1, 130, 9, server.pathPrefix()).toUtf8());
    EXPECT_TRUE(playlist->body.contains("#EXT-X-MEDIA-SEQUENCE:4\n"));
    segmenter.stopSegmenting();
    server.stop();
}

// The interface thread never waits for ffmpeg: a stop returns at once even when ffmpeg ignores
// SIGTERM (it is killed after the grace time, in the background). A run started right after
// writes a folder of its own; what the stopped run still writes and reports, and the removal of
// its folder once it has ended, leave the new run alone.
TEST(HLSCapturedStreamTest, AStopNeverWaitsForFFmpegAndTheNextRunIsNotDisturbedByTheStoppedOne)
{
    QTemporaryDir bin;
    // The folder `first` tells the runs apart. mkdir succeeds only for the first run, which then
    // ignores SIGTERM and writes its PID there; every later run finds the folder and takes the
    // three-segment branch.
    const QString first = bin.filePath(QStringLiteral("first"));
    const QString ffmpeg = bin.filePath(QStringLiteral("ffmpeg"));
    // The first run ignores SIGTERM and writes and reports a segment every 50 ms until it is
    // killed; the next writes three and waits.
    mv::test::MediaFixtures::writeScript(ffmpeg,
                                         QStringLiteral("#!/bin/sh\n"
                                                        "for last; do :; done\n"
                                                        "dir=$(dirname \"$last\")\n"
                                                        "if mkdir '%1' 2>/dev/null; then\n"
                                                        "  trap '' TERM\n"
                                                        "  echo $$ > '%1/pid'\n"
                                                        "  n=0\n"
                                                        "  while :; do\n"
                                                        "    printf 'old %s\\n' \"$n\" > \"$dir/$n.ts\"\n"
                                                        "    echo \"[segment @ 0x1] segment:'$dir/$n.ts' "
                                                        "count:$n ended\" >&2\n"
                                                        "    n=$((n + 1))\n"
                                                        "    sleep 0.05\n"
                                                        "  done\n"
                                                        "fi\n"
                                                        "for n in 0 1 2; do\n"
                                                        "  printf 'new %s\\n' \"$n\" > \"$dir/$n.ts\"\n"
                                                        "  echo \"[segment @ 0x1] segment:'$dir/$n.ts' "
                                                        "count:$n ended\" >&2\n"
                                                        "done\n"
                                                        "exec sleep 60\n")
                                             .arg(first)
                                             .toUtf8());
    mv::test::ScopedEnvironmentVariable program("MIRVANE_FFMPEG", ffmpeg.toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("s"), QRect(0, 0, 640, 480), 1.0});
    RecordingDelegate delegate;
    segmenter.setDelegate(&delegate);

    segmenter.startSegmenting();
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() >= 3; }));
    const QString stoppedFolder = segmenter.outputDirectoryPath();
    QFile pidFile(first + QStringLiteral("/pid"));
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    // The PID lets the test see the ignored SIGTERM leave the old process running, and later see
    // it killed.
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    ASSERT_GT(pid, 0);

    QElapsedTimer timer;
    timer.start();
    segmenter.stopSegmenting();
    EXPECT_LT(timer.elapsed(), mv::test::scaledMs(1000));
    EXPECT_FALSE(segmenter.isSegmenting());
    EXPECT_TRUE(mv::test::processRuns(pid)); // SIGTERM is ignored: it runs on until it is killed

    // Cleared so that only the new run's reports are compared below.
    delegate.segments.clear();
    segmenter.startSegmenting();
    // The new run gets a fresh folder beside the stopped one in the live-stream directory.
    const QString folder = segmenter.outputDirectoryPath();
    EXPECT_NE(folder, stoppedFolder);
    EXPECT_EQ(QFileInfo(folder).absolutePath(), MVFileManagerAdditions::liveStreamTemporaryDirectory());
    // Up to 20 s for the background kill after the grace time; only then is the old folder
    // removed.
    ASSERT_TRUE(mv::test::waitUntil([&] { return !mv::test::processRuns(pid); }, std::chrono::seconds(20)));
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(stoppedFolder); }));
    // A further 100 ms lets any late output of the killed run reach the event loop before the new
    // run is checked.
    mv::test::spinEventLoop(std::chrono::milliseconds(100));

    EXPECT_TRUE(segmenter.isSegmenting());
    // Exactly three segments counted and reported, 0 to 2, although the old run went on writing
    // and reporting every 50 ms until it was killed.
    EXPECT_EQ(segmenter.extractedSegmentCount(), 3);
    EXPECT_EQ(delegate.segments, (QList<int>{0, 1, 2}));
    // The folder holds only the new run's three files, each with the new run's text.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files),
              (QStringList{QStringLiteral("0.ts"), QStringLiteral("1.ts"), QStringLiteral("2.ts")}));
    for (int n = 0; n < 3; ++n) {
        QFile segment(folder + QStringLiteral("/%1.ts").arg(n));
        ASSERT_TRUE(segment.open(QIODevice::ReadOnly));
        EXPECT_EQ(segment.readAll(), QStringLiteral("new %1\n").arg(n).toUtf8());
    }
    segmenter.stopSegmenting();
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(folder); }));
}

// What an earlier program left in the live-stream folder (a crash's segments) goes at a start,
// in the background; the new run's folder stays.
TEST(HLSCapturedStreamTest, AStartRemovesWhatEarlierProgramsLeftInTheLiveStreamFolder)
{
    QTemporaryDir bin;
    mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", writeFakeSegmenter(bin.path()).toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    const QString parent = MVFileManagerAdditions::liveStreamTemporaryDirectory();
    // A leftover run folder and a stray segment directly in the parent, neither belonging to the
    // run about to start.
    ASSERT_TRUE(QDir().mkpath(parent + QStringLiteral("/run-0123456789abcdef")));
    for (const QString& name : {QStringLiteral("/run-0123456789abcdef/7.ts"), QStringLiteral("/12.ts")}) {
        QFile file(parent + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("s"), QRect(0, 0, 640, 480), 1.0});
    segmenter.startSegmenting();
    const QString folder = segmenter.outputDirectoryPath();
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() == 3; }));
    // The removal is in the background, hence the wait. In the end the parent holds only the new
    // run's folder.
    EXPECT_TRUE(mv::test::waitUntil([&] {
        return QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot) ==
               QStringList{QFileInfo(folder).fileName()};
    }));
    // The new run's folder keeps its three segments through that removal.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 3);
    segmenter.stopSegmenting();
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(folder); }));
}

TEST(HLSCapturedStreamTest, TheDeathOfFFmpegEndsTheRun)
{
    QTemporaryDir bin;
    const QString path = bin.filePath(QStringLiteral("ffmpeg"));
    // A script that exits at once with status 1.
    ASSERT_TRUE(mv::test::MediaFixtures::writeScript(path, "#!/bin/sh\nexit 1\n"));
    mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", path.toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    server.streamSegmenter().startSegmenting();
    // The segmenter must notice that the process ended and leave the segmenting state by itself.
    EXPECT_TRUE(mv::test::waitUntil([&] { return !server.streamSegmenter().isSegmenting(); }));
}

// A capture's ffmpeg that ends by itself, at once or after two segments, ends the run: the sound
// goes back to the user's output, and the end handler hears ffmpeg's last error line (its
// warnings, progress and segment lines are no error) or, without one, the signal that ended it or
// its exit status.
TEST(HLSCapturedStreamTest, AnFFmpegThatEndsByItselfIsReportedWithItsLastErrorLine)
{
    // Each case gives the script, the number of segment reports it makes before it ends, and the
    // one reason the end handler must get.
    const struct
    {
        const char* name;
        const char* script;
        int segments;
        const char* reason;
    } cases[] = {
        {"fails at start", mv::test::kCaptureFailsAtStart, 0, mv::test::kCaptureFailsAtStartLine},
        {"fails after two segments", mv::test::kCaptureFailsAfterTwoSegments, 2,
         mv::test::kCaptureFailsAfterTwoSegmentsLine},
        {"ends without a word", "#!/bin/sh\nexit 3\n", 0, "ffmpeg exited with status 3"},
        {"killed after a warning", mv::test::kCaptureKilledAfterAWarning, 0,
         mv::test::kCaptureKilledAfterAWarningReason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir bin;
        const QString path = bin.filePath(QStringLiteral("ffmpeg"));
        ASSERT_TRUE(mv::test::MediaFixtures::writeScript(path, c.script));
        mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", path.toUtf8());
        // The loopback backend records which sink is the default. The test sees it switch to the
        // loopback device at the start and back to "speakers" at the end.
        const auto backend = std::make_shared<mv::test::LoopbackAudioBackend>();
        MVAudioManager audio(backend);
        HLSCapturedStreamServer server(false, &audio);
        HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
        segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("s"), QRect(0, 0, 640, 480), 1.0});
        RecordingDelegate delegate;
        segmenter.setDelegate(&delegate);
        QStringList reasons;
        QString soundWhenTold;
        // The sink is read at the moment the handler runs, to show that the sound is back before
        // the reason is reported.
        segmenter.setEndHandler([&](const QString& reason) {
            reasons << reason;
            soundWhenTold = backend->defaultSink;
        });

        segmenter.startSegmenting();
        EXPECT_EQ(backend->defaultSink, MVAudioManager::kLoopbackDeviceUID);
        ASSERT_TRUE(mv::test::waitUntil([&] { return !reasons.isEmpty(); }));
        // Another 100 ms lets a second report, which must not come, show up in `reasons`.
        mv::test::spinEventLoop(std::chrono::milliseconds(100));
        EXPECT_EQ(reasons, QStringList{QString::fromUtf8(c.reason)});
        EXPECT_EQ(soundWhenTold, QStringLiteral("speakers"));
        EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
        EXPECT_FALSE(segmenter.isSegmenting());
        // Segment reports made before the failure still reach the delegate: two for the second
        // case, none for the others.
        EXPECT_EQ(delegate.segments.size(), c.segments);
    }
}

// A run that was stopped is not heard of again, whatever it writes and however it ends; the
// sound goes back once, at the stop.
TEST(HLSCapturedStreamTest, AStoppedRunThatEndsIsNotReported)
{
    QTemporaryDir bin;
    const QString path = bin.filePath(QStringLiteral("ffmpeg"));
    const QString pidFile = bin.filePath(QStringLiteral("pid"));
    // On SIGTERM the script prints a failure line and exits 1; otherwise it loops. It writes its
    // PID first, so the file tells that it started.
    ASSERT_TRUE(mv::test::MediaFixtures::writeScript(
        path, QStringLiteral("#!/bin/sh\n"
                             "trap 'echo \"Conversion failed!\" >&2; exit 1' TERM\n"
                             "echo $$ > '%1'\n"
                             "while :; do sleep 0.05; done\n")
                  .arg(pidFile)
                  .toUtf8()));
    mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", path.toUtf8());
    const auto backend = std::make_shared<mv::test::LoopbackAudioBackend>();
    MVAudioManager audio(backend);
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("s"), QRect(0, 0, 640, 480), 1.0});
    int reports = 0;
    segmenter.setEndHandler([&](const QString&) { ++reports; });
    segmenter.startSegmenting();
    // A non-empty PID file means the script has started and its PID can be read.
    ASSERT_TRUE(mv::test::waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const qint64 pid = file.readAll().trimmed().toLongLong();
    ASSERT_GT(pid, 0);

    segmenter.stopSegmenting();
    // The sink goes back to "speakers" during the stop itself.
    EXPECT_EQ(backend->defaultSink, QStringLiteral("speakers"));
    backend->defaultSink = QStringLiteral("headphones"); // the user's choice after the stop stays
    ASSERT_TRUE(mv::test::waitUntil([&] { return !mv::test::processRuns(pid); }));
    // The 300 ms give the handling of the exit time to run; after it no report may have come, and
    // the user's sink must not be changed again.
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(backend->defaultSink, QStringLiteral("headphones"));
}

// Mean volume of a media file's sound in dB (ffmpeg's volumedetect); -1000 when unknown.
double meanVolume(const QString& path)
{
    // Runs the system's ffmpeg with the volumedetect filter into the null output and reads
    // mean_volume from its standard error. No match, whether from a failed run, a time-out or no
    // sound stream, gives -1000.
    QProcess process;
    process.start(QStringLiteral("ffmpeg"),
                  {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-i"), path,
                   QStringLiteral("-af"), QStringLiteral("volumedetect"), QStringLiteral("-f"),
                   QStringLiteral("null"), QStringLiteral("-")});
    process.waitForFinished(mv::test::scaledMs(60000));
    const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("mean_volume: (-?[0-9.]+) dB"))
                                              .match(QString::fromUtf8(process.readAllStandardError()));
    return match.hasMatch() ? match.captured(1).toDouble() : -1000.0;
}

TEST(HLSCapturedStreamRealTest, LiveSegmentsOfTheScreenWithTheSoundOfTheLoopbackDevice)
{
    mv::test::PulseTestServer pulse;
    if (!pulse.available())
        MV_SERVER_UNAVAILABLE("sound server", pulse);
    mv::test::XvfbTestServer x11(640, 480);
    if (!x11.available())
        MV_SERVER_UNAVAILABLE("X server", x11);
    mv::test::ScopedEnvironmentVariable display("DISPLAY", x11.display().toUtf8());
    // The audio manager's installer script must succeed, and any stored default output device is
    // cleared before the run.
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/sh"), {MVAudioManager::installerScriptPath()}), 0);
    MVUserDefaults::store().removeObjectForKey(MVAudioManager::kDefaultAudioOutputDeviceKey);
    QTemporaryDir work;
    // Makes a 60-second 440 Hz sine tone as a WAV file; an empty path means that ffmpeg run
    // failed.
    const QString tone =
        mv::test::MediaFixtures::runFFmpeg(
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("sine=frequency=440:duration=60"), work.filePath(QStringLiteral("tone.wav"))})
            ? work.filePath(QStringLiteral("tone.wav"))
            : QString();
    ASSERT_FALSE(tone.isEmpty());

    MVAudioManager audio(std::make_shared<mv::AudioDevices>());
    HLSCapturedStreamServer server(false, &audio);
    HLSCapturedStreamSegmenter& segmenter = server.streamSegmenter();
    segmenter.setCaptureScreen(MVCaptureEngine::Screen{QStringLiteral("screen"), QRect(0, 0, 640, 480), 1.0});
    ASSERT_TRUE(server.start());
    segmenter.startSegmenting();
    // With a sound server present, the sound comes from the loopback device instead of generated
    // silence, and the default sink is switched to that device.
    EXPECT_FALSE(segmenter.isGeneratingSilentAudio());
    EXPECT_EQ(pulse.defaultSink(), MVAudioManager::kLoopbackDeviceUID);

    // Something plays to the default output, which is now the loopback device.
    QProcess player;
    mv::test::endWithParent(player);
    // paplay plays the tone to the default sink, the loopback device, which the capture then
    // records.
    player.start(QStringLiteral("paplay"), {tone});
    ASSERT_TRUE(player.waitForStarted(mv::test::scaledMs(10000)));

    // Up to 90 s for four segments of the real encoder.
    ASSERT_TRUE(mv::test::waitUntil([&] { return segmenter.extractedSegmentCount() >= 4; },
                                    std::chrono::seconds(90)));
    const Reply playlist =
        fetch("GET", server.listeningPort(), server.pathPrefix() + QStringLiteral("/livestream.m3u8"));
    // The playlist must list segments 0 to 3 under the server's prefix.
    for (int n = 0; n < 4; ++n)
        EXPECT_TRUE(playlist.body.contains(
            (server.pathPrefix() + QStringLiteral("/livestream/%1.ts").arg(n)).toUtf8()));
    const Reply segment =
        fetch("GET", server.listeningPort(), server.pathPrefix() + QStringLiteral("/livestream/3.ts"));
    ASSERT_EQ(segment.status, 200);
    QFile file(work.filePath(QStringLiteral("3.ts")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(segment.body);
    file.close();
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
                {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                 QStringLiteral("stream=codec_name,width,height"), QStringLiteral("-of"),
                 QStringLiteral("csv=p=0"), file.fileName()});
    probe.waitForFinished(mv::test::scaledMs(60000));
    const QString streams = QString::fromUtf8(probe.readAllStandardOutput());
    // The 640x480 screen must be encoded as H.264 at its own size, and the sound as MP3.
    EXPECT_TRUE(streams.contains(QStringLiteral("h264,640,480"))) << streams.toStdString();
    EXPECT_TRUE(streams.contains(QStringLiteral("mp3"))) << streams.toStdString();
    EXPECT_GT(meanVolume(file.fileName()), -50.0); // the tone, not silence

    const QString folder = segmenter.outputDirectoryPath();
    segmenter.stopSegmenting();
    // Stopping gives the default sink back to speakers before the player is ended and the folder
    // goes.
    EXPECT_EQ(pulse.defaultSink(), QStringLiteral("speakers"));
    mv::test::stopServerProcess(player);
    EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(folder); }));
    server.stop();
}

} // namespace
