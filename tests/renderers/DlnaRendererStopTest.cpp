// The DLNA sender with the application's controller as its host, against a renderer on the
// loopback address: a stop the program decides itself reaches the renderer as the user's does, a
// decided Stop is written and answered after the controller let the sender go, and the transport
// URI, not the track URI, tells another sender's stream from ours.

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "base/PlaylistItem.h"
#include "core/AlertPresenter.h"
#include "core/AppDelegate.h"
#include "core/StreamingControl.h"
#include "media/ZRHLSMedia.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "FakeUpnpPeer.h"
#include "StdoutCapture.h"
#include "support/TestUtils.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mv::test::FakeUpnpPeer;

constexpr const char* kOurLink = "http://127.0.0.1:1/clip.mkv";

// A renderer that takes any link, names it in its position reports (TrackURI) and answers them
// with the position and length it is given.
class Renderer
{
public:
    Renderer()
    {
        m_peer.setResponder("POST", [this](const mv::HttpRequest& request) { return answer(request); });
    }

    std::shared_ptr<UPPMediaRendererDevice> device() const { return m_peer.rendererDevice(); }
    int count(const QString& action) const
    {
        std::lock_guard lock(m_mutex);
        return int(m_actions.count(action));
    }
    void setPosition(const QString& relTime, const QString& trackDuration)
    {
        std::lock_guard lock(m_mutex);
        m_relTime = relTime;
        m_trackDuration = trackDuration;
    }

    // ---- Options, named by the rows that need them
    // It says PLAYING and shows no position: "0 of 0" in every report.
    void setShowsNoPosition() { setPosition("0:00:00", "0:00:00"); }
    // Its reports name this track URI instead of the link it was given ("" for none).
    void setReportedTrackURI(const QString& uri)
    {
        std::lock_guard lock(m_mutex);
        m_trackURI = uri;
    }
    // It takes every request and answers none while it is stalled (as a renderer that hangs for
    // a while); 20 s at most.
    void setStalled(bool stalled) { m_stalled = stalled; }
    // It answers a Stop this long after taking it.
    void setStopAnswerDelay(std::chrono::milliseconds delay)
    {
        std::lock_guard lock(m_mutex);
        m_stopDelay = delay;
    }
    // It answers our hand-over (SetAVTransportURI) this long after taking it.
    void setHandOverAnswerDelay(std::chrono::milliseconds delay)
    {
        std::lock_guard lock(m_mutex);
        m_handOverDelay = delay;
    }

private:
    FakeUpnpPeer::Reply answer(const mv::HttpRequest& request)
    {
        const QByteArray soapAction = request.header("SOAPACTION");
        const QString name = QString::fromUtf8(soapAction.mid(soapAction.indexOf('#') + 1)).remove(u'"');
        QByteArray out;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(m_mutex);
            m_actions << name;
            if (name == "SetAVTransportURI") {
                const QByteArray body = request.body();
                const qsizetype from = body.indexOf("<CurrentURI>") + qsizetype(sizeof("<CurrentURI>")) - 1;
                m_currentURI = QString::fromUtf8(body.mid(from, body.indexOf("</CurrentURI>") - from));
                delay = m_handOverDelay;
            } else if (name == "GetPositionInfo") {
                const QString track = m_trackURI.value_or(m_currentURI);
                out = "<Track>1</Track><TrackDuration>" + m_trackDuration.toUtf8() +
                      "</TrackDuration><TrackURI>" + track.toHtmlEscaped().toUtf8() + "</TrackURI><RelTime>" +
                      m_relTime.toUtf8() + "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>";
            } else if (name == "Stop") {
                delay = m_stopDelay;
            }
        }
        std::this_thread::sleep_for(delay);
        for (int waited = 0; waited < 2000 && m_stalled; ++waited)
            std::this_thread::sleep_for(10ms);
        return {200,
                {},
                "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" +
                    name.toUtf8() + "Response xmlns:u=\"urn:x\">" + out + "</u:" + name.toUtf8() +
                    "Response></s:Body></s:Envelope>"};
    }

    mutable std::mutex m_mutex;
    QStringList m_actions;
    QString m_currentURI;
    QString m_relTime = "0:00:00";
    QString m_trackDuration = "1:00:00";
    std::optional<QString> m_trackURI;
    std::chrono::milliseconds m_stopDelay{0};
    std::chrono::milliseconds m_handOverDelay{0};
    std::atomic<bool> m_stalled{false};
    // Last, so that it goes first: its server thread answers with the members above until it stops.
    FakeUpnpPeer m_peer;
};

// Alerts as a user who reads them at once.
class RecordedAlerts : public mv::AlertPresenter
{
public:
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        shown << request.message + u'|' + request.informativeText;
        return {0, false};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override { return {}; }

    QStringList shown;
};

class DlnaRendererStopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MVUserDefaults::store().setBool("SendStopBeforePlayingViaDLNA", false);
        MVUserDefaults::store().setInteger("PlaybackStartTimeout", 600);
        AppDelegate::Services services;
        services.alerts = &alerts;
        services.streaming = &streaming;
        controller.setServices(services);
        controller.setDeviceType(MVDeviceTypeDlna);
        controller.setUdn(QStringLiteral("uuid:fake-renderer"));
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr,
            [this](const mv::Notification&) { ++finished; });
    }
    void TearDown() override
    {
        streaming.stopPlayback();
        MVUserDefaults::store().removeObjectForKey("SendStopBeforePlayingViaDLNA");
        MVUserDefaults::store().removeObjectForKey("PlaybackStartTimeout");
    }

    // The next row of a table: the stream of the row before is over and its sender gone, and a
    // fresh renderer counts from 0.
    void restart()
    {
        streaming.stopPlayback();
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
        renderer = std::make_unique<Renderer>();
        alerts.shown.clear();
        finished = 0;
    }
    // A sender of `seconds` of film hands our link over, with the controller as its host; only
    // the controller holds it (and with it the renderer's device) from here on.
    void handOver(qint64 seconds = 200, bool untilPlaying = true)
    {
        auto made = std::make_shared<DlnaSender>(renderer->device());
        made->setEventSubscriptionManager(&subscriptions);
        made->setPollInterval(20);
        auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/media/clip.mkv"));
        media->setDuration(float(seconds));
        made->setStreamingMedia(media);
        made->setLink(QString::fromLatin1(kOurLink));
        made->setMetadata(QStringLiteral("&lt;DIDL-Lite/&gt;"));
        item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QStringLiteral("/media/clip.mkv")));
        item->setLength(seconds);
        item->setState(MVPlaylistItemStatePlaying);
        controller.setPlayingItem(item);
        made->setHost(&streaming);
        controller.setDeviceSender(made);
        controller.setStreamingActive(true);
        sender = made;
        made->setAVTransportURI();
        made.reset();
        if (untilPlaying) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return renderer->count("Play") == 1 && polling(); }));
        }
    }
    bool polling() const
    {
        const auto held = sender.lock();
        return held && held->isPolling();
    }
    double position() const
    {
        const auto held = sender.lock();
        return held ? held->currentPosition() : -1;
    }
    void event(const QVariantMap& variables)
    {
        if (const auto held = sender.lock())
            held->eventReceived({{"SID", "uuid:s"}, {"Event", variables}});
    }
    // Waits until the renderer has answered `polls` more position questions.
    void answerPolls(int polls)
    {
        const int before = renderer->count("GetPositionInfo");
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return renderer->count("GetPositionInfo") >= before + polls; }));
    }
    // The user's Stop, as the controller takes it: it lets the sender go at once. Answers the
    // Stops the renderer got once the sender is gone and what it sent has arrived.
    int usersStop(int expectedStops)
    {
        streaming.stopPlayback();
        EXPECT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
        mv::test::waitUntil([&] { return renderer->count("Stop") >= expectedStops; });
        // Nothing more comes: the sender that could send it is gone.
        mv::test::spinEventLoop(200ms);
        return renderer->count("Stop");
    }

    std::unique_ptr<Renderer> renderer = std::make_unique<Renderer>();
    RecordedAlerts alerts;
    AppDelegate controller;
    mv::StreamingControl streaming{controller};
    UPPEventSubscriptionManager subscriptions;
    std::weak_ptr<DlnaSender> sender;
    PlaylistItemPtr item;
    int finished = 0;
    mv::ObserverToken finishedObserver;
};

const QVariantMap kPlayingOurLink{
    {"TransportState", "PLAYING"}, {"AVTransportURI", kOurLink}, {"CurrentTrackURI", kOurLink}};

// A stream the sender gives up on ends on the renderer too: the Stop goes where the renderer holds
// our link, and the alert tells what was seen. A renderer that stopped by itself is sent nothing.
TEST_F(DlnaRendererStopTest, AStopDecidedHereReachesTheRenderer)
{
    struct Row
    {
        const char* name;
        QVariantMap report; // after PLAYING; none: "0 of 0" until the start limit
        int stops;
        const char* alertSays;
    };
    // The start limit, in whole seconds: long enough for PLAYING to come first on a busy machine.
    const qint64 limit = qMax<qint64>(2, mv::test::scaledMs(2000) / 1000);
    const QString noPosition = QStringLiteral("no position within %1 seconds").arg(limit);
    const Row rows[] = {
        {"plays and shows no position", {}, 1, "no position within"},
        {"an error while it plays",
         {{"TransportState", "TRANSITIONING"}, {"TransportStatus", "ERROR_OCCURRED"}},
         1,
         "could not play this file"},
        {"stopped by itself with an error",
         {{"TransportState", "STOPPED"}, {"TransportStatus", "ERROR_OCCURRED"}},
         0,
         "could not play this file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        MVUserDefaults::store().setInteger("PlaybackStartTimeout", limit);
        renderer->setShowsNoPosition();
        ASSERT_NO_FATAL_FAILURE(handOver());
        event({{"TransportState", "PLAYING"}});
        if (!row.report.isEmpty())
            event(row.report);
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return !controller.isStreamingActive() && !alerts.shown.isEmpty(); },
                                std::chrono::seconds(limit + 20)));
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
        mv::test::waitUntil([&] { return renderer->count("Stop") >= row.stops; });
        mv::test::spinEventLoop(200ms);
        EXPECT_EQ(renderer->count("Stop"), row.stops);
        ASSERT_EQ(alerts.shown.size(), 1);
        EXPECT_TRUE(alerts.shown[0].contains(QLatin1String(row.alertSays))) << alerts.shown[0].toStdString();
        if (row.report.isEmpty()) {
            EXPECT_TRUE(alerts.shown[0].contains(noPosition)) << alerts.shown[0].toStdString();
            EXPECT_FALSE(alerts.shown[0].contains(QLatin1String("format"))) << alerts.shown[0].toStdString();
        }
        EXPECT_EQ(finished, 0);
    }
}

// A renderer that stops answering is given up: one that only stalled and answers again takes the
// Stop that went as it was given up.
TEST_F(DlnaRendererStopTest, ARendererGivenUpTakesTheStopWhenItAnswersAgain)
{
    ASSERT_NO_FATAL_FAILURE(handOver());
    if (const auto held = sender.lock())
        held->setLostRendererTimeout(300);
    event(kPlayingOurLink);
    renderer->setPosition("0:00:30", "0:03:20");
    ASSERT_TRUE(mv::test::waitUntil([&] { return position() == 30; }));
    renderer->setStalled(true);
    // Its polls go unanswered until their deadline, and then some.
    ASSERT_TRUE(mv::test::waitUntil([&] { return !controller.isStreamingActive(); }, 30s));
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
    mv::test::StdoutCapture capture;
    renderer->setStalled(false);
    EXPECT_TRUE(mv::test::waitUntil(
        [&] { return capture.peek().join(u'\n').contains(QLatin1String("Stop command succeeded.")); }, 10s));
    EXPECT_EQ(renderer->count("Stop"), 1);
}

// The user's Stop to a renderer slow to answer it: the controller lets the sender (and with it the
// renderer's device) go at once, and the Stop is still written and answered.
TEST_F(DlnaRendererStopTest, TheUsersStopOutlivesTheSender)
{
    ASSERT_NO_FATAL_FAILURE(handOver());
    event(kPlayingOurLink);
    renderer->setPosition("0:00:30", "0:03:20");
    ASSERT_TRUE(mv::test::waitUntil([&] { return position() == 30; }));
    renderer->setStopAnswerDelay(500ms);

    mv::test::StdoutCapture capture;
    streaming.stopPlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
    EXPECT_TRUE(mv::test::waitUntil(
        [&] { return capture.peek().join(u'\n').contains(QLatin1String("Stop command succeeded.")); }, 10s));
    EXPECT_EQ(renderer->count("Stop"), 1);
    EXPECT_EQ(item->lastStoppedTime(), 30);
}

// The user's Stop while our hand-over is unanswered waits for the answer, and the controller lets
// the sender go at once: the renderer that then takes our link is still sent the Stop.
TEST_F(DlnaRendererStopTest, AStopHeldForTheHandOverOutlivesTheSender)
{
    renderer->setHandOverAnswerDelay(500ms);
    ASSERT_NO_FATAL_FAILURE(handOver(200, false));
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer->count("SetAVTransportURI") == 1; }));

    mv::test::StdoutCapture capture;
    streaming.stopPlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender.expired(); }));
    EXPECT_TRUE(mv::test::waitUntil(
        [&] { return capture.peek().join(u'\n').contains(QLatin1String("Stop command succeeded.")); }, 10s));
    EXPECT_EQ(renderer->count("Stop"), 1);
    EXPECT_EQ(renderer->count("Play"), 0);
}

// The transport URI is the one a sender sets: while it names ours, a track URI of another link is
// how the renderer plays ours. A track URI decides only for a renderer that reports no transport
// URI.
TEST_F(DlnaRendererStopTest, TheTransportURIDecidesWhoseStreamPlays)
{
    struct Row
    {
        const char* name;
        bool transportReported;   // the PLAYING event names ours as the transport URI
        const char* trackURI;     // then the polls name this track, or
        const char* transportURI; // an event names this transport URI
        bool takenOver;
    };
    const Row rows[] = {
        {"the track becomes the renderer's own link", true, "http://127.0.0.1:49152/track/1.mp4", nullptr,
         false},
        {"the track becomes another host's link", true, "http://10.20.30.40:8080/video.mp4", nullptr, false},
        {"the transport becomes another sender's link", true, nullptr, "http://10.20.30.40:8080/video.mp4",
         true},
        {"no transport URI, and the track becomes another host's link", false,
         "http://10.20.30.40:8080/video.mp4", nullptr, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(handOver());
        event(row.transportReported ? kPlayingOurLink : QVariantMap{{"TransportState", "PLAYING"}});
        renderer->setPosition("0:00:05", "0:03:20");
        // Its reports have named our link as the track.
        ASSERT_TRUE(mv::test::waitUntil([&] { return position() == 5; }));
        if (row.trackURI) {
            // A few answers naming it, or the end of our stream.
            const int before = renderer->count("GetPositionInfo");
            renderer->setReportedTrackURI(QString::fromLatin1(row.trackURI));
            ASSERT_TRUE(mv::test::waitUntil([&] {
                return !controller.isStreamingActive() || renderer->count("GetPositionInfo") >= before + 5;
            }));
        } else {
            event({{"AVTransportURI", row.transportURI}});
        }
        if (row.takenOver)
            EXPECT_TRUE(mv::test::waitUntil([&] { return !controller.isStreamingActive(); }));
        else
            EXPECT_TRUE(controller.isStreamingActive());
        EXPECT_EQ(usersStop(row.takenOver ? 0 : 1), row.takenOver ? 0 : 1);
        EXPECT_TRUE(alerts.shown.isEmpty()) << alerts.shown.join('\n').toStdString();
    }
}

// A track URI that names no link, while the transport URI names ours, reports our track: its
// length counts, and a film the probe makes 200 s long ends at the renderer's 192.
TEST_F(DlnaRendererStopTest, AReportOfNoTrackLinkIsOfOurTrack)
{
    for (const char* trackURI : {"", "NOT_IMPLEMENTED", kOurLink}) {
        SCOPED_TRACE(trackURI);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(handOver(200));
        event(kPlayingOurLink);
        renderer->setReportedTrackURI(QString::fromLatin1(trackURI));
        renderer->setPosition("0:03:11", "0:03:12");
        ASSERT_TRUE(mv::test::waitUntil([&] { return position() == 191; }));
        ASSERT_NO_FATAL_FAILURE(answerPolls(2));
        event({{"TransportState", "STOPPED"}});
        EXPECT_TRUE(mv::test::waitUntil([&] { return finished > 0; }));
        mv::test::spinEventLoop(100ms);
        EXPECT_EQ(finished, 1);
    }
}

} // namespace
