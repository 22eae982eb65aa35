// The Cast channel layer: the frame codec on its own, then whole sessions against the fake Cast
// device (tests/fakes/fake_cast_receiver.py) on 127.0.0.1, and the fake itself proven against
// pychromecast.

#include "renderers/OCCastMessage.h"
#include "renderers/OCCastProtocol.h"
#include "renderers/OCDefaultMediaReceiverController.h"
#include "renderers/OCDefaultMediaReceiverControllerDelegate.h"
#include "renderers/OCDeviceManager.h"
#include "renderers/OCDeviceManagerDelegate.h"
#include "renderers/OCMediaInformation.h"
#include "renderers/OCMediaStatus.h"

#include "ChromecastFakeReceiver.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <algorithm>

#include <memory>

using mv::test::ChromecastFakeReceiver;
using mv::test::waitUntil;

namespace {

// ---- Codec

OCCastMessage sampleMessage()
{
    return OCCastMessage::make(QStringLiteral("sender-0"), QStringLiteral("receiver-0"),
                               QLatin1String(OCCastProtocol::kNamespaceReceiver),
                               QJsonObject{{QStringLiteral("type"), QStringLiteral("LAUNCH")},
                                           {QStringLiteral("appId"), QStringLiteral("CC1AD845")},
                                           {QStringLiteral("requestId"), 7}});
}

// Builds the four-byte length header that encode() writes, most significant byte first: 3 gives 00
// 00 00 03. Each char() keeps only the low eight bits of its shift.
QByteArray lengthPrefix(quint32 length)
{
    QByteArray prefix;
    prefix.append(char(length >> 24))
        .append(char(length >> 16))
        .append(char(length >> 8))
        .append(char(length));
    return prefix;
}

// Encodes one message, then feeds two copies of the frame back in chunks of several sizes. The
// split then falls inside the header, exactly at its end, inside the body and across the frame
// boundary.
TEST(OCCastMessage, FramesRoundTripWhateverTheChunking)
{
    // sampleMessage gives a LAUNCH on the receiver namespace with requestId 7. The loop checks
    // that type and requestId come back unchanged.
    const OCCastMessage message = sampleMessage();
    const QByteArray frame = message.encode();
    // The header must equal the body size, which is the frame minus its four length bytes. Each
    // byte goes through quint8 before the shift, so a byte above 0x7f, which char holds as
    // negative, cannot sign-extend into the high bits.
    ASSERT_EQ(quint32(frame.size() - 4), quint32(quint8(frame[0])) << 24 | quint32(quint8(frame[1])) << 16 |
                                             quint32(quint8(frame[2])) << 8 | quint8(frame[3]));
    const QByteArray twoFrames = frame + frame;
    // A chunk of 4 ends exactly on the first header. The whole size hands both frames over in one
    // feed, so feed() must return more than one message from a single call.
    for (int chunk : {1, 3, 4, 5, 17, int(twoFrames.size())}) {
        SCOPED_TRACE(chunk);
        // A fresh decoder for each chunk size, so bytes left over from one pass cannot reach the
        // next.
        OCCastFrameDecoder decoder(OCCastProtocol::kMaxFrameLength);
        std::vector<OCCastMessage> out;
        // mid() clamps the last chunk to what remains. For a chunk of 17, the final piece is
        // whatever is left over, and nothing is read past the end.
        for (qsizetype at = 0; at < twoFrames.size(); at += chunk)
            for (const auto& decoded : decoder.feed(twoFrames.mid(at, chunk)))
                out.push_back(decoded);
        // The second message decodes intact only if the first frame consumed exactly its own
        // bytes. That is why out[1], not out[0], carries the field checks.
        ASSERT_EQ(out.size(), 2u);
        EXPECT_FALSE(decoder.hasFailed());
        EXPECT_EQ(out[1].sourceId, message.sourceId);
        EXPECT_EQ(out[1].destinationId, message.destinationId);
        EXPECT_EQ(out[1].nameSpace, message.nameSpace);
        EXPECT_EQ(out[1].type(), QStringLiteral("LAUNCH"));
        EXPECT_EQ(out[1].json().value(QStringLiteral("requestId")).toInt(), 7);
    }
}

// Each case gets its own decoder and one feed. A case marked to fail must set hasFailed, and that
// decoder must then also reject a well-formed frame.
TEST(OCCastMessage, OversizedOrMalformedFramesFailTheDecoderForGood)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        bool fails;
    };
    // The body without its length header. Every variant below appends one field after a complete
    // message and gets a new header covering the whole, so the appended field is the only flaw in
    // the frame.
    const QByteArray body = sampleMessage().encode().mid(4);
    // An unknown field (number 9, fixed32) is skipped.
    const QByteArray withUnknown = body + QByteArray("\x4d\x01\x02\x03\x04", 5);
    // A whole message, namespace included, then one field cut short by the end of the frame.
    const QByteArray cutPayload = body + QByteArray("\x32\x05\x61", 3);
    // As the case names say, the fixed64 and fixed32 fields each lack one byte of the frame.
    // payloadToTheEnd's field instead ends exactly on the frame's last byte, which must still
    // decode.
    const QByteArray cutFixed64 = body + QByteArray("\x49\x01\x02\x03\x04\x05\x06\x07", 8);
    const QByteArray cutFixed32 = body + QByteArray("\x4d\x01\x02\x03", 4);
    const QByteArray payloadToTheEnd = body + QByteArray("\x4a\x02\x61\x62", 4);
    // A header alone, announcing exactly the limit, is a frame still waiting for its body, not a
    // failure. One byte more fails at once, as does the largest quint32 (four 0xff bytes).
    const Case cases[] = {
        {"length at the limit, still incomplete", lengthPrefix(OCCastProtocol::kMaxFrameLength), false},
        {"length over the limit", lengthPrefix(OCCastProtocol::kMaxFrameLength + 1), true},
        {"length of 4 GiB", QByteArray(4, '\xff'), true},
        {"truncated field", lengthPrefix(3) + QByteArray("\x12\x05\x61", 3), true},
        {"no namespace", lengthPrefix(2) + QByteArray("\x08\x00", 2), true},
        {"bad wire type", lengthPrefix(1) + QByteArray("\x0f", 1), true},
        {"unknown field", lengthPrefix(quint32(withUnknown.size())) + withUnknown, false},
        {"payload one byte of five", lengthPrefix(quint32(cutPayload.size())) + cutPayload, true},
        {"fixed64 one byte short", lengthPrefix(quint32(cutFixed64.size())) + cutFixed64, true},
        {"fixed32 one byte short", lengthPrefix(quint32(cutFixed32.size())) + cutFixed32, true},
        {"field ending on the frame's last byte",
         lengthPrefix(quint32(payloadToTheEnd.size())) + payloadToTheEnd, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OCCastFrameDecoder decoder(OCCastProtocol::kMaxFrameLength);
        // The return value is ignored: only the failure flag matters here.
        decoder.feed(c.bytes);
        EXPECT_EQ(decoder.hasFailed(), c.fails);
        if (c.fails) {
            // Once failed, the decoder discards later input entirely, so even a valid frame
            // produces no message.
            EXPECT_TRUE(decoder.feed(sampleMessage().encode()).empty()) << "a failed decoder stays failed";
        }
    }
}

// fromPayload yields a status only when "status" is a non-empty array. Inside an entry, fields of
// the wrong JSON type or out of range fall back to 0, Unknown or None; they are not converted.
TEST(OCMediaStatus, UnusualPayloadsGiveSafeValues)
{
    struct Case
    {
        const char* name;
        const char* json;
        bool present;
        qint64 session;
        double position;
        int playerState;
        int idleReason;
    };
    // "3" as a string gives session 0, not 3. 1e300 and -1e300 do not fit and give 0. An unknown
    // player state such as LOADING gives Unknown, and an unknown idle reason gives None.
    const Case cases[] = {
        {"complete",
         R"({"status":[{"mediaSessionId":3,"currentTime":12.5,"playerState":"IDLE","idleReason":"ERROR",
                         "media":{"duration":60}}]})",
         true, 3, 12.5, OCMediaStatus::PlayerStateIdle, OCMediaStatus::IdleReasonError},
        {"no entries", R"({"status":[]})", false, 0, 0, 0, 0},
        {"status of the wrong kind", R"({"status":{"playerState":"PLAYING"}})", false, 0, 0, 0, 0},
        {"fields of the wrong kind",
         R"({"status":[{"mediaSessionId":"3","currentTime":"x","playerState":2}]})", true, 0, 0,
         OCMediaStatus::PlayerStateUnknown, OCMediaStatus::IdleReasonNone},
        {"numbers out of range",
         R"({"status":[{"mediaSessionId":1e300,"currentTime":-1e300,"playerState":"PAUSED"}]})", true, 0, 0,
         OCMediaStatus::PlayerStatePaused, OCMediaStatus::IdleReasonNone},
        {"unknown words", R"({"status":[{"mediaSessionId":1,"playerState":"LOADING","idleReason":"BORED"}]})",
         true, 1, 0, OCMediaStatus::PlayerStateUnknown, OCMediaStatus::IdleReasonNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = OCMediaStatus::fromPayload(QJsonDocument::fromJson(c.json).object());
        // ASSERT, so that a case expected to be absent skips the field checks instead of
        // dereferencing an empty optional.
        ASSERT_EQ(status.has_value(), c.present);
        if (!status)
            continue;
        EXPECT_EQ(status->mediaSessionId, c.session);
        // Exact comparison of doubles holds here because 12.5 and 0 are exactly representable.
        EXPECT_EQ(status->streamPosition, c.position);
        EXPECT_EQ(status->playerState, c.playerState);
        EXPECT_EQ(status->idleReason, c.idleReason);
    }
}

// fromPayload always returns a value. A missing or unusable volume level reads as 1.0, and so does
// a level out of range such as 7. hasVolume is true as soon as a volume object exists, whatever
// its level holds.
TEST(OCReceiverStatus, UnusualPayloadsGiveSafeValues)
{
    // Builds a hundred entries of the form {"appId":"A","sessionId":"sN"}, with a comma before
    // every entry but the first. The list must be cut to kMaxApplications.
    QByteArray manyApplications = R"({"status":{"applications":[)";
    for (int i = 0; i < 100; ++i)
        manyApplications +=
            (i ? "," : "") + QByteArray(R"({"appId":"A","sessionId":"s)") + QByteArray::number(i) + "\"}";
    manyApplications += "]}}";
    struct Case
    {
        const char* name;
        QByteArray json;
        bool hasVolume;
        double level;
        int applications;
        const char* session; // of the running "CC1AD845"
    };
    // Entries that are not objects, or whose appId is missing or not a string, are dropped: of the
    // four in "applications without an id" only one stays. That one has no sessionId and reports
    // it as empty.
    const Case cases[] = {
        {"complete",
         R"({"status":{"volume":{"level":0.25,"muted":true},"applications":[{"appId":"CC1AD845",
            "sessionId":"s1","transportId":"t1"}]}})",
         true, 0.25, 1, "s1"},
        {"volume out of range", R"({"status":{"volume":{"level":7}}})", true, 1.0, 0, nullptr},
        {"fields of the wrong kind",
         R"({"status":{"volume":{"level":"x"},"applications":{"appId":"CC1AD845"}}})", true, 1.0, 0, nullptr},
        {"applications without an id",
         R"({"status":{"applications":[{},3,{"appId":5},{"appId":"CC1AD845"}]}})", false, 1.0, 1, ""},
        {"status of the wrong kind", R"({"status":[1,2]})", false, 1.0, 0, nullptr},
        {"a hundred applications", manyApplications, false, 1.0, OCReceiverStatus::kMaxApplications, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OCReceiverStatus status =
            OCReceiverStatus::fromPayload(QJsonDocument::fromJson(c.json).object());
        EXPECT_EQ(status.hasVolume, c.hasVolume);
        EXPECT_EQ(status.volumeLevel, c.level);
        EXPECT_EQ(status.applications.size(), c.applications);
        // A looked-up application is expected exactly when the case gives a session.
        const auto running = status.application(QStringLiteral("CC1AD845"));
        ASSERT_EQ(running.has_value(), c.session != nullptr);
        if (running) {
            EXPECT_EQ(running->sessionId, QLatin1String(c.session));
        }
    }
}

// ---- Sessions against the fake device

struct Recorder : OCDeviceManagerDelegate, OCDefaultMediaReceiverControllerDelegate
{
    // Each delegate callback appends its name here in arrival order. The tests check either that a
    // name is present or the exact sequence.
    QStringList calls;
    // Overwritten by every callback that carries an error. A plain didDisconnect leaves it as it
    // was.
    OCError lastError;
    // Only the latest receiver status is kept; media statuses are all kept, in order, and tests
    // clear them between steps.
    OCReceiverStatus receiver;
    QList<OCMediaStatus> statuses;
    std::function<void()> onDisconnect; // the owner may let go of the manager here

    void deviceManagerDidConnect(OCDeviceManager*) override { calls << QStringLiteral("didConnect"); }
    void deviceManagerDidFailToConnectWithError(OCDeviceManager*, const OCError& error) override
    {
        calls << QStringLiteral("didFailToConnect");
        lastError = error;
    }
    void deviceManagerDidDisconnectWithError(OCDeviceManager*, const OCError& error) override
    {
        // The error's truth value picks the name, so a clean disconnect and a lost device are told
        // apart.
        calls << (error ? QStringLiteral("didDisconnectWithError") : QStringLiteral("didDisconnect"));
        if (error)
            lastError = error;
        // Called after the call has been recorded, so a test still sees it even if this callback
        // destroys the manager.
        if (onDisconnect)
            onDisconnect();
    }
    void deviceManagerDidDisconnectFromApplicationWithError(OCDeviceManager*, const OCError& error) override
    {
        calls << QStringLiteral("didDisconnectFromApplication");
        lastError = error;
    }
    void applicationDidLaunchSuccessfully() override { calls << QStringLiteral("launched"); }
    void applicationFailedToLaunchWithError(const OCError& error) override
    {
        calls << QStringLiteral("launchFailed");
        lastError = error;
    }
    void mediaDidLoadSuccessfully() override { calls << QStringLiteral("loaded"); }
    void mediaDidFailToLoad(const OCError& error) override
    {
        calls << QStringLiteral("loadFailed");
        lastError = error;
    }
    void mediaReceiverControllerStatusDidUpdate(OCDefaultMediaReceiverController*,
                                                const OCReceiverStatus& status) override
    {
        receiver = status;
    }
    void mediaReceiverControllerMediaStatusDidUpdate(OCDefaultMediaReceiverController*,
                                                     const OCMediaStatus& status) override
    {
        statuses << status;
    }
    // Matches whole names only; "launched" does not match "launchFailed".
    bool has(const QString& call) const { return calls.contains(call); }
};

// Members are destroyed in reverse order of declaration: media, then manager, device, recorder and
// finally fake. Both delegates therefore outlive the objects pointing at them, and the fake
// process outlives the connection.
class OCCastSessionTest : public ::testing::Test
{
protected:
    // Every test in this fixture first checks the fake's prerequisites through MV_REQUIRE_PEER.
    void SetUp() override { MV_REQUIRE_PEER(ChromecastFakeReceiver::missingPrerequisite()); }

    // Starts the fake and makes a manager with the media controller, not yet connected.
    void makeSession(const QStringList& fakeArguments = {})
    {
        // Replacing fake stops the previous one. Tests that loop therefore reset manager
        // beforehand, so no manager talks to a fake that is gone.
        fake = std::make_unique<ChromecastFakeReceiver>();
        ASSERT_TRUE(fake->start(fakeArguments));
        // The device points at the fake's port on 127.0.0.1.
        device = std::make_shared<OCDevice>(QStringLiteral("id"), QStringLiteral("Fake"),
                                            QStringLiteral("Chromecast"), QStringLiteral("127.0.0.1"),
                                            fake->port());
        manager = std::make_unique<OCDeviceManager>(device, QStringLiteral("us.tessaly.mirvane"));
        manager->setDelegate(&recorder);
        media = std::make_unique<OCDefaultMediaReceiverController>(QLatin1String(OpenCastNamespaceReceiver));
        media->setDelegate(&recorder);
        // The media controller joins the manager's channels, so its messages go over the manager's
        // connection. Every test does this before connect().
        manager->addChannel(media.get());
    }

    void connectAndLaunch()
    {
        // The launch waits for didConnect. An ASSERT that fails here returns only from this
        // helper, and the calling test carries on from there.
        manager->connect();
        ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("didConnect")); }))
            << recorder.calls.join(',').toStdString();
        manager->launchApplication(QLatin1String(kOCMediaDefaultReceiverApplicationID));
        ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("launched")); }))
            << recorder.calls.join(',').toStdString();
    }

    // Every field set here reappears in expectedMedia in the first session test, and duration 42
    // in its streamDuration checks. A change here must be matched there.
    static OCMediaInformation nativeVideo()
    {
        OCMediaMetadata metadata(OCMediaMetadata::kMovie);
        metadata.setString(QStringLiteral("Clip"), QLatin1String(kOCMetadataKeyTitle));
        metadata.addImage(OCImage(QUrl(QStringLiteral("http://127.0.0.1:1/shot.jpg")), 320, 240));
        OCMediaInformation info(QStringLiteral("http://127.0.0.1:1/x.mp4"),
                                OCMediaInformation::kStreamTypeBuffered, QStringLiteral("video/mp4"),
                                metadata, 42);
        info.setMediaTracks(
            {OCMediaTrack(1, QStringLiteral("http://127.0.0.1:1/a.vtt"), QStringLiteral("text/vtt"), 1, 1,
                          QStringLiteral("English"), QStringLiteral("eng"))});
        // The colour is opaque by default and is sent as "#FFFF00FF", with red, green, blue and
        // then alpha.
        info.textTrackStyle().setForegroundColor(QColor(255, 255, 0));
        info.textTrackStyle().setFontFamily(QStringLiteral("Droid Sans"));
        return info;
    }

    std::unique_ptr<ChromecastFakeReceiver> fake;
    Recorder recorder;
    OCDevicePtr device;
    std::unique_ptr<OCDeviceManager> manager;
    std::unique_ptr<OCDefaultMediaReceiverController> media;
};

TEST_F(OCCastSessionTest, ConnectLaunchLoadControlAndStatusReachTheDelegates)
{
    // It plays at once, without buffering first.
    makeSession({QStringLiteral("--buffering"), QStringLiteral("0")});
    // Inside this helper, every ASSERT aborts only connectAndLaunch.
    connectAndLaunch();
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("CONNECT"), 2))
        << "to the device, then to the application";
    // value(0) gives an empty object if no LAUNCH was recorded, so the check fails instead of
    // crashing.
    EXPECT_EQ(fake->received(QStringLiteral("LAUNCH")).value(0).value(QStringLiteral("appId")).toString(),
              QStringLiteral("CC1AD845"));

    // Starts at 12.5 seconds with track 1 active. Both travel in the LOAD as currentTime and
    // activeTrackIds, alongside autoplay.
    media->loadMedia(nativeVideo(), 12.5, QList<int>{1});
    ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("loaded")); }));
    const QJsonObject load = fake->received(QStringLiteral("LOAD")).value(0);
    const QJsonObject expectedMedia = QJsonDocument::fromJson(R"({
        "contentId": "http://127.0.0.1:1/x.mp4", "streamType": "BUFFERED", "contentType": "video/mp4",
        "duration": 42,
        "metadata": {"metadataType": 1, "title": "Clip",
                     "images": [{"url": "http://127.0.0.1:1/shot.jpg", "width": 320, "height": 240}]},
        "tracks": [{"trackId": 1, "trackContentId": "http://127.0.0.1:1/a.vtt", "trackContentType": "text/vtt",
                    "type": "TEXT", "subtype": "SUBTITLES", "name": "English", "language": "eng"}],
        "textTrackStyle": {"foregroundColor": "#FFFF00FF", "fontScale": 1, "fontFamily": "Droid Sans"}})")
                                          .object();
    // Whole objects are compared, so any extra or missing key fails. fontScale 1 is expected even
    // though nativeVideo never sets it.
    EXPECT_EQ(load.value(QStringLiteral("media")).toObject(), expectedMedia);
    EXPECT_EQ(load.value(QStringLiteral("currentTime")).toDouble(), 12.5);
    EXPECT_EQ(load.value(QStringLiteral("activeTrackIds")).toArray(), QJsonArray{1});
    EXPECT_TRUE(load.value(QStringLiteral("autoplay")).toBool());
    // A media status must already have arrived by the time "loaded" is heard. With buffering set
    // to 0, the fake reports it playing.
    ASSERT_FALSE(recorder.statuses.isEmpty());
    EXPECT_EQ(recorder.statuses.last().playerState, OCMediaStatus::PlayerStatePlaying);
    EXPECT_EQ(recorder.statuses.last().streamDuration, 42);

    // Five commands go out without waiting in between; they travel in order on one connection.
    media->pause();
    media->seekToPosition(30);
    media->editTracksInfo({});
    manager->setVolume(0.37);
    manager->setMuted(true);
    // Level and mute leave as two SET_VOLUME messages, each with a single key. Only the last media
    // command is awaited, since SEEK was sent before it.
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("SET_VOLUME"), 2));
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("EDIT_TRACKS_INFO")));
    EXPECT_EQ(fake->received(QStringLiteral("SEEK")).value(0).value(QStringLiteral("currentTime")).toDouble(),
              30);
    EXPECT_EQ(fake->received(QStringLiteral("EDIT_TRACKS_INFO"))
                  .value(0)
                  .value(QStringLiteral("activeTrackIds"))
                  .toArray(),
              QJsonArray());
    const auto volumes = fake->received(QStringLiteral("SET_VOLUME"));
    EXPECT_EQ(volumes[0].value(QStringLiteral("volume")).toObject(),
              QJsonObject({{QStringLiteral("level"), 0.37}}));
    EXPECT_EQ(volumes[1].value(QStringLiteral("volume")).toObject(),
              QJsonObject({{QStringLiteral("muted"), true}}));
    // The receiver status that answers the mute also carries the level, which has been through
    // JSON, hence the tolerant comparison.
    ASSERT_TRUE(waitUntil([&] { return recorder.receiver.volumeMuted; }));
    EXPECT_DOUBLE_EQ(recorder.receiver.volumeLevel, 0.37);
    ASSERT_TRUE(
        waitUntil([&] { return recorder.statuses.last().playerState == OCMediaStatus::PlayerStatePaused; }));

    // Idle reasons arrive as numbers, the duration kept from the load.
    for (const auto& [text, expectedReason] :
         {std::pair{"FINISHED", 1}, {"CANCELLED", 2}, {"INTERRUPTED", 3}, {"ERROR", 4}}) {
        SCOPED_TRACE(text);
        const int reason = expectedReason; // clang 14 cannot capture a structured binding
        // Cleared each round. The wait then looks at the last status, because replies to the
        // earlier commands may still come in ahead of the scripted one.
        recorder.statuses.clear();
        // Asks the fake to send a status it would not send on its own: idle, with the given
        // reason.
        fake->command({{QStringLiteral("cmd"), QStringLiteral("status")},
                       {QStringLiteral("playerState"), QStringLiteral("IDLE")},
                       {QStringLiteral("idleReason"), QLatin1String(text)}});
        // (Answers to the commands above may still arrive first.)
        ASSERT_TRUE(waitUntil([&] {
            return !recorder.statuses.isEmpty() &&
                   recorder.statuses.last().playerState == OCMediaStatus::PlayerStateIdle &&
                   recorder.statuses.last().idleReason == reason;
        }));
        // The scripted idle status is expected to keep the 42 from the load.
        EXPECT_EQ(recorder.statuses.last().streamDuration, 42);
    }
}

// A status may leave out the media session (a receiver does while it buffers): the session of the
// load still names the media in later commands.
TEST_F(OCCastSessionTest, AStatusWithoutAMediaSessionKeepsTheLoadedOne)
{
    // It buffers until told otherwise: a status of its own when its buffering ends would follow the
    // scripted one.
    makeSession({QStringLiteral("--buffering"), QStringLiteral("-1")});
    // Buffering set to -1 keeps the fake from sending a status of its own that would follow the
    // scripted one.
    connectAndLaunch();
    media->loadMedia(nativeVideo(), 0, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("loaded")); }));
    ASSERT_FALSE(recorder.statuses.isEmpty());
    // The session the load reported. PAUSE must still name it after a status that leaves it out.
    const qint64 session = recorder.statuses.last().mediaSessionId;
    ASSERT_NE(session, 0);

    // A MEDIA_STATUS from the transport on the media namespace, with no mediaSessionId. Its
    // currentTime of 7.5 marks it, so the wait below recognises it.
    fake->command(
        {{QStringLiteral("cmd"), QStringLiteral("send")},
         {QStringLiteral("source"), QStringLiteral("transport")},
         {QStringLiteral("ns"), QStringLiteral("media")},
         {QStringLiteral("payload"),
          QJsonObject{{QStringLiteral("type"), QStringLiteral("MEDIA_STATUS")},
                      {QStringLiteral("requestId"), 0},
                      {QStringLiteral("status"),
                       QJsonArray{QJsonObject{{QStringLiteral("playerState"), QStringLiteral("BUFFERING")},
                                              {QStringLiteral("currentTime"), 7.5}}}}}}});
    ASSERT_TRUE(waitUntil([&] { return recorder.statuses.last().streamPosition == 7.5; }));
    // The parsed status itself has no session, 0. The controller must keep the loaded one for its
    // commands regardless.
    EXPECT_EQ(recorder.statuses.last().mediaSessionId, 0);

    media->pause();
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("PAUSE")));
    // PAUSE names the session captured before the sessionless status.
    EXPECT_EQ(
        fake->received(QStringLiteral("PAUSE")).value(0).value(QStringLiteral("mediaSessionId")).toInteger(),
        session);
    ASSERT_TRUE(
        waitUntil([&] { return recorder.statuses.last().playerState == OCMediaStatus::PlayerStatePaused; }));
}

// A second LOAD on the same controller, stopped while it is on its way: the STOP waits for its
// answer and names the media session that answer names, never the one of the LOAD before (which
// the second LOAD interrupts on the device anyway).
TEST_F(OCCastSessionTest, AStopDuringASecondLoadNamesTheMediaSessionOfThatLoad)
{
    // With --load hold, the fake answers a LOAD only when told answer_load. That leaves the second
    // LOAD pending while stop() is called.
    makeSession({QStringLiteral("--load"), QStringLiteral("hold"), QStringLiteral("--buffering"),
                 QStringLiteral("0")});
    connectAndLaunch();
    media->loadMedia(nativeVideo(), 0, std::nullopt);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD")));
    fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_load")}});
    ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("loaded")); }));
    // mediaSessionId() is nonzero only once a load has been answered.
    const qint64 first = media->mediaSessionId();
    ASSERT_NE(first, 0);

    // The second LOAD starts at 5 seconds. The wait counts two LOADs, so this one has reached the
    // fake before the stop.
    media->loadMedia(nativeVideo(), 5, std::nullopt);
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LOAD"), 2));
    // stop() while the LOAD is unanswered sends nothing yet. stopsWhenLoaded reports the deferred
    // STOP, and it clears once the answer has been handled.
    media->stop();
    EXPECT_TRUE(media->stopsWhenLoaded());
    fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_load")}});
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("STOP")));
    EXPECT_FALSE(media->stopsWhenLoaded());
    // Anything else on its way arrives before a second STOP would.
    manager->disconnect();
    ASSERT_TRUE(fake->waitFor(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("closed"); }));
    const QList<QJsonObject> stops = fake->received(QStringLiteral("STOP"));
    ASSERT_EQ(stops.size(), 1);
    // The fake numbers the second load's session one above the first, so first + 1 is the session
    // of that load, not of the first.
    EXPECT_EQ(stops[0].value(QStringLiteral("mediaSessionId")).toInteger(), first + 1);
    // The device stopped the media of the second LOAD.
    EXPECT_TRUE(std::any_of(fake->events().begin(), fake->events().end(), [](const QJsonObject& e) {
        return e.value(QStringLiteral("event")) == QLatin1String("media_stopped");
    }));
}

// A session is fully loaded, then the manager's delegate is detached before stop, stopApplication
// and disconnect. The wire must carry STOP, STOP, CLOSE, CLOSE, and the recorder must hear nothing
// more.
TEST_F(OCCastSessionTest, DisconnectSendsStopBeforeCloseWithoutCallbacksToADetachedDelegate)
{
    makeSession();
    connectAndLaunch();
    media->loadMedia(nativeVideo(), 0, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("loaded")); }));
    // With no active tracks given (nullopt), the LOAD leaves out the activeTrackIds key entirely.
    EXPECT_FALSE(fake->received(QStringLiteral("LOAD")).value(0).contains(QStringLiteral("activeTrackIds")));

    recorder.calls.clear();
    manager->setDelegate(nullptr);
    media->stop();
    manager->stopApplication();
    manager->disconnect();
    // isConnected is already false right after disconnect(), before the socket has actually
    // closed.
    EXPECT_FALSE(manager->isConnected());
    ASSERT_TRUE(fake->waitFor(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("closed"); }));
    QStringList order;
    // Only STOP and CLOSE are kept; PINGs and other traffic in between are ignored. Two CLOSEs
    // match the two CONNECTs: to the device and to the application.
    for (const QJsonObject& payload : fake->received()) {
        const QString type = payload.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("STOP") || type == QLatin1String("CLOSE"))
            order << type;
    }
    EXPECT_EQ(order, (QStringList{QStringLiteral("STOP"), QStringLiteral("STOP"), QStringLiteral("CLOSE"),
                                  QStringLiteral("CLOSE")}));
    // The second STOP is the receiver-level one and names the application session the fake
    // reported at launch.
    EXPECT_EQ(fake->received(QStringLiteral("STOP")).value(1).value(QStringLiteral("sessionId")).toString(),
              QStringLiteral("fake-session-1"));
    // Gives late callbacks 200 ms to surface before checking that there were none.
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_TRUE(recorder.calls.isEmpty()) << recorder.calls.join(',').toStdString();
}

// The stop comes while the LAUNCH is unanswered: the connection stays open for the answer, quietly.
// A launch that completes is stopped by the session it names, then the connection closes; one that
// is refused or never answered has nothing to stop, and the wait ends with the launch's time-out
// or the stop's own bound, whichever comes first. Either way the close is heard, and the delegates
// hear nothing after the disconnection.
TEST_F(OCCastSessionTest, AStopDuringAnUnansweredLaunchStopsTheApplicationOnceTheDeviceAnswers)
{
    // Launched and Refused make the fake answer after the stop. None lets the 500 ms launch
    // time-out end the wait. NoneWithinTheBound leaves only kLaunchAnswerAfterStopMs.
    enum class Answer
    {
        Launched,
        Refused,
        None,
        NoneWithinTheBound,
    };
    const struct
    {
        const char* name;
        Answer answer;
    } cases[] = {
        {"launched", Answer::Launched},
        {"refused", Answer::Refused},
        {"never answered, launch time-out", Answer::None},
        {"never answered, the stop's bound", Answer::NoneWithinTheBound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigning a fresh Recorder clears the calls and errors of the previous case while
        // keeping the object whose address the delegates hold.
        recorder = Recorder();
        // With --launch hold, the fake keeps the LAUNCH unanswered until told answer_launch.
        makeSession({QStringLiteral("--launch"), QStringLiteral("hold")});
        // Only the launch that is never answered meets the time-out.
        manager->setLaunchTimeout(c.answer == Answer::None ? 500 : mv::test::scaledMs(30000));
        manager->connect();
        ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("didConnect")); }));
        manager->launchApplication(QLatin1String(kOCMediaDefaultReceiverApplicationID));
        ASSERT_TRUE(fake->waitForReceived(QStringLiteral("LAUNCH")));

        recorder.calls.clear();
        // closed is captured by reference. The wait below keeps it alive until the disconnect
        // callback has run.
        bool closed = false;
        QElapsedTimer sinceTheStop;
        sinceTheStop.start();
        manager->stopApplication();
        manager->disconnect([&closed] { closed = true; });
        // The manager already reports itself disconnected even though its socket stays open for
        // the launch answer.
        EXPECT_FALSE(manager->isConnected());
        if (c.answer == Answer::Launched) {
            fake->command({{QStringLiteral("cmd"), QStringLiteral("answer_launch")}});
        } else if (c.answer == Answer::Refused) {
            // The LAUNCH_ERROR names the held LAUNCH's requestId, so the manager matches it to
            // that request.
            const qint64 launchRequest = fake->received(QStringLiteral("LAUNCH"))
                                             .value(0)
                                             .value(QStringLiteral("requestId"))
                                             .toInteger();
            fake->command({{QStringLiteral("cmd"), QStringLiteral("send")},
                           {QStringLiteral("source"), QStringLiteral("receiver-0")},
                           {QStringLiteral("ns"), QStringLiteral("receiver")},
                           {QStringLiteral("payload"),
                            QJsonObject{{QStringLiteral("type"), QStringLiteral("LAUNCH_ERROR")},
                                        {QStringLiteral("requestId"), launchRequest},
                                        {QStringLiteral("reason"), QStringLiteral("NOT_FOUND")}}}});
        }
        // Ten seconds covers both the launch time-out and the stop's bound.
        ASSERT_TRUE(waitUntil([&] { return closed; }, std::chrono::seconds(10)));
        if (c.answer == Answer::NoneWithinTheBound) {
            // The close must come no sooner than 90% of the bound, by integer arithmetic, and no
            // later than the bound plus a scaled 1500 ms. For a bound of B ms that window is 9B/10
            // to B + 1500.
            EXPECT_GE(sinceTheStop.elapsed(), OCDeviceManager::kLaunchAnswerAfterStopMs * 9 / 10);
            EXPECT_LE(sinceTheStop.elapsed(),
                      OCDeviceManager::kLaunchAnswerAfterStopMs + mv::test::scaledMs(1500));
        }
        ASSERT_TRUE(fake->waitFor([](const QJsonObject& e) {
            return e.value(QStringLiteral("event")) == QLatin1String("closed");
        }));
        QStringList after; // what followed the LAUNCH
        for (const QJsonObject& payload : fake->received()) {
            const QString type = payload.value(QStringLiteral("type")).toString();
            if (type == QLatin1String("STOP") || type == QLatin1String("CLOSE"))
                after << type + QLatin1Char(' ') + payload.value(QStringLiteral("sessionId")).toString();
        }
        // Only the launched case has a session to stop. Every case has a single CLOSE, since no
        // connection to an application was ever made.
        EXPECT_EQ(after.join(u',').toStdString(),
                  c.answer == Answer::Launched ? "STOP fake-session-1,CLOSE " : "CLOSE ");
        // Exactly one callback: the plain disconnect. Neither a launch result nor a time-out
        // arrives after it.
        EXPECT_EQ(recorder.calls.join(u',').toStdString(), "didDisconnect");
        // The manager goes before the next makeSession replaces the fake.
        manager.reset();
    }
}

// Each case has the fake refuse or ignore either the launch or the load, with 500 ms time-outs.
// The failure must reach the matching delegate callback with the expected error code.
TEST_F(OCCastSessionTest, FailuresAndTimeOutsReachTheDelegates)
{
    struct Case
    {
        const char* name;
        QStringList fakeArguments;
        const char* expectedCall;
        OCError::Code code;
    };
    const Case cases[] = {
        {"launch refused",
         {QStringLiteral("--launch"), QStringLiteral("error")},
         "launchFailed",
         OCError::LaunchFailed},
        {"launch unanswered",
         {QStringLiteral("--launch"), QStringLiteral("ignore")},
         "launchFailed",
         OCError::Timeout},
        {"load refused",
         {QStringLiteral("--load"), QStringLiteral("fail")},
         "loadFailed",
         OCError::LoadFailed},
        {"load unanswered",
         {QStringLiteral("--load"), QStringLiteral("ignore")},
         "loadFailed",
         OCError::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = Recorder();
        makeSession(c.fakeArguments);
        manager->setLaunchTimeout(500);
        media->setLoadTimeout(500);
        manager->connect();
        ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("didConnect")); }));
        manager->launchApplication(QLatin1String(kOCMediaDefaultReceiverApplicationID));
        // Waits for either launch outcome; a failed launch ends the case there.
        ASSERT_TRUE(waitUntil([&] {
            return recorder.has(QStringLiteral("launched")) || recorder.has(QStringLiteral("launchFailed"));
        }));
        // The load is attempted only once the application is up.
        if (recorder.has(QStringLiteral("launched")))
            media->loadMedia(nativeVideo(), 0, std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return recorder.has(QLatin1String(c.expectedCall)); }))
            << recorder.calls.join(',').toStdString();
        EXPECT_EQ(recorder.lastError.code, c.code);
        // Dropping the manager before the next case starts a new fake.
        manager.reset();
    }
}

TEST_F(OCCastSessionTest, UnreachableSilentOrMisbehavingDevicesEndTheSession)
{
    // Nobody listens: the connection fails.
    {
        // Listens on a free port and closes it again, so a connection to that port is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        const quint16 closedPort = probe.serverPort();
        probe.close();
        // A local manager with its own recorder, destroyed at the end of the block before the
        // fixture's session starts.
        OCDeviceManager lonely(std::make_shared<OCDevice>(QString(), QString(), QString(),
                                                          QStringLiteral("127.0.0.1"), closedPort),
                               QStringLiteral("us.tessaly.mirvane"));
        Recorder lonelyRecorder;
        lonely.setDelegate(&lonelyRecorder);
        lonely.connect();
        ASSERT_TRUE(waitUntil([&] { return lonelyRecorder.has(QStringLiteral("didFailToConnect")); }));
        EXPECT_EQ(lonelyRecorder.lastError.code, OCError::ConnectFailed);
    }

    makeSession();
    // 1500 ms heartbeats. The 4000 ms spin below covers two full intervals, so PINGs have gone out
    // and the answers kept the session alive.
    manager->setHeartbeatInterval(1500);
    connectAndLaunch();
    // Heartbeats keep a quiet but answering device.
    mv::test::spinEventLoop(std::chrono::milliseconds(4000));
    EXPECT_TRUE(manager->isConnected());
    EXPECT_FALSE(fake->received(QStringLiteral("PING")).isEmpty());
    // From here on the fake answers nothing. Missing heartbeat replies must end the session with
    // DeviceLost within ten seconds.
    fake->command({{QStringLiteral("cmd"), QStringLiteral("silence")}});
    ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("didDisconnectWithError")); },
                          std::chrono::seconds(10)));
    EXPECT_EQ(recorder.lastError.code, OCError::DeviceLost);
    EXPECT_FALSE(manager->isConnected());
}

// The device's own heartbeat: its PING is answered at once with a PONG back to it (a device whose
// PINGs go unanswered drops the connection), not only when our own heartbeat is due.
TEST_F(OCCastSessionTest, TheDevicesPingIsAnsweredWithAPong)
{
    makeSession();
    // Ten minutes keeps our own heartbeat from firing during the test. Any PONG then answers the
    // fake's PING, and the PING count stays as recorded.
    manager->setHeartbeatInterval(10 * 60 * 1000);
    connectAndLaunch();
    const int ourPings = int(fake->received(QStringLiteral("PING")).size());
    // A heartbeat PING from the receiver id to the sender id, the direction a device's own
    // heartbeat takes.
    fake->command(
        {{QStringLiteral("cmd"), QStringLiteral("send")},
         {QStringLiteral("source"), QLatin1String(OCCastProtocol::kReceiverId)},
         {QStringLiteral("destination"), QLatin1String(OCCastProtocol::kSenderId)},
         {QStringLiteral("ns"), QStringLiteral("heartbeat")},
         {QStringLiteral("payload"), QJsonObject{{QStringLiteral("type"), QStringLiteral("PING")}}}});
    ASSERT_TRUE(fake->waitForReceived(QStringLiteral("PONG"), 1, mv::test::scaledMs(10000)));
    // Every PONG recorded must return on the heartbeat namespace, with source and destination
    // swapped relative to the PING.
    for (const QJsonObject& event : fake->events()) {
        if (event.value(QStringLiteral("payload")).toObject().value(QStringLiteral("type")) !=
            QLatin1String("PONG"))
            continue;
        EXPECT_EQ(event.value(QStringLiteral("ns")).toString(),
                  QLatin1String(OCCastProtocol::kNamespaceHeartbeat));
        EXPECT_EQ(event.value(QStringLiteral("source")).toString(), QLatin1String(OCCastProtocol::kSenderId));
        EXPECT_EQ(event.value(QStringLiteral("destination")).toString(),
                  QLatin1String(OCCastProtocol::kReceiverId));
    }
    // The answer was the PONG, not our own heartbeat's PING.
    EXPECT_EQ(fake->received(QStringLiteral("PING")).size(), ourPings);
    EXPECT_TRUE(manager->isConnected());
}

// The device closes the session; the delegate (the sender, whose alert lets the controller release
// it) lets go of the manager while hearing of it. Nothing touches the manager afterwards (the
// sanitizer pass sees any access).
TEST_F(OCCastSessionTest, TheDelegateMayReleaseTheManagerWhenTheDeviceClosesTheSession)
{
    makeSession();
    connectAndLaunch();
    // The callback destroys the manager while the manager is still delivering it.
    recorder.onDisconnect = [this] { manager.reset(); };
    // A CLOSE from receiver-0 on the connection namespace: the device ends the session itself.
    fake->command(
        {{QStringLiteral("cmd"), QStringLiteral("send")},
         {QStringLiteral("source"), QStringLiteral("receiver-0")},
         {QStringLiteral("ns"), QStringLiteral("connection")},
         {QStringLiteral("payload"), QJsonObject{{QStringLiteral("type"), QStringLiteral("CLOSE")}}}});
    ASSERT_TRUE(waitUntil([&] { return !manager; })) << recorder.calls.join(',').toStdString();
    // A device-initiated close reports ConnectFailed.
    EXPECT_EQ(recorder.lastError.code, OCError::ConnectFailed);
    ASSERT_TRUE(fake->waitFor(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("closed"); }));
    // media outlives its manager. play() must not reach the destroyed manager.
    media->play(); // its manager is gone: dropped
}

TEST_F(OCCastSessionTest, AnOversizedFrameEndsTheConnection)
{
    makeSession();
    connectAndLaunch();
    // A length one byte over the limit, followed by nothing: refused before anything is read.
    fake->command({{QStringLiteral("cmd"), QStringLiteral("frame")},
                   {QStringLiteral("hex"), QStringLiteral("00010001")}});
    ASSERT_TRUE(waitUntil([&] { return recorder.has(QStringLiteral("didDisconnectWithError")); }));
    EXPECT_EQ(recorder.lastError.code, OCError::Protocol);
}

// The fake speaks what real clients speak: pychromecast (Debian's) connects to it, launches the
// default media receiver, plays a clip served over HTTP and pauses it; the fake fetches the clip
// and ffprobe decodes it. Serving connections at once (--concurrent), a second pychromecast client
// finds the same application and media, and the first hears the device's status when the second
// stops the application.
TEST(ChromecastFakeReceiverProof, PychromecastPlaysAClipThroughTheFake)
{
    // Probes whether the fake's Python can import pychromecast. A non-zero exit, or no exit within
    // the scaled 30 s, skips the test through MV_REQUIRE_PEER.
    QProcess check;
    check.start(ChromecastFakeReceiver::pythonProgram(),
                {QStringLiteral("-c"), QStringLiteral("import pychromecast")});
    const bool available = check.waitForFinished(mv::test::scaledMs(30000)) && check.exitCode() == 0;
    MV_REQUIRE_PEER(available ? QString() : QStringLiteral("python3-pychromecast is not installed"));
    MV_REQUIRE_PEER(ChromecastFakeReceiver::missingPrerequisite());

    const struct
    {
        const char* name;
        QStringList arguments;
        const char* said;
    } cases[] = {
        {"one client", {}, "OK: pychromecast"},
        {"two clients at once", {QStringLiteral("--concurrent")}, "a second client saw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess proof;
        // Merged channels put the script's errors into the same output shown on failure.
        proof.setProcessChannelMode(QProcess::MergedChannels);
        // Runs prove_fake_cast_receiver.py from the fakes directory, with the case's extra
        // arguments.
        proof.start(ChromecastFakeReceiver::pythonProgram(),
                    QStringList{QDir(ChromecastFakeReceiver::fakesDir())
                                    .filePath(QStringLiteral("prove_fake_cast_receiver.py"))} +
                        c.arguments);
        // Up to a scaled 180 s: the proof serves and probes a clip, and may run two clients.
        ASSERT_TRUE(proof.waitForFinished(mv::test::scaledMs(180000)));
        const QString output = QString::fromUtf8(proof.readAll());
        // Both the exit code and the marker line are checked, and the full output is attached to
        // either failure.
        EXPECT_EQ(proof.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains(QLatin1String(c.said))) << output.toStdString();
    }
}

} // namespace
