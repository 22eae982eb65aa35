#include "base/Localizer.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "core/MVDeviceSender.h"
#include "media/ZRAudioStream.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "media/ZRSubtitleStream.h"
#include "media/ZRVideoStream.h"
#include "platform/OperationQueue.h"
#include "platform/StringEncoding.h"
#include "platform/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSaveFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "core/SenderFakes.h"
#include "media/MediaFixtures.h"
#include "support/TestUtils.h"

namespace {

using mv::test::CallLog;
using mv::test::FakeSenderHost;
using mv::test::ScopedEnvironmentVariable;
using mv::test::waitUntil;

TEST(SenderPreparationRules, QualityCap)
{
    struct Case
    {
        qint64 setting;
        int session;
        int device;
        int height;
    } cases[] = {
        {-1, -1, 720, 720},     {1080, -1, 720, 1080}, {0, -1, 720, 4320},
        {1080, 480, 1080, 480}, {-5, -1, 720, 4320},   {-1, 2160, 1080, 1080},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MVDeviceSender::maxResolutionForQuality(c.setting, c.session, c.device), c.height)
            << c.setting << " " << c.session << " " << c.device;
}

TEST(SenderPreparationRules, PresegmentPlan)
{
    struct Case
    {
        double position;
        float length, buffer;
        double duration;
        quint64 startSegment;
        int count;
    } cases[] = {
        {25.0, 10, 100, 600, 0, 10},
        {25.1, 10, 100, 600, 2, 10},
        {0, 10, 100, 42, 0, 5},
        {30, 10, 100, 42, 3, 2},
        {0, 5, 100, 7200, 0, 20},
        // Guards: no segment length, no duration, a position past the end: wait for one segment.
        {0, 0, 100, 600, 0, 1},
        {0, 5, 100, 0, 0, 1},
        {500, 10, 100, 42, 50, 1},
    };
    for (const auto& c : cases) {
        const auto plan = MVDeviceSender::presegmentPlan(c.position, c.length, c.buffer, c.duration);
        EXPECT_EQ(plan.startSegment, c.startSegment) << c.position << " " << c.length << " " << c.duration;
        EXPECT_EQ(plan.segmentCount, c.count) << c.position << " " << c.length << " " << c.duration;
    }
}

TEST(SenderPreparationRules, BufferAndPlayingFile)
{
    EXPECT_FLOAT_EQ(MVDeviceSender::bufferDurationForFile(100, QUrl::fromLocalFile("/m/a.mp3"), 600), 375.f);
    EXPECT_FLOAT_EQ(MVDeviceSender::bufferDurationForFile(100, QUrl::fromLocalFile("/m/a.MP3"), 200), 200.f);
    EXPECT_FLOAT_EQ(MVDeviceSender::bufferDurationForFile(100, QUrl::fromLocalFile("/m/a.mp3"), 30), 100.f);
    EXPECT_FLOAT_EQ(MVDeviceSender::bufferDurationForFile(100, QUrl::fromLocalFile("/m/a.webm"), 600), 100.f);
    EXPECT_FLOAT_EQ(MVDeviceSender::bufferDurationForFile(100, QUrl::fromLocalFile("/m/a.mkv"), 600), 100.f);
    EXPECT_FLOAT_EQ(MVDeviceSender::bufferDurationForFile(100, QUrl("http://host/a.mp3"), 600), 100.f);

    struct Case
    {
        const char* playing;
        const char* media;
        bool bdmv;
        bool same;
    } cases[] = {
        {"/m/Film.mkv", "/m/Film.mkv", false, true},
        {"/m/Film.mkv", "/m/Film 2.mkv", false, false},
        {"/m/Film", "/m/Film/BDMV/STREAM/00001.m2ts", true, true},
        {"/m/Film", "/m/Film 2/BDMV/STREAM/00001.m2ts", true, false},
        {"/m/Film", "/m/Film/BDMV/STREAM/00001.m2ts", false, false},
        {"", "/m/Film.mkv", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MVDeviceSender::isPlayingFile(c.playing, c.media, c.bdmv), c.same)
            << c.playing << " " << c.media;
}

// A receiver's sender as far as the preparation course sees it.
class PreparingSender : public MVDeviceSender, public ZRHLSSegmenterDelegate
{
public:
    explicit PreparingSender(CallLog& log) : m_log(log) {}

    bool isDLNA() const override { return dlna; }
    QString deviceIPAddress() const override { return ipAddress; }
    int maxSupportedQuality() const override { return 720; }
    int supportedAudioCodecType() const override { return ZRAudioCodecTypeAAC; }
    void handleExternalSubtitleFiles(const QStringList& paths) override
    {
        m_log.add("handleExternalSubtitleFiles " + QString::number(paths.size()));
    }
    void startStreaming() override { m_log.add("startStreaming"); }
    void restartHLS() override { m_log.add("restartHLS"); }
    void mediaDidFinishParsing() override { m_log.add("mediaDidFinishParsing"); }
    void segmenterDidExtractSegment(int segment) override
    {
        m_log.add("segment " + QString::number(segment));
    }

    bool dlna = false;
    QString ipAddress;
    int precached() const { return precachedSegmentCount; }
    int toPrecache() const { return segmentCountToPrecache; }

private:
    CallLog& m_log;
};

// A controller that also goes on to the next item of its playlist.
class PlaylistSenderHost : public FakeSenderHost
{
public:
    explicit PlaylistSenderHost(CallLog& log) : FakeSenderHost(log), m_log(log) {}
    void playNextItemFromPlaylist() override { m_log.add("host.playNext"); }

private:
    CallLog& m_log;
};

class SenderPreparation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(dir.filePath("settings.json"));
        Localizer::setPreferredLanguagesForTesting({"en"});
        movie = dir.filePath("movies/Movie.mkv");
        QDir().mkpath(dir.filePath("movies"));
        write(movie, "not really a film");
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(movie));
        sender = std::make_shared<PreparingSender>(log);
        sender->setHost(&host);
        host.current = sender.get();
        media = std::make_shared<ZRHLSMedia>(movie);
        media->setDuration(600);
        auto video = std::make_shared<ZRVideoStream>(0, 0);
        video->setCodec("h264");
        video->setWidth(1920);
        video->setHeight(1080);
        media->setStreams({video, std::make_shared<ZRAudioStream>(1, 0)});
        sender->setStreamingMedia(media);
    }
    void TearDown() override
    {
        if (auto server = sender->hlsServer()) {
            server->segmenter()->setDelegate(nullptr);
            server->segmenter()->stopSegmenting();
        }
        MVFileManagerAdditions::removeItemAtPath(MVFileManagerAdditions::hlsTemporaryDirectory());
        Localizer::resetForTesting();
        mv::UserDefaults::resetStandardForTesting();
    }

    static void write(const QString& path, const QByteArray& bytes)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    QString movie;
    CallLog log;
    PlaylistSenderHost host{log};
    std::shared_ptr<PreparingSender> sender;
    std::shared_ptr<ZRHLSMedia> media;
};

TEST_F(SenderPreparation, AnotherItemIsPlaying)
{
    EXPECT_FALSE(sender->isAnotherItemPlaying());
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath("movies/Other.mkv")));
    EXPECT_TRUE(sender->isAnotherItemPlaying());
    host.item.reset();
    EXPECT_TRUE(sender->isAnotherItemPlaying());
}

TEST_F(SenderPreparation, ParsedMediaGoesOnOnlyForThePlayingFileOfASecondOrMore)
{
    const struct
    {
        const char* name;
        MVDeviceSenderState state;
        const char* playing;
        float duration;
        const char* next; // null: the answer is dropped
    } cases[] = {
        {"the course goes on", MVDeviceSenderStatePlayRequested, "movies/Movie.mkv", 600,
         "mediaDidFinishParsing"},
        {"shorter than a second", MVDeviceSenderStatePlayRequested, "movies/Movie.mkv", 0.5f,
         "host.playNext"},
        {"another item plays by now", MVDeviceSenderStatePlayRequested, "movies/Other.mkv", 600, nullptr},
        {"a late answer", MVDeviceSenderStateStopped, "movies/Movie.mkv", 600, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(dir.filePath(c.playing)));
        media->setDuration(c.duration);
        sender->setState(c.state);
        sender->mediaInfoParsed({});
        const QStringList expected = c.next ? QStringList{c.next} : QStringList{};
        EXPECT_EQ(log.starting("mediaDidFinishParsing") + log.starting("host.playNext"), expected);
        // Only a stream that goes on takes the media's length.
        EXPECT_EQ(host.item->length(), c.next && c.duration >= 1 ? int(c.duration) : 0);
    }
}

// A file whose length cannot be read (written to a pipe, still being written) cannot be made a
// stream: the user is told why, the stream stops, and the item's stored point is left as it was.
TEST_F(SenderPreparation, AFileOfUnknownLengthIsNotStreamedAndTheUserIsToldWhy)
{
    host.item->setLastStoppedTime(60);
    sender->startParsingMedia(host.item->URL(), 60);
    sender->getInfoQueue()->cancelAllOperations();
    log.calls.clear();
    media = sender->streamingMedia();
    auto video = std::make_shared<ZRVideoStream>(0, 0);
    video->setCodec("h264");
    media->setStreams({video});
    media->setDuration(0);
    sender->mediaInfoParsed({});
    EXPECT_EQ(log.starting("host."),
              QStringList({"host.stopPlayback", "host.alert The file cannot be streamed"}));
    ASSERT_EQ(host.alertInfos.size(), 1);
    EXPECT_TRUE(host.alertInfos.first().contains("Movie.mkv")) << host.alertInfos.first().toStdString();
    EXPECT_EQ(log.count("mediaDidFinishParsing"), 0);
    sender->saveStoppedPositionInPlayingItem();
    EXPECT_EQ(host.item->lastStoppedTime(), 60);
}

TEST_F(SenderPreparation, ExternalSubtitlesAreCopiedOrConverted)
{
    // A French text in ISO 8859-1, long enough for the charset detector.
    const QByteArray latin1 =
        QString::fromUtf8(
            "1\n00:00:01,000 --> 00:00:02,000\nCafé crème brûlée, déjà vu, très élégant, naïve "
            "façade, où êtes-vous allés ?\n\n2\n00:00:03,000 --> 00:00:04,000\nLes élèves étaient "
            "prêts à répéter la leçon française après le dîner.\n")
            .toLatin1();
    const QString chosen = dir.filePath("chosen.srt");
    write(chosen, latin1);
    const QString vobSub = dir.filePath("chosen.idx");
    write(vobSub, "# VobSub index file, v7\n");
    write(dir.filePath("movies/Movie.eng.srt"), "1\n00:00:03,000 --> 00:00:04,000\nMatched\n");
    host.item->setLoadedSubs({chosen, vobSub});

    // The file the user chose and the matched one become UTF-8 copies.
    QStringList paths = sender->getAllExternalSubtitleFiles();
    ASSERT_EQ(paths.size(), 2) << paths.join(", ").toStdString();
    QByteArray texts = read(paths[0]) + read(paths[1]);
    EXPECT_TRUE(texts.contains("Caf\xC3\xA9 cr\xC3\xA8me")) << texts.constData();
    EXPECT_TRUE(texts.contains("Matched"));
    // The VobSub file is a bitmap track of the media, never a path of the result.
    const auto subtitles = media->streamsOfType<ZRSubtitleStream>();
    ASSERT_EQ(subtitles.size(), 1);
    EXPECT_TRUE(subtitles.first()->isExternalDvdSubtitle());

    // No charset is sure enough: the file is read in the fallback encoding; when it does not read
    // in that either, it is left out (never sent as it is) and the user is told which.
    MVUserDefaults::store().setFloat("SubEncConfidenceThreshold", 1.5f);
    MVUserDefaults::setSubtitleFallbackEncoding(mv::StringEncoding::kISOLatin1);
    host.item->setLoadedSubs({chosen});
    paths = sender->getAllExternalSubtitleFiles();
    ASSERT_EQ(paths.size(), 2) << paths.join(", ").toStdString();
    EXPECT_TRUE((read(paths[0]) + read(paths[1])).contains("Caf\xC3\xA9 cr\xC3\xA8me"));
    MVUserDefaults::setSubtitleFallbackEncoding(mv::StringEncoding::kUTF8);
    paths = sender->getAllExternalSubtitleFiles();
    ASSERT_EQ(paths.size(), 1) << paths.join(", ").toStdString();
    EXPECT_EQ(read(paths[0]), read(dir.filePath("movies/Movie.eng.srt")));
    EXPECT_EQ(log.starting("host.couldNotAddSubtitles"), QStringList{"host.couldNotAddSubtitles " + chosen});

    // Any sender but a DLNA one with conversion off gets UTF-8 copies.
    MVUserDefaults::store().setFloat("SubEncConfidenceThreshold", 0.1f);
    host.item->setLoadedSubs({chosen});
    paths = sender->getAllExternalSubtitleFiles();
    ASSERT_EQ(paths.size(), 2) << paths.join(", ").toStdString();
    const QString external = MVFileManagerAdditions::hlsExternalSubtitlesDirectory();
    for (const QString& path : paths)
        EXPECT_TRUE(path.startsWith(external + "/")) << path.toStdString();
    texts = read(paths[0]) + read(paths[1]);
    EXPECT_TRUE(texts.contains("Caf\xC3\xA9 cr\xC3\xA8me")) << texts.constData();

    // A DLNA sender with conversion off copies the files unchanged.
    MVUserDefaults::store().setBool("ForceConvertSubtitlesToUTF8", false);
    sender->dlna = true;
    host.item->setLoadedSubs({chosen});
    paths = sender->getAllExternalSubtitleFiles();
    ASSERT_EQ(paths.size(), 2);
    texts = read(paths[0]) + read(paths[1]);
    EXPECT_TRUE(texts.contains(latin1));

    // With files the course goes to the sender's conversion, without them on to the audio.
    sender->tryToFindAndConvertExternalSubtitles();
    EXPECT_EQ(log.starting("handleExternalSubtitleFiles"), QStringList{"handleExternalSubtitleFiles 2"});
    EXPECT_EQ(sender->state(), MVDeviceSenderStateConvertingExternalSubtitles);
    host.item->setLoadedSubs({});
    QFile::remove(dir.filePath("movies/Movie.eng.srt"));
    sender->tryToFindAndConvertExternalSubtitles();
    EXPECT_EQ(log.count("startStreaming"), 1);
}

TEST_F(SenderPreparation, ExternalAudioTracksAreAddedOnce)
{
    const QString chosen = dir.filePath("commentary.mp3");
    write(chosen, "mp3");
    const QString matched = dir.filePath("movies/Movie.ac3");
    write(matched, "ac3");
    QDir().mkpath(dir.filePath("folder.mp3"));
    host.item->setExternalAudioTracks(
        {chosen, matched, dir.filePath("missing.mp3"), dir.filePath("folder.mp3")});

    sender->tryToFindExternalAudioTracksAndStartPlayback();
    const auto audio = media->streamsOfType<ZRAudioStream>();
    ASSERT_EQ(audio.size(), 3);
    EXPECT_EQ(audio[1]->externalAudioPath(), chosen);
    EXPECT_EQ(audio[1]->index(), 2);
    EXPECT_EQ(audio[1]->subindex(), 1);
    EXPECT_EQ(audio[2]->externalAudioPath(), matched);
    EXPECT_EQ(host.item->externalAudioTracks().count(matched), 1);
    EXPECT_EQ(log.count("startStreaming"), 1);
}

// ffmpeg replaced by the fake segmenter (120 segments of a 600-s file), which makes at most
// `allowed` segments and logs the arguments of each run in `runs`.
struct FakeSegmenter
{
    FakeSegmenter(const QTemporaryDir& dir, int allowed)
        : control(dir.filePath("allowed")), runs(dir.filePath("runs.log")),
          program("MIRVANE_FFMPEG",
                  (mv::test::sourceDir() + "/tests/fakes/fake_ffmpeg_segmenter.py").toUtf8()),
          gate("FAKE_FFMPEG_CONTROL", control.toUtf8()), runLog("FAKE_FFMPEG_LOG", runs.toUtf8()),
          count("FAKE_FFMPEG_SEGMENTS", "120")
    {
        QSaveFile file(control);
        ready =
            file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(allowed)) > 0 && file.commit();
    }

    const QString control;
    const QString runs;
    bool ready = false;
    ScopedEnvironmentVariable program;
    ScopedEnvironmentVariable gate;
    ScopedEnvironmentVariable runLog;
    ScopedEnvironmentVariable count;
};

// The device streamed to steers the HLS server from the start: a host that asks first, without the
// session's link, does not take its place, even while the device's address is not known.
TEST_F(SenderPreparation, TheHLSServerIsSteeredByTheDevice)
{
    const struct
    {
        const char* what;
        QString device;
        QHostAddress receiver;
    } cases[] = {
        {"IPv4", QStringLiteral("192.168.1.20"), QHostAddress(QStringLiteral("192.168.1.20"))},
        {"IPv6 in brackets", QStringLiteral("[fe80::1]"), QHostAddress(QStringLiteral("fe80::1"))},
        {"IPv4-mapped", QStringLiteral("::ffff:10.0.0.5"), QHostAddress(QStringLiteral("10.0.0.5"))},
        {"unknown", QString(), QHostAddress()},
        {"a host name", QStringLiteral("tv.local"), QHostAddress()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sender->ipAddress = c.device;
        ASSERT_TRUE(sender->startHLSServer());
        const auto server = sender->hlsServer();
        EXPECT_EQ(server->streamReceiver().deviceAddresses(),
                  c.receiver.isNull() ? QList<QHostAddress>() : QList<QHostAddress>{c.receiver});
        const QHostAddress other(QStringLiteral("192.168.1.99"));
        EXPECT_FALSE(server->streamReceiver().isReceiverRequest(other, false));
        EXPECT_EQ(server->streamReceiver().isReceiverRequest(c.receiver, false), !c.receiver.isNull());
        server->stop();
    }
}

TEST_F(SenderPreparation, PresegmentingFromFurtherInCachesTheBeginningFirst)
{
    const FakeSegmenter fake(dir, 1000);
    ASSERT_TRUE(fake.ready);
    const QString& runs = fake.runs;

    sender->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}));
    sender->setCurrentPosition(62);
    sender->doPresegmentMedia();
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePresegmenting);
    EXPECT_EQ(sender->toPrecache(), 20); // 100 s of 5-second segments
    const auto segmenter = sender->hlsServer()->segmenter();
    EXPECT_EQ(segmenter->maxResolution(), 720);
    EXPECT_EQ(segmenter->outputAudioCodecType(), ZRAudioCodecTypeAAC);
    EXPECT_FLOAT_EQ(segmenter->bufferDuration(), 100.f);

    ASSERT_TRUE(waitUntil([&] { return log.count("segment 12") == 1 && segmenter->isSegmentReady(4); }));
    // Two runs at once (their order in the log is theirs): the first 25 s, and the main run one
    // segment before the position's segment (a non-accurate start).
    const QString lines = QString::fromUtf8(read(runs));
    EXPECT_EQ(lines.count('\n'), 2);
    EXPECT_EQ(lines.count("-t 25.000000"), 1);
    EXPECT_EQ(lines.count("-ss 55.000000 -i"), 1);
    // Only the main run reports to the sender.
    EXPECT_EQ(log.starting("segment ").first(), "segment 11");

    sender->stopPresegmenting();
    EXPECT_FALSE(segmenter->isRunning());
    EXPECT_EQ(segmenter->delegate(), nullptr);
}

TEST_F(SenderPreparation, CachingWaitsForABuffersWorthOfTheSegmentsLeft)
{
    EXPECT_FALSE(sender->startCachingFromSegment(0)) << "no HLS stream";
    sender->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}));
    sender->hlsServer()->segmenter()->setBufferDuration(100);
    // 600 s of 5-second segments: 120 in all.
    const struct
    {
        qint64 from;
        int awaited;
    } cases[] = {{0, 20}, {100, 20}, {120, 1}, {130, 1}, {115, 5}}; // at or past the end: the last
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        sender->setCachingInProgress(false);
        ASSERT_TRUE(sender->startCachingFromSegment(c.from));
        EXPECT_TRUE(sender->isCachingInProgress());
        EXPECT_EQ(sender->toPrecache(), c.awaited);
        EXPECT_EQ(sender->precached(), 0);
    }
    // Only the last awaited segment ends the wait; later ones are not counted.
    for (int segment = 115; segment < 119; ++segment)
        EXPECT_FALSE(sender->countPrecachedSegment(segment));
    EXPECT_TRUE(sender->countPrecachedSegment(119));
    EXPECT_FALSE(sender->countPrecachedSegment(120));
    EXPECT_EQ(sender->precached(), 5);
    EXPECT_EQ(sender->toPrecache(), 0);
}

// Segments made before a pass (by any run) count at once, each awaited one once; with all of
// them there the pass ends at once, and missing ones that no run is about to make are asked for.
TEST_F(SenderPreparation, CachingCountsTheSegmentsMadeBefore)
{
    const FakeSegmenter fake(dir, 30);
    ASSERT_TRUE(fake.ready);
    const QString& runs = fake.runs;

    sender->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}));
    const auto segmenter = sender->hlsServer()->segmenter();
    segmenter->setBufferDuration(50); // 10 segments
    segmenter->setDelegate(sender.get());
    sender->hlsServer()->setLastRequestedSegment(25); // near enough: the run is not suspended
    segmenter->startSegmenting();
    ASSERT_TRUE(waitUntil([&] { return log.count("segment 29") == 1; }));

    // All ten from segment 5 are there: the sender hears of one as of a segment made, at once.
    log.calls.clear();
    ASSERT_TRUE(sender->startCachingFromSegment(5));
    EXPECT_EQ(sender->precached(), 10);
    ASSERT_TRUE(waitUntil([&] { return log.count("segment 5") == 1; }));
    EXPECT_TRUE(sender->countPrecachedSegment(5));

    // A seek to the end of a file of whole segments: the last one, there already, ends it too.
    log.calls.clear();
    media->setDuration(150);
    ASSERT_TRUE(sender->startCachingFromSegment(30));
    EXPECT_EQ(sender->toPrecache(), 1);
    EXPECT_EQ(sender->precached(), 1);
    ASSERT_TRUE(waitUntil([&] { return log.count("segment 29") == 1; }));
    EXPECT_TRUE(sender->countPrecachedSegment(29));
    media->setDuration(600);

    // From 25: five are there; a segment counted already counts no more, the others as they come.
    ASSERT_TRUE(sender->startCachingFromSegment(25));
    EXPECT_EQ(sender->precached(), 5);
    EXPECT_FALSE(sender->countPrecachedSegment(27));
    EXPECT_EQ(sender->precached(), 5);
    for (int segment = 30; segment < 34; ++segment)
        EXPECT_FALSE(sender->countPrecachedSegment(segment));
    EXPECT_TRUE(sender->countPrecachedSegment(34));
    segmenter->setDelegate(nullptr);
    segmenter->stopSegmenting();

    // From 15 after a run that began at 20: 15 to 19 are missing behind it, so a run begins there.
    log.calls.clear();
    sender->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}));
    const auto second = sender->hlsServer()->segmenter();
    second->setBufferDuration(50);
    second->setDelegate(sender.get());
    second->forceStartSegmentingAtOffset(100);
    ASSERT_TRUE(waitUntil([&] { return log.count("segment 29") == 1; }));
    ASSERT_TRUE(sender->startCachingFromSegment(15));
    EXPECT_EQ(sender->precached(), 5);
    ASSERT_TRUE(waitUntil([&] { return read(runs).contains("-ss 75.000000 -i"); }));
}

// A file with nothing to stream is not passed over in silence: the user is told why, and the
// item is marked failed.
TEST_F(SenderPreparation, AFileWithNothingToStreamIsReported)
{
    const struct
    {
        const char* name;
        bool exists;
        const char* alert;
        const char* info;
    } cases[] = {
        {"not a media file", true, "The file cannot be played",
         "Movie.mkv holds no video or audio that can be read. It may be damaged, or not a media file."},
        {"gone since it was chosen", false, "The file does not exist", "It was moved, renamed or deleted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        host.alertInfos.clear();
        if (!c.exists)
            QFile::remove(movie);
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(movie));
        media->setStreams({});
        media->setDuration(0);
        sender->setState(MVDeviceSenderStatePlayRequested);
        sender->mediaInfoParsed({});
        EXPECT_EQ(log.starting("host.alert"), QStringList{QStringLiteral("host.alert ") + c.alert});
        EXPECT_EQ(host.alertInfos, QStringList{c.info});
        EXPECT_EQ(log.count("host.stopPlayback"), 1);
        EXPECT_EQ(log.count("host.playNext"), 0);
        EXPECT_TRUE(host.item->isFailedToPlay());
    }
}

TEST_F(SenderPreparation, NativePlaybackNeedsTheFileServedElseTheStreamStops)
{
    const struct
    {
        const char* name;
        const char* served; // the file server's name for the file; empty: it cannot serve it
        quint16 port;
        bool started;
    } cases[] = {
        {"served", "f1.mkv", 8099, true},
        {"the file server refuses the file", "", 8099, false},
        {"no file server", "f1.mkv", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        sender->setLink(QString());
        host.serveFile = [&](const QString& path, const QString&, const QString&) {
            return path == movie ? QString::fromLatin1(c.served) : QString();
        };
        host.filePort = [&] { return c.port; };
        EXPECT_EQ(sender->startServingFileNatively("127.0.0.1"), c.started);
        EXPECT_EQ(sender->state(), MVDeviceSenderStateConnecting);
        EXPECT_EQ(sender->link(), c.started ? "http://127.0.0.1:8099/f1.mkv" : "");
        EXPECT_EQ(log.count("host.stopPlayback"), c.started ? 0 : 1);
    }
}

TEST_F(SenderPreparation, AddedVobSubIsBurntInAndRestartsTheStream)
{
    const QString idx = dir.filePath("extra.idx");
    write(idx, "# VobSub index file, v7\n");
    sender->addVobSubsFromFileAtPath(idx);
    const auto stream = media->subtitlesToBurnIntoVideo();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->path(), idx);
    EXPECT_EQ(media->currentSubtitleID(), stream->subindex());
    EXPECT_EQ(log.count("restartHLS"), 1);
}

} // namespace
