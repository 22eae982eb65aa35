// The popover's main view against a fake controller: panels, streaming phases as the user sees
// them, the start/stop button, the outline's actions, the device button and menu, the settings
// menu.
#include "ui/MainViewController.h"
#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "base/MVScreenAdditions.h"
#include "base/MVUserDefaults.h"
#include "core/MVDeviceSender.h"
#include "media/ZRHLSMedia.h"
#include "media/ZRHLSSegmenter.h"
#include "media/ZRHLSServer.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "ui/MVButton.h"
#include "ui/MVDeviceButton.h"
#include "ui/MVElidingLabel.h"
#include "ui/MVImages.h"
#include "ui/MVMirroringViewController.h"
#include "ui/MVOutlineView.h"
#include "ui/MVPreparingToStreamViewController.h"
#include "ui/MVStreamingMediaViewController.h"
#include "ui/PlaylistOutlineModel.h"
#include "ui/ScreenMirroringInfoViewController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <gtest/gtest.h>

#include "FakeMainViewHost.h"
#include "MenuTexts.h"
#include "core/SenderFakes.h"
#include "media/FakeSegmenterFFmpeg.h"
#include "support/TestUtils.h"

namespace {

using mv::test::text;
using mv::test::titles;

// Fixture that gives each test a real MainViewController driven by a FakeMainViewHost, with one
// playlist item of length 3600 and settings kept in this test's own temporary directory.
class MainView : public ::testing::Test
{
protected:
    // Defaults are pointed at a file in the private temporary directory before the view is built,
    // so no setting carries over between tests. The view is sized and shown because many checks
    // read geometry and visibility, which a hidden widget would not report as shown.
    void SetUp() override
    {
        mv::UserDefaults::resetStandardForTesting(m_dir.filePath("settings.json"));
        film = std::make_shared<PlaylistItem>(QUrl::fromLocalFile(m_dir.filePath("film.mkv")));
        // The time slider's maximum is later expected to equal this length.
        film->setLength(3600);
        host.items = {film};
        host.item = film;
        // The view receives the host's address, so the host must outlive it; the member order
        // below ensures that.
        view = std::make_unique<MainViewController>(&host);
        view->resize(360, 480);
        view->show();
    }

    QString preparingText() const { return view->prepareToStreamVC()->lblStatusText()->text(); }
    QString nowPlayingTitle() const { return view->streamingMediaVC()->lblTitle()->text(); }
    // Returns the index of row child under top-level row group; rowOf(1, 0) is the first playlist
    // item, which the tests below select and play.
    QModelIndex rowOf(int group, int child)
    {
        PlaylistOutlineModel* model = view->outlineModel();
        return model->index(child, 0, model->index(group, 0));
    }
    QModelIndexList selectedRows() const { return view->outlineView()->selectionModel()->selectedRows(); }

    // Declared first, so it exists before SetUp reads its paths and is destroyed after the view
    // and the host.
    QTemporaryDir m_dir;
    FakeMainViewHost host;
    PlaylistItemPtr film;
    // Declared after host, so it is destroyed before the host it points to.
    std::unique_ptr<MainViewController> view;
};

TEST_F(MainView, PanelsSwitchByTag)
{
    QWidget* area = view->controlsTargetView();
    EXPECT_EQ(view->currentViewTag(), MainViewController::PanelNone);
    EXPECT_TRUE(area->isHidden());
    // Each step holds a tag, the panel expected to become current, and the minimum height the
    // controls area must take for it.
    const std::tuple<int, QWidget*, int> steps[] = {
        {0, view->prepareToStreamVC(), 76},
        {1, view->streamingMediaVC(), 96},
        {2, view->mirroringVC(), 76},
        {7, view->mirroringVC(), 76}, // an unknown tag keeps the panel
    };
    for (const auto& [tag, panel, height] : steps) {
        SCOPED_TRACE(tag);
        // The tag is recorded even when unknown, as the step with 7 shows, while the panel stays
        // the one shown before.
        view->changeViewController(tag);
        EXPECT_EQ(view->currentViewTag(), tag);
        EXPECT_EQ(view->currentViewController(), panel);
        EXPECT_EQ(area->minimumHeight(), height);
    }
    // The same tag again touches nothing.
    view->changeViewController(1);
    // setFixedHeight also sets the minimum height to 50; if the repeated call rebuilt the panel it
    // would put back 96, and the check below would fail.
    area->setFixedHeight(50); // a change the second call would undo
    view->changeViewController(1);
    EXPECT_EQ(area->minimumHeight(), 50);
    EXPECT_TRUE(view->streamingMediaVC()->isVisibleTo(area));
}

TEST_F(MainView, ProgressShowsAfterAnActionTitleOnly)
{
    // Right after prepareToStream there is no action title yet, so updateProgress must leave the
    // label as it was.
    view->prepareToStream();
    const QString before = preparingText();
    view->updateProgress(0.5);
    EXPECT_EQ(preparingText(), before);
    // An action title followed by a phase title: the phase replaces the text, and progress then
    // adds no percentage, so the label reads "Phase" alone.
    view->setActionTitle(QStringLiteral("Preparing"), 1, {}, {});
    view->setPhaseTitle(QStringLiteral("Phase"), 1, {}, {});
    view->updateProgress(0.5);
    EXPECT_EQ(preparingText(), QStringLiteral("Phase"));

    view->setActionTitle(QStringLiteral("Preparing"), 1, {}, {});
    // The percentage is rounded up: 0.001 gives 1%, 0.501 gives 51% and 0.999 gives 100%. Values
    // such as 0.07 land just above the integer when multiplied by 100 in double arithmetic
    // (7.000000000000001), yet must show 7%, so the rounding has to absorb that error.
    const std::pair<double, const char*> cases[] = {
        {0, "0%"},    {1, "100%"},   {0.001, "1%"}, {0.5, "50%"},  {0.501, "51%"},
        {0.07, "7%"}, {0.14, "14%"}, {0.28, "28%"}, {0.56, "56%"}, {0.999, "100%"}};
    for (const auto& [progress, shown] : cases) {
        SCOPED_TRACE(progress);
        view->updateProgress(progress);
        EXPECT_EQ(preparingText(), QStringLiteral("Preparing ") + QString::fromLatin1(shown));
    }
}

// A sender whose segments feed its own pre-caching count, as the receivers' senders do.
class CountingSender : public MVDeviceSender, public ZRHLSSegmenterDelegate
{
public:
    // Routes each segment the segmenter extracts to the sender's own precaching count, which is
    // what turns extracted segments into the percentage on the preparing panel.
    void segmenterDidExtractSegment(int segment) override { countPrecachedSegment(segment); }
};

// The controller of a stream whose main view is the real one.
class ViewSenderHost : public mv::test::FakeSenderHost
{
public:
    // Shares the call log with the base fake and keeps the view pointer without owning it.
    ViewSenderHost(mv::test::CallLog& log, MainViewController* view) : FakeSenderHost(log), m_view(view) {}
    // Hands the sender the real view, so its progress updates land on the panel under test.
    mv::MainViewInterface* mainView() const override { return m_view; }

private:
    MainViewController* m_view;
};

// While the stream is transcoded before it plays, the preparing panel shows how much of it is
// ready, from the start.
TEST_F(MainView, PreparingTheStreamShowsThePrecachingPercentage)
{
    // The fake segmenter holds segments back until allow() releases them, so the test decides when
    // progress moves.
    const mv::test::FakeSegmenterFFmpeg ffmpeg(m_dir.path());
    MVUserDefaults::store().setFloat("StreamingBufferDuration", 20); // 4 segments

    mv::test::CallLog log;
    ViewSenderHost senderHost(log, view.get());
    const auto sender = std::make_shared<CountingSender>();
    sender->setHost(&senderHost);
    senderHost.item = film;
    auto media = std::make_shared<ZRHLSMedia>(film->URL().toLocalFile());
    media->setDuration(600);
    sender->setStreamingMedia(media);
    // The server and the media both use the temporary directory, so the segments land where the
    // test cleans up.
    sender->setHlsServer(std::make_shared<ZRHLSServer>(media, ZRHLSReceiverTraits{}, m_dir.path()));

    const QString preparing = text("hlsStatusMsg4");
    view->prepareToStream();
    sender->doPresegmentMedia();
    // The percentage shows at once, before a single segment exists.
    EXPECT_EQ(preparingText(), preparing + " 0%");
    // Releases two of the four segments: 2 / 4 gives the 50% waited for below.
    ASSERT_TRUE(ffmpeg.allow(2));
    // Segments arrive through the event loop, so the label is polled until it changes instead of
    // read once.
    EXPECT_TRUE(mv::test::waitUntil([&] { return preparingText() == preparing + " 50%"; }))
        << preparingText().toStdString();
    // Stops segmenting and detaches the host before the test's locals are destroyed.
    sender->stopPresegmenting();
    sender->setHost(nullptr);
}

TEST_F(MainView, StatusMessagesHideOneAndAHalfSecondsAfterTheLastOne)
{
    // The hide timer is read directly to see when a hide is scheduled and how long is left.
    QTimer& timer = view->statusMessageHideTimer();
    view->updateStatusMessage(QStringLiteral("first"), true);
    EXPECT_TRUE(timer.isActive());
    // Waits until some of the first delay has run out, so a restarted timer can be told apart from
    // the old one.
    ASSERT_TRUE(mv::test::waitUntil([&] { return timer.remainingTime() < 1300; }));
    view->updateStatusMessage(QStringLiteral("second"), true);
    EXPECT_GT(timer.remainingTime(), 1300); // restarted, not left from the first
    EXPECT_EQ(nowPlayingTitle(), QStringLiteral("second"));
    view->hideStatusMessage(); // what the timer runs
    // Once the message is hidden the title falls back to the item's file name.
    EXPECT_EQ(nowPlayingTitle(), QStringLiteral("film.mkv"));
    // A message that stays cancels a pending hide.
    view->updateStatusMessage(QStringLiteral("third"), true);
    // A message passed with false stays: it stops the timer the message before it had started.
    view->updateStatusMessage(QStringLiteral("stays"), false);
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(nowPlayingTitle(), QStringLiteral("stays"));
}

// What the user sees at each step of a stream.
struct Seen
{
    // Tag of the current panel, as currentViewTag returns it.
    int panel;
    // Label texts, image names and the start/stop button's title, compared as plain strings.
    QString preparing, nowPlaying, statusImage, deviceImage, startStop;
    // True when the controls area is not hidden.
    bool controlsShown;
};

// Takes one snapshot from both sides, since the status image is recorded on the fake host and not
// read from the view.
Seen seen(MainViewController& view, FakeMainViewHost& host)
{
    return {view.currentViewTag(),
            view.prepareToStreamVC()->lblStatusText()->text(),
            view.streamingMediaVC()->lblTitle()->text(),
            host.statusImage,
            view.btnDevice()->stateImage(),
            view.btnToggleStreaming()->text(),
            !view.controlsTargetView()->isHidden()};
}

// Compares field by field, so a failure names the one field that differs instead of the whole
// snapshot.
void expectSeen(const Seen& actual, const Seen& expected)
{
    EXPECT_EQ(actual.panel, expected.panel);
    EXPECT_EQ(actual.preparing, expected.preparing);
    EXPECT_EQ(actual.nowPlaying, expected.nowPlaying);
    EXPECT_EQ(actual.statusImage, expected.statusImage);
    EXPECT_EQ(actual.deviceImage, expected.deviceImage);
    EXPECT_EQ(actual.startStop, expected.startStop);
    EXPECT_EQ(actual.controlsShown, expected.controlsShown);
}

TEST_F(MainView, PhasesOfANativePlayAnHlsPlayAndMirroring)
{
    // The expected texts name the receiver put in host.found below, the only one the host reports
    // in this test.
    const QString preparingTo = Localizer::format(QStringLiteral("streaming.statusText.preparingToStream"),
                                                  {QStringLiteral("Living Room TV")});
    const QString stop = text("btnStopStreaming.title"), start = text("btnStartStreaming.title");
    const QString normal = QStringLiteral("menuBarIconNormal"), active = QStringLiteral("menuBarIconActive");
    const QString idle = QStringLiteral("streamIcon-3"), playing = QStringLiteral("activeStreamIcon");
    host.found[MVDeviceTypeDlna] = {upnpDevice(MVDeviceTypeDlna, QStringLiteral("Living Room TV"), "uuid:1")};
    const QString reading = text("hlsStatusMsg1"), segmenting = text("hlsStatusMsg4");
    const QString caching = text("streaming.statusText.caching");
    int cancels = 0;
    // A cancel action that only counts its runs, so the test sees the panel's cancel button reach
    // it.
    mv::ButtonAction cancel{[&] { ++cancels; }};

    // A native play: prepare, one phase, playing.
    host.streamingActive = true;
    view->prepareToStream();
    view->showControls();
    // prepareToStream alone installs no cancel action, so the cancel button stays hidden until a
    // phase brings one.
    expectSeen(seen(*view, host), {0, preparingTo, "", normal, idle, stop, true});
    EXPECT_EQ(host.toolTip, preparingTo);
    EXPECT_FALSE(view->prepareToStreamVC()->btnCancel()->isVisibleTo(view.get()));
    // A phase with a cancel action and an empty skip action shows the cancel button only.
    view->setPhaseTitle(reading, 1, cancel, {});
    expectSeen(seen(*view, host), {0, reading, "", normal, idle, stop, true});
    EXPECT_TRUE(view->prepareToStreamVC()->btnCancel()->isVisibleTo(view.get()));
    EXPECT_FALSE(view->prepareToStreamVC()->btnSkip()->isVisibleTo(view.get()));
    view->prepareToStreamVC()->btnCancel()->click();
    EXPECT_EQ(cancels, 1);
    // The slider must span the item's length of 3600 with its handle at the start time, 75.
    view->setupUIForStreamingMediaWithStartTime(75);
    // Playback moves to panel 1 while the preparing label keeps its last text.
    expectSeen(seen(*view, host), {1, reading, "film.mkv", active, playing, stop, true});
    EXPECT_EQ(host.toolTip,
              Localizer::format(QStringLiteral("streaming.statusText.streaming"),
                                {QStringLiteral("film.mkv"), QStringLiteral("Living Room TV")}));
    EXPECT_EQ(view->streamingMediaVC()->timeSlider()->maximum(), 3600);
    EXPECT_EQ(view->streamingMediaVC()->timeSlider()->value(), 75);
    host.streamingActive = false;
    // After playback the panel stays, but the controls area hides, the icons go back to normal and
    // the button reads Start again.
    view->updateUIAfterPlaybackFinish();
    expectSeen(seen(*view, host), {1, reading, "film.mkv", normal, idle, start, false});
    EXPECT_EQ(host.toolTip, QStringLiteral("(present state)"));

    // An HLS play: phases, the segmenting action with its progress, caching on the now-playing panel.
    host.streamingActive = true;
    // The now-playing label still shows film.mkv from the first play, as nothing in this phase
    // clears it.
    view->prepareToStream();
    view->showControls();
    view->setPhaseTitle(reading, 1, cancel, {});
    view->setActionTitle(segmenting, 1, cancel, {});
    // A quarter of the segmenting action shows as " 25%" after its title.
    view->updateProgress(0.25);
    expectSeen(seen(*view, host), {0, segmenting + " 25%", "film.mkv", normal, idle, stop, true});
    view->setupUIForStreamingMediaWithStartTime(0);
    // Caching is reported on the now-playing title, with its own percentage, not on the preparing
    // panel.
    view->willStartCaching();
    EXPECT_EQ(nowPlayingTitle(), caching);
    view->updateCachingProgress(0.07);
    EXPECT_EQ(nowPlayingTitle(), caching + " 7%");
    view->updateProgress(0.5); // the action ended with playback: no more progress
    EXPECT_EQ(preparingText(), segmenting + " 25%");
    view->didFinishCaching();
    // After caching the icons show an active stream while the preparing text still holds its last
    // 25%.
    expectSeen(seen(*view, host), {1, segmenting + " 25%", "film.mkv", active, playing, stop, true});

    // Mirroring.
    host.item.reset();
    host.mirroring = true;
    host.mirrored = QGuiApplication::primaryScreen();
    view->prepareToStream();
    view->setupUIForMirroring();
    expectSeen(seen(*view, host), {2, preparingTo, "film.mkv", active, playing, stop, true});
    EXPECT_EQ(view->mirroringVC()->lblDisplayInfo()->text(), MVScreenAdditions::description(host.mirrored) +
                                                                 QStringLiteral(": ") +
                                                                 text("mirroringState.live"));
    EXPECT_EQ(host.toolTip, Localizer::format(QStringLiteral("streaming.statusText.mirroring"),
                                              {QStringLiteral("Living Room TV")}));
}

TEST_F(MainView, NowPlayingForAnUntitledItemWithoutVolumeControl)
{
    // An empty title must show as Untitled rather than as an empty label.
    film->setTitle(QString());
    host.allowsVolume = false;
    view->setupUIForStreamingMediaWithStartTime(0);
    EXPECT_EQ(nowPlayingTitle(), QStringLiteral("Untitled"));
    EXPECT_FALSE(view->streamingMediaVC()->volumeSlider()->isEnabled());
}

TEST_F(MainView, LongNamesAreShortenedInTheMiddleAndKeepThePopoversWidth)
{
    // 34 characters repeated four times give 136; the first 117 plus "End" give the 120 the
    // assertion checks, and "End" is the marker the elided text must keep.
    const QString longName =
        QStringLiteral("Receiver in the far corner of the ").repeated(4).left(117) + "End";
    ASSERT_EQ(longName.size(), 120);
    const int width = view->width();
    // Three rounds of event processing give the layout and the labels' elision time to run after a
    // text change.
    const auto settle = [] {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    };

    host.friendlyName = longName;
    view->prepareToStream();
    view->showControls();
    settle();
    auto* status = qobject_cast<MVElidingLabel*>(view->prepareToStreamVC()->lblStatusText());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(view->width(), width);
    // The long text must not raise the size hint past the popover's width.
    EXPECT_LE(view->minimumSizeHint().width(), width);
    EXPECT_EQ(status->text(),
              Localizer::format(QStringLiteral("streaming.statusText.preparingToStream"), {longName}));
    // The start and the end of the text around an ellipsis, wherever the font's widths put it.
    const QString shown = status->shownText();
    // indexOf finds the first ellipsis, the one elision inserted; the localized text's own
    // ellipsis after the name stays at the end of the tail, hence "End…" below.
    const qsizetype ellipsis = shown.indexOf(QStringLiteral("…"));
    ASSERT_GT(ellipsis, 0) << shown.toStdString();
    const QString head = shown.left(ellipsis);
    const QString tail = shown.mid(ellipsis + 1);
    // Both halves must be real parts of the full text: the head its start, the tail its end.
    EXPECT_TRUE(head.startsWith(QStringLiteral("Preparing to stream")) && status->text().startsWith(head))
        << shown.toStdString();
    EXPECT_TRUE(tail.endsWith(QStringLiteral("End…")) && status->text().endsWith(tail))
        << shown.toStdString();
    // The shown text must fit the label's contents width with the label's own font.
    EXPECT_LE(status->fontMetrics().horizontalAdvance(status->shownText()), status->contentsRect().width());

    // The file name keeps its start and its extension.
    film->setTitle(longName + QStringLiteral(".mkv"));
    view->setupUIForStreamingMediaWithStartTime(0);
    settle();
    auto* title = qobject_cast<MVElidingLabel*>(view->streamingMediaVC()->lblTitle());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(view->width(), width);
    // A file name elides in the middle as well, keeping its start and its "End.mkv" ending.
    EXPECT_TRUE(title->shownText().startsWith(QStringLiteral("Receiver")));
    EXPECT_TRUE(title->shownText().endsWith(QStringLiteral("End.mkv")));
    EXPECT_LT(title->shownText().size(), title->text().size());
    // A short one is shown whole.
    film->setTitle(QStringLiteral("film.mkv"));
    view->setupUIForStreamingMediaWithStartTime(0);
    // A name that fits is shown whole, with no ellipsis.
    EXPECT_EQ(title->shownText(), QStringLiteral("film.mkv"));
}

TEST_F(MainView, MirroringWithoutTheAudioDriverSaysSoInThePanelAndTheTip)
{
    host.streamingActive = true;
    host.mirroring = true;
    host.withoutAudio = true;
    host.driverInstalled = false;
    host.alertAnswers = {1}; // "Continue Without Sound"
    view->setupUIForMirroring();
    view->showControls();
    MVMirroringViewController* panel = view->mirroringVC();
    QLabel* note = panel->lblSoundNote();
    ASSERT_TRUE(note->isVisible());
    // The label holds rich text with a link, so the words are compared after conversion to plain
    // text.
    const QString plain = QTextDocumentFragment::fromHtml(note->text()).toPlainText();
    EXPECT_EQ(plain, QStringLiteral("No sound: audio driver missing. Install Audio Driver…"));
    // The whole note shows, on as many lines as the font needs.
    QCoreApplication::processEvents();
    // A height below heightForWidth would clip the wrapped note.
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    // The controls area grows by exactly the note's height over the panel's usual height.
    EXPECT_EQ(view->controlsTargetView()->height(), MVMirroringViewController::kPanelHeight + note->height());

    // A click on the offer asks whether to install the driver; the offer is found where the
    // label shows it, wherever the font's widths put it.
    QString hovered;
    // Records the link target the first time the mouse passes over one.
    const QMetaObject::Connection hovering =
        QObject::connect(note, &QLabel::linkHovered, note, [&](const QString& href) { hovered = href; });
    QPoint link;
    // Sweeps the label in 4-pixel steps across and 6-pixel steps down, from 2 pixels below the
    // top, until a hover reports a link; the point found stays in link.
    for (int y = 2; y < note->height() && hovered.isEmpty(); y += 6) {
        for (int x = 0; x < note->width() && hovered.isEmpty(); x += 4) {
            link = QPoint(x, y);
            QTest::mouseMove(note, link);
        }
    }
    // Disconnected so the moves below no longer rewrite the result.
    QObject::disconnect(hovering);
    ASSERT_FALSE(hovered.isEmpty()) << "no link under the mouse across the note";
    link += QPoint(8, 0); // inside the link, not on its edge
    QTest::mouseMove(note, link);
    QTest::mouseClick(note, Qt::LeftButton, {}, link);
    // The click must record exactly one alert on the host, the install question.
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].message, QStringLiteral("Install the audio driver?"));

    // The tip of a screen row says it too.
    view->infoButtonClicked(rowOf(PlaylistOutlineModel::ScreensGroup, 0), QRect(10, 10, 20, 20));
    ASSERT_NE(view->tipPopover(), nullptr);
    EXPECT_TRUE(
        view->tipPopover()->lblTip()->text().contains(QStringLiteral("the audio driver is not installed")));
    EXPECT_FALSE(view->tipPopover()->lblTip()->text().contains(QStringLiteral("with its sound")));
    view->tipPopover()->close();

    // Once the driver is there, the line goes and the panel takes its usual height.
    host.driverInstalled = true;
    host.withoutAudio = false;
    // The panel rereads the host's driver and sound state when told to.
    panel->updateVolumeControls();
    EXPECT_FALSE(note->isVisible());
    EXPECT_EQ(view->controlsTargetView()->height(), MVMirroringViewController::kPanelHeight);
    view->infoButtonClicked(rowOf(PlaylistOutlineModel::ScreensGroup, 0), QRect(10, 10, 20, 20));
    EXPECT_TRUE(view->tipPopover()->lblTip()->text().contains(QStringLiteral("with its sound")));

    // The sound server's answer that comes while the tip is up changes it there.
    ASSERT_TRUE(view->tipPopover()->isVisible());
    host.driverInstalled = false;
    // On this notification the tip is rebuilt from the host's current state; the driver flag was
    // set back to false, so the text reverts although the notification speaks of an install.
    mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled, nullptr);
    EXPECT_TRUE(
        view->tipPopover()->lblTip()->text().contains(QStringLiteral("the audio driver is not installed")));
}

TEST_F(MainView, TheMirroringTipLeavesTheScreensRowInSightAndTheNextClickWorks)
{
    const QRect available = view->screen()->availableGeometry();
    // Maps the screens row's rectangle from viewport to global coordinates so it can be compared
    // with the tip's frame.
    const auto rowOnScreen = [&] {
        const QRect rect = view->outlineView()->visualRect(rowOf(PlaylistOutlineModel::ScreensGroup, 0));
        return QRect(view->outlineView()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    };
    // At the right edge of the screen (a tray at the top right) and with room on the right.
    for (const bool atRightEdge : {true, false}) {
        SCOPED_TRACE(atRightEdge);
        // For the right edge, x puts the frame's right column on available.right(): QRect::right()
        // is left + width - 1, hence the +1.
        view->move(atRightEdge ? available.right() - view->frameGeometry().width() + 1 : available.left(),
                   available.top());
        QCoreApplication::processEvents();
        view->showScreenMirroringTip();
        ScreenMirroringInfoViewController* tip = view->tipPopover();
        ASSERT_NE(tip, nullptr);
        ASSERT_TRUE(tip->isVisible());
        // The tip must not cover the row it explains and must stay inside the usable screen area.
        EXPECT_FALSE(tip->frameGeometry().intersects(rowOnScreen()));
        EXPECT_TRUE(available.contains(tip->frameGeometry()));
        // It takes no input: no pop-up holds the mouse.
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        tip->close();
    }

    // A click on the device button closes the tip and opens the device menu.
    view->showScreenMirroringTip();
    ASSERT_TRUE(view->tipPopover()->isVisible());
    QTest::mouseClick(view->btnDevice(), Qt::LeftButton);
    QCoreApplication::processEvents();
    // The one click both closes the tip and opens the device menu; the tip does not swallow it.
    EXPECT_FALSE(view->tipPopover()->isVisible());
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), QStringLiteral("deviceMenu"));
    menu->close();
}

// Shown at the first opening, the tip was placed beside the window before a window manager had
// put the window in its place, and stayed there, pointing at nothing. It goes with the window.
TEST_F(MainView, TheMirroringTipFollowsTheWindowWhenItMoves)
{
    const QRect available = view->screen()->availableGeometry();
    view->move(available.left(), available.top());
    QCoreApplication::processEvents();
    view->showScreenMirroringTip();
    ScreenMirroringInfoViewController* tip = view->tipPopover();
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(tip->isVisible());
    const QPoint before = tip->pos();
    const QPoint shift(60, 90);
    // The tip must shift by exactly the window's move, 60 right and 90 down.
    view->move(view->pos() + shift);
    QCoreApplication::processEvents();
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->pos(), before + shift);
    tip->close();
}

TEST_F(MainView, StartStopButtonLooks)
{
    // One row per look: start or stop, enabled or not, the normal and pressed image names, the
    // title key and the appearance number.
    struct Case
    {
        bool start, enabled;
        const char *image, *alternate, *titleKey;
        unsigned appearance;
    };
    // A disabled start uses the same image for both states, so pressing it shows no change.
    const Case cases[] = {
        {true, true, "iconStart", "iconStartPressed", "btnStartStreaming.title", 0},
        {false, true, "iconStop", "iconStopPressed", "btnStopStreaming.title", 1},
        {true, false, "iconStartDisabled", "iconStartDisabled", "btnStartStreaming.title", 0},
    };
    MVButton* button = view->btnToggleStreaming();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        view->setStartButton(c.start, c.enabled);
        EXPECT_EQ(MVImages::imageName(button), QString::fromLatin1(c.image));
        // The pressed image is kept as a dynamic property on the button.
        EXPECT_EQ(button->property("mvAlternateImageName").toString(), QString::fromLatin1(c.alternate));
        EXPECT_EQ(button->text(), text(c.titleKey));
        // The attributed title must follow the plain one.
        EXPECT_EQ(button->attributedTitle()->text, text(c.titleKey));
        EXPECT_EQ(button->currentAppearance(), c.appearance);
        EXPECT_EQ(button->isEnabled(), c.enabled);
    }
    // The button must be wide enough for either title.
    EXPECT_GE(button->width(), 150);
}

TEST_F(MainView, StartStopAndDoubleClick)
{
    QScreen* first = QGuiApplication::screens().value(0);
    ASSERT_NE(first, nullptr);
    // Streaming: a stop.
    host.streamingActive = true;
    // With a stream running, toggling asks the host to stop playback.
    view->toggleStreaming();
    EXPECT_EQ(host.calls.last(), QStringLiteral("stopPlayback"));
    host.streamingActive = false;
    // Nothing selected: a click on Start mirrors the first screen, selects its row and leaves the
    // keys with the list.
    view->outlineView()->clearSelection();
    // A receiver is found so that the start button is enabled for the click below.
    host.found[MVDeviceTypeDlna] = {upnpDevice(MVDeviceTypeDlna, QStringLiteral("TV"), "uuid:tv")};
    view->updateDeviceButton();
    // Focus starts elsewhere, so the check below proves the click hands it to the list.
    view->btnDevice()->setFocus(); // where the focus was before
    QTest::mouseClick(view->btnToggleStreaming(), Qt::LeftButton);
    ASSERT_EQ(host.mirrors, std::vector<QScreen*>{first});
    ASSERT_EQ(selectedRows().size(), 1);
    // Group 0 holds the screens here: mirroring the first screen selects the first row of group 0.
    EXPECT_EQ(selectedRows().first(), rowOf(0, 0));
    EXPECT_EQ(view->focusWidget(), view->outlineView());
    EXPECT_EQ(view->outlineView()->currentIndex(), rowOf(0, 0));
    // A playlist row: played from its resume point.
    view->outlineView()->clearSelection();
    view->outlineView()->selectionModel()->select(rowOf(1, 0), QItemSelectionModel::Select);
    view->toggleStreaming();
    ASSERT_EQ(host.plays.size(), 1u);
    EXPECT_EQ(host.plays[0].first, film);
    // An empty start position means the item plays from where it was left.
    EXPECT_FALSE(host.plays[0].second.has_value());

    // Double-clicks: an item offers to locate a missing file; the mirrored screen stays.
    view->outlineViewDoubleClicked(rowOf(1, 0));
    EXPECT_EQ(host.calls.last(), QStringLiteral("playByForceOrShowLocateDialogIfNotFoundItem"));
    host.mirroring = true;
    host.mirrored = first;
    // The screen already mirrored is not started again.
    view->outlineViewDoubleClicked(rowOf(0, 0));
    EXPECT_EQ(host.mirrors.size(), 1u);
    host.mirrored = nullptr; // another screen is mirrored
    view->outlineViewDoubleClicked(rowOf(0, 0));
    // A different screen is mirrored now, so this double-click starts mirroring the row's screen.
    EXPECT_EQ(host.mirrors.size(), 2u);
    // A group row starts nothing: the last recorded call is still the mirroring started just
    // above.
    view->outlineViewDoubleClicked(view->outlineModel()->index(1, 0)); // a group row
    EXPECT_EQ(host.calls.last(), QStringLiteral("startMirroringScreen"));
}

TEST_F(MainView, DeviceMenuSaysWhichKindsCannotBeSearchedForAndWhy)
{
    // Posts a discovery failure for one kind of receiver with its error text.
    const auto fail = [](MVDeviceType type, const QString& error) {
        mv::NotificationCenter::defaultCenter().post(
            MVNotificationDeviceDiscoveryFailed, nullptr,
            {{MVUserInfoKeyDeviceType, qint64(type)}, {MVUserInfoKeyError, error}});
    };
    // Returns the menu's failure line, prefixed with "(enabled) " when it can be chosen, so an
    // enabled entry fails the comparisons below, which expect plain text.
    const auto line = [&](QMenu* menu) {
        for (QAction* action : menu->actions())
            if (action->text().contains(QStringLiteral("cannot be found")))
                return action->isEnabled() ? QStringLiteral("(enabled) ") + action->text() : action->text();
        return QString();
    };
    const QString avahi =
        QStringLiteral("The Avahi daemon could not browse for _airplay._tcp: "
                       "The name org.freedesktop.Avahi was not provided by any .service files");
    // Two kinds failing for the same reason share one line, their names joined with "and".
    fail(MVDeviceTypeAirPlay, avahi);
    fail(MVDeviceTypeChromecast, avahi);
    // true limits the menu to receivers on the same network, as in the other menu tests.
    std::unique_ptr<QMenu> none(view->constructDeviceMenu(true));
    EXPECT_EQ(
        line(none.get()),
        QStringLiteral("AirPlay receivers and Chromecasts cannot be found: the Avahi daemon is not running"));

    // Beside the receivers that were found; a kind that found one is no longer named.
    host.found[MVDeviceTypeDlna] = {upnpDevice(MVDeviceTypeDlna, QStringLiteral("TV"), "uuid:tv")};
    host.found[MVDeviceTypeChromecast] = {
        bonjourDevice(MVDeviceTypeChromecast, QStringLiteral("Cast"), "10.0.0.3", 8009)};
    std::unique_ptr<QMenu> some(view->constructDeviceMenu(true));
    EXPECT_EQ(line(some.get()),
              QStringLiteral("AirPlay receivers cannot be found: the Avahi daemon is not running"));
    // Found receivers are listed before the failure line.
    EXPECT_EQ(titles(some.get()).first(), QStringLiteral("Cast"));

    // No system bus says so; a restart of discovery forgets what failed before.
    host.found.erase(MVDeviceTypeChromecast);
    // A different cause gives a different explanation, and both kinds still share one line.
    fail(MVDeviceTypeChromecast, QStringLiteral("No D-Bus system bus: Not connected"));
    std::unique_ptr<QMenu> noBus(view->constructDeviceMenu(true));
    EXPECT_EQ(line(noBus.get()),
              QStringLiteral("AirPlay receivers and Chromecasts cannot be found: there is no system D-Bus"));
    mv::NotificationCenter::defaultCenter().post(MVNotificationDeviceDiscoveryRestarted);
    std::unique_ptr<QMenu> restarted(view->constructDeviceMenu(true));
    // After a restart the menu has no failure line at all.
    EXPECT_EQ(line(restarted.get()), QString());
}

TEST_F(MainView, DeviceMenuEntries)
{
    const auto tv = upnpDevice(MVDeviceTypeDlna, QStringLiteral("TV"), "uuid:tv");
    const auto roku = upnpDevice(MVDeviceTypeRoku, QStringLiteral("Roku"), "uuid:roku");
    const auto near = bonjourDevice(MVDeviceTypeAirPlay, QStringLiteral("Near"), "10.0.0.2", 7000);
    // The last argument marks this AirPlay receiver as off the local network; it is hidden
    // whenever only the same network is shown.
    const auto far = bonjourDevice(MVDeviceTypeAirPlay, QStringLiteral("Far"), "10.9.0.2", 7000, false);
    const auto cast = bonjourDevice(MVDeviceTypeChromecast, QStringLiteral("Cast"), "10.0.0.3", 8009);
    // Every menu ends with a separator, the refresh entry and the help entry.
    const QStringList tail = {"-", text("deviceListMenu.refresh"), text("deviceListMenu.needHelp")};
    struct Case
    {
        const char* name;
        std::map<MVDeviceType, QList<mv::DeviceListEntry>> found;
        bool sameNetworkOnly;
        bool looking;
        mv::DeviceSelection selection;
        QStringList titles;
        QString checked;
    };
    // Kinds are listed AirPlay, Chromecast, DLNA, Roku, as the first case expects; with no
    // selection the first entry shown is the checked one.
    const Case cases[] = {
        {"every kind, in order",
         {{MVDeviceTypeDlna, {tv}},
          {MVDeviceTypeRoku, {roku}},
          {MVDeviceTypeAirPlay, {near}},
          {MVDeviceTypeChromecast, {cast}}},
         true,
         false,
         tv.selection,
         {"Near", "Cast", "TV", "Roku"},
         "TV"},
        {"other networks only with Alt",
         {{MVDeviceTypeAirPlay, {near, far}}},
         false,
         false,
         {},
         {"Near", "Far"},
         "Near"},
        {"other networks hidden",
         {{MVDeviceTypeAirPlay, {far}}, {MVDeviceTypeDlna, {tv}}},
         true,
         false,
         {},
         {"TV"},
         "TV"},
        {"only off-network AirPlay", {{MVDeviceTypeAirPlay, {far}}}, true, false, {}, {}, ""},
        {"nothing while searching", {}, true, true, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.found = c.found;
        host.looking = c.looking;
        host.selection = c.selection;
        std::unique_ptr<QMenu> menu(view->constructDeviceMenu(c.sameNetworkOnly));
        // With nothing to list, one disabled placeholder comes first: the searching text while
        // looking, else the nothing-found text.
        if (c.titles.isEmpty()) {
            const QString first =
                text(c.looking ? "toolTip.lookingForDevices" : "deviceListMenu.nothingFound");
            EXPECT_EQ(titles(menu.get()), QStringList{first} + tail);
            EXPECT_FALSE(menu->actions().first()->isEnabled());
            continue;
        }
        EXPECT_EQ(titles(menu.get()), c.titles + tail);
        QStringList checked;
        for (QAction* action : menu->actions())
            if (action->isChecked())
                checked << action->text();
        // Exactly one entry is checked in each listing case.
        EXPECT_EQ(checked, QStringList{c.checked});
    }

    // Icons by kind; two AirPlay services at the same address and port: the later is checked.
    auto locked = near;
    locked.passwordProtected = true;
    locked.name = QStringLiteral("Locked");
    host.found = {
        {MVDeviceTypeAirPlay, {near, locked}}, {MVDeviceTypeChromecast, {cast}}, {MVDeviceTypeDlna, {tv}}};
    // Both AirPlay entries match near's selection; the later one, Locked, gets the check.
    host.selection = near.selection;
    std::unique_ptr<QMenu> menu(view->constructDeviceMenu(true));
    const QList<QAction*> actions = menu->actions();
    EXPECT_FALSE(actions[0]->isChecked());
    EXPECT_TRUE(actions[1]->isChecked());
    const QStringList icons = {"deviceIconAtv", "deviceIconAtvPwd", "deviceIconChromecast",
                               "deviceIconSmartTv"};
    for (int i = 0; i < icons.size(); ++i)
        EXPECT_EQ(MVImages::imageName(actions[i]), icons[i]);
    // The chosen one shows the check mark: an icon would take its place (styles then draw only a
    // faint frame around the icon).
    for (int i = 0; i < icons.size(); ++i)
        EXPECT_EQ(actions[i]->icon().isNull(), i == 1) << i;
    view->updateDeviceButton();
    // The device button's tip names the entry that took the selection.
    EXPECT_EQ(view->btnDevice()->toolTip(), QStringLiteral("Locked"));
}

TEST_F(MainView, ChoosingAReceiverFollowsItsIdentityAndMovesARunningStream)
{
    const auto a = upnpDevice(MVDeviceTypeDlna, QStringLiteral("A"), "uuid:a");
    const auto b = upnpDevice(MVDeviceTypeDlna, QStringLiteral("B"), "uuid:b");
    const auto c = upnpDevice(MVDeviceTypeDlna, QStringLiteral("C"), "uuid:c");
    host.found[MVDeviceTypeDlna] = {a, b};
    host.selection = a.selection;

    // Not streaming: the selection only.
    std::unique_ptr<QMenu> menu(view->constructDeviceMenu(true));
    // Entry for B, the second while A and B are listed.
    QAction* entryB = menu->actions().at(1);
    // A receiver appears in front while the menu is open: the entry still means B.
    host.found[MVDeviceTypeDlna] = {c, a, b};
    // The entry is bound to B's identity, not its position, so C in front does not redirect it.
    entryB->trigger();
    EXPECT_EQ(host.selection, b.selection);
    EXPECT_EQ(view->btnDevice()->toolTip(), QStringLiteral("B"));
    EXPECT_TRUE(host.plays.empty());
    EXPECT_TRUE(host.mirrors.empty());

    // Gone since the menu opened: nothing changes but the tool tip.
    menu.reset(view->constructDeviceMenu(true));
    QAction* entryC = menu->actions().at(0);
    host.found[MVDeviceTypeDlna] = {a, b};
    // C vanished before its entry fired: the selection stays B while the tool tip already names C.
    entryC->trigger();
    EXPECT_EQ(host.selection, b.selection);
    EXPECT_EQ(view->btnDevice()->toolTip(), QStringLiteral("C"));

    // Streaming a file: the same receiver restarts nothing, another one plays it there from here.
    host.streamingActive = true;
    host.position = 42;
    menu.reset(view->constructDeviceMenu(true));
    // Choosing the receiver already in use starts no new play.
    menu->actions().at(1)->trigger(); // B again
    EXPECT_TRUE(host.plays.empty());
    menu->actions().at(0)->trigger(); // A
    EXPECT_EQ(host.selection, a.selection);
    ASSERT_EQ(host.plays.size(), 1u);
    EXPECT_EQ(host.plays[0].first, film);
    // The stream moves to A from the host's current position, 42.
    EXPECT_EQ(host.plays[0].second, std::optional<float>(42));

    // Mirroring: the screen moves to the new receiver.
    host.mirroring = true;
    host.mirrored = QGuiApplication::primaryScreen();
    menu.reset(view->constructDeviceMenu(true));
    // A running mirror restarts on the new receiver with the same screen, and no file play is
    // added.
    menu->actions().at(1)->trigger(); // B
    EXPECT_EQ(host.mirrors, std::vector<QScreen*>{host.mirrored});
    EXPECT_EQ(host.plays.size(), 1u);
}

TEST_F(MainView, DeviceButtonStates)
{
    const auto tv = upnpDevice(MVDeviceTypeDlna, QStringLiteral("TV"), "uuid:tv");
    const auto far = bonjourDevice(MVDeviceTypeAirPlay, QStringLiteral("Far"), "10.9.0.2", 7000, false);
    struct Case
    {
        const char* name;
        std::map<MVDeviceType, QList<mv::DeviceListEntry>> found;
        mv::DeviceSelection selection;
        bool streaming;
        // Passed through to the host; the two streaming cases differ only here and expect
        // different images.
        int state;
        bool looking;
        QString image, toolTip;
        bool startEnabled;
    };
    // A selected receiver on another network still counts; one only seen off the network gives the
    // no-devices image and a disabled start button.
    const Case cases[] = {
        {"first found", {{MVDeviceTypeDlna, {tv}}}, {}, false, 0, false, "streamIcon-3", "TV", true},
        {"selected off-network",
         {{MVDeviceTypeAirPlay, {far}}},
         far.selection,
         false,
         0,
         false,
         "streamIcon-3",
         "Far",
         true},
        {"only off-network",
         {{MVDeviceTypeAirPlay, {far}}},
         {},
         false,
         0,
         false,
         "iconNoDevices",
         text("toolTip.noDevicesFound"),
         false},
        {"nothing", {}, {}, false, 0, false, "iconNoDevices", text("toolTip.noDevicesFound"), false},
        {"playing",
         {{MVDeviceTypeDlna, {tv}}},
         tv.selection,
         true,
         10,
         false,
         "activeStreamIcon",
         "TV",
         true},
        {"preparing", {{MVDeviceTypeDlna, {tv}}}, tv.selection, true, 4, false, "streamIcon-3", "TV", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.found = c.found;
        host.selection = c.selection;
        host.streamingActive = c.streaming;
        host.state = c.state;
        host.looking = c.looking;
        // The start button is enabled first, so updateDeviceButton itself must disable it when
        // nothing can be chosen.
        view->setStartButton(!c.streaming, true);
        view->updateDeviceButton();
        EXPECT_EQ(view->btnDevice()->stateImage(), c.image);
        EXPECT_EQ(view->btnDevice()->toolTip(), c.toolTip);
        EXPECT_EQ(view->btnToggleStreaming()->isEnabled(), c.startEnabled);
    }
}

TEST_F(MainView, SearchAnimation)
{
    host.looking = true;
    view->lookingForDevicesChanged();
    EXPECT_TRUE(view->animationTimer().isActive());
    // The search animation steps every 500 ms.
    EXPECT_EQ(view->animationTimer().interval(), 500);
    EXPECT_EQ(view->btnDevice()->toolTip(), text("toolTip.lookingForDevices"));
    QStringList frames{view->btnDevice()->stateImage()};
    // Four steps from streamIcon-0 pass streamIcon-3 and wrap back to streamIcon-0.
    for (int i = 0; i < 4; ++i) {
        view->animationTimerFired();
        frames << view->btnDevice()->stateImage();
    }
    EXPECT_EQ(frames,
              (QStringList{"streamIcon-0", "streamIcon-1", "streamIcon-2", "streamIcon-3", "streamIcon-0"}));
    // Another image took the place: the stepping stops.
    view->btnDevice()->setStateImage(QStringLiteral("activeStreamIcon"));
    view->animationTimerFired();
    // Once another image replaced the frame, a tick leaves it untouched.
    EXPECT_EQ(view->btnDevice()->stateImage(), QStringLiteral("activeStreamIcon"));
    // The search ends with nothing found.
    host.looking = false;
    view->lookingForDevicesChanged();
    EXPECT_FALSE(view->animationTimer().isActive());
    // A search ending with nothing found stops the timer and shows the no-devices image.
    EXPECT_EQ(view->btnDevice()->stateImage(), QStringLiteral("iconNoDevices"));
}

TEST_F(MainView, DeviceButtonDrawsTheDefaultImageWithoutAStateImage)
{
    view->btnDevice()->setStateImage(QString());
    // grab() paints the button off screen, so the images it drew can be read back.
    view->btnDevice()->grab();
    EXPECT_EQ(view->btnDevice()->drawnImages(), (QStringList{"streamIcon-3", "dropDownArrowIcon"}));
}

TEST_F(MainView, SettingsMenu)
{
    QMenu* menu = view->settingsMenu();
    const QString name = QGuiApplication::applicationDisplayName();
    // Separators appear as "-" in the titles list.
    const QStringList expected = {Localizer::format(QStringLiteral("mainMenu.about"), {name}),
                                  "-",
                                  text("mainMenu.preferences"),
                                  text("mainMenu.checkForUpdates"),
                                  text("mainMenu.autoLaunchAtLogin"),
                                  "-",
                                  Localizer::format(QStringLiteral("mainMenu.homePage"), {name}),
                                  Localizer::format(QStringLiteral("mainMenu.help"), {name}),
                                  "-",
                                  text("mainMenu.sendFeedback"),
                                  "-",
                                  Localizer::format(QStringLiteral("mainMenu.quit"), {name})};
    EXPECT_EQ(titles(menu), expected);
    const QList<QAction*> items = menu->actions();
    for (int i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        // Index 2 is Preferences and 11 is Quit; every other entry, separators included, must have
        // no shortcut.
        const QKeySequence shortcut = i == 2    ? QKeySequence(Qt::CTRL | Qt::Key_Comma)
                                      : i == 11 ? QKeySequence(Qt::CTRL | Qt::Key_Q)
                                                : QKeySequence();
        EXPECT_EQ(items[i]->shortcut(), shortcut);
    }
    host.autoLaunch = true;
    // The auto-launch check mark is refreshed from the host each time the menu is about to show.
    emit menu->aboutToShow();
    EXPECT_TRUE(items[4]->isChecked());
    host.autoLaunch = false;
    emit menu->aboutToShow();
    EXPECT_FALSE(items[4]->isChecked());

    // Every entry except the separators at 1, 5, 8 and 10, in menu order; each must call its host
    // method once, in that order.
    for (const int i : {0, 2, 3, 4, 6, 7, 9, 11})
        items[i]->trigger();
    EXPECT_EQ(host.calls,
              (QStringList{"showAboutWindow", "showPreferences", "checkForUpdates", "toggleAutoLaunchAtLogin",
                           "openHomePage", "showHelp", "sendFeedback", "quit"}));
}

TEST_F(MainView, KeysAndAccessibleNames)
{
    // Key clicks reach the list only in an active window, so the test waits for activation.
    view->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    // Space in the list: nothing until the now-playing panel shows, then play/pause.
    view->outlineView()->setFocus();
    QTest::keyClick(view->outlineView(), Qt::Key_Space);
    // Space does nothing while the now-playing panel is not shown.
    EXPECT_TRUE(host.calls.isEmpty());
    view->setupUIForStreamingMediaWithStartTime(0);
    view->showControls();
    QTest::keyClick(view->outlineView(), Qt::Key_Space);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("togglePlayPause")});
    host.calls.clear();
    // Escape from the list closes the popover.
    QTest::keyClick(view->outlineView(), Qt::Key_Escape);
    EXPECT_EQ(host.calls, QStringList{QStringLiteral("closePopover")});
    // Every button and slider in the view must carry an accessible name; the object name tells
    // which one lacks it.
    for (QWidget* control : view->findChildren<QWidget*>()) {
        if (qobject_cast<QAbstractButton*>(control) || qobject_cast<QSlider*>(control)) {
            EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
        }
    }
}

} // namespace
