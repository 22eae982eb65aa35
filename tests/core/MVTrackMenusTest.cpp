/*
 * Tests for MVTrackMenus, which builds the subtitle, audio and media-information menus for
 * whatever device sender is streaming, and acts on the entries chosen in them. The TrackMenus
 * fixture builds a fake sender, a prepared media and a playlist item, and hands the menus hooks
 * that record alerts, open panels, selections and opened URLs instead of showing anything. The
 * hooks read the fixture's fields each time they are called, so a test can swap the sender or item
 * mid-test to play a stream change. The last two tests run AppDelegate itself, checking its file
 * server and how its notifications and alert service reach the track menus.
 */
#include "core/MVTrackMenus.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "media/MVFileServer.h"
#include "media/ZRHLSMedia.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "support/TestUtils.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace {

class FakeSender : public MVDeviceSender, public MVSubtitleStyleUpdating
{
public:
    explicit FakeSender(MVDeviceType type) : m_type(type) {}
    MVDeviceType deviceType() const override { return m_type; }
    // Peer addresses in the receiver-request cases are matched against this fixed address.
    QString deviceIPAddress() const override { return QStringLiteral("192.168.1.20"); }
    void restartHLS() override { ++restarts; }
    // The "vobsub:" and "text:" prefixes show which of the two routes a subtitle file took.
    void addVobSubsFromFileAtPath(const QString& path) override { added << "vobsub:" + path; }
    void addTextBasedSubtitlesFromFileAtPath(const QString& path) override { added << "text:" + path; }
    void updateSubtitleStyle() override { ++styleUpdates; }

    int restarts = 0;
    int styleUpdates = 0;
    QStringList added;

private:
    MVDeviceType m_type;
};

// A media with one video stream, two audio streams and subtitles of every kind, as a probe and
// the preparation would leave it.
std::shared_ptr<ZRHLSMedia> makeMedia(bool withSubtitles = true)
{
    // The second constructor argument is the ID that menu entries show as "Track N" and carry as
    // their value. The first is the position among all streams, so an audio stream added after
    // these six gets position 6.
    auto media = std::make_shared<ZRHLSMedia>("/films/Film.mkv");
    ZRHLSMedia::StreamList streams;
    auto video = std::make_shared<ZRVideoStream>(0, 0);
    video->setCodec("h264");
    streams << video << std::make_shared<ZRAudioStream>(1, 0) << std::make_shared<ZRAudioStream>(2, 1);
    if (withSubtitles) {
        auto embedded = std::make_shared<ZRSubtitleStream>(3, 0);
        embedded->setCodec("subrip");
        auto vobSub = std::make_shared<ZRSubtitleStream>(4, 1, ZRSubtitleStreamTypeExternalVobSub);
        vobSub->setPath("/films/Film.idx");
        auto text = std::make_shared<ZRSubtitleStream>(5, 2, ZRSubtitleStreamTypeExternalText);
        text->setPath("/films/Film.en.srt");
        streams << embedded << vobSub << text;
    }
    media->setStreams(streams);
    return media;
}

class TrackMenus : public ::testing::Test
{
protected:
    // Pins the language so that menu titles and alert texts can be compared with English strings.
    void SetUp() override { Localizer::setPreferredLanguagesForTesting({"en"}); }
    void TearDown() override { Localizer::resetForTesting(); }

    // Rebuilds the sender, media, item and menus on each call, so a loop can start every case
    // fresh. The hooks capture this and read m_sender, m_item, m_active, m_alertButton and
    // m_chosen when called, not when built.
    void use(MVDeviceType type, const QString& file = "/films/Film.mkv", bool withSubtitles = true)
    {
        m_sender = std::make_shared<FakeSender>(type);
        m_media = makeMedia(withSubtitles);
        m_sender->setStreamingMedia(m_media);
        m_item = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(file));
        // The audio/webm type is what makes the item an audio-only WebM, which the subtitle and
        // audio menus treat differently.
        if (file.endsWith(".webm"))
            m_item->setMimeType("audio/webm");
        MVTrackMenus::Hooks hooks;
        hooks.deviceSender = [this] { return std::static_pointer_cast<MVDeviceSender>(m_sender); };
        hooks.playingItem = [this] { return m_item; };
        hooks.isStreamingActive = [this] { return m_active; };
        // Records the request and answers with whichever button index the test has put in
        // m_alertButton.
        hooks.runModal = [this](const mv::AlertRequest& request) {
            m_alerts.append(request);
            return mv::AlertResponse{m_alertButton, false};
        };
        // Returns m_chosen as the picked files; it is empty unless the test sets it, which is the
        // same as cancelling.
        hooks.runOpenPanel = [this](const mv::OpenPanelRequest& request) {
            m_panels.append(request);
            return m_chosen;
        };
        hooks.selectSubtitles = [this](const std::shared_ptr<MVDeviceSender>&, int id) { m_selected << id; };
        hooks.openUrl = [this](const QUrl& url) { m_opened << url; };
        // Any path containing "pictures" counts as picture-based, which is how "/s/pictures.sub"
        // goes to the VobSub route while "/s/c.sub" goes to the text route.
        hooks.isTextBasedSubtitleFile = [](const QString& path) { return !path.contains("pictures"); };
        m_menus = std::make_unique<MVTrackMenus>(hooks);
    }

    // Runs the event loop until every call posted to the main queue before has been made.
    static void drainMainQueue()
    {
        // The flag lives in a shared_ptr so the posted call still has it after this frame. Because
        // the queue runs calls in the order they were posted, seeing it set means every earlier
        // call has run.
        auto done = std::make_shared<bool>(false);
        mv::MainQueue::post([done] { *done = true; });
        ASSERT_TRUE(mv::test::waitUntil([&] { return *done; }));
    }

    // The menu as text: "-" for a separator, "*" before a checked title, "=value" after a valued one.
    static QString describe(const MVTrackMenu& menu)
    {
        QStringList parts;
        for (const auto& entry : menu.entries()) {
            if (entry.separator) {
                parts << "-";
                continue;
            }
            QString part = (entry.checked ? "*" : "") + entry.title;
            if (entry.hasValue)
                part += "=" + QString::number(entry.value);
            parts << part;
        }
        return parts.join(" | ");
    }

    std::shared_ptr<FakeSender> m_sender;
    std::shared_ptr<ZRHLSMedia> m_media;
    PlaylistItemPtr m_item;
    std::unique_ptr<MVTrackMenus> m_menus;
    bool m_active = true;
    QList<mv::AlertRequest> m_alerts;
    int m_alertButton = 0;
    QList<mv::OpenPanelRequest> m_panels;
    QStringList m_chosen;
    QList<int> m_selected;
    QList<QUrl> m_opened;
};

TEST_F(TrackMenus, SubtitleMenuPerSenderAndChoice)
{
    // -1000 is the value of the entry that leaves the choice to the receiver and -1 is "Off".
    // Subtitle streams are listed by kind (embedded, external text, VobSub), not by ID.
    const QString device = "Chosen by the Receiver=-1000";
    const QString streams = "- | Track 0: subrip, Embedded=0 | - | Track 2: Film.en.srt, External=2 | - | "
                            "Track 1: Film.idx, VobSub=1 | - | Add Subtitles from File…";
    struct Case
    {
        MVDeviceType sender;
        int current;
        QString expected;
    } cases[] = {
        {MVDeviceTypeAirPlay, -1000, "*" + device + " | *Off=-1 | " + streams},
        {MVDeviceTypeDlna, -1000, "*" + device + " | Off=-1 | " + streams},
        {MVDeviceTypeAirPlay, -1, device + " | *Off=-1 | " + streams},
        {MVDeviceTypeDlna, 2, device + " | Off=-1 | " + QString(streams).replace("Track 2", "*Track 2")},
        {MVDeviceTypeRoku, 1, device + " | Off=-1 | " + QString(streams).replace("Track 1", "*Track 1")},
        {MVDeviceTypeChromecast, -1, "*Off=-1 | " + streams},
        {MVDeviceTypeChromecast, -1000, "*Off=-1 | " + streams},
        {MVDeviceTypeDlna, 7, device + " | Off=-1 | " + streams}, // unknown: nothing checked
    };
    // The cases show the rules: only AirPlay checks both the receiver entry and "Off" for -1000,
    // DLNA checks the receiver entry alone, Chromecast has no receiver entry and checks "Off" for
    // both -1 and -1000, and an unknown ID checks nothing.
    for (const Case& c : cases) {
        use(c.sender);
        m_media->setCurrentSubtitleID(c.current);
        m_menus->fillSubtitleTracksMenu();
        EXPECT_EQ(describe(m_menus->subtitleTracksMenu()), c.expected) << c.sender << " " << c.current;
        // Two entries only for an AirPlay receiver that chooses.
        EXPECT_LE(m_menus->subtitleTracksMenu().checkedIndexes().size(),
                  c.sender == MVDeviceTypeAirPlay && c.current == -1000 ? 2 : 1);
    }

    // Choosing an entry hands its value to the sender; the last entry asks for a file.
    use(MVDeviceTypeAirPlay);
    m_menus->fillSubtitleTracksMenu();
    MVTrackMenu& menu = m_menus->subtitleTracksMenu();
    // Entry 0 is the receiver entry and entry 2 is the first separator. The separator hands
    // nothing on, so only 2 and -1000 reach the selectSubtitles hook.
    menu.trigger(menu.indexOfValue(2));
    menu.trigger(0);
    menu.trigger(2); // a separator
    EXPECT_EQ(m_selected, QList<int>({2, -1000}));
    m_chosen = {"/films/extra.srt"};
    // The last entry runs the open panel. The chosen .srt reaches the sender's text route, and the
    // test checks this right away without waiting.
    menu.trigger(menu.count() - 1);
    ASSERT_EQ(m_panels.size(), 1);
    EXPECT_FALSE(m_panels.first().canChooseDirectories);
    EXPECT_FALSE(m_panels.first().allowsMultipleSelection);
    EXPECT_TRUE(m_panels.first().allowedExtensions.contains("srt"));
    EXPECT_FALSE(m_panels.first().allowedExtensions.contains("mkv"));
    EXPECT_EQ(m_panels.first().message, QStringLiteral("Choose a subtitle file"));
    EXPECT_EQ(m_sender->added, QStringList({"text:/films/extra.srt"}));
}

TEST_F(TrackMenus, SubtitleMenuWithoutStreamsOrForAudioWebm)
{
    // With no subtitle streams, only the add entry is left: no receiver entry, "Off" or
    // separators.
    use(MVDeviceTypeAirPlay, "/films/Film.mkv", false);
    m_menus->fillSubtitleTracksMenu();
    EXPECT_EQ(describe(m_menus->subtitleTracksMenu()), "Add Subtitles from File…");

    // An audio-only WebM item leaves the menu as it was, and gets no external-audio entry.
    use(MVDeviceTypeAirPlay, "/music/song.webm");
    // The information entry is a marker: a fill that did nothing leaves it in place.
    m_menus->subtitleTracksMenu().append(MVTrackMenuEntry::information("left alone"));
    m_menus->fillSubtitleTracksMenu();
    EXPECT_EQ(describe(m_menus->subtitleTracksMenu()), "left alone");
    // Audio tracks are still listed for the WebM item, but without the separator and the
    // external-audio entry.
    m_menus->fillAudioTracksMenu();
    EXPECT_EQ(describe(m_menus->audioTracksMenu()), "*Track 0=0 | Track 1=1");
}

TEST_F(TrackMenus, AudioMenuOffersExternalAudioForVideoAndBluRayOnly)
{
    struct Case
    {
        const char* file;
        bool bluRay;
        bool offersExternalAudio;
    } cases[] = {
        {"/films/Film.mkv", false, true},   {"/music/song.mp3", false, false},
        {"/music/song.flac", false, false}, {"/discs/MOVIE/BDMV/STREAM/00001.m2ts", true, true},
        {"/discs/MOVIE", true, true},
    };
    // External audio is offered for the video file and for Blu-ray sources, given either as a
    // stream file or as the disc directory, but not for MP3 or FLAC files.
    for (const Case& c : cases) {
        use(MVDeviceTypeDlna, c.file);
        m_media->setIsBDMV(c.bluRay);
        m_menus->fillAudioTracksMenu();
        const QString expected =
            "*Track 0=0 | Track 1=1" + QString(c.offersExternalAudio ? " | - | Load External Audio…" : "");
        EXPECT_EQ(describe(m_menus->audioTracksMenu()), expected) << c.file;
    }
}

TEST_F(TrackMenus, ChoosingAndAddingAudioTracks)
{
    // Two audio tracks, a separator and the load entry, so index 3 below is "Load External
    // Audio…".
    use(MVDeviceTypeChromecast);
    m_media->setCurrentAudioID(1);
    m_menus->fillAudioTracksMenu();
    EXPECT_EQ(describe(m_menus->audioTracksMenu()), "Track 0=0 | *Track 1=1 | - | Load External Audio…");

    // Choosing a track updates the media, records the choice on the item, restarts the stream once
    // and refills the menu with the new check.
    m_menus->audioTracksMenu().trigger(0);
    EXPECT_EQ(describe(m_menus->audioTracksMenu()), "*Track 0=0 | Track 1=1 | - | Load External Audio…");
    EXPECT_EQ(m_media->currentAudioID(), 0);
    EXPECT_EQ(m_item->selectedAudioID(), 0);
    EXPECT_EQ(m_sender->restarts, 1);

    // The same file twice: one new track, selected each time.
    int announcements = 0;
    // Counts parsing-finished announcements, to show that the second add of the same file parses
    // nothing.
    auto token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationHLSMediaDidFinishParsing, nullptr, [&](const mv::Notification&) { ++announcements; });
    m_chosen = {"/films/Film.commentary.m4a"};
    m_menus->audioTracksMenu().trigger(3);
    ASSERT_EQ(m_panels.size(), 1);
    EXPECT_TRUE(m_panels.first().allowedExtensions.contains("m4a"));
    EXPECT_EQ(m_panels.first().message, QStringLiteral("Choose an audio file"));
    m_menus->audioTracksMenu().trigger(0);
    // The same path again: the stream count stays 3 and the announcement count stays 1, yet the
    // file becomes the selection. Restarts go from 1 to 4 across the panel add, choosing track 0
    // and this repeated add.
    m_menus->addExternalAudioFileAtPath("/films/Film.commentary.m4a");
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(m_media->countOfStreamsOfType<ZRAudioStream>(), 3);
    const auto added = m_media->audioStreamWithID(2);
    ASSERT_TRUE(added);
    // ID 2 follows the two existing audio IDs, and position 6 follows the six streams made by
    // makeMedia.
    EXPECT_EQ(added->index(), 6);
    EXPECT_EQ(m_media->currentAudioID(), 2);
    EXPECT_EQ(m_item->externalAudioTracks(), QStringList({"/films/Film.commentary.m4a"}));
    EXPECT_EQ(m_item->selectedExternalAudioTrack(), "/films/Film.commentary.m4a");
    // -1 on the item means its audio choice lies in selectedExternalAudioTrack rather than in a
    // stream ID.
    EXPECT_EQ(m_item->selectedAudioID(), -1);
    // The refilled menu lists the added track third (index 2), ahead of the separator and the load
    // entry.
    EXPECT_EQ(m_menus->audioTracksMenu().checkedIndexes(), QList<int>({2}));
    EXPECT_EQ(m_sender->restarts, 4);

    // Choosing the external track by the menu keeps the item's choice on the file.
    m_menus->audioTracksMenu().trigger(1);
    // Choosing track 1 and then the external entry leaves the item pointing at the file, not at
    // stream ID 2.
    m_menus->audioTracksMenu().trigger(2);
    EXPECT_EQ(m_item->selectedAudioID(), -1);
    EXPECT_EQ(m_item->selectedExternalAudioTrack(), "/films/Film.commentary.m4a");
}

TEST_F(TrackMenus, ReceiverSubtitleRequestsAreReflected)
{
    struct Case
    {
        MVDeviceType sender;
        QVariant sid;
        QString peer;
        // Every case starts with subtitle ID 0 chosen on both the media and the item, and a menu
        // filled to match.
        int expectedCurrent;        // the media's choice afterwards (it starts at 0)
        QList<int> expectedChecked; // the checked entries' values afterwards
        QVariant fromReceiver = {}; // the server's own test of the request, when it tells
    } cases[] = {
        {MVDeviceTypeAirPlay, 2, "192.168.1.20", 2, {-1000, 2}},
        {MVDeviceTypeAirPlay, -1, "::ffff:192.168.1.20", -1, {-1000, -1}},
        {MVDeviceTypeAirPlay, -1000, "192.168.1.20", -1000, {-1000}},
        {MVDeviceTypeAirPlay, 0, "192.168.1.20", 0, {0}},
        {MVDeviceTypeAirPlay, 9, "192.168.1.20", 9, {-1000}}, // no such track
        {MVDeviceTypeAirPlay, 2, "192.168.1.99", 0, {0}},     // another host
        {MVDeviceTypeAirPlay, 2, "", 0, {0}},                 // no address
        {MVDeviceTypeAirPlay, "two", "192.168.1.20", 0, {0}}, // not a number
        {MVDeviceTypeChromecast, 2, "192.168.1.20", 0, {0}},  // not an AirPlay stream
        // The receiver fetching from another address than the device's (IPv6, a second
        // interface): the server found the request to be the receiver's.
        {MVDeviceTypeAirPlay, 2, "fd00::20", 2, {-1000, 2}, true},
        {MVDeviceTypeAirPlay, 2, "192.168.1.99", 0, {0}, false},
    };
    // A request is followed only for an AirPlay sender, and only when the peer matches the device
    // address (its "::ffff:" mapped form counts) or the server's flag says it came from the
    // receiver. An accepted request checks the receiver entry, plus the requested track when it
    // exists; ID 9 does not, so only the receiver entry stays checked. A request for 0 keeps the
    // receiver entry unchecked.
    for (const Case& c : cases) {
        use(c.sender);
        m_media->setCurrentSubtitleID(0);
        m_item->setSelectedSubID(0);
        m_menus->fillSubtitleTracksMenu();
        QVariantMap userInfo{{MVUserInfoKeySid, c.sid}, {MVUserInfoKeyPeerAddress, c.peer}};
        // The key is added only when the case sets it, so the other cases test the request without
        // it.
        if (c.fromReceiver.isValid())
            userInfo.insert(MVUserInfoKeyFromReceiver, c.fromReceiver);
        m_menus->airPlayDeviceDidRequestSubtitles(userInfo);
        // The request is applied through the main queue, so the test must let queued calls run
        // before it checks anything.
        drainMainQueue();
        const MVTrackMenu& menu = m_menus->subtitleTracksMenu();
        QList<int> checked;
        for (const int index : menu.checkedIndexes())
            checked << menu.at(index).value;
        EXPECT_EQ(checked, c.expectedChecked) << c.sid.toString().toStdString();
        EXPECT_EQ(m_media->currentSubtitleID(), c.expectedCurrent) << c.sid.toString().toStdString();
        // The item is checked only for non-negative IDs; the cases leave open what it holds for -1
        // and -1000.
        if (c.expectedCurrent >= 0) {
            EXPECT_EQ(m_item->selectedSubID(), c.expectedCurrent);
        }
    }

    // Nothing happens while no stream is active.
    use(MVDeviceTypeAirPlay);
    // With streaming marked inactive, an otherwise valid request leaves the media's choice at 0.
    m_active = false;
    m_media->setCurrentSubtitleID(0);
    m_menus->airPlayDeviceDidRequestSubtitles(
        {{MVUserInfoKeySid, 2}, {MVUserInfoKeyPeerAddress, "192.168.1.20"}});
    drainMainQueue();
    EXPECT_EQ(m_media->currentSubtitleID(), 0);
}

TEST_F(TrackMenus, SubtitleFilesAreRoutedByKind)
{
    use(MVDeviceTypeDlna);
    // .srt and .ass go the text route, .IDX goes the VobSub route whatever its case, and .sub is
    // decided by the isTextBasedSubtitleFile hook.
    for (const char* path : {"/s/a.srt", "/s/b.IDX", "/s/c.sub", "/s/pictures.sub", "/s/d.ass"})
        m_menus->addSubtitleFileAtPath(path);
    // Files are added once an asynchronous probe ends, in no fixed order, so the test waits for
    // all five and then sorts them.
    ASSERT_TRUE(mv::test::waitUntil([this] { return m_sender->added.size() == 5; }));
    m_sender->added.sort();
    EXPECT_EQ(m_sender->added, QStringList({"text:/s/a.srt", "text:/s/c.sub", "text:/s/d.ass",
                                            "vobsub:/s/b.IDX", "vobsub:/s/pictures.sub"}));

    // A probe that ends after the stream changed adds nothing to the new one.
    m_menus->addSubtitleFileAtPath("/s/late.sub");
    // Swapping m_sender makes the deviceSender hook return a new sender while the probe for
    // late.sub is still running.
    auto previous = m_sender;
    m_sender = std::make_shared<FakeSender>(MVDeviceTypeDlna);
    // After the wait, neither sender has received the file: the new one is empty and the old one
    // still has its five.
    mv::test::spinEventLoop(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_sender->added.isEmpty());
    EXPECT_EQ(previous->added.size(), 5);
}

TEST_F(TrackMenus, AFileChosenAfterTheStreamChangedIsNotAdded)
{
    // The open panel runs the event loop: the stream it was opened for may be gone when it
    // returns, and the file belongs to no other one.
    for (const bool audio : {false, true}) {
        use(MVDeviceTypeAirPlay);
        const auto previous = m_sender;
        const auto previousItem = m_item;
        m_chosen = {audio ? "/films/Film.commentary.m4a" : "/films/extra.srt"};
        auto next = std::make_shared<FakeSender>(MVDeviceTypeAirPlay);
        next->setStreamingMedia(makeMedia());
        auto nextItem = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/films/Other.mkv"));
        // Menus with their own hooks, whose open panel swaps both the sender and the item before
        // returning the file. The references capture locals of this iteration, which outlive the
        // menus' use within it.
        m_menus = std::make_unique<MVTrackMenus>([&] {
            MVTrackMenus::Hooks hooks;
            hooks.deviceSender = [this] { return std::static_pointer_cast<MVDeviceSender>(m_sender); };
            hooks.playingItem = [this] { return m_item; };
            hooks.runOpenPanel = [&](const mv::OpenPanelRequest&) {
                m_sender = next;
                m_item = nextItem;
                return m_chosen;
            };
            return hooks;
        }());
        if (audio) {
            m_menus->fillAudioTracksMenu();
            m_menus->audioTracksMenu().trigger(m_menus->audioTracksMenu().count() - 1);
        } else {
            m_menus->fillSubtitleTracksMenu();
            m_menus->subtitleTracksMenu().trigger(m_menus->subtitleTracksMenu().count() - 1);
        }
        // Neither the old nor the new sender got a subtitle, a restart or an audio stream, and
        // neither item recorded the file.
        for (const auto& sender : {previous, next}) {
            EXPECT_TRUE(sender->added.isEmpty()) << audio;
            EXPECT_EQ(sender->restarts, 0) << audio;
            EXPECT_EQ(sender->streamingMedia()->countOfStreamsOfType<ZRAudioStream>(), 2) << audio;
        }
        EXPECT_TRUE(previousItem->externalAudioTracks().isEmpty());
        EXPECT_TRUE(nextItem->externalAudioTracks().isEmpty());
    }
}

TEST_F(TrackMenus, AnAudioEntryOfAnEarlierStreamChangesNothing)
{
    // A menu left open while the stream changed: its entries spoke for the stream that made them.
    use(MVDeviceTypeDlna);
    m_menus->fillAudioTracksMenu();
    const auto previous = m_sender;
    // The menu was filled from the previous sender's media, and the new sender brings a new media
    // before the entry is chosen.
    m_sender = std::make_shared<FakeSender>(MVDeviceTypeDlna);
    m_sender->setStreamingMedia(makeMedia());
    const int audioID = m_sender->streamingMedia()->currentAudioID();
    const int itemAudioID = m_item->selectedAudioID();
    // Choosing an entry of the old menu leaves the new media, the item and both senders untouched.
    m_menus->audioTracksMenu().trigger(1);
    EXPECT_EQ(m_sender->streamingMedia()->currentAudioID(), audioID);
    EXPECT_EQ(m_item->selectedAudioID(), itemAudioID);
    EXPECT_EQ(m_sender->restarts, 0);
    EXPECT_EQ(previous->restarts, 0);
}

TEST_F(TrackMenus, MediaInformationAndAlerts)
{
    use(MVDeviceTypeAirPlay);
    // 1500000 bytes show as "1.5 MB", and 3725 seconds show as 1:02:05 (1 hour, 2 minutes, 5
    // seconds).
    m_item->setFileSize(1500000);
    m_item->setLength(3725);
    const MVTrackMenu info = m_menus->mediaInfoMenu();
    ASSERT_EQ(info.count(), 4);
    EXPECT_EQ(info.at(0).title, "Size: 1.5 MB");
    EXPECT_EQ(info.at(1).title, "Duration: 1:02:05");
    EXPECT_TRUE(info.at(2).title.startsWith("Video: h264"));
    EXPECT_EQ(info.at(3).title, "Source: /films/Film.mkv");
    // Information entries are shown but cannot be chosen.
    EXPECT_FALSE(info.at(0).enabled);

    // The percent sign in the path must come through unchanged in the informative text.
    m_menus->runAlertCouldNotAddSubtitles("/films/100% broken.srt");
    ASSERT_EQ(m_alerts.size(), 1);
    EXPECT_EQ(m_alerts.at(0).message, "The subtitles could not be added");
    EXPECT_TRUE(m_alerts.at(0).informativeText.startsWith(
        "Mirvane could not use the subtitle file /films/100% broken.srt."));

    // Button 1 is "Cancel" and opens nothing. Button 0 is "Learn More" and opens the help URL.
    // With the subtitle alert, this makes three alerts.
    m_alertButton = 1;
    m_menus->runAlertScreenRecordingNotAllowed();
    EXPECT_TRUE(m_opened.isEmpty());
    m_alertButton = 0;
    m_menus->runAlertScreenRecordingNotAllowed();
    ASSERT_EQ(m_alerts.size(), 3);
    EXPECT_EQ(m_alerts.at(2).buttons, QStringList({"Learn More", "Cancel"}));
    EXPECT_EQ(m_opened, QList<QUrl>({MVTrackMenus::screenRecordingHelpUrl()}));
}

TEST_F(TrackMenus, ABurstOfStyleChangesUpdatesTheChromecastOnce)
{
    use(MVDeviceTypeChromecast);
    // Three requests in a row within the delay must give a single style update.
    m_menus->updateChromecastSubtitleStyleIfNeededAfterDelay();
    m_menus->updateChromecastSubtitleStyleIfNeededAfterDelay();
    m_menus->updateChromecastSubtitleStyleIfNeededAfterDelay();
    ASSERT_TRUE(mv::test::waitUntil([this] { return m_sender->styleUpdates > 0; }));
    // Waiting twice the delay after the first update gives any further update time to happen.
    mv::test::spinEventLoop(std::chrono::milliseconds(2 * MVTrackMenus::kSubtitleStyleUpdateDelayMs));
    EXPECT_EQ(m_sender->styleUpdates, 1);

    // Other senders, or no active stream: nothing.
    m_active = false;
    m_menus->updateChromecastSubtitleStyleIfNeeded();
    // The check below reads the AirPlay sender that use() has just made, so it starts at zero.
    use(MVDeviceTypeAirPlay);
    m_menus->updateChromecastSubtitleStyleIfNeeded();
    EXPECT_EQ(m_sender->styleUpdates, 0);
}

} // namespace

namespace {

TEST(ControllerFileServer, IsMadeOnceAndStartedOnDemand)
{
    // The controller makes no file server until one is demanded, then makes it once and keeps the
    // same object and port.
    AppDelegate controller;
    EXPECT_EQ(controller.fileServer(), nullptr);
    ASSERT_TRUE(controller.startFileServerIfNeeded());
    MVFileServer* server = controller.fileServer();
    ASSERT_NE(server, nullptr);
    const quint16 port = server->listeningPort();
    EXPECT_GT(port, 0);
    EXPECT_TRUE(controller.startFileServerIfNeeded());
    EXPECT_EQ(controller.fileServer(), server);
    EXPECT_EQ(server->listeningPort(), port);

    // Stopped by someone: the next demand starts it again.
    server->stop();
    EXPECT_TRUE(controller.startFileServerIfNeeded());
    EXPECT_EQ(controller.fileServer(), server);
    EXPECT_TRUE(server->isRunning());
}

} // namespace

namespace {

// Alert service that records each alert message and answers button 0. Its open panel notes whether
// the controller reports a panel as shown during the call, then returns a fixed .srt path.
class RecordingPresenter : public mv::AlertPresenter
{
public:
    explicit RecordingPresenter(AppDelegate& controller) : m_controller(controller) {}
    mv::AlertResponse runModal(const mv::AlertRequest& request) override
    {
        messages << request.message;
        return {0, false};
    }
    QStringList runOpenPanel(const mv::OpenPanelRequest&) override
    {
        panelShownDuringPanel = m_controller.openPanelShown();
        return {"/films/added.srt"};
    }
    QStringList messages;
    bool panelShownDuringPanel = false;

private:
    AppDelegate& m_controller;
};

TEST(ControllerTrackMenus, AreWiredToTheControllersStateAndNotifications)
{
    Localizer::setPreferredLanguagesForTesting({"en"});
    AppDelegate controller;
    RecordingPresenter presenter(controller);
    AppDelegate::Services services;
    services.alerts = &presenter;
    controller.setServices(services);
    // Launching with the presenter set is what wires the controller's track menus to its state,
    // its notifications and the alert service.
    controller.applicationDidFinishLaunching({"auto"});

    auto sender = std::make_shared<FakeSender>(MVDeviceTypeAirPlay);
    auto media = makeMedia();
    sender->setStreamingMedia(media);
    controller.setDeviceSender(sender);
    controller.setPlayingItem(std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/films/Film.mkv")));
    controller.setStreamingActive(true);
    controller.trackMenus().fillSubtitleTracksMenu();

    // The request goes through the default notification center and comes from the fixed sender
    // address, so the controller's menus should accept it.
    mv::NotificationCenter::defaultCenter().post(
        MVNotificationAirPlayDeviceDidRequestSubtitles, nullptr,
        {{MVUserInfoKeySid, 2}, {MVUserInfoKeyPeerAddress, "192.168.1.20"}});
    // The request is handled asynchronously, so the test waits for the media to change before
    // checking the item.
    ASSERT_TRUE(mv::test::waitUntil([&] { return media->currentSubtitleID() == 2; }));
    EXPECT_EQ(controller.playingItem()->selectedSubID(), 2);

    // The panel is marked as shown only while it runs, and the chosen .srt reaches the sender's
    // text route.
    controller.trackMenus().addSubtitleFile();
    EXPECT_TRUE(presenter.panelShownDuringPanel);
    EXPECT_FALSE(controller.openPanelShown());
    EXPECT_EQ(sender->added, QStringList({"text:/films/added.srt"}));

    controller.trackMenus().runAlertCouldNotAddSubtitles("/films/added.srt");
    EXPECT_EQ(presenter.messages, QStringList({"The subtitles could not be added"}));

    // Streaming is stopped and the sender removed before terminating the app, and the language
    // override is reset last.
    controller.setStreamingActive(false);
    controller.setDeviceSender(nullptr);
    controller.applicationWillTerminate();
    Localizer::resetForTesting();
}

} // namespace
