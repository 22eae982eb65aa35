#include "ControllerQuitRig.h"
#include "DlnaLostTargetHost.h"
#include "FakeUpnpPeer.h"
#include "StdoutCapture.h"
#include "core/SenderFakes.h"
#include "media/FakeSegmenterFFmpeg.h"

#include "../media/MediaFixtures.h"
#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "media/MVCaptureEngine.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSServer.h"
#include "net/SendsInFlight.h"
#include "platform/UserDefaults.h"
#include "renderers/DlnaMetadataBuilder.h"
#include "renderers/DlnaSender.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"

#include "support/HttpTestClient.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <pugixml.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

namespace {

using mv::test::CallLog;
using mv::test::FakeUpnpPeer;

constexpr int kResumeCheckDelayMs = 200;

// One SOAP action as the renderer received it.
struct Action
{
    QString name;
    QMap<QString, QString> arguments;
    QByteArray body;
};

// A renderer on 127.0.0.1 that answers the control URLs of its three services, records every
// action and answers GetPositionInfo with the position it is given (a Seek it makes moves that
// position). In its strict mode it checks SetAVTransportURI as UPnP AV allows a renderer to: a
// resource whose protocolInfo names a MIME type that its own Sink list does not name (exactly, as
// written there) is refused with error 714 "Illegal MIME-type".
class FakeRenderer
{
public:
    FakeRenderer()
    {
        m_peer.setResponder("POST", [this](const mv::HttpRequest& request) { return answer(request); });
        m_device = m_peer.rendererDevice();
    }

    std::shared_ptr<UPPMediaRendererDevice> device() const { return m_device; }

    QList<Action> actions() const
    {
        std::lock_guard lock(m_mutex);
        return m_actions;
    }
    QStringList actionNames() const
    {
        QStringList names;
        for (const Action& action : actions())
            names << action.name;
        return names;
    }
    int count(const QString& name) const { return int(actionNames().count(name)); }
    QList<Action> actions(const QString& name) const
    {
        QList<Action> matching;
        for (const Action& action : actions()) {
            if (action.name == name)
                matching << action;
        }
        return matching;
    }

    void setRelTime(const QString& relTime, const QString& trackDuration = "1:00:00")
    {
        std::lock_guard lock(m_mutex);
        m_relTime = relTime;
        m_trackDuration = trackDuration;
    }
    void setSink(const QString& sink)
    {
        std::lock_guard lock(m_mutex);
        m_sink = sink;
    }
    // The action is answered with a UPnP fault.
    void setFailing(const QString& action, bool failing = true)
    {
        std::lock_guard lock(m_mutex);
        if (failing)
            m_failing.insert(action);
        else
            m_failing.remove(action);
    }
    // Strict: SetAVTransportURI is refused (714) when the announced type is not in the Sink list,
    // or when the answer to a HEAD of the URI carries another Content-Type.
    void setStrict(bool strict)
    {
        std::lock_guard lock(m_mutex);
        m_strict = strict;
    }
    void setVolume(int volume)
    {
        std::lock_guard lock(m_mutex);
        m_volume = volume;
    }
    // The next `count` Seeks are acknowledged and ignored, as by a renderer not ready to seek.
    void setIgnoredSeeks(int count)
    {
        std::lock_guard lock(m_mutex);
        m_ignoredSeeks = count;
    }
    // A Seek it makes lands this many seconds short of the target, on the key frame before it.
    void setSeekLandsShortBy(int seconds)
    {
        std::lock_guard lock(m_mutex);
        m_seekShortBy = seconds;
    }
    // A Seek it makes lands on the key frame at or before the target, with one every `seconds`.
    void setKeyFramesEvery(int seconds)
    {
        std::lock_guard lock(m_mutex);
        m_keyFramesEvery = seconds;
    }
    // Another sender's SetAVTransportURI and Play: from now on the renderer plays `uri` from
    // `relTime` and names it in its reports (GetPositionInfo's TrackURI).
    void playAnotherSendersLink(const QString& uri, const QString& relTime = "0:00:05")
    {
        std::lock_guard lock(m_mutex);
        m_currentURI = uri;
        m_relTime = relTime;
        m_trackDuration = "1:00:00";
    }
    QString currentURI() const
    {
        std::lock_guard lock(m_mutex);
        return m_currentURI;
    }
    // Its transport state, as GetTransportInfo answers it (it follows the actions it makes: STOPPED
    // once it took a link, PLAYING, PAUSED_PLAYBACK, STOPPED again); set here as the renderer ends
    // by itself.
    void setTransportState(const QString& state)
    {
        std::lock_guard lock(m_mutex);
        m_transportState = state;
    }
    // Events never sent: SUBSCRIBE is answered (by default it is refused), and no NOTIFY follows.
    void acceptSubscriptionsWithoutEvents()
    {
        const FakeUpnpPeer::Reply granted{
            200, {{"SID", "uuid:fake-subscription"}, {"TIMEOUT", "Second-1800"}}, {}};
        for (const char* path : {"/avt/event", "/rc/event"}) {
            m_peer.setReply("SUBSCRIBE", path, granted);
            m_peer.setReply("UNSUBSCRIBE", path, {200, {}, {}});
        }
    }
    int subscribeCount() const { return m_peer.requestCount("SUBSCRIBE"); }
    // A Seek it makes lands this long after it was answered (it opens the media again); until then
    // it reports the position it had.
    void setSeekLandsAfter(int milliseconds)
    {
        std::lock_guard lock(m_mutex);
        m_seekLandsAfterMs = milliseconds;
    }
    // It says PLAYING at once on Play and opens the media this long after: until then it reports
    // 0:00:00 (and the length it reported before), and acknowledges a Seek and drops it.
    void setOpensMediaAfter(int milliseconds)
    {
        std::lock_guard lock(m_mutex);
        m_opensMediaAfterMs = milliseconds;
    }
    // Switched off without a goodbye: every connection is refused.
    void switchOff() { m_peer.stop(); }
    // The action is recorded and its answer held back until it is no longer stalled (30 s at most).
    void setStalled(const QString& action, bool stalled)
    {
        std::lock_guard lock(m_mutex);
        if (stalled)
            m_stalled.insert(action);
        else
            m_stalled.remove(action);
    }

private:
    FakeUpnpPeer::Reply answer(const mv::HttpRequest& request)
    {
        FakeUpnpPeer::Reply reply = answerAtOnce(request);
        const QByteArray soapAction = request.header("SOAPACTION");
        const QString name = QString::fromUtf8(soapAction.mid(soapAction.indexOf('#') + 1)).remove(u'"');
        for (int waited = 0; waited < 3000 && isStalled(name); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reply;
    }
    bool isStalled(const QString& action) const
    {
        std::lock_guard lock(m_mutex);
        return m_stalled.contains(action);
    }
    FakeUpnpPeer::Reply answerAtOnce(const mv::HttpRequest& request)
    {
        const QByteArray soapAction = request.header("SOAPACTION");
        const QString name = QString::fromUtf8(soapAction.mid(soapAction.indexOf('#') + 1)).remove(u'"');
        Action action{name, {}, request.body()};
        pugi::xml_document document;
        document.load_buffer(request.body().constData(), size_t(request.body().size()));
        const pugi::xml_node call = document.first_element_by_path("s:Envelope/s:Body").first_child();
        for (const pugi::xml_node& argument : call.children())
            action.arguments.insert(QString::fromUtf8(argument.name()),
                                    QString::fromUtf8(argument.text().get()));

        QByteArray servedType;
        if (name == "SetAVTransportURI" && isStrict()) {
            // The served resource, asked for as a renderer would (on the loopback address).
            const QUrl uri(action.arguments.value("CurrentURI"));
            const QByteArray path = uri.path().isEmpty() ? QByteArray("/") : uri.path().toUtf8();
            if (const auto head = mv::test::httpRequest(quint16(uri.port()), "HEAD", path))
                servedType = head->header("Content-Type");
        }
        std::lock_guard lock(m_mutex);
        m_actions.append(action);
        const QByteArray envelopeStart =
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
        const auto fault = [&](const QByteArray& code, const QByteArray& description) {
            return FakeUpnpPeer::Reply{
                500,
                {},
                envelopeStart +
                    "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                    code + "</errorCode><errorDescription>" + description +
                    "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
        };
        if (m_failing.contains(name))
            return fault("701", "Transition not available");
        if (name == "SetAVTransportURI" && m_strict &&
            (!DlnaSender::supportedMimeTypesFromSink(m_sink).contains(announcedMimeType(action)) ||
             QString::fromUtf8(servedType) != announcedMimeType(action)))
            return fault("714", "Illegal MIME-type");
        if (name == "SetAVTransportURI")
            m_currentURI = action.arguments.value("CurrentURI");
        if (name == "SetAVTransportURI" || name == "Stop") {
            m_transportState = "STOPPED";
        } else if (name == "Play") {
            m_transportState = "PLAYING";
            m_opensMediaAt =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(m_opensMediaAfterMs);
        } else if (name == "Pause") {
            m_transportState = "PAUSED_PLAYBACK";
        }
        const bool opening = std::chrono::steady_clock::now() < m_opensMediaAt;
        if (name == "Seek") {
            if (opening) {
                // not open yet: the seek is lost
            } else if (m_ignoredSeeks > 0) {
                --m_ignoredSeeks;
            } else if (m_seekLandsAfterMs > 0) {
                m_pendingLanding = landing(action.arguments.value("Target"));
                m_landsAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_seekLandsAfterMs);
            } else {
                m_relTime = landing(action.arguments.value("Target"));
            }
        }
        if (!m_pendingLanding.isEmpty() && std::chrono::steady_clock::now() >= m_landsAt) {
            m_relTime = m_pendingLanding;
            m_pendingLanding.clear();
        }
        QByteArray out;
        if (name == "GetTransportInfo") {
            out = "<CurrentTransportState>" + m_transportState.toUtf8() +
                  "</CurrentTransportState><CurrentTransportStatus>OK</CurrentTransportStatus>"
                  "<CurrentSpeed>1</CurrentSpeed>";
        } else if (name == "GetPositionInfo") {
            // As UPnP AV has a renderer answer: the track's URI among the rest.
            QString trackURI = m_currentURI.toHtmlEscaped();
            out = "<Track>1</Track><TrackDuration>" + m_trackDuration.toUtf8() +
                  "</TrackDuration><TrackMetaData></TrackMetaData><TrackURI>" + trackURI.toUtf8() +
                  "</TrackURI><RelTime>" + (opening ? QByteArray("0:00:00") : m_relTime.toUtf8()) +
                  "</RelTime><AbsTime>NOT_IMPLEMENTED</AbsTime>";
        } else if (name == "GetVolume") {
            out = "<CurrentVolume>" + QByteArray::number(m_volume) + "</CurrentVolume>";
        } else if (name == "GetProtocolInfo") {
            out = "<Source></Source><Sink>" + m_sink.toUtf8() + "</Sink>";
        }
        return {200,
                {},
                envelopeStart + "<u:" + name.toUtf8() + "Response xmlns:u=\"urn:x\">" + out +
                    "</u:" + name.toUtf8() + "Response></s:Body></s:Envelope>"};
    }

    // Where a seek to "H:MM:SS" ends up.
    QString landing(const QString& target) const
    {
        if (m_seekShortBy == 0 && m_keyFramesEvery == 0)
            return target;
        const QStringList parts = target.split(u':');
        int seconds = std::max(parts.value(0).toInt() * 3600 + parts.value(1).toInt() * 60 +
                                   parts.value(2).toInt() - m_seekShortBy,
                               0);
        if (m_keyFramesEvery > 0)
            seconds -= seconds % m_keyFramesEvery;
        return QString::asprintf("%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    }

    // The MIME type of the description's first resource (third part of its protocolInfo).
    static QString announcedMimeType(const Action& action)
    {
        pugi::xml_document didl;
        const QByteArray text = action.arguments.value("CurrentURIMetaData").toUtf8();
        didl.load_buffer(text.constData(), size_t(text.size()));
        const QString protocolInfo = QString::fromUtf8(
            didl.child("DIDL-Lite").child("item").child("res").attribute("protocolInfo").value());
        return protocolInfo.split(u':').value(2);
    }

    bool isStrict() const
    {
        std::lock_guard lock(m_mutex);
        return m_strict;
    }

    std::shared_ptr<UPPMediaRendererDevice> m_device;
    mutable std::mutex m_mutex;
    QList<Action> m_actions;
    QSet<QString> m_failing;
    QSet<QString> m_stalled;
    bool m_strict = false;
    int m_ignoredSeeks = 0;
    int m_seekShortBy = 0;
    int m_keyFramesEvery = 0;
    int m_seekLandsAfterMs = 0;
    int m_opensMediaAfterMs = 0;
    std::chrono::steady_clock::time_point m_opensMediaAt;
    QString m_pendingLanding; // where the last Seek lands, at m_landsAt
    std::chrono::steady_clock::time_point m_landsAt;
    QString m_transportState = "NO_MEDIA_PRESENT";
    int m_volume = 100;
    QString m_relTime = "0:00:00";
    QString m_trackDuration = "1:00:00";
    QString m_currentURI;
    QString m_sink = "http-get:*:video/x-matroska:*,http-get:*:audio/mpeg:*";
    // Last, so that it goes first: its server thread answers with the members above until it stops.
    FakeUpnpPeer m_peer;
};

class DlnaSenderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MVUserDefaults::store().setBool("SendStopBeforePlayingViaDLNA", false);
        MVUserDefaults::store().setInteger("PlaybackStartTimeout", 600);
        sender = std::make_shared<DlnaSender>(renderer.device());
        sender->setHost(&host);
        sender->setEventSubscriptionManager(&subscriptions);
        sender->setPollInterval(20);
        sender->setResumeCheckDelay(kResumeCheckDelayMs);
        sender->setResumeLandingWait(kResumeCheckDelayMs);
        sender->setResumeReadyWait(kResumeCheckDelayMs);
        host.current = sender.get();
        host.sender = sender.get();
        setURIsBeforeRow = renderer.count("SetAVTransportURI");
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/media/clip.mkv"));
        media = std::make_shared<ZRHLSMedia>("/media/clip.mkv");
        media->setDuration(3600);
        sender->setStreamingMedia(media);
        finishedObserver = mv::NotificationCenter::defaultCenter().addObserver(
            MVNotificationExternalPlaybackDidFinish, nullptr,
            [this](const mv::Notification&) { ++finished; });
    }
    void TearDown() override
    {
        sender->stopPlayback();
        MVUserDefaults::store().removeObjectForKey("SendStopBeforePlayingViaDLNA");
        MVUserDefaults::store().removeObjectForKey("PlaybackStartTimeout");
    }

    // Hands the link over and waits until the renderer was told to play.
    void handOver(const QString& link = "http://127.0.0.1:1/clip.mkv")
    {
        const int plays = renderer.count("Play");
        sender->setLink(link);
        sender->setMetadata("&lt;DIDL-Lite/&gt;");
        sender->setAVTransportURI();
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return renderer.count("Play") == plays + 1 && sender->isPolling(); }));
    }
    void event(const QString& transportState, const QString& transportStatus = "OK")
    {
        sender->eventReceived({{"SID", "uuid:s"},
                               {"Event", QVariantMap{{"TransportState", transportState},
                                                     {"TransportStatus", transportStatus}}}});
    }
    // A fresh sender and log, for the next row of a table.
    void restart()
    {
        // The sender that goes tells the renderer to stop when the renderer still holds its link
        // (it took the row's SetAVTransportURI, and the sender has not stopped): that Stop is in
        // before the next row counts what the renderer got (on a busy machine it may come after
        // the next row's first commands).
        const bool stops = sender->state() != MVDeviceSenderStateStopped &&
                           renderer.count("SetAVTransportURI") > setURIsBeforeRow &&
                           renderer.currentURI() == sender->link();
        const int stopsBefore = renderer.count("Stop");
        TearDown();
        if (stops)
            mv::test::waitUntil([&] { return renderer.count("Stop") > stopsBefore; });
        log.calls.clear();
        host.alertInfos.clear();
        finished = 0;
        SetUp();
    }
    // Waits until the poll has seen the position.
    void progressTo(const QString& relTime, double seconds)
    {
        renderer.setRelTime(relTime);
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == seconds; }));
    }

    FakeRenderer renderer;
    CallLog log;
    DlnaLostTargetHost host{log};
    UPPEventSubscriptionManager subscriptions;
    std::shared_ptr<DlnaSender> sender;
    std::shared_ptr<ZRHLSMedia> media;
    int finished = 0;
    mv::ObserverToken finishedObserver;
    // The renderer's SetAVTransportURIs before this row.
    int setURIsBeforeRow = 0;
};

TEST_F(DlnaSenderTest, HandsOverWithStopFirstWhenAskedEvenWhenStopFails)
{
    for (const bool stopFirst : {true, false}) {
        SCOPED_TRACE(stopFirst);
        FakeRenderer renderer;
        renderer.setFailing("Stop");
        MVUserDefaults::store().setBool("SendStopBeforePlayingViaDLNA", stopFirst);
        auto sender = std::make_shared<DlnaSender>(renderer.device());
        sender->setEventSubscriptionManager(&subscriptions);
        sender->setLink("http://127.0.0.1:1/clip.mkv?a=1&b=2");
        sender->setMetadata("&lt;DIDL-Lite/&gt;");
        sender->setAVTransportURI();
        EXPECT_EQ(sender->isWaitingForStopResponseBeforePlaying(), stopFirst);
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Play") == 1; }));
        const QStringList expected = stopFirst ? QStringList{"Stop", "SetAVTransportURI", "Play"}
                                               : QStringList{"SetAVTransportURI", "Play"};
        QStringList names = renderer.actionNames();
        names.removeAll("GetVolume"); // asked once playing, beside the hand-over
        EXPECT_EQ(names, expected);
        const Action set = renderer.actions("SetAVTransportURI").first();
        EXPECT_EQ(set.arguments.value("InstanceID"), "0");
        // Escaped exactly once on the wire.
        EXPECT_TRUE(set.body.contains("<CurrentURI>http://127.0.0.1:1/clip.mkv?a=1&amp;b=2</CurrentURI>"));
        EXPECT_EQ(set.arguments.value("CurrentURI"), "http://127.0.0.1:1/clip.mkv?a=1&b=2");
        EXPECT_EQ(set.arguments.value("CurrentURIMetaData"), "<DIDL-Lite/>");
        EXPECT_EQ(renderer.actions("Play").first().arguments.value("Speed"), "1");
        EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
        sender->stopPlayback();
    }

    // The STOPPED that answers the Stop before the hand-over ends nothing.
    MVUserDefaults::store().setBool("SendStopBeforePlayingViaDLNA", true);
    handOver();
    event("STOPPED");
    EXPECT_FALSE(sender->isWaitingForStopResponseBeforePlaying());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
}

// STOPPED is judged by what the renderer showed before it.
TEST_F(DlnaSenderTest, StoppedEventsAreJudgedByWhatTheRendererShowed)
{
    struct Case
    {
        const char* name;
        double duration;
        bool mirroring;
        bool playingFirst;       // a PLAYING event first
        const char* relTime;     // the progress the poll saw; null: none
        const char* relTimeLast; // then this report (a position reset at the end); null: none
        int playMs;              // played this long before STOPPED
        bool pollsFail;          // the polls fail (time out) while it plays on
        int finished;
        int stops;
        const char* alert;                   // null: none
        const char* trackDuration = nullptr; // the renderer's own length of our track; null: the media's
        const char* endState = "STOPPED";    // how the renderer says it stopped
    };
    const Case cases[] = {
        {"STOPPED before PLAYING: refused", 3600, false, false, nullptr, nullptr, 0, false, 0, 1,
         "Failed to play on the device"},
        {"STOPPED at once after PLAYING, no progress: refused", 3600, false, true, nullptr, nullptr, 0, false,
         0, 1, "Failed to play on the device"},
        {"stopped on the device at 100 of 3600", 3600, false, true, "0:01:40", nullptr, 0, false, 0, 1,
         nullptr},
        {"end: 3598 of 3600", 3600, false, true, "0:59:58", nullptr, 0, false, 1, 0, nullptr},
        {"end with the position reset to 0", 3600, false, false, "0:59:57", "0:00:00", 0, false, 1, 0,
         nullptr},
        // A renderer that shows 0 as it stops mid-film has not played to the end.
        {"stopped at 30:00 of 60:00 showing 0", 3600, false, false, "0:30:00", "0:00:00", 0, false, 0, 1,
         nullptr},
        {"no position ever, played about its 3 s", 3, false, true, nullptr, nullptr, 1500, false, 1, 0,
         nullptr},
        // A poll that failed is no position: the time played since the last answer counts.
        {"polls failing after 10 of 13 s, played on to the end", 13, false, true, "0:00:10", nullptr, 1500,
         true, 1, 0, nullptr},
        // A film of a few seconds, on a renderer asked once a second: where it played on to counts.
        {"a 2-s film, a position of 1 s, then 1.5 s without answers", 2, false, true, "0:00:01", nullptr,
         1500, true, 1, 0, nullptr},
        {"a 4-s film stopped in its first half", 4, false, true, "0:00:01", nullptr, 0, false, 0, 1, nullptr},
        // The renderer's own length of our track is the item's, either way.
        {"its own 192 s for a probed 200, played out", 200, false, true, "0:03:10", nullptr, 0, false, 1, 0,
         nullptr, "0:03:12"},
        {"its own 300 s for a probed 200, stopped at 197", 200, false, true, "0:03:17", nullptr, 0, false, 0,
         1, nullptr, "0:05:00"},
        {"NO_MEDIA_PRESENT at the end", 3600, false, true, "0:59:58", nullptr, 0, false, 1, 0, nullptr,
         nullptr, "NO_MEDIA_PRESENT"},
        {"NO_MEDIA_PRESENT mid-film", 3600, false, true, "0:30:00", nullptr, 0, false, 0, 1, nullptr, nullptr,
         "NO_MEDIA_PRESENT"},
        {"mirroring refused before PLAYING", 0, true, false, nullptr, nullptr, 0, false, 0, 1,
         "Could not mirror the screen to Fake Renderer"},
        {"mirroring stopped on the device after it played", 0, true, true, "0:00:05", nullptr, 0, false, 0, 1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        media->setDuration(c.duration);
        sender->beginResumePoint(0); // a stream of a file, as the media road begins it
        sender->setMirroring(c.mirroring);
        renderer.setRelTime("NOT_IMPLEMENTED", "NOT_IMPLEMENTED");
        handOver();
        if (c.playingFirst)
            event("PLAYING");
        // What it names as our track's length beside each position.
        const QString own = c.trackDuration ? QString::fromLatin1(c.trackDuration)
                                            : DlnaMetadataBuilder::secondsIntoTimeString(int(c.duration));
        for (const char* relTime : {c.relTime, c.relTimeLast}) {
            if (!relTime)
                continue;
            renderer.setRelTime(relTime, own);
            const double seconds = DlnaMetadataBuilder::timeInSecondsFromString(relTime);
            ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == seconds; }));
        }
        renderer.setFailing("GetPositionInfo", c.pollsFail);
        mv::test::spinEventLoop(std::chrono::milliseconds(c.playMs));
        renderer.setFailing("GetPositionInfo", false);
        event(c.endState);
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(log.count("host.stopPlayback"), c.stops);
        EXPECT_EQ(log.starting("host.alert"),
                  c.alert ? QStringList{QStringLiteral("host.alert ") + c.alert} : QStringList{});
        // A second STOPPED changes nothing.
        event("STOPPED");
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(log.count("host.stopPlayback"), c.stops);
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        EXPECT_FALSE(sender->isPolling());
    }
}

// Without events (the subscription refused, or granted and no NOTIFY ever sent) the poll asks the
// transport state too, and a renderer that says STOPPED or NO_MEDIA_PRESENT after playing ends the
// stream as its event would: finished at the end, a stop on the device elsewhere. A late event
// ends nothing a second time.
TEST_F(DlnaSenderTest, WithoutEventsThePollSeesTheEnd)
{
    const struct
    {
        const char* name;
        bool subscribed; // granted, no event sent; else refused
        const char* relTime;
        const char* endState;
        int finished;
        int stops;
    } cases[] = {
        {"subscription refused, played to the end", false, "0:59:59", "STOPPED", 1, 0},
        {"subscription refused, stopped on the device", false, "0:30:00", "STOPPED", 0, 1},
        {"events never sent, played to the end", true, "0:59:59", "STOPPED", 1, 0},
        {"events never sent, the media dropped at the end", true, "0:59:59", "NO_MEDIA_PRESENT", 1, 0},
        {"events never sent, the media dropped mid-film", true, "0:30:00", "NO_MEDIA_PRESENT", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (c.subscribed)
            renderer.acceptSubscriptionsWithoutEvents();
        sender->beginResumePoint(0);
        const int subscribes = renderer.subscribeCount();
        handOver();
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.subscribeCount() >= subscribes + 1; }));
        progressTo(c.relTime, DlnaMetadataBuilder::timeInSecondsFromString(c.relTime));
        // The poll asks its state once it shows progress, and reads PLAYING.
        const int asked = renderer.count("GetTransportInfo");
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetTransportInfo") > asked; }));
        EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
        renderer.setTransportState(c.endState);
        ASSERT_TRUE(mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStateStopped; }));
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(log.count("host.stopPlayback"), c.stops);
        EXPECT_EQ(log.starting("host.alert"), QStringList{});
        EXPECT_FALSE(sender->isPolling());
        event("STOPPED");
        EXPECT_EQ(finished, c.finished);
        EXPECT_EQ(log.count("host.stopPlayback"), c.stops);
    }
}

// Events, once they tell the state, are its source: the poll asks for positions only, one question
// at a time, and the end comes once, from the event.
TEST_F(DlnaSenderTest, EventsStayTheSourceOfTheState)
{
    sender->beginResumePoint(0);
    handOver();
    progressTo("0:00:10", 10);
    // Without events so far: the state is asked, never beside a position question.
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetTransportInfo") >= 2; }));
    renderer.setStalled("GetTransportInfo", true);
    const int asked = renderer.count("GetTransportInfo");
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetTransportInfo") > asked; }));
    const int positions = renderer.count("GetPositionInfo");
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_EQ(renderer.count("GetPositionInfo"), positions);
    renderer.setStalled("GetTransportInfo", false);

    event("PLAYING");
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= positions + 3; }));
    const int after = renderer.count("GetTransportInfo");
    progressTo("0:59:59", 3599);
    EXPECT_EQ(renderer.count("GetTransportInfo"), after);
    // A STOPPED that no event told is not heard: the renderer's events tell.
    renderer.setTransportState("STOPPED");
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
    event("STOPPED");
    event("STOPPED");
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(log.count("host.stopPlayback"), 0);
}

TEST_F(DlnaSenderTest, ErrorReportStopsWithTheAlert)
{
    handOver();
    event("PLAYING");
    event("TRANSITIONING", "ERROR_OCCURRED");
    EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert Failed to play on the device"});
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
}

TEST_F(DlnaSenderTest, StartCheckFollowsWhatTheRendererShows)
{
    struct Case
    {
        const char* name;
        bool mirroring;
        bool playing;        // a PLAYING event
        const char* relTime; // what the poll answers
        const char* trackDuration;
        const char* alert; // null: the check is cancelled and nothing happens
    };
    const Case cases[] = {
        {"nothing happens", false, false, "0:00:00", "0:00:00", "Playback did not start"},
        {"mirroring, nothing happens", true, false, "0:00:00", "0:00:00", "Playback did not start"},
        {"mirroring, PLAYING a live stream: 0 of 0", true, true, "0:00:00", "0:00:00", nullptr},
        {"PLAYING, no position reported", false, true, "NOT_IMPLEMENTED", "NOT_IMPLEMENTED", nullptr},
        {"PLAYING, position 0 of a known duration", false, true, "0:00:00", "0:10:00", nullptr},
        {"progress without PLAYING", false, false, "0:00:01", "0:10:00", nullptr},
        // A renderer that cannot read the file may say PLAYING and show nothing more.
        {"PLAYING, but 0 of 0 throughout", false, true, "0:00:00", "0:00:00", "Failed to play on the device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        MVUserDefaults::store().setInteger("PlaybackStartTimeout", 1);
        sender->setMirroring(c.mirroring);
        renderer.setRelTime(c.relTime, c.trackDuration);
        handOver();
        EXPECT_TRUE(sender->isPlaybackStartCheckPending());
        if (c.playing)
            event("PLAYING");
        if (c.alert) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
            EXPECT_EQ(log.starting("host.alert"), QStringList{QStringLiteral("host.alert ") + c.alert});
            if (QLatin1String(c.alert) == QLatin1String("Playback did not start")) {
                EXPECT_EQ(host.alertInfos.value(0), "The device did not start playing within 1 seconds.");
            }
            EXPECT_EQ(log.count("host.stopPlayback"), 1);
            EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        } else {
            // Cancelled, not fired: nothing follows.
            ASSERT_TRUE(mv::test::waitUntil([&] { return !sender->isPlaybackStartCheckPending(); }));
            mv::test::spinEventLoop(std::chrono::milliseconds(200));
            EXPECT_TRUE(log.starting("host.alert").isEmpty());
            EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
        }
    }
}

// A renderer may name our link in another form, or inside a link of its own, after it named it as
// we wrote it; or name something that is no network link at all. Neither ends our side, and the
// user's Stop reaches the renderer. A network link that carries nothing of ours is another
// sender's: our side ends without a word to the renderer.
TEST_F(DlnaSenderTest, OurLinkInAnotherFormStaysOurs)
{
    const QString name = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const QString ours = "http://127.0.0.1:1/" + name + "/stream.m3u8";
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(ours));
    const struct
    {
        const char* name;
        QString reported;
        bool another;
    } rows[] = {
        {"our host as a name", "http://localhost:1/" + name + "/stream.m3u8", false},
        {"the port dropped", "http://127.0.0.1/" + name + "/stream.m3u8", false},
        {"the path in lower case", ours.toLower(), false},
        {"a doubled slash", "http://127.0.0.1:1//" + name + "/stream.m3u8", false},
        {"an IPv4-mapped IPv6 host", "http://[::ffff:127.0.0.1]:1/" + name + "/stream.m3u8", false},
        {"the renderer's playlist holding our link", "http://192.0.2.50:8080/playlist.m3u8?src=" + encoded,
         false},
        {"a local proxy holding our link, encoded twice",
         "http://127.0.0.1:49152/proxy/" + QString::fromLatin1(QUrl::toPercentEncoding(encoded)), false},
        {"a queue URI", "x-renderer-queue:0a1b2c#0", false},
        {"a value without a scheme", "track 1", false},
        {"another sender's link", "http://10.9.9.9/other.mp4", true},
        {"another sender's link in upper case", "HTTP://10.9.9.9/OTHER.MP4", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        handOver(ours);
        // The renderer names our link as we wrote it first.
        progressTo("0:00:03", 3);
        renderer.playAnotherSendersLink(row.reported, "0:00:07");
        if (row.another) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
        } else {
            // The poll that reported the form has been handled: its position is ours.
            ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == 7; }));
            EXPECT_EQ(log.count("host.stopPlayback"), 0);
        }
        const int stops = renderer.count("Stop");
        sender->stopPlayback();
        if (row.another) {
            mv::test::spinEventLoop(std::chrono::milliseconds(300));
            EXPECT_EQ(renderer.count("Stop"), stops) << "not ours to stop";
        } else {
            EXPECT_TRUE(mv::test::waitUntil([&] { return renderer.count("Stop") == stops + 1; }));
        }
    }
}

// The resume seek is sent on the first sign of playing and checked against the positions that
// follow: a renderer that acknowledged it and plays on from elsewhere is asked again, a bounded
// number of times.
TEST_F(DlnaSenderTest, ResumeSeekIsCheckedAndRetried)
{
    // Followed at once: one Seek, even with a second PLAYING.
    sender->setResumePosition(95.5);
    handOver();
    EXPECT_EQ(renderer.count("Seek"), 0);
    event("PLAYING");
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Seek") == 1; }));
    const Action seek = renderer.actions("Seek").first();
    EXPECT_EQ(seek.arguments.value("Unit"), "REL_TIME");
    EXPECT_EQ(seek.arguments.value("Target"), "00:01:35");
    EXPECT_EQ(sender->resumePosition(), -1);
    event("PLAYING");
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == 95; }));
    mv::test::spinEventLoop(std::chrono::milliseconds(kResumeCheckDelayMs + 300));
    EXPECT_EQ(renderer.count("Seek"), 1);
    EXPECT_EQ(host.item->state(), MVPlaylistItemStatePlaying);

    // Acknowledged and ignored (the renderer was not ready): asked again until it follows, at
    // most kMaxResumeAttempts times.
    for (const int ignored : {1, 100}) {
        SCOPED_TRACE(ignored);
        restart();
        const int before = renderer.count("Seek");
        renderer.setRelTime("0:00:01");
        renderer.setIgnoredSeeks(ignored);
        sender->setResumePosition(600);
        handOver();
        event("PLAYING");
        const int expected = qMin(ignored + 1, DlnaSender::kMaxResumeAttempts);
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Seek") == before + expected; },
                                        std::chrono::seconds(15)));
        mv::test::spinEventLoop(std::chrono::milliseconds(kResumeCheckDelayMs + 500));
        EXPECT_EQ(renderer.count("Seek"), before + expected);
        EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target"), "00:10:00");
        renderer.setIgnoredSeeks(0);
    }

    // Refused (not ready yet), then the PLAYING event lost: the first position sends it again.
    restart();
    const int before = renderer.count("Seek");
    renderer.setFailing("Seek");
    renderer.setRelTime("0:00:00");
    sender->setResumePosition(300);
    handOver();
    event("PLAYING");
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Seek") == before + 1; }));
    renderer.setFailing("Seek", false);
    // It makes progress: the poll that sees it sends the seek again, which the renderer now follows.
    // (The position 2 s lasts one poll at most: the test waits for where playback settles.)
    renderer.setRelTime("0:00:02");
    ASSERT_TRUE(mv::test::waitUntil([&] { return sender->currentPosition() == 300; }));
    EXPECT_EQ(renderer.count("Seek"), before + 2);
    EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target"), "00:05:00");
}

// A renderer that acknowledges the resume seek and ignores it says 0:00:00 while it starts, then
// plays on from the start: the check keeps asking for the position until it reads one, and seeks
// again when that is far from the resume point; a renderer that never shows a position is given up
// after a bounded number of polls, with a line in the log.
TEST_F(DlnaSenderTest, ResumeIsCheckedUntilThePositionIsKnown)
{
    const struct
    {
        const char* name;
        int ignoredSeeks;
        const char* laterRelTime; // where it plays once started; null: it never shows a position
        int seeks;
        const char* logLine;
    } cases[] = {
        {"honoured at once", 0, "0:00:02", 1, "The renderer plays at the resume point (600 s)."},
        {"ignored once", 1, "0:00:02", 2, "The renderer plays at the resume point (600 s)."},
        {"ignored always", 100, "0:00:02", DlnaSender::kMaxResumeAttempts,
         "The renderer did not move to the resume point; playing on from where it is."},
        {"no position ever", 100, nullptr, 1,
         "The renderer reported no position in 10 polls; the resume point 600 s is not confirmed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        // Each poll after the acknowledged seek is a check.
        sender->setResumeCheckDelay(0);
        mv::test::StdoutCapture capture;
        renderer.setRelTime("0:00:00");
        renderer.setIgnoredSeeks(c.ignoredSeeks);
        const int before = renderer.count("Seek");
        sender->setResumePosition(600);
        handOver();
        event("PLAYING");
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Seek") == before + 1; }));
        // A few polls read 0:00:00 after the seek (a renderer still starting).
        const auto pollsAfterSeek = [&] {
            const QStringList names = renderer.actionNames();
            return names.mid(names.lastIndexOf("Seek")).count("GetPositionInfo");
        };
        ASSERT_TRUE(mv::test::waitUntil([&] { return pollsAfterSeek() >= 3; }));
        if (c.laterRelTime && c.ignoredSeeks > 0)
            renderer.setRelTime(c.laterRelTime);
        EXPECT_TRUE(
            mv::test::waitUntil([&] { return capture.peek().contains(QString("[DLNA] ") + c.logLine); },
                                std::chrono::seconds(5)));
        mv::test::spinEventLoop(std::chrono::milliseconds(300));
        EXPECT_EQ(renderer.count("Seek") - before, c.seeks);
        for (const Action& seek : renderer.actions("Seek").mid(before))
            EXPECT_EQ(seek.arguments.value("Target"), "00:10:00");
        renderer.setIgnoredSeeks(0);
    }
}

// A renderer seeks to the key frame at or before the resume point: a landing up to a key-frame
// interval short of it (0:09:55 for 0:10:00) is the resume made, and is not sought again; one
// further short is a seek the renderer did not make, asked again a bounded number of times.
TEST_F(DlnaSenderTest, AResumeSeekLandingOnTheKeyFrameBeforeThePointIsAccepted)
{
    const struct
    {
        int shortBy; // seconds short of the point where each seek lands
        int seeks;
        const char* logLine;
    } cases[] = {
        {0, 1, "The renderer plays at the resume point (600 s)."},
        {5, 1, "The renderer plays at 595 s, from the key frame before the resume point 600 s."},
        {10, 1, "The renderer plays at 590 s, from the key frame before the resume point 600 s."},
        {30, DlnaSender::kMaxResumeAttempts,
         "The renderer did not move to the resume point; playing on from where it is."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortBy);
        restart();
        sender->setResumeCheckDelay(0);
        mv::test::StdoutCapture capture;
        renderer.setRelTime("0:00:00");
        renderer.setSeekLandsShortBy(c.shortBy);
        const int before = renderer.count("Seek");
        sender->setResumePosition(600);
        handOver();
        event("PLAYING");
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return capture.peek().contains(QString("[DLNA] ") + c.logLine); },
                                std::chrono::seconds(15)))
            << capture.peek().join(u'\n').toStdString();
        // Polls go on after the verdict: no further seek comes of them.
        const int polls = renderer.count("GetPositionInfo");
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= polls + 2; }));
        EXPECT_EQ(renderer.count("Seek") - before, c.seeks);
        for (const Action& seek : renderer.actions("Seek").mid(before))
            EXPECT_EQ(seek.arguments.value("Target"), "00:10:00");
        renderer.setSeekLandsShortBy(0);
    }
}

// "Continue" from a small point: a renderer that drops the resume seek sent at once after PLAYING
// plays on from the start, and a position that the time played since PLAYING explains is no
// landing, however near the point it lies: the seek goes again. A renderer that follows lands on
// the key frame at or before the point (one every 10 s here); at 0 for a point under 10 s, which is
// the start again, so it is asked again a bounded number of times.
TEST_F(DlnaSenderTest, AResumeSeekToASmallPointIsMadeToo)
{
    const struct
    {
        int point;
        bool dropsFirstSeek;
        int seeks;
        const char* logLine;
    } cases[] = {
        {12, false, 1, "The renderer plays at the resume point (10 s)."},
        {12, true, 2, "The renderer plays at the resume point (10 s)."},
        {13, true, 2, "The renderer plays at 10 s, from the key frame before the resume point 13 s."},
        {10, true, 2, "The renderer plays at the resume point (10 s)."},
        {9, true, DlnaSender::kMaxResumeAttempts,
         "The renderer did not move to the resume point; playing on from where it is."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point << (c.dropsFirstSeek ? ", the first seek dropped" : ""));
        restart();
        mv::test::StdoutCapture capture;
        // It plays from its start when PLAYING is seen.
        renderer.setRelTime("0:00:01");
        renderer.setKeyFramesEvery(10);
        renderer.setIgnoredSeeks(c.dropsFirstSeek ? 1 : 0);
        const int before = renderer.count("Seek");
        sender->setResumePosition(float(c.point));
        handOver();
        event("PLAYING");
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return capture.peek().contains(QString("[DLNA] ") + c.logLine); },
                                std::chrono::seconds(20)))
            << capture.peek().join(u'\n').toStdString();
        // Polls go on after the verdict: no further seek comes of them.
        const int polls = renderer.count("GetPositionInfo");
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= polls + 2; }));
        EXPECT_EQ(renderer.count("Seek") - before, c.seeks);
        renderer.setKeyFramesEvery(0);
        renderer.setIgnoredSeeks(0);
    }
}

// A renderer that lands the resume seek a few seconds after answering it reports positions from the
// start until then: they are no verdict, and the point is reached in one seek, however small. One
// that drops the seek is asked again.
TEST_F(DlnaSenderTest, AResumeSeekLandedLateIsMadeInOneSeek)
{
    const struct
    {
        int point;
        bool dropsFirstSeek;
        int seeks;
        const char* logLine;
    } cases[] = {
        {3, false, 1, "The renderer plays at the resume point (3 s)."},
        {10, false, 1, "The renderer plays at the resume point (10 s)."},
        {30, true, 2, "The renderer plays at 1 s, not at the resume point 30 s; seeking again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.point << (c.dropsFirstSeek ? ", the first seek dropped" : ""));
        restart();
        sender->setResumeLandingWait(mv::test::scaledMs(DlnaSender::kResumeLandingWaitMs));
        mv::test::StdoutCapture capture;
        renderer.setRelTime("0:00:01");
        renderer.setSeekLandsAfter(2500);
        renderer.setIgnoredSeeks(c.dropsFirstSeek ? 1 : 0);
        const int before = renderer.count("Seek");
        sender->setResumePosition(float(c.point));
        handOver();
        event("PLAYING");
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return capture.peek().contains(QString("[DLNA] ") + c.logLine); },
                                std::chrono::seconds(30)))
            << capture.peek().join(u'\n').toStdString();
        const QString point = QString("The renderer plays at the resume point (%1 s).").arg(c.point);
        ASSERT_TRUE(mv::test::waitUntil([&] { return capture.peek().contains(QString("[DLNA] ") + point); },
                                        std::chrono::seconds(30)));
        const int polls = renderer.count("GetPositionInfo");
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= polls + 2; }));
        EXPECT_EQ(renderer.count("Seek") - before, c.seeks);
        EXPECT_EQ(sender->currentPosition(), c.point);
        renderer.setSeekLandsAfter(0);
        renderer.setIgnoredSeeks(0);
    }
}

// A renderer that says PLAYING while it still opens the media drops a seek until then, and may
// report the previous track's length meanwhile: the resume seek waits for a position above 0 and
// lands in one. One that reports no position gets it at once; one still at 0, a while after PLAYING.
TEST_F(DlnaSenderTest, TheResumeSeekWaitsUntilTheRendererPlaysTheMedia)
{
    constexpr int kStillAtZeroWaitMs = 1000;
    const struct
    {
        const char* name;
        const char* relTime;
        int opensAfterMs;
        int readyWaitMs;
    } cases[] = {
        {"opens the media after PLAYING", "0:00:01", 1500, 600000},
        {"reports no position", "NOT_IMPLEMENTED", 0, 600000},
        {"still at 0", "0:00:00", 0, kStillAtZeroWaitMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        sender->setResumeReadyWait(c.readyWaitMs);
        mv::test::StdoutCapture capture;
        renderer.setRelTime(c.relTime);
        renderer.setOpensMediaAfter(c.opensAfterMs);
        const int before = renderer.count("Seek");
        sender->setResumePosition(30);
        handOver();
        QElapsedTimer sincePlaying;
        sincePlaying.start();
        event("PLAYING");
        ASSERT_TRUE(
            mv::test::waitUntil([&] { return renderer.count("Seek") > before; }, std::chrono::seconds(20)));
        if (c.readyWaitMs == kStillAtZeroWaitMs) {
            EXPECT_GE(sincePlaying.elapsed(), kStillAtZeroWaitMs);
        }
        // (The fake reports the position it was sent to, also where it reported none before.)
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return capture.peek().contains("[DLNA] The renderer plays at the resume point (30 s)."); },
            std::chrono::seconds(20)))
            << capture.peek().join(u'\n').toStdString();
        EXPECT_EQ(renderer.count("Seek") - before, 1) << capture.peek().join(u'\n').toStdString();
        renderer.setOpensMediaAfter(0);
    }
}

// Quitting while a file plays tells the renderer to stop before the program ends, and waits for
// its answer, ending soon after it; a renderer that does not answer holds the quit no longer than
// the bound.
TEST_F(DlnaSenderTest, QuitStopsTheRendererAndWaitsABoundedTime)
{
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers" : "does not answer");
        restart();
        handOver();
        event("PLAYING");
        renderer.setStalled("Stop", !answers);
        const int stops = renderer.count("Stop");
        mv::test::ControllerQuitRig rig(sender);
        const qint64 took = rig.quit();
        EXPECT_EQ(renderer.count("Stop"), stops + 1);
        EXPECT_LE(took, AppDelegate::kQuitStopTimeoutMs + mv::test::scaledMs(1500));
        if (answers) {
            // The answer ends the wait, well before the bound.
            EXPECT_LT(took, AppDelegate::kQuitStopTimeoutMs * 3 / 4);
        } else {
            EXPECT_GE(took, AppDelegate::kQuitStopTimeoutMs * 9 / 10);
        }
        renderer.setStalled("Stop", false);
    }
}

// A renderer that reports no position is shown, and resumed, at the time it spent playing.
TEST_F(DlnaSenderTest, PositionOfARendererThatReportsNoneIsTheTimePlayed)
{
    QList<double> positions;
    const auto observer = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, sender.get(), [&](const mv::Notification& n) {
            positions.append(n.userInfo.value(MVUserInfoKeyPosition).toDouble());
        });
    const auto polls = [&](int more) {
        const int target = renderer.count("GetPositionInfo") + more;
        return mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= target; });
    };
    renderer.setRelTime("NOT_IMPLEMENTED", "NOT_IMPLEMENTED");
    handOver();
    event("PLAYING");
    ASSERT_TRUE(mv::test::waitUntil([&] { return !positions.isEmpty() && positions.last() >= 0.6; }))
        << "the time played is shown";

    // Paused: however many polls pass, the position stands still.
    event("PAUSED_PLAYBACK");
    ASSERT_TRUE(polls(2));
    const double atPause = positions.last();
    ASSERT_TRUE(polls(25));
    EXPECT_EQ(positions.last(), atPause) << "the pause was counted";

    event("PLAYING");
    ASSERT_TRUE(mv::test::waitUntil([&] { return positions.last() >= atPause + 0.5; }));
    const double atStop = positions.last();
    sender->stopPlayback();
    EXPECT_GE(host.item->lastStoppedTime(), 1);
    EXPECT_LE(host.item->lastStoppedTime(), int(atStop) + 1);
}

// A renderer that stops answering (switched off without a goodbye) is lost after a bounded run
// of unanswered polls: the stream ends with the alert that names it, and the resume point stays.
TEST_F(DlnaSenderTest, UnansweredPollsEndTheStreamAsALostTarget)
{
    sender->setLostRendererTimeout(300);
    handOver();
    progressTo("0:00:07", 7);
    renderer.switchOff();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
    EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert Fake Renderer is no longer available"});
    EXPECT_EQ(log.count("host.restartDiscovery"), 1);
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
    EXPECT_FALSE(sender->isPolling());
    EXPECT_EQ(host.item->lastStoppedTime(), 7);

    // A hand-over to it names the way to it, not an error of the device.
    restart();
    sender->setLink("http://127.0.0.1:1/clip.mkv");
    sender->setAVTransportURI();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
    EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert Failed to play on the device"});
    EXPECT_TRUE(host.alertInfos.value(0).startsWith("Mirvane could not reach Fake Renderer: "))
        << host.alertInfos.value(0).toStdString();
}

// A renderer that stops answering has played nothing since its last answer: the resume point is
// where it was then (it said 0:00:00 and died; 2.5 s of refused polls add nothing).
TEST_F(DlnaSenderTest, ARendererThatStopsAnsweringAddsNoPlayingTime)
{
    sender->setLostRendererTimeout(2500);
    handOver();
    event("PLAYING");
    mv::test::spinEventLoop(std::chrono::milliseconds(100)); // a few answered polls of 0:00:00
    renderer.switchOff();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
    EXPECT_EQ(host.item->lastStoppedTime(), 0);
}

// A film resumed at its stored point of 60 s: until the renderer has played a second past that
// point, nothing it reports moves the stored point. One that plays from the start (the resume seek
// not taken yet), or shows nothing, and then fails leaves 60 s; one that plays on past the point
// stores where it stopped.
TEST_F(DlnaSenderTest, TheStoredResumePointChangesOnlyOncePlaybackBegan)
{
    const struct
    {
        const char* name;
        const char* relTime; // what the renderer shows once PLAYING; null: it never plays
        double position;     // the position read from it
        bool fails;          // else the user stops
        int stored;
        bool stoppedShowingZero = false; // before the user's stop it stopped, showing 0:00:00
    } cases[] = {
        {"at 0:00:02, then an error", "0:00:02", 2, true, 60},
        {"nothing, then STOPPED", nullptr, 60, true, 60},
        {"at 0:01:06, then the user's stop", "0:01:06", 66, false, 66},
        {"at 0:01:06, STOPPED showing 0:00:00, then the user's stop", "0:01:06", 66, false, 66, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        renderer.setRelTime("0:00:00");
        renderer.setFailing("Seek"); // the resume seek is not taken
        host.item->setLastStoppedTime(60);
        sender->play(host.item->URL(), 60);
        sender->setStreamingMedia(media); // as the media road leaves it for the hand-over
        handOver();
        if (c.relTime) {
            event("PLAYING");
            progressTo(c.relTime, c.position);
        }
        if (c.stoppedShowingZero) {
            progressTo("0:00:00", 0);
            event("STOPPED");
        }
        if (c.fails) {
            event("STOPPED", c.relTime ? "ERROR_OCCURRED" : "OK");
            ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
        } else {
            sender->stopPlayback();
        }
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        EXPECT_EQ(host.item->lastStoppedTime(), c.stored);
        EXPECT_EQ(finished, 0);
    }
    renderer.setFailing("Seek", false);
}

// The volume slider starts at the renderer's volume and follows its volume events.
TEST_F(DlnaSenderTest, TheRenderersVolumeIsReadAndFollowed)
{
    MVUserDefaults::setVolume(20);
    int notices = 0;
    const auto observer = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationPlayerVolumeDidChange, sender.get(), [&](const mv::Notification&) { ++notices; });
    renderer.setVolume(100);
    handOver();
    ASSERT_TRUE(mv::test::waitUntil([&] { return MVUserDefaults::volume() == 100.f; }));
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(renderer.actions("GetVolume").value(0).arguments.value("Channel"), "Master");
    const struct
    {
        const char* volume;
        float setting;
    } events[] = {{"37", 37.f}, {"37", 37.f}, {"250", 100.f}, {"loud", 100.f}};
    for (const auto& e : events) {
        sender->eventReceived(
            {{"SID", "uuid:rc"}, {"Event", QVariantMap{{"Volume", QString::fromLatin1(e.volume)}}}});
        EXPECT_EQ(MVUserDefaults::volume(), e.setting) << e.volume;
    }
    EXPECT_EQ(notices, 3); // 100, 37, 100: a value already shown is not announced again
    MVUserDefaults::store().removeObjectForKey("Volume");
}

// The poll's answer is logged when it tells something new, not once a second.
TEST_F(DlnaSenderTest, APollsAnswerIsLoggedWhenItChanges)
{
    double duration = 0;
    const auto observer = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, sender.get(),
        [&](const mv::Notification& n) { duration = n.userInfo.value(MVUserInfoKeyDuration).toDouble(); });
    const auto polls = [&](int more) {
        const int target = renderer.count("GetPositionInfo") + more;
        return mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= target; });
    };
    handOver();
    progressTo("0:00:07", 7);
    testing::internal::CaptureStdout();
    // (No ASSERT while the output is captured: it must be given back.)
    const bool sameAnswers = polls(15);
    renderer.setRelTime("0:05:00"); // a jump
    const bool jumpSeen = mv::test::waitUntil([&] { return sender->currentPosition() == 300; }) && polls(5);
    renderer.setRelTime("0:05:00", "2:00:00"); // another duration
    const bool durationSeen = mv::test::waitUntil([&] { return duration == 7200; }) && polls(5);
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(sameAnswers && jumpSeen && durationSeen) << out.toStdString();
    EXPECT_EQ(out.count("[DLNA] Position Info:"), 2) << out.toStdString();
    EXPECT_EQ(out.count("TrackDuration = 2:00:00"), 1);
}

// The HLS road for real (ffmpeg segments a tone, the stream's own server serves it) to a fake
// renderer.
// A send that cannot leave, tracked as the quit tracks sends: its reader takes nothing. end()
// lets it go and runs what waited for it.
class HeldBackSend
{
public:
    bool start()
    {
        if (!m_reader.listen(QHostAddress::LocalHost))
            return false;
        m_socket.connectToHost(QHostAddress::LocalHost, m_reader.serverPort());
        if (!m_socket.waitForConnected(mv::test::scaledMs(5000)))
            return false;
        m_socket.write(QByteArray(64 * 1024 * 1024, 'x'));
        mv::test::spinEventLoop(std::chrono::milliseconds(50));
        mv::SendsInFlight::instance().track(&m_socket);
        return m_socket.bytesToWrite() > 0;
    }
    void end()
    {
        m_socket.abort();
        mv::SendsInFlight::instance().runWaitingActions();
    }

private:
    QTcpServer m_reader;
    QTcpSocket m_socket;
};

class DlnaSenderHLSTest : public DlnaSenderTest
{
protected:
    // While it lives, the stream's segmenting runs make a segment only once the test allows it
    // (the first `allowed` at once): ffmpeg makes a tone's segments faster than a busy machine
    // reads its output, so the segments of a seek far ahead could be made already. Other runs (the
    // probe) are ffmpeg's own.
    class GatedSegmenting
    {
    public:
        GatedSegmenting(const QString& folder, int segments, int allowed)
            : m_fake(folder, QByteArray::number(segments)), m_wrapper(folder + QStringLiteral("/ffmpeg"))
        {
            m_fake.allow(allowed);
            mv::test::MediaFixtures::writeScript(
                m_wrapper, "#!/bin/sh\ncase \"$*\" in *%d.ts) exec /usr/bin/python3 " +
                               (mv::test::sourceDir() + "/tests/fakes/fake_ffmpeg_segmenter.py").toUtf8() +
                               " \"$@\" ;; esac\nexec /usr/bin/ffmpeg \"$@\"\n");
            m_ffmpeg =
                std::make_unique<mv::test::ScopedEnvironmentVariable>("MIRVANE_FFMPEG", m_wrapper.toUtf8());
        }
        // Every segment below `limit`.
        bool allow(int limit) const { return m_fake.allow(limit); }

    private:
        mv::test::FakeSegmenterFFmpeg m_fake;
        QString m_wrapper;
        std::unique_ptr<mv::test::ScopedEnvironmentVariable> m_ffmpeg;
    };

    void SetUp() override
    {
        DlnaSenderTest::SetUp();
        MVUserDefaults::store().setBool("UseNativePlayback", false);
    }
    void TearDown() override
    {
        DlnaSenderTest::TearDown();
        MVUserDefaults::store().removeObjectForKey("UseNativePlayback");
        MVUserDefaults::store().removeObjectForKey("DontAskAgainSeekWhenHLS");
        MVUserDefaults::store().removeObjectForKey("StreamingBufferDuration");
    }
    // A tone in a file of the given extension (a Matroska file counts as a video: its first
    // buffer is the buffer setting, not the whole file as for audio files).
    QString tone(int seconds, const QString& extension = QStringLiteral("wav"))
    {
        const QString path = folder.filePath(QStringLiteral("tone%1.%2").arg(seconds).arg(extension));
        if (!QFile::exists(path) &&
            !mv::test::MediaFixtures::runFFmpeg(
                {"-f", "lavfi", "-i", QStringLiteral("sine=duration=%1").arg(seconds), path}))
            return {};
        return path;
    }
    // Plays the file and waits until the renderer was told to play it (or an alert came).
    void playHLS(const QString& path)
    {
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        const int plays = renderer.count("Play");
        sender->play(QUrl::fromLocalFile(path), 0);
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return renderer.count("Play") > plays || !log.starting("host.alert").isEmpty(); },
            std::chrono::seconds(60)));
    }
    // What the renderer gets when it fetches the segment that holds `second`, reading the stream's
    // playlist for its address as a renderer does (5-s segments): the segment's bytes, empty if
    // either request failed.
    QByteArray segmentAt(int second)
    {
        const quint16 port = sender->hlsServer()->listeningPort();
        const auto get = [port](const QByteArray& target) -> std::optional<mv::test::HttpReply> {
            auto reply =
                std::async(std::launch::async, [=] { return mv::test::httpRequest(port, "GET", target); });
            if (!mv::test::waitUntil(
                    [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                    std::chrono::seconds(60)))
                return std::nullopt;
            return reply.get();
        };
        const QByteArray playlistPath = sender->hlsServer()->pathPrefix().toUtf8() + "/stream/0.m3u8";
        const auto playlist = get(playlistPath);
        if (!playlist || playlist->status != 200)
            return {};
        QList<QByteArray> entries;
        for (const QByteArray& line : playlist->body.split('\n')) {
            if (!line.trimmed().isEmpty() && !line.startsWith('#'))
                entries.append(line.trimmed());
        }
        const QByteArray entry = entries.value(second / 5);
        if (entry.isEmpty())
            return {};
        const QUrl url = QUrl("http://127.0.0.1" + QString::fromUtf8(playlistPath))
                             .resolved(QUrl(QString::fromUtf8(entry)));
        const auto reply = get(url.path(QUrl::FullyEncoded).toUtf8());
        return reply && reply->status == 200 && reply->complete ? reply->body : QByteArray();
    }
    // The stream's codecs as an independent client reads them from the stream's server.
    static QString probe(const QString& link)
    {
        QUrl url(link);
        url.setHost("127.0.0.1");
        QProcess ffprobe;
        ffprobe.start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                  url.toString()});
        if (!ffprobe.waitForFinished(mv::test::scaledMs(60000)))
            ffprobe.kill();
        return QString::fromUtf8(ffprobe.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir folder;
};

// A renderer that checks the type of SetAVTransportURI against its Sink list gets HLS in the
// spelling its list uses and plays it; one whose list names no HLS type gets
// "application/x-mpegURL", and its 714 refusal gives the alert that names it and the type.
TEST_F(DlnaSenderHLSTest, StrictRendererGetsTheHLSTypeOfItsSink)
{
    const QString path = tone(8);
    ASSERT_FALSE(path.isEmpty());
    const struct
    {
        const char* sink;
        const char* announced;
        bool refused;
    } cases[] = {
        {"http-get:*:audio/mpeg:*,http-get:*:video/x-mpegurl:*", "video/x-mpegurl", false},
        {"http-get:*:audio/mpeg:*,http-get:*:video/mp4:*", "application/x-mpegURL", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        restart();
        renderer.setStrict(true);
        renderer.setSink(c.sink);
        const int sets = renderer.count("SetAVTransportURI");
        const int plays = renderer.count("Play");
        playHLS(path);
        EXPECT_EQ(renderer.count("SetAVTransportURI"), sets + 1);
        EXPECT_EQ(sender->transferMimeType(), c.announced);
        EXPECT_TRUE(renderer.actions("SetAVTransportURI")
                        .last()
                        .arguments.value("CurrentURIMetaData")
                        .contains(QStringLiteral("protocolInfo=\"http-get:*:%1:*;").arg(c.announced)));
        if (c.refused) {
            EXPECT_EQ(renderer.count("Play"), plays);
            EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert Failed to play on the device"});
            EXPECT_EQ(host.alertInfos.value(0), "Fake Renderer does not accept the stream's type "
                                                "application/x-mpegURL (UPnP error 714, Illegal MIME-type).");
            EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        } else {
            EXPECT_EQ(renderer.count("Play"), plays + 1);
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
            const QString codecs = probe(sender->link());
            EXPECT_TRUE(codecs.startsWith("mp3")) << codecs.toStdString();
        }
    }
}

// A strict renderer compares the type of the answer to its HEAD with the type announced: a video
// gets a video or application HLS type of its list (not its playlist-of-tracks type) and is
// answered with that very type.
TEST_F(DlnaSenderHLSTest, StrictRendererIsServedTheTypeAnnounced)
{
    const QString path = tone(8, "mkv");
    ASSERT_FALSE(path.isEmpty());
    renderer.setStrict(true);
    renderer.setSink("http-get:*:audio/x-mpegurl:*,http-get:*:application/vnd.apple.mpegurl:*");
    const int plays = renderer.count("Play");
    playHLS(path);
    EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    EXPECT_EQ(sender->transferMimeType(), "application/vnd.apple.mpegurl");
    EXPECT_EQ(renderer.count("Play"), plays + 1);
}

// Mirroring takes its MPEG-TS type from the Sink list and the file server answers with that very
// type; a renderer whose list names none refuses the default one, and the alert names it.
TEST_F(DlnaSenderTest, MirroringIsServedTheMpegTsTypeOfTheSink)
{
    QTemporaryDir scripts;
    const QString fake = scripts.filePath("ffmpeg");
    ASSERT_TRUE(mv::test::MediaFixtures::writeScript(fake, "#!/bin/sh\nexec sleep 60\n"));
    mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", fake.toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    MVFileServer fileServer;
    fileServer.setLoopbackOnly(true);
    fileServer.setCaptureStreamProvider([] { return nullptr; });
    ASSERT_TRUE(fileServer.start(0));
    const struct
    {
        const char* sink;
        const char* type;
        bool refused;
    } cases[] = {
        {"http-get:*:video/mp4:*,http-get:*:video/mp2t:*,http-get:*:video/vnd.dlna.mpeg-tts:*", "video/mp2t",
         false},
        {"http-get:*:video/MPEG:DLNA.ORG_PN=MPEG_TS_SD_EU", "video/MPEG", false},
        {"http-get:*:video/vnd.dlna.mpeg-tts:*", "video/vnd.dlna.mpeg-tts", false},
        {"http-get:*:video/mp4:*", "video/vnd.dlna.mpeg-tts", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sink);
        restart();
        host.filePort = [&] { return fileServer.listeningPort(); };
        host.serveCapture = [&] { return fileServer.serveCaptureStream(); };
        host.captureContentType = [&](const QString& type) {
            fileServer.setCaptureContentType(type.toUtf8());
        };
        renderer.setStrict(true);
        renderer.setSink(c.sink);
        const int plays = renderer.count("Play");
        sender->startMirroring();
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return renderer.count("Play") > plays || !log.starting("host.alert").isEmpty(); }));
        EXPECT_EQ(sender->transferMimeType(), c.type);
        EXPECT_EQ(fileServer.captureContentType(), c.type);
        // The renderer is handed the stream under the name of this session.
        EXPECT_TRUE(sender->link().endsWith(QLatin1Char('/') + fileServer.captureStreamName()))
            << sender->link().toStdString();
        if (c.refused) {
            EXPECT_EQ(host.alertInfos.value(0),
                      QStringLiteral("Fake Renderer does not accept the stream's type %1 (UPnP error 714, "
                                     "Illegal MIME-type).")
                          .arg(c.type));
        } else {
            EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        }
        sender->stopPlayback();
    }
}

// The screen capture's ffmpeg ends by itself while the renderer plays the mirroring stream:
// mirroring ends (the renderer is told to stop) with the capture alert, which gives ffmpeg's last
// error line.
TEST_F(DlnaSenderTest, ACaptureThatEndsByItselfEndsMirroringWithTheAlert)
{
    QTemporaryDir scripts;
    const QString fake = scripts.filePath("ffmpeg");
    const QString go = scripts.filePath("go");
    ASSERT_TRUE(mv::test::MediaFixtures::writeScript(
        fake, QStringLiteral("#!/bin/sh\n"
                             "while [ ! -e '%1' ]; do sleep 0.02; done\n"
                             "echo '[x11grab @ 0x1] [error] Failed to get xcb image' >&2\n"
                             "echo '[error] :0+0,0: Generic error in an external library' >&2\n"
                             "exit 1\n")
                  .arg(go)
                  .toUtf8()));
    mv::test::ScopedEnvironmentVariable ffmpeg("MIRVANE_FFMPEG", fake.toUtf8());
    mv::test::ScopedEnvironmentVariable pulse("PULSE_SERVER", "unix:/nonexistent/mirvane-socket");
    MVFileServer fileServer;
    fileServer.setLoopbackOnly(true);
    fileServer.setCaptureStreamProvider([] { return nullptr; });
    ASSERT_TRUE(fileServer.start(0));
    host.filePort = [&] { return fileServer.listeningPort(); };
    host.serveCapture = [&] { return fileServer.serveCaptureStream(); };
    sender->startMirroring();
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Play") == 1; }));
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    const int stops = renderer.count("Stop");

    QFile goFile(go);
    ASSERT_TRUE(goFile.open(QIODevice::WriteOnly));
    goFile.close();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("host.alert").isEmpty(); }));
    EXPECT_EQ(log.starting("host.alert"),
              QStringList{"host.alert Could not mirror the screen to Fake Renderer"});
    EXPECT_TRUE(host.alertInfos.value(0).endsWith(":0+0,0: Generic error in an external library"))
        << host.alertInfos.value(0).toStdString();
    EXPECT_EQ(log.count("host.stopPlayback"), 1);
    EXPECT_FALSE(sender->isMirroring());
    EXPECT_FALSE(MVCaptureEngine::sharedCaptureEngine().isRecording());
    EXPECT_TRUE(mv::test::waitUntil([&] { return renderer.count("Stop") > stops; }));
}

// Seeks into a part of the stream not segmented yet: other renderers pause, the segments are
// made, then they seek and play; a Samsung renderer gets the stream anew from the target's
// segment instead of a Seek.
TEST_F(DlnaSenderHLSTest, SeekIntoAMissingSegmentPreCachesFirst)
{
    const QString path = tone(300, "mkv"); // 60 segments; the first buffer holds 4
    ASSERT_FALSE(path.isEmpty());
    for (const bool samsung : {false, true}) {
        SCOPED_TRACE(samsung);
        restart();
        const GatedSegmenting segmenting(folder.path(), 60, 8);
        renderer.device()->setManufacturer(samsung ? "Samsung Electronics" : "Acme");
        MVUserDefaults::store().setBool("DontAskAgainSeekWhenHLS", true);
        MVUserDefaults::store().setFloat("StreamingBufferDuration", 20);
        playHLS(path);
        ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        const int sets = renderer.count("SetAVTransportURI");
        const int plays = renderer.count("Play");
        const int seeks = renderer.count("Seek");
        const int pauses = renderer.count("Pause");
        sender->seek(252);
        EXPECT_TRUE(sender->isCachingInProgress());
        // Making the segments takes longer than the Pause's way to the renderer; the Seek, sent
        // on a connection of its own once they are made, would otherwise race it.
        if (!samsung) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Pause") == pauses + 1; }));
        }
        ASSERT_TRUE(segmenting.allow(60));
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Play") == plays + 1; },
                                        std::chrono::seconds(60)));
        EXPECT_FALSE(sender->isCachingInProgress());
        if (samsung) {
            EXPECT_EQ(renderer.count("Seek"), seeks);
            EXPECT_EQ(renderer.count("SetAVTransportURI"), sets + 1);
            EXPECT_EQ(sender->streamingMedia()->startingSegmentNumber(), 50);
        } else {
            EXPECT_EQ(renderer.count("SetAVTransportURI"), sets);
            ASSERT_EQ(renderer.count("Seek"), seeks + 1);
            EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target"), "00:04:12");
            QStringList names = renderer.actionNames();
            // Queries (the position poll, the volume read when the stream starts) may come in
            // between; the order of the commands is what counts.
            names.removeAll("GetPositionInfo");
            names.removeAll("GetTransportInfo");
            names.removeAll("GetVolume");
            EXPECT_EQ(names.mid(names.lastIndexOf("Seek") - 1),
                      QStringList({"Pause", "Seek", "Pause", "Play"}))
                << names.join(' ').toStdString();
        }
    }
}

// The user's last seek wins, whatever the order of seeks into segments made (the first 20 s) and
// into segments not made yet: the renderer ends up playing at the last target and is served the
// segment there. A pre-caching that a later seek overtook neither seeks nor resumes once its
// segments are made, nor does the Seek of an earlier pre-caching that the renderer answers after
// the user sought elsewhere. Nothing here waits on how far ffmpeg got: a run from 250 s of this
// tone may well end before the segmenter would have rested.
TEST_F(DlnaSenderHLSTest, TheLastSeekWinsOverAnEarlierOneStillPreparing)
{
    const QString path = tone(300, "mkv"); // 60 segments; the first buffer holds 4
    ASSERT_FALSE(path.isEmpty());
    const struct
    {
        const char* name;
        float first;
        float second;
        bool secondWhileFirstSeeks; // once the first one's Seek is sent, before its answer
        const char* target;
    } cases[] = {
        {"made, then not made", 10, 252, false, "00:04:12"},
        {"not made, then made", 252, 10, false, "00:00:10"},
        {"not made, then not made", 252, 152, false, "00:02:32"},
        {"not made, then not made while the first seeks", 252, 152, true, "00:02:32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        MVUserDefaults::store().setFloat("StreamingBufferDuration", 20);
        playHLS(path);
        ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        const int seeks = renderer.count("Seek");
        renderer.setStalled("Seek", c.secondWhileFirstSeeks);
        sender->seek(c.first);
        if (c.secondWhileFirstSeeks) {
            ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Seek") == seeks + 1; },
                                            std::chrono::seconds(60)));
        }
        sender->seek(c.second);
        renderer.setStalled("Seek", false);

        // Settled: nothing pre-caches and the renderer was told to play after the last Seek.
        const auto commands = [&] {
            QStringList names = renderer.actionNames();
            names.removeAll("GetPositionInfo");
            names.removeAll("GetTransportInfo");
            names.removeAll("GetVolume");
            return names;
        };
        const auto settled = [&] {
            const QStringList names = commands();
            return !sender->isCachingInProgress() && names.lastIndexOf("Play") > names.lastIndexOf("Seek") &&
                   names.lastIndexOf("Play") > names.lastIndexOf("Pause");
        };
        ASSERT_TRUE(mv::test::waitUntil(settled, std::chrono::seconds(60)))
            << commands().join(' ').toStdString();
        // The renderer, told to play there, is served the segment at the target as the stream's
        // playlist lists it.
        const int target = int(DlnaMetadataBuilder::timeInSecondsFromString(c.target));
        const QByteArray segment = segmentAt(target);
        EXPECT_GT(segment.size(), 0) << "segment " << target / 5;
        // A command sent on the last segment made (of a pass overtaken, say) comes before these
        // polls. Serving a segment whose followers are not made (the pass that made it was stopped
        // by an earlier seek) pauses the renderer while they are made: it plays again after that.
        const int polls = renderer.count("GetPositionInfo");
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= polls + 3; }));
        ASSERT_TRUE(mv::test::waitUntil(settled, std::chrono::seconds(60)))
            << commands().join(' ').toStdString();
        const QStringList names = commands();
        EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target").toStdString(), c.target)
            << names.join(' ').toStdString();
        EXPECT_EQ(names.last().toStdString(), "Play") << names.join(' ').toStdString();
        EXPECT_EQ(sender->seekPosition(), -1);
        EXPECT_TRUE(mv::test::waitUntil([&] {
            return sender->currentPosition() == DlnaMetadataBuilder::timeInSecondsFromString(c.target);
        }));
    }
}

// A seek to the end (or past it) of a stream whose length is a whole number of segments goes to
// the last segment, made if need be, and never waits for segments that do not exist.
TEST_F(DlnaSenderHLSTest, ASeekToTheEndGoesToTheLastSegment)
{
    const QString path = tone(60, "mkv"); // 12 segments
    ASSERT_FALSE(path.isEmpty());
    for (const float target : {60.f, 75.f}) {
        SCOPED_TRACE(target);
        restart();
        MVUserDefaults::store().setFloat("StreamingBufferDuration", 10);
        playHLS(path);
        ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        const int seeks = renderer.count("Seek");
        sender->seek(target);
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return renderer.count("Seek") == seeks + 1 && !sender->isCachingInProgress(); },
            std::chrono::seconds(60)));
        EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target"), "00:00:55");
    }
}

// On the way out (someone waits for the renderer's answer) the stop leaves before the stream is
// torn down: ending the segmenter's ffmpeg runs and removing their files come only once the stop
// is on the wire. A stop while the program runs on tears the stream down at once, as before.
TEST_F(DlnaSenderHLSTest, OnTheWayOutTheStopLeavesBeforeTheStreamIsTornDown)
{
    const QString path = tone(300, "mkv");
    ASSERT_FALSE(path.isEmpty());
    mv::SendsInFlight::instance().startCounting(); // as the quit does; normal stops go on as ever
    for (const bool leaving : {true, false}) {
        SCOPED_TRACE(leaving ? "on the way out" : "running on");
        restart();
        playHLS(path);
        ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        const QString stream = QDir(MVDeviceSender::hlsDirectory()).filePath("stream/0");
        ASSERT_TRUE(QFileInfo::exists(stream));
        const int stops = renderer.count("Stop");
        bool answered = false;
        if (leaving)
            sender->stopPlaybackAndNotify([&answered] { answered = true; });
        else
            sender->stopPlayback();
        EXPECT_EQ(QFileInfo::exists(stream), leaving) << "before the stop could leave";
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Stop") == stops + 1; }));
        if (leaving) {
            EXPECT_TRUE(mv::test::waitUntil([&] { return answered; }));
            // The quit's wait is over: what still waits for sends (of other tests' sockets here)
            // runs now.
            mv::SendsInFlight::instance().runWaitingActions();
        }
        EXPECT_TRUE(mv::test::waitUntil([&] { return !QFileInfo::exists(stream); }));
    }
}

// Once the stream's stop is decided, only the Stop goes to the renderer: a seek into segments not
// made yet, stopped on the way out while another send is still held back (so the stream's
// teardown waits), makes its segments, but neither its Seek nor its Play follows the Stop.
TEST_F(DlnaSenderHLSTest, AfterTheStopNothingButTheStopReachesTheRenderer)
{
    const QString path = tone(300, "mkv"); // 60 segments; the first buffer holds 4
    ASSERT_FALSE(path.isEmpty());
    const GatedSegmenting segmenting(folder.path(), 60, 8);
    mv::SendsInFlight::instance().startCounting(); // as the quit does
    MVUserDefaults::store().setBool("DontAskAgainSeekWhenHLS", true);
    MVUserDefaults::store().setFloat("StreamingBufferDuration", 20);
    playHLS(path);
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();

    HeldBackSend heldBack;
    ASSERT_TRUE(heldBack.start());

    const int pauses = renderer.count("Pause");
    sender->seek(252);
    ASSERT_TRUE(sender->isCachingInProgress());
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Pause") > pauses; }));
    bool answered = false;
    sender->stopPlaybackAndNotify([&answered] { answered = true; });
    const QStringList before = renderer.actionNames();
    ASSERT_TRUE(mv::test::waitUntil([&] { return answered; }));
    // The segments the seek waited for are made meanwhile (the segmenter is not torn down yet).
    ASSERT_TRUE(segmenting.allow(60));
    const QDir stream(QDir(MVDeviceSender::hlsDirectory()).filePath("stream/0"));
    const auto madeUpTo = [&](int segment) {
        for (const QString& name : stream.entryList({"*.ts"}, QDir::Files))
            if (name.section('.', 0, 0).toInt() >= segment)
                return true;
        return false;
    };
    EXPECT_TRUE(mv::test::waitUntil([&] { return madeUpTo(53); }, std::chrono::seconds(60)));
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    QStringList after = renderer.actionNames().mid(before.size());
    after.removeAll("GetPositionInfo");
    after.removeAll("GetTransportInfo");
    after.removeAll("GetVolume");
    EXPECT_EQ(after.join(' ').toStdString(), "Stop");

    heldBack.end();
    EXPECT_TRUE(mv::test::waitUntil(
        [&] { return !QFileInfo::exists(QDir(MVDeviceSender::hlsDirectory()).filePath("stream/0")); }));
}

// A stop goes to the renderer only while it holds our link: our SetAVTransportURI was taken and
// it has shown no other link since. The renderer plays another sender's link when each row
// begins. Before our hand-over a stop, or a quit, ends our own preparation and sends nothing, and
// a late answer of that preparation hands nothing over (no SetAVTransportURI, no player view, no
// alert) even while a send still held back keeps the stream's teardown waiting; a stop made while
// our SetAVTransportURI is on its way goes once the renderer took it. Once the renderer names
// another sender's link, our side ends without a word to it. The item's stored point stays ours.
TEST_F(DlnaSenderHLSTest, AStopReachesTheRendererOnlyWhileItHoldsOurLink)
{
    const QString other = "http://10.9.9.9/other.mp4";
    const QString path = tone(300, "mkv"); // the first buffer holds 4 segments
    ASSERT_FALSE(path.isEmpty());
    // In the rows of a stop or quit while the stream is prepared, no segment is made until it has
    // come: the stream stays in its preparation however busy the machine (a first buffer made
    // meanwhile would hand it over). The protocol list is asked for once the first buffer is there.
    const GatedSegmenting segmenting(folder.path(), 60, 0);
    mv::SendsInFlight::instance().startCounting(); // as the quit does
    enum class Step
    {
        StopWhilePrepared,
        QuitWhilePrepared,
        QuitWhileTheProtocolListIsOnItsWay,
        StopWhileTheHandOverIsOnItsWay,
        StopJustAfterTheHandOver,
        AnotherLinkPolled,
        AnotherLinkEvented,
    };
    const struct
    {
        const char* name;
        Step step;
        int start;  // the item's stored point, where the stream starts
        int stops;  // Stops the renderer gets
        int stored; // the item's stored point afterwards
    } rows[] = {
        {"a stop while the stream is prepared", Step::StopWhilePrepared, 60, 0, 60},
        {"a quit while the stream is prepared", Step::QuitWhilePrepared, 60, 0, 60},
        {"a quit while the renderer's protocol list is on its way, answered after it",
         Step::QuitWhileTheProtocolListIsOnItsWay, 60, 0, 60},
        {"a stop while our SetAVTransportURI is on its way", Step::StopWhileTheHandOverIsOnItsWay, 0, 1, 0},
        {"a stop just after the hand-over", Step::StopJustAfterTheHandOver, 0, 1, 0},
        {"another sender's link, seen by the poll, then a quit", Step::AnotherLinkPolled, 0, 0, 66},
        {"another sender's link, told by an event, then a quit", Step::AnotherLinkEvented, 0, 0, 66},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restart();
        const bool heldInPresegmenting =
            row.step == Step::StopWhilePrepared || row.step == Step::QuitWhilePrepared;
        ASSERT_TRUE(segmenting.allow(heldInPresegmenting ? 0 : 60));
        renderer.playAnotherSendersLink(other);
        const int stops = renderer.count("Stop");
        const int setURIs = renderer.count("SetAVTransportURI");
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        host.item->setLastStoppedTime(row.start);
        const bool prepared = row.step == Step::StopWhilePrepared || row.step == Step::QuitWhilePrepared ||
                              row.step == Step::QuitWhileTheProtocolListIsOnItsWay;
        renderer.setStalled("GetProtocolInfo", row.step == Step::QuitWhileTheProtocolListIsOnItsWay);
        renderer.setStalled("SetAVTransportURI", row.step == Step::StopWhileTheHandOverIsOnItsWay);
        if (prepared) {
            sender->play(QUrl::fromLocalFile(path), float(row.start));
        } else {
            // The hand-over of a stream the media road prepared.
            sender->beginResumePoint(row.start);
            sender->setLink("http://127.0.0.1:1/clip.mkv");
            sender->setMetadata("&lt;DIDL-Lite/&gt;");
            sender->setAVTransportURI();
        }
        if (prepared) {
            if (row.step == Step::QuitWhileTheProtocolListIsOnItsWay) {
                ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetProtocolInfo") > 0; },
                                                std::chrono::seconds(60)));
            } else {
                ASSERT_TRUE(
                    mv::test::waitUntil([&] { return sender->state() == MVDeviceSenderStatePresegmenting; }));
            }
            // It keeps a teardown that waits for sends waiting.
            HeldBackSend heldBack;
            ASSERT_TRUE(heldBack.start());
            const int viewsBefore = int(log.calls.size());
            if (row.step == Step::StopWhilePrepared) {
                sender->stopPlayback();
            } else if (row.step == Step::QuitWhilePrepared) {
                mv::test::ControllerQuitRig rig(sender);
                EXPECT_LT(rig.quit(), AppDelegate::kQuitStopTimeoutMs / 2) << "nothing to wait for";
                sender->setHost(&host);
            } else {
                bool answered = false;
                sender->stopPlaybackAndNotify([&answered] { answered = true; });
                EXPECT_TRUE(answered) << "nothing was sent: nothing to wait for";
                renderer.setStalled("GetProtocolInfo", false);
            }
            // The preparation's late steps (the protocol list's answer, the first buffer) come.
            ASSERT_TRUE(segmenting.allow(60));
            mv::test::spinEventLoop(std::chrono::milliseconds(1000));
            const QStringList after = log.calls.mid(viewsBefore);
            EXPECT_TRUE(
                after.filter(QRegularExpression("^view.(streamingUI|showControls)|^host.alert")).isEmpty())
                << after.join('\n').toStdString();
            heldBack.end();
        } else {
            ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("SetAVTransportURI") > setURIs; }));
            if (row.step == Step::StopWhileTheHandOverIsOnItsWay) {
                sender->stopPlayback();
                mv::test::spinEventLoop(std::chrono::milliseconds(100));
                EXPECT_EQ(renderer.count("Stop"), stops) << "before the renderer took our link";
                renderer.setStalled("SetAVTransportURI", false);
            } else {
                ASSERT_TRUE(
                    mv::test::waitUntil([&] { return renderer.count("Play") > 0 && sender->isPolling(); }));
            }
            if (row.step == Step::StopJustAfterTheHandOver)
                sender->stopPlayback();
            if (row.step == Step::AnotherLinkPolled || row.step == Step::AnotherLinkEvented) {
                progressTo("0:01:06", 66);
                renderer.playAnotherSendersLink(other);
                if (row.step == Step::AnotherLinkEvented) {
                    // Told by the event before any poll can see it.
                    sender->eventReceived(
                        {{"SID", "uuid:s"},
                         {"Event", QVariantMap{{"TransportState", "PLAYING"}, {"AVTransportURI", other}}}});
                }
                ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("host.stopPlayback") == 1; }));
                EXPECT_EQ(finished, 0);
                mv::test::ControllerQuitRig rig(sender);
                rig.quit();
                sender->setHost(&host);
            }
            mv::test::spinEventLoop(std::chrono::milliseconds(300));
        }
        EXPECT_EQ(renderer.count("Stop") - stops, row.stops);
        if (row.stops == 0) {
            EXPECT_EQ(renderer.currentURI(), other);
        }
        if (prepared) {
            EXPECT_EQ(renderer.count("SetAVTransportURI"), setURIs);
        }
        EXPECT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
        EXPECT_EQ(host.item->lastStoppedTime(), row.stored);
    }
    renderer.setStalled("GetProtocolInfo", false);
    renderer.setStalled("SetAVTransportURI", false);
}

// On the way out, the teardown that waited for the stop to leave ends the stream itself, not only
// its files: the segmenter's ffmpeg run is ended and no longer belongs to the segmenter.
TEST_F(DlnaSenderHLSTest, OnTheWayOutTheDeferredTeardownEndsTheSegmenter)
{
    const QString path = tone(300, "mkv");
    ASSERT_FALSE(path.isEmpty());
    mv::SendsInFlight::instance().startCounting(); // as the quit does
    playHLS(path);
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    const auto segmenter = sender->hlsServer()->segmenter();
    ASSERT_TRUE(segmenter->isRunning());
    const auto pid = static_cast<pid_t>(segmenter->processID());
    ASSERT_GT(pid, 0);
    const int stops = renderer.count("Stop");
    bool answered = false;
    sender->stopPlaybackAndNotify([&answered] { answered = true; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Stop") == stops + 1 && answered; }));
    mv::SendsInFlight::instance().runWaitingActions();
    EXPECT_FALSE(segmenter->isRunning()) << "the segmenter still runs after the teardown";
    // The run is ended (reaped in the background): its process goes away.
    EXPECT_TRUE(mv::test::waitUntil([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
}

// A seek into made segments that replaced a pre-caching resumes the paused renderer once its Seek
// is answered, unless a newer seek pre-caches meanwhile: the renderer then stays paused until that
// one's segments are made and its own Seek is sent.
TEST_F(DlnaSenderHLSTest, AnAnsweredSeekDoesNotResumeARendererPausedForANewerPreCaching)
{
    const QString path = tone(300, "mkv"); // 60 segments; the first buffer holds 4
    ASSERT_FALSE(path.isEmpty());
    const GatedSegmenting segmenting(folder.path(), 60, 8);
    MVUserDefaults::store().setFloat("StreamingBufferDuration", 20);
    MVUserDefaults::store().setBool("DontAskAgainSeekWhenHLS", true);
    playHLS(path);
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    const auto commands = [&] {
        QStringList names = renderer.actionNames();
        names.removeAll("GetPositionInfo");
        names.removeAll("GetTransportInfo");
        names.removeAll("GetVolume");
        return names;
    };
    sender->seek(252); // not made: pre-caches, the renderer paused
    ASSERT_TRUE(sender->isCachingInProgress());
    const int seeks = renderer.count("Seek");
    renderer.setStalled("Seek", true);
    sender->seek(10); // made: replaces the pre-caching; its Seek is held unanswered
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Seek") == seeks + 1; }));
    sender->seek(152); // not made: pre-caches again
    ASSERT_TRUE(sender->isCachingInProgress());
    const int before = int(commands().size());
    renderer.setStalled("Seek", false); // the Seek to 0:10 is answered now
    ASSERT_TRUE(segmenting.allow(60));

    ASSERT_TRUE(mv::test::waitUntil(
        [&] {
            const QStringList names = commands();
            return !sender->isCachingInProgress() && names.lastIndexOf("Play") > names.lastIndexOf("Seek");
        },
        std::chrono::seconds(60)))
        << commands().join(' ').toStdString();
    const QStringList names = commands();
    EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target").toStdString(), "00:02:32");
    // From the newer seek on, the renderer is not told to play before that seek's own Seek.
    const QStringList meanwhile = names.mid(before, names.lastIndexOf("Seek") - before);
    EXPECT_FALSE(meanwhile.contains("Play")) << names.join(' ').toStdString();
}

// An ordinary stop never waits for the disk: the stream's files are deleted in the background, and
// the renderer gets its Stop while their deletion is still held up.
TEST_F(DlnaSenderHLSTest, AStopDoesNotWaitForTheStreamsFilesToBeDeleted)
{
    const QString path = tone(300, "mkv");
    ASSERT_FALSE(path.isEmpty());
    playHLS(path);
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    const QString stream = QDir(MVDeviceSender::hlsDirectory()).filePath("stream/0");
    ASSERT_TRUE(QFileInfo::exists(stream));
    // Shared with the removal threads, which may still call the hook after the test has ended.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool release = false;
        int held = 0;
    };
    const auto gate = std::make_shared<Gate>();
    MVFileManagerAdditions::setBackgroundRemovalHook([gate](const QString&) {
        std::unique_lock lock(gate->mutex);
        ++gate->held;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->release; });
    });
    const auto releaseAll = qScopeGuard([gate] {
        {
            std::lock_guard lock(gate->mutex);
            gate->release = true;
        }
        gate->changed.notify_all();
        MVFileManagerAdditions::setBackgroundRemovalHook({});
    });
    const int stops = renderer.count("Stop");
    sender->stopPlayback();
    EXPECT_FALSE(QFileInfo::exists(stream));
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Stop") == stops + 1; }));
    std::lock_guard lock(gate->mutex);
    EXPECT_GE(gate->held, 1) << "the files were deleted on the main thread";
}

// Another audio track restarts the stream where it was, and the segments of the new run count.
TEST_F(DlnaSenderHLSTest, ATrackChangeGoesOnWhereItWas)
{
    const QString path = tone(60, "mkv");
    ASSERT_FALSE(path.isEmpty());
    MVUserDefaults::store().setFloat("StreamingBufferDuration", 10);
    playHLS(path);
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    event("PLAYING");
    progressTo("0:00:30", 30);
    const int sets = renderer.count("SetAVTransportURI");
    const int seeks = renderer.count("Seek");
    sender->restartHLS();
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("SetAVTransportURI") == sets + 1; },
                                    std::chrono::seconds(60)));
    renderer.setRelTime("0:00:00");
    event("PLAYING");
    ASSERT_TRUE(
        mv::test::waitUntil([&] { return renderer.count("Seek") > seeks && !sender->isCachingInProgress(); },
                            std::chrono::seconds(60)));
    EXPECT_EQ(renderer.actions("Seek").last().arguments.value("Target"), "00:00:30");
}

// A file that ends before the length its header states (a faststart MP4 of 60 s whose data breaks
// off): the stream starts with the segments there, also when that is only part of the first
// segment awaited, and its playlist ends where the data ends: its last #EXTINF and the item's
// length follow the data (a renderer that stops there has played it to its end), each segment
// served. Started from a point past its data, nothing can be made: the user is told, instead of
// "Preparing" for ever, and that point is not kept as the place to resume from.
TEST_F(DlnaSenderHLSTest, AFileCutShortStartsWithWhatIsThereOrSaysWhyNot)
{
    const QString full = folder.filePath("full.mp4");
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg(
        {"-f",         "lavfi",     "-i",        "testsrc=size=320x240:rate=25:duration=60",
         "-f",         "lavfi",     "-i",        "sine=frequency=440:duration=60",
         "-ac",        "2",         "-c:v",      "libx264",
         "-preset",    "ultrafast", "-pix_fmt",  "yuv420p",
         "-c:a",       "aac",       "-shortest", "-movflags",
         "+faststart", full}));
    const struct
    {
        double dataEnd; // where the cut file's data ends
        float start;    // where playback starts
        int segments;   // the segments the stream starts with; 0: it cannot be prepared
    } rows[] = {
        {21.8, 0, 5}, // the last segment holds 1.8 s
        {2.2, 0, 1},  // the data ends inside the first segment awaited
        {21.8, 50, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(QStringLiteral("data to %1 s, from %2 s").arg(row.dataEnd).arg(row.start).toStdString());
        restart();
        MVUserDefaults::store().setFloat("StreamingBufferDuration", 60); // waits for all 12 segments
        const QString path = folder.filePath("cut.mp4");
        ASSERT_TRUE(mv::test::MediaFixtures::cutAtTime(full, path, row.dataEnd));
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(path));
        host.item->setLength(60);
        const int plays = renderer.count("Play");
        sender->play(QUrl::fromLocalFile(path), row.start);
        ASSERT_TRUE(mv::test::waitUntil(
            [&] { return renderer.count("Play") > plays || !log.starting("host.alert").isEmpty(); },
            std::chrono::seconds(60)));

        if (row.segments == 0) {
            EXPECT_EQ(log.starting("host.alert"), QStringList{"host.alert The stream cannot be prepared"});
            EXPECT_TRUE(host.alertInfos.value(0).startsWith(
                "No part of cut.mp4 could be converted for streaming from "))
                << host.alertInfos.value(0).toStdString();
            EXPECT_EQ(sender->state(), MVDeviceSenderStateStopped);
            EXPECT_EQ(renderer.count("Play"), plays);
            EXPECT_EQ(host.item->lastStoppedTime(), 0); // no resume point past the data
            continue;
        }
        ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
        ASSERT_EQ(renderer.count("Play"), plays + 1);
        EXPECT_NEAR(sender->streamingMedia()->duration(), row.dataEnd, 0.5);
        EXPECT_NEAR(host.item->length(), row.dataEnd, 0.5);
        const QUrl link(sender->link());
        const QByteArray prefix = link.path().toUtf8();
        const auto playlist = mv::test::httpRequest(quint16(link.port()), "GET", prefix + "/stream/0.m3u8");
        ASSERT_TRUE(playlist && playlist->status == 200);
        const QString text = QString::fromUtf8(playlist->body).trimmed();
        EXPECT_TRUE(text.endsWith("#EXT-X-ENDLIST")) << text.toStdString();
        const QStringList segments = text.split('\n').filter(".ts");
        EXPECT_EQ(segments.size(), row.segments) << text.toStdString();
        double listed = 0;
        for (const QString& line : text.split('\n').filter("#EXTINF:"))
            listed += line.mid(8).section(',', 0, 0).toDouble();
        EXPECT_NEAR(listed, row.dataEnd, 0.5) << text.toStdString();
        for (const QString& segment : segments) {
            const QByteArray target =
                segment.startsWith('/') ? segment.toUtf8() : prefix + "/stream/" + segment.toUtf8();
            const auto reply = mv::test::httpRequest(quint16(link.port()), "GET", target);
            ASSERT_TRUE(reply) << target.constData();
            EXPECT_EQ(reply->status, 200) << target.constData();
            EXPECT_FALSE(reply->body.isEmpty()) << target.constData();
        }
    }
}

// An audio file's cover goes to the renderer as albumArtURI under the stream's own link, and is
// served there.
TEST_F(DlnaSenderHLSTest, TheCoverOfAnAudioStreamIsServed)
{
    const QString path = mv::test::MediaFixtures::makeMp3WithCover(folder.path());
    ASSERT_FALSE(path.isEmpty());
    playHLS(path);
    ASSERT_TRUE(log.starting("host.alert").isEmpty()) << host.alertInfos.join('\n').toStdString();
    ASSERT_TRUE(sender->hlsServer());
    const QByteArray metadata =
        renderer.actions("SetAVTransportURI").last().arguments.value("CurrentURIMetaData").toUtf8();
    pugi::xml_document didl;
    ASSERT_TRUE(didl.load_buffer(metadata.constData(), size_t(metadata.size())));
    const QUrl art(QString::fromUtf8(didl.child("DIDL-Lite").child("item").child_value("upnp:albumArtURI")));
    ASSERT_TRUE(art.isValid() && !art.isEmpty()) << metadata.constData();
    EXPECT_EQ(art.port(), QUrl(sender->link()).port());
    const auto reply = mv::test::httpRequest(quint16(art.port()), "GET", art.path().toUtf8());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << art.toString().toStdString();
    EXPECT_TRUE(reply->body.startsWith("\xFF\xD8")) << "a JPEG picture";
}

// A Samsung renderer cannot seek in a stream with picture subtitles: the status says so.
TEST_F(DlnaSenderTest, SamsungWithPictureSubtitlesDoesNotSeek)
{
    renderer.device()->setManufacturer("SAMSUNG");
    auto pictures = std::make_shared<ZRSubtitleStream>(2, 0);
    pictures->setCodec("hdmv_pgs_subtitle");
    media->setStreams({pictures});
    handOver();
    sender->seek(10);
    EXPECT_EQ(log.starting("view.status Seek failed: 701: Transition not available.").size(), 1)
        << log.calls.join('\n').toStdString();
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(renderer.count("Seek"), 0);
    renderer.device()->setManufacturer(QString());
}

TEST_F(DlnaSenderTest, ControlActionsCarryTheirArguments)
{
    sender->seek(10);
    sender->pause();
    EXPECT_TRUE(renderer.actions().isEmpty()) << "nothing before the hand-over";

    handOver();
    const struct
    {
        float volume;
        const char* desired;
    } volumes[] = {{33.2f, "34"}, {150, "100"}, {-5, "0"}, {0, "0"}};
    // One at a time: the renderer may take parallel requests in any order.
    const auto sendAndWait = [&](const QString& action, const std::function<void()>& send) {
        const int before = renderer.count(action);
        send();
        ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count(action) == before + 1; }));
    };
    for (const auto& v : volumes)
        sendAndWait("SetVolume", [&] { sender->setVolume(v.volume); });
    sendAndWait("SetMute", [&] { sender->setMute(true); });
    sendAndWait("SetMute", [&] { sender->setMute(false); });
    sendAndWait("Seek", [&] { sender->seek(3725.9f); });
    sendAndWait("Pause", [&] { sender->pause(); });
    QStringList desired;
    for (const Action& action : renderer.actions("SetVolume")) {
        desired << action.arguments.value("DesiredVolume");
        EXPECT_EQ(action.arguments.value("Channel"), "Master");
    }
    EXPECT_EQ(desired, QStringList({"34", "100", "0", "0"}));
    EXPECT_EQ(renderer.actions("SetMute").first().arguments.value("DesiredMute"), "1");
    EXPECT_EQ(renderer.actions("SetMute").last().arguments.value("DesiredMute"), "0");
    EXPECT_EQ(renderer.actions("Seek").first().arguments.value("Target"), "01:02:05");

    // A refused command shows its failure and the stream goes on.
    renderer.setFailing("Pause");
    sender->pause();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !log.starting("view.status Pause failed").isEmpty(); }));
    EXPECT_EQ(sender->state(), MVDeviceSenderStatePlaying);
}

TEST_F(DlnaSenderTest, PollReportsPositionsAndKeepsGoingAfterErrors)
{
    QList<QVariantMap> positions;
    const auto observer = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, sender.get(),
        [&](const mv::Notification& n) { positions.append(n.userInfo); });
    handOver();
    renderer.setRelTime("0:00:07", "0:40:00");
    ASSERT_TRUE(mv::test::waitUntil([&] {
        return !positions.isEmpty() && positions.last().value(MVUserInfoKeyPosition).toDouble() == 7;
    }));
    EXPECT_EQ(positions.last().value(MVUserInfoKeyDuration).toLongLong(), 2400);
    EXPECT_EQ(renderer.actions("GetPositionInfo").first().arguments.value("InstanceID"), "0");

    renderer.setFailing("GetPositionInfo");
    const int before = renderer.count("GetPositionInfo");
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("GetPositionInfo") >= before + 3; }));
    EXPECT_TRUE(sender->isPolling());
    EXPECT_EQ(log.count("host.stopPlayback"), 0);

    // Stopping ends the poll and sends Stop; the resume point is the last position.
    sender->stopPlayback();
    EXPECT_FALSE(sender->isPolling());
    EXPECT_EQ(host.item->lastStoppedTime(), 7);
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Stop") == 1; }));
    const int polls = renderer.count("GetPositionInfo");
    mv::test::spinEventLoop(std::chrono::milliseconds(100));
    EXPECT_EQ(renderer.count("GetPositionInfo"), polls);
}

TEST(DlnaSenderMediaRoad, ChoosesTheMimeTypeFromTheSinkList)
{
    EXPECT_EQ(DlnaSender::supportedMimeTypesFromSink(
                  "http-get:*:video/mp4:*, http-get:*:audio/mpeg:DLNA.ORG_PN=MP3,rtsp-rtp-udp:*:x,"
                  "http-get:*:video/mp4:*,bad:entry:with:five:parts"),
              QStringList({"video/mp4", "audio/mpeg", "video/mp4"}));
    const struct
    {
        QStringList candidates;
        QStringList supported;
        const char* chosen;
    } cases[] = {
        {{"video/x-matroska", "video/x-mkv"},
         {"audio/mpeg", "video/x-mkv", "video/x-matroska"},
         "video/x-matroska"},
        {{"video/mp4"}, {"video/quicktime", "video/x-matroska"}, ""},
        {{"video/mp4", "video/x-m4v"}, {"audio/mpeg", "*"}, "video/mp4"},
        {{}, {"*"}, ""},
        {{"audio/x-wav", "audio/wav"}, {"audio/wav"}, "audio/wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DlnaSender::chooseTransferMimeType(c.candidates, c.supported), c.chosen)
            << c.candidates.join(",").toStdString();

    // HLS: the first HLS type of the list, as the renderer wrote it (for a video, a playlist of
    // tracks only when nothing else is named); else the usual one.
    const struct
    {
        QStringList supported;
        bool video;
        const char* announced;
    } hls[] = {
        {{"audio/mpeg", "video/x-mpegurl", "application/vnd.apple.mpegurl"}, true, "video/x-mpegurl"},
        {{"Application/VND.Apple.MpegURL"}, true, "Application/VND.Apple.MpegURL"},
        {{"audio/x-mpegurl", "application/vnd.apple.mpegurl"}, true, "application/vnd.apple.mpegurl"},
        {{"audio/x-mpegurl", "application/vnd.apple.mpegurl"}, false, "audio/x-mpegurl"},
        {{"audio/x-mpegurl"}, true, "audio/x-mpegurl"},
        {{"application/x-mpegurl"}, true, "application/x-mpegurl"},
        {{"video/mp4", "*"}, true, "application/x-mpegURL"},
        {{}, false, "application/x-mpegURL"},
    };
    for (const auto& c : hls)
        EXPECT_EQ(DlnaSender::hlsMimeTypeForSink(c.supported, c.video), c.announced)
            << c.supported.join(",").toStdString() << " video " << c.video;

    // Mirroring: the first MPEG-TS type of the list, as written there; else the DLNA one.
    const struct
    {
        QStringList supported;
        const char* announced;
    } mpegTs[] = {
        {{"video/mp4", "video/mp2t", "video/vnd.dlna.mpeg-tts"}, "video/mp2t"},
        {{"video/MPEG"}, "video/MPEG"},
        {{"video/mp4", "*"}, "video/vnd.dlna.mpeg-tts"},
        {{}, "video/vnd.dlna.mpeg-tts"},
    };
    for (const auto& c : mpegTs)
        EXPECT_EQ(DlnaSender::mpegTsMimeTypeForSink(c.supported), c.announced)
            << c.supported.join(",").toStdString();
}

// The preparation course of the base is recorded instead of run.
class RecordingDlnaSender : public DlnaSender
{
public:
    RecordingDlnaSender(std::shared_ptr<UPPMediaRendererDevice> renderer, CallLog& log)
        : DlnaSender(std::move(renderer)), m_log(log)
    {}
    void tryToFindAndConvertExternalSubtitles() override { m_log.add("findExternalSubtitles"); }
    void tryToFindExternalAudioTracksAndStartPlayback() override { m_log.add("findExternalAudioAndStart"); }
    void doPresegmentMedia() override { m_log.add("presegment"); }

private:
    CallLog& m_log;
};

class DlnaSenderRoadTest : public DlnaSenderTest
{
protected:
    void SetUp() override
    {
        DlnaSenderTest::SetUp();
        sender->stopPlayback();
        road = std::make_shared<RecordingDlnaSender>(renderer.device(), log);
        road->setHost(&host);
        road->setEventSubscriptionManager(&subscriptions);
        road->setPollInterval(20);
        host.current = road.get();
        host.sender = road.get();
        host.serveFile = [this](const QString& path, const QString& mime, const QString& subtitle) {
            served.append({path, mime, subtitle});
            return QStringLiteral("NAME%1.%2").arg(served.size()).arg(QFileInfo(path).suffix());
        };
        host.filePort = [] { return quint16(8099); };
        log.calls.clear();
        served.clear();
    }
    void TearDown() override
    {
        road->stopPlayback();
        DlnaSenderTest::TearDown();
    }

    struct Served
    {
        QString path;
        QString mimeType;
        QString forcedSubtitleURL;
    };
    std::shared_ptr<RecordingDlnaSender> road;
    QList<Served> served;
    QTemporaryDir folder;
};

TEST_F(DlnaSenderRoadTest, NativeAudioIsServedUnchangedWhenTheSinkTakesIt)
{
    const QString tone = folder.filePath("tone.wav");
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg({"-f", "lavfi", "-i", "sine=duration=3", tone}));
    renderer.setSink("http-get:*:audio/mpeg:*, http-get:*:audio/x-wav:*");
    host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(tone));
    road->play(QUrl::fromLocalFile(tone), 0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Play") == 1; }));
    const QStringList names = renderer.actionNames();
    EXPECT_LT(names.indexOf("GetProtocolInfo"), names.indexOf("SetAVTransportURI"));
    EXPECT_TRUE(road->isNativePlaybackActive());
    EXPECT_EQ(road->transferMimeType(), "audio/x-wav");
    ASSERT_FALSE(served.isEmpty());
    EXPECT_EQ(served.first().path, tone);
    EXPECT_EQ(served.first().mimeType, "audio/x-wav");
    const Action set = renderer.actions("SetAVTransportURI").first();
    EXPECT_TRUE(set.arguments.value("CurrentURI").endsWith(":8099/NAME1.wav"))
        << set.arguments.value("CurrentURI").toStdString();
    EXPECT_TRUE(set.arguments.value("CurrentURIMetaData").contains("object.item.audioItem.musicTrack"));
    EXPECT_TRUE(
        set.arguments.value("CurrentURIMetaData").contains("protocolInfo=\"http-get:*:audio/x-wav:*;"));
    EXPECT_FALSE(road->hlsServer());
}

TEST_F(DlnaSenderRoadTest, AudioGoesThroughHLSWithoutANativeChoice)
{
    const QString tone = folder.filePath("tone.wav");
    ASSERT_TRUE(mv::test::MediaFixtures::runFFmpeg({"-f", "lavfi", "-i", "sine=duration=3", tone}));
    struct Case
    {
        const char* name;
        const char* sink;
        bool native;
        bool withConnectionManager;
    };
    const Case cases[] = {
        {"the sink lacks the type", "http-get:*:audio/mpeg:*", true, true},
        {"native playback is off", "http-get:*:audio/x-wav:*", false, true},
        {"no ConnectionManager", "http-get:*:audio/x-wav:*", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        renderer.setSink(c.sink);
        MVUserDefaults::store().setBool("UseNativePlayback", c.native);
        auto device = renderer.device();
        if (!c.withConnectionManager) {
            device = UPPMediaRendererDevice::mediaRendererWithURN(device->deviceType(), device->baseURL());
            auto services = renderer.device()->services();
            services.removeLast();
            device->setServices(services);
            road = std::make_shared<RecordingDlnaSender>(device, log);
            road->setHost(&host);
            host.current = road.get();
            host.sender = road.get();
        }
        host.item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(tone));
        const int protocolInfos = renderer.count("GetProtocolInfo");
        road->play(QUrl::fromLocalFile(tone), 0);
        ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("presegment") == 1; }));
        EXPECT_FALSE(road->isNativePlaybackActive());
        EXPECT_TRUE(road->hlsServer());
        EXPECT_EQ(renderer.count("GetProtocolInfo") - protocolInfos,
                  c.native && c.withConnectionManager ? 1 : 0);
        EXPECT_EQ(log.count("findExternalSubtitles"), 0) << "audio files skip subtitle preparation";
        MVUserDefaults::store().removeObjectForKey("UseNativePlayback");
    }
}

TEST_F(DlnaSenderRoadTest, NativePlaybackTestTable)
{
    struct Case
    {
        const char* name;
        const char* extension;
        const char* videoCodec; // null: no video stream
        const char* externalAudio;
        int audioID;
        bool native;
    };
    const Case cases[] = {
        {"plain video", "mkv", "h264", "", -1, true},
        {"audio ID 0 is the default", "mp4", "h264", "", 0, true},
        {"another audio track", "mkv", "h264", "", 2, false},
        {"an external audio track", "mkv", "h264", "/music/dub.m4a", -1, false},
        {"ProRes", "mov", "prores", "", -1, false},
        {"DNxHD", "mxf", "dnxhd", "", -1, false},
        {"webm with video", "webm", "vp9", "", -1, true},
        {"webm without video", "webm", nullptr, "", -1, false},
    };
    for (const Case& c : cases) {
        auto media = std::make_shared<ZRHLSMedia>(QStringLiteral("/media/clip.%1").arg(c.extension));
        if (c.videoCodec) {
            auto video = std::make_shared<ZRVideoStream>(0, 0);
            video->setCodec(c.videoCodec);
            media->setStreams({video});
        }
        road->setStreamingMedia(media);
        host.item->setSelectedExternalAudioTrack(c.externalAudio);
        host.item->setSelectedAudioID(c.audioID);
        EXPECT_EQ(road->canPlayNatively(), c.native) << c.name;
    }
}

TEST_F(DlnaSenderRoadTest, NativeVideoAnnouncesItsSubtitles)
{
    auto media = std::make_shared<ZRHLSMedia>(folder.filePath("clip.mkv"));
    QStringList converted;
    ZRHLSMedia::StreamList streams;
    for (int i = 0; i < 3; ++i) {
        auto stream = std::make_shared<ZRSubtitleStream>(i, i);
        const QString path = folder.filePath(QStringLiteral("%1.srt").arg(i));
        if (i != 1) { // the second was never converted
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("1\n00:00:01,000 --> 00:00:02,000\nHi\n");
        }
        stream->setConvertedSubtitlePath(path);
        streams << stream;
    }
    auto pgs = std::make_shared<ZRSubtitleStream>(3, 3);
    pgs->setCodec("hdmv_pgs_subtitle");
    streams << pgs;
    media->setStreams(streams);
    media->setDuration(100);
    road->setStreamingMedia(media);
    road->setTransferMimeType("video/x-matroska");
    host.item->setSelectedSubType(0);
    host.item->setSelectedSubID(2);

    road->startNativePlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Play") == 1; }));
    ASSERT_EQ(served.size(), 3);
    EXPECT_EQ(served[0].mimeType, "text/plain");
    EXPECT_EQ(served[2].path, media->path());
    EXPECT_TRUE(served[2].forcedSubtitleURL.endsWith(":8099/NAME2.srt"))
        << served[2].forcedSubtitleURL.toStdString();
    EXPECT_EQ(media->currentSubtitleID(), 2);
    const QString didl = renderer.actions("SetAVTransportURI").first().arguments.value("CurrentURIMetaData");
    EXPECT_EQ(didl.count("<res protocolInfo=\"http-get::text/srt:\">"), 2);
    EXPECT_EQ(didl.count("<sec:CaptionInfo sec:type=\"srt\">"), 2);
    EXPECT_TRUE(didl.contains("xmlns:sec="));

    // Subtitles off: none announced.
    road->stopPlayback();
    TearDown();
    SetUp();
    road->setStreamingMedia(media);
    road->setTransferMimeType("video/x-matroska");
    host.item->setSelectedSubID(-1);
    road->startNativePlayback();
    ASSERT_TRUE(mv::test::waitUntil([&] { return renderer.count("Play") == 2; }));
    EXPECT_EQ(served.size(), 1);
    EXPECT_FALSE(renderer.actions("SetAVTransportURI")
                     .last()
                     .arguments.value("CurrentURIMetaData")
                     .contains("text/srt"));
}

TEST_F(DlnaSenderRoadTest, SamsungStreamsStartAtTheResumeSegment)
{
    auto media = std::make_shared<ZRHLSMedia>("/media/clip.mkv");
    media->setDuration(3600);
    for (const bool samsung : {true, false}) {
        SCOPED_TRACE(samsung);
        renderer.device()->setManufacturer(samsung ? "Samsung Electronics" : "Acme");
        road->setStreamingMedia(media);
        media->setStartingSegmentNumber(0);
        road->setResumePosition(600);
        road->configureSegmenterWithLastPlayedSegmentNumber(120);
        EXPECT_EQ(media->startingSegmentNumber(), samsung ? 120 : 0);
        EXPECT_EQ(road->resumePosition(), samsung ? -1 : 600);
    }

    // Positions of a stream that starts at segment 12 count from there.
    renderer.device()->setManufacturer("Acme");
    media->setStartingSegmentNumber(12);
    road->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}));
    QList<QVariantMap> positions;
    const auto observer = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationExternalPlaybackPositionDidChange, road.get(),
        [&](const mv::Notification& n) { positions.append(n.userInfo); });
    renderer.setRelTime("00:00:10", "00:40:00");
    road->setLink("http://127.0.0.1:1");
    road->setAVTransportURI();
    ASSERT_TRUE(mv::test::waitUntil([&] { return !positions.isEmpty(); }));
    EXPECT_EQ(positions.last().value(MVUserInfoKeyPosition).toDouble(), 70);
    EXPECT_EQ(positions.last().value(MVUserInfoKeyDuration).toLongLong(), 2460);
}

TEST_F(DlnaSenderRoadTest, SubtitleSettingsDecideWhatIsPrepared)
{
    const QString movie = mv::test::MediaFixtures::makeMatroska(folder.path());
    ASSERT_FALSE(movie.isEmpty());
    struct Case
    {
        const char* name;
        bool subtitles;
        bool extraction;
        const char* next;
        int embeddedLeft;
    };
    const Case cases[] = {
        {"subtitles off", false, true, "findExternalAudioAndStart", 0},
        {"extraction off", true, false, "findExternalSubtitles", 0},
        {"both on: extracted, then external files", true, true, "findExternalSubtitles", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.calls.clear();
        MVUserDefaults::store().setBool("EnableSubtitles", c.subtitles);
        MVUserDefaults::store().setBool("EnableSubtitlesExtraction", c.extraction);
        auto media = std::make_shared<ZRHLSMedia>(movie);
        media->getInfo();
        ASSERT_EQ(media->textBasedEmbeddedSubtitleCount(), 1);
        road->setStreamingMedia(media);
        road->prepareToPlay();
        ASSERT_TRUE(mv::test::waitUntil([&] { return log.count(c.next) == 1; }));
        EXPECT_EQ(log.count("findExternalSubtitles") + log.count("findExternalAudioAndStart"), 1);
        EXPECT_EQ(media->textBasedEmbeddedSubtitleCount(), c.embeddedLeft);
    }
    MVUserDefaults::store().removeObjectForKey("EnableSubtitles");
    MVUserDefaults::store().removeObjectForKey("EnableSubtitlesExtraction");
}

TEST_F(DlnaSenderRoadTest, ConversionBatchCountsEveryResult)
{
    const QString good1 = mv::test::MediaFixtures::makeSubRip(folder.path(), "one");
    const QString good2 = mv::test::MediaFixtures::makeSubRip(folder.path(), "two");
    const QString bad = folder.filePath("three.srt");
    QFile file(bad);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a subtitle file\n");
    file.close();
    auto media = std::make_shared<ZRHLSMedia>(folder.filePath("movie.mkv"));
    road->setStreamingMedia(media);
    road->handleExternalSubtitleFiles({good1, bad, good2});
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("findExternalAudioAndStart") == 1; }));
    EXPECT_EQ(media->countOfStreamsOfType<ZRSubtitleStream>(), 2);
    mv::test::spinEventLoop(std::chrono::milliseconds(200));
    EXPECT_EQ(log.count("findExternalAudioAndStart"), 1);
}

TEST_F(DlnaSenderRoadTest, SubtitleChoiceRestartsTheRightRoad)
{
    auto media = std::make_shared<ZRHLSMedia>("/media/clip.mkv");
    auto text = std::make_shared<ZRSubtitleStream>(1, 0);
    text->setCodec("subrip");
    auto picture = std::make_shared<ZRSubtitleStream>(2, 1);
    picture->setCodec("hdmv_pgs_subtitle");
    media->setStreams({text, picture});
    road->setStreamingMedia(media);
    road->setState(MVDeviceSenderStatePlaying);
    road->setNativePlaybackActive(true);

    road->selectedSubtitlesDidChange(nullptr);
    EXPECT_EQ(road->state(), MVDeviceSenderStatePlaying) << "no menu item: nothing changes";

    // A text subtitle while playing natively: the native stream restarts.
    road->selectSubtitleID(0);
    EXPECT_EQ(road->state(), MVDeviceSenderStateRestarting);
    EXPECT_TRUE(road->isNativePlaybackActive());

    // A picture subtitle: it is burnt in, so the stream switches to HLS.
    road->setState(MVDeviceSenderStatePlaying);
    road->selectSubtitleID(1);
    EXPECT_EQ(road->state(), MVDeviceSenderStateRestarting);
    EXPECT_FALSE(road->isNativePlaybackActive());
    EXPECT_EQ(media->subtitlesToBurnIntoVideo(), picture);
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("presegment") == 1; }));

    // Back to text: HLS restarts again, without burning in.
    road->setState(MVDeviceSenderStatePlaying);
    road->selectSubtitleID(0);
    EXPECT_FALSE(media->subtitlesToBurnIntoVideo());
    ASSERT_TRUE(mv::test::waitUntil([&] { return log.count("presegment") == 2; }));
}

// A file added while streaming is recorded by the user's own path: the working copy is gone
// once converted, and the next play and the saved playlist must still find the file.
TEST_F(DlnaSenderRoadTest, AddedSubtitleFileIsRecordedByTheUsersPath)
{
    const QString added = mv::test::MediaFixtures::makeSubRip(folder.path(), "added");
    ASSERT_FALSE(added.isEmpty());
    auto media = std::make_shared<ZRHLSMedia>(folder.filePath("movie.mkv"));
    road->setStreamingMedia(media);
    road->setState(MVDeviceSenderStatePlaying);
    road->setNativePlaybackActive(true);
    road->addTextBasedSubtitlesFromFileAtPath(added);
    ASSERT_TRUE(mv::test::waitUntil([&] { return road->state() == MVDeviceSenderStateRestarting; }));
    EXPECT_EQ(host.item->loadedSubs(), QStringList{added});
    EXPECT_EQ(host.item->selectedExternalSub(), "added.srt");
    ASSERT_EQ(media->countOfStreamsOfType<ZRSubtitleStream>(), 1);
    for (const QString& path : host.item->loadedSubs())
        EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
}

} // namespace
