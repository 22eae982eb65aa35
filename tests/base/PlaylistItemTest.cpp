/*
 * Tests PlaylistItem, a playlist entry that holds a URL and media details. The first tests cover
 * its dictionary form used for storage, its fallback rules for titles, sizes and types, and its
 * duration text. The Preflight fixture then drives the shared preflight machinery, which hands
 * queued items to a pool of loaders made by an injectable factory. FakeLoader records each item it
 * gets and finishes only when the test calls finish, which reports back through the callback the
 * factory received. The preflight state is global, so the fixture discards it in both SetUp and
 * TearDown.
 */
#include "base/PlaylistItem.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "support/TestUtils.h"

namespace {

TEST(PlaylistItem, DictionaryRoundTripKeepsEveryStoredProperty)
{
    PlaylistItem item(QUrl::fromLocalFile("/media/films/Film.mkv"), "A film", "video/x-matroska", 1234567);
    item.setLength(5400);
    item.setLastStoppedTime(61);
    item.setLoadedSubs({"/media/films/Film.en.srt"});
    item.setExternalAudioTracks({"/media/films/Film.de.ac3", "/media/films/Film.fr.ac3"});
    item.setSelectedExternalAudioTrack("/media/films/Film.de.ac3");
    item.setSelectedAudioID(2);
    // Adding this subtitle selects it. After the round trip it is appended to loadedSubs and
    // becomes the selected external sub by file name, with sub type 1 and id 0.
    item.addExternalSubtitleFileAtPath("/media/films/Film.fr.srt", 1);
    item.setState(MVPlaylistItemStatePlaying);
    item.setFailedToPlay(true);

    const PlaylistItemPtr back =
        PlaylistItem::playlistItemFromDictionaryRepresentation(item.dictionaryRepresentation());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->URL(), item.URL());
    EXPECT_EQ(back->title(), "A film");
    EXPECT_EQ(back->mimeType(), "video/x-matroska");
    EXPECT_EQ(back->fileSize(), 1234567u);
    EXPECT_EQ(back->length(), 5400);
    EXPECT_EQ(back->lastStoppedTime(), 61);
    EXPECT_EQ(back->loadedSubs(), QStringList({"/media/films/Film.en.srt", "/media/films/Film.fr.srt"}));
    EXPECT_EQ(back->externalAudioTracks(), item.externalAudioTracks());
    EXPECT_EQ(back->selectedExternalAudioTrack(), "/media/films/Film.de.ac3");
    EXPECT_EQ(back->selectedAudioID(), 2);
    EXPECT_EQ(back->selectedSubType(), 1);
    EXPECT_EQ(back->selectedSubID(), 0);
    EXPECT_EQ(back->selectedExternalSub(), "Film.fr.srt");
    // An item built by the constructor counts as new, and that flag survives the round trip.
    EXPECT_TRUE(back->isNewItem());
    // State and the failure flag are never stored.
    EXPECT_EQ(back->state(), MVPlaylistItemStateNotPlaying);
    EXPECT_FALSE(back->isFailedToPlay());

    item.setNewItem(false);
    const QVariantMap played = item.dictionaryRepresentation();
    // IsNewItem is written only when true, so an absent key reads back as not new.
    EXPECT_FALSE(played.contains("IsNewItem"));
    EXPECT_FALSE(PlaylistItem::playlistItemFromDictionaryRepresentation(played)->isNewItem());
}

TEST(PlaylistItem, MissingKeysGiveTheDefaults)
{
    const PlaylistItemPtr item =
        PlaylistItem::playlistItemFromDictionaryRepresentation({{"Path", "/a/b.mp3"}});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title(), "b.mp3");
    EXPECT_EQ(item->type(), 0u);
    EXPECT_EQ(item->length(), 0);
    EXPECT_EQ(item->lastStoppedTime(), 0);
    EXPECT_EQ(item->fileSize(), 0u);
    EXPECT_EQ(item->selectedAudioID(), -1);
    EXPECT_EQ(item->selectedSubType(), -1);
    EXPECT_EQ(item->selectedSubID(), -1000);
    EXPECT_TRUE(item->mimeType().isEmpty());
    EXPECT_TRUE(item->loadedSubs().isEmpty());
    EXPECT_FALSE(item->isNewItem());

    const QVariantMap dictionary = item->dictionaryRepresentation();
    // Empty or default optional fields are left out of the dictionary rather than written as empty
    // values.
    for (const char* absent : {"MIMEType", "LoadedSubs", "ExternalAudioTracks", "SelectedExternalAudio",
                               "SelectedExternalSub", "IsNewItem"})
        EXPECT_FALSE(dictionary.contains(absent)) << absent;
}

TEST(PlaylistItem, StoredPathsReadBackAsTheRightKindOfURL)
{
    struct Case
    {
        QVariant path;
        bool item;
        QUrl url;
        unsigned type;
    };
    const Case cases[] = {
        {"https://example.test/v/clip.mp4?x=1", true, QUrl("https://example.test/v/clip.mp4?x=1"), 3},
        {"http://example.test/a.mp3", true, QUrl("http://example.test/a.mp3"), 3},
        {"/a/b.mp3", true, QUrl::fromLocalFile("/a/b.mp3"), 0},
        {"/a/b.webm", true, QUrl::fromLocalFile("/a/b.webm"), 0},
        {"/a/b.MKV", true, QUrl::fromLocalFile("/a/b.MKV"), 1},
        {"file:///films/x%20y.mkv", true, QUrl::fromLocalFile("/films/x y.mkv"), 1},
        {"", true, QUrl(), 3},
        {QVariant(), false, QUrl(), 0},
        {42, false, QUrl(), 0},
        {QVariantList{"/a/b.mp3"}, false, QUrl(), 0},
    };
    for (const Case& c : cases) {
        QVariantMap dictionary;
        if (c.path.isValid())
            dictionary.insert("Path", c.path);
        const PlaylistItemPtr item = PlaylistItem::playlistItemFromDictionaryRepresentation(dictionary);
        ASSERT_EQ(bool(item), c.item) << c.path.toString().toStdString();
        if (!item)
            continue;
        EXPECT_EQ(item->URL(), c.url) << c.path.toString().toStdString();
        EXPECT_EQ(item->type(), c.type) << c.path.toString().toStdString();
        // And the path is written back as it was meant.
        if (c.url.isLocalFile())
            EXPECT_EQ(item->dictionaryRepresentation().value("Path").toString(), c.url.toLocalFile());
        else
            EXPECT_EQ(item->dictionaryRepresentation().value("Path").toString(), c.path.toString());
    }
}

TEST(PlaylistItem, WrongValueTypesFallBackToDefaults)
{
    // Each wrong-typed value falls back on its own. In ExternalAudioTracks the non-string entry is
    // skipped and the string entry is kept.
    const PlaylistItemPtr item = PlaylistItem::playlistItemFromDictionaryRepresentation(
        {{"Path", "/a/b.mkv"},
         {"Title", 7},
         {"Length", "long"},
         {"Size", "big"},
         {"LoadedSubs", "x.srt"},
         {"ExternalAudioTracks", QVariantList{"/a/b.ac3", 3}},
         {"SelectedSubID", QVariantMap()}});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title(), "b.mkv");
    EXPECT_EQ(item->length(), 0);
    EXPECT_EQ(item->fileSize(), 0u);
    EXPECT_TRUE(item->loadedSubs().isEmpty());
    EXPECT_EQ(item->externalAudioTracks(), QStringList{"/a/b.ac3"});
    EXPECT_EQ(item->selectedSubID(), -1000);
}

TEST(PlaylistItem, TitleFallsBackToTheFileNameOrTheWholeURL)
{
    // A directory URL ending in a slash still gives its last folder name. A URL with no file name
    // falls back to the whole URL text.
    EXPECT_EQ(PlaylistItem(QUrl::fromLocalFile("/m/Song.flac"), "", "").title(), "Song.flac");
    EXPECT_EQ(PlaylistItem(QUrl::fromLocalFile("/m/Disc/")).title(), "Disc");
    EXPECT_EQ(PlaylistItem(QUrl("https://example.test/live"), "", "").title(), "https://example.test/live");
    EXPECT_EQ(PlaylistItem(QUrl("https://example.test/live/clip.mp4")).title(), "clip.mp4");
}

TEST(PlaylistItem, SizeIsMeasuredForFilesAndFolders)
{
    QTemporaryDir dir;
    // An ASSERT inside the lambda returns only from the lambda, not from the test.
    auto write = [&](const QString& name, int bytes) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
    };
    ASSERT_TRUE(QDir(dir.path()).mkpath("Disc/BDMV/STREAM"));
    write("Disc/BDMV/STREAM/00001.m2ts", 300);
    write("Disc/BDMV/index.bdmv", 20);
    write("one.mkv", 77);
    EXPECT_EQ(PlaylistItem(QUrl::fromLocalFile(dir.filePath("one.mkv"))).fileSize(), 77u);
    // A folder's size is the sum of the files beneath it, so 300 + 20 = 320. A missing file gives
    // 0, and a size passed to the constructor (5) is used instead of measuring.
    EXPECT_EQ(PlaylistItem(QUrl::fromLocalFile(dir.filePath("Disc"))).fileSize(), 320u);
    EXPECT_EQ(PlaylistItem(QUrl::fromLocalFile(dir.filePath("missing.mkv"))).fileSize(), 0u);
    EXPECT_EQ(PlaylistItem(QUrl::fromLocalFile(dir.filePath("one.mkv")), "", "", 5).fileSize(), 5u);
}

TEST(PlaylistItem, DisplayLength)
{
    // Non-positive lengths show a placeholder. Under an hour the format is MM:SS, and from an hour
    // on it is H:MM:SS with unpadded hours, so 3725 = 1 h 2 min 5 s becomes 1:02:05.
    const std::pair<int, const char*> cases[] = {{-3, "--:--"},     {0, "--:--"},       {1, "00:01"},
                                                 {59, "00:59"},     {3599, "59:59"},    {3600, "1:00:00"},
                                                 {3725, "1:02:05"}, {40000, "11:06:40"}};
    PlaylistItem item(QUrl::fromLocalFile("/a.mp3"));
    for (const auto& [length, text] : cases) {
        item.setLength(length);
        EXPECT_EQ(item.displayLength(), text) << length;
    }
}

TEST(PlaylistItem, AudioWebmNeedsTheFileExtensionAndTheExactMimeType)
{
    struct Case
    {
        QUrl url;
        const char* mime;
        bool audio;
    };
    // All three conditions are needed: a local file, a .webm extension in any case, and exactly
    // audio/webm.
    const Case cases[] = {
        {QUrl::fromLocalFile("/a/x.webm"), "audio/webm", true},
        {QUrl::fromLocalFile("/a/x.WEBM"), "audio/webm", true},
        {QUrl::fromLocalFile("/a/x.webm"), "video/webm", false},
        {QUrl::fromLocalFile("/a/x.webm"), "", false},
        {QUrl::fromLocalFile("/a/x.mka"), "audio/webm", false},
        {QUrl("https://example.test/x.webm"), "audio/webm", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PlaylistItem(c.url, "", c.mime).isAudioWebm(), c.audio) << c.url.toString().toStdString();
}

// Loaders that finish only when the test says so.
class FakeLoader : public mv::PreflightLoader
{
public:
    explicit FakeLoader(std::function<void(mv::PreflightLoader*)> finished) : m_finished(std::move(finished))
    {}
    // Each loader takes one item at a time with the fixed 5-second timeout. The shared started
    // list records the global order of hand-overs across all loaders.
    void loadMediaInfoForItem(const PlaylistItemPtr& item, double timeout) override
    {
        EXPECT_FALSE(m_item) << "a loader got a second item while at work";
        m_item = item;
        EXPECT_EQ(timeout, 5.0);
        started.push_back(item);
    }
    // Ends the load: with a duration, or without one (failure or time-out).
    void finish(int seconds)
    {
        ASSERT_TRUE(m_item);
        if (seconds > 0)
            m_item->setLength(seconds);
        m_item.reset();
        m_finished(this);
    }
    bool busy() const { return bool(m_item); }

    // Inline static, so the record is shared across loaders. SetUp clears it.
    static inline std::vector<PlaylistItemPtr> started;

private:
    std::function<void(mv::PreflightLoader*)> m_finished;
    PlaylistItemPtr m_item;
};

class Preflight : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PlaylistItem::discardPreflightState();
        FakeLoader::started.clear();
        // The factory receives the completion callback each loader must call. The raw pointer lets
        // tests finish loads, while ownership goes with the returned unique_ptr.
        PlaylistItem::setPreflightLoaderFactory([this](std::function<void(mv::PreflightLoader*)> finished) {
            auto loader = std::make_unique<FakeLoader>(std::move(finished));
            loaders.push_back(loader.get());
            return loader;
        });
        for (int i = 0; i < 5; ++i)
            items.push_back(std::make_shared<PlaylistItem>(QUrl::fromLocalFile(QString("/m/%1.mp3").arg(i))));
    }
    void TearDown() override
    {
        PlaylistItem::discardPreflightState();
        // Clearing the factory keeps later code from calling this fixture's lambda, which captures
        // this, after the fixture is gone.
        PlaylistItem::setPreflightLoaderFactory(nullptr);
    }
    std::vector<FakeLoader*> loaders;
    std::vector<PlaylistItemPtr> items;
};

TEST_F(Preflight, TwoLoadersServeTheQueueInOrderAndComeBackAfterTimeOuts)
{
    for (const auto& item : items)
        PlaylistItem::preflight(item);
    // Five items create only two loaders, and the other three wait in the queue.
    ASSERT_EQ(loaders.size(), 2u);
    EXPECT_EQ(FakeLoader::started, (std::vector<PlaylistItemPtr>{items[0], items[1]}));
    EXPECT_EQ(PlaylistItem::preflightQueue().size(), 3u);

    // Finishing with 42 sets the length, and that loader immediately takes items[2], the head of
    // the queue.
    loaders[0]->finish(42);
    EXPECT_EQ(items[0]->length(), 42);
    EXPECT_EQ(FakeLoader::started.back(), items[2]);

    // Loads that end without a duration (time-outs) still hand their loaders back.
    loaders[1]->finish(0);
    loaders[0]->finish(0);
    EXPECT_EQ(FakeLoader::started,
              (std::vector<PlaylistItemPtr>{items[0], items[1], items[2], items[3], items[4]}));
    EXPECT_EQ(items[1]->length(), 0);
    loaders[1]->finish(7);
    loaders[0]->finish(8);
    // After all five loads both loaders are free and no third loader was ever created.
    EXPECT_EQ(loaders.size(), 2u);
    EXPECT_EQ(PlaylistItem::freePreflightInstances().size(), 2u);
    EXPECT_TRUE(PlaylistItem::busyPreflightInstances().empty());
}

TEST_F(Preflight, AResetDropsTheWaitingItemsAndNeverDoublesALoader)
{
    for (const auto& item : items)
        PlaylistItem::preflight(item);
    // The reset empties the queue, but both loaders stay busy with items[0] and items[1].
    PlaylistItem::resetPreflight();
    EXPECT_TRUE(PlaylistItem::preflightQueue().empty());

    // New items wait for the loaders that are still at work.
    auto late = std::make_shared<PlaylistItem>(QUrl::fromLocalFile("/m/late.mp3"));
    PlaylistItem::preflight(late);
    EXPECT_EQ(FakeLoader::started.size(), 2u);
    loaders[0]->finish(0);
    EXPECT_EQ(FakeLoader::started.back(), late);
    loaders[1]->finish(0);
    // A second report of a loader already back in the pool changes nothing.
    PlaylistItem::preflightFinished(loaders[1]);
    // Only one loader is free because loaders[0] took the late item, and the repeated report for
    // loaders[1] did not add it a second time.
    EXPECT_EQ(PlaylistItem::freePreflightInstances().size(), 1u);
    EXPECT_EQ(loaders.size(), 2u);
}

// Whoever repeats probes hears the end of each load with its item, once the loader is back in
// the pool, also for a load that was at work when the playlist was cleared; an item counts as
// pending while it waits and while it is probed.
TEST_F(Preflight, EachLoadEndIsToldWithItsItemOnceItsLoaderIsBack)
{
    struct End
    {
        PlaylistItemPtr item;
        bool pending;                // the item still counted as pending when told
        PlaylistItemPtr lastStarted; // the item handed over last when told
    };
    std::vector<End> ends;
    // Each record captures, at the moment of the call, whether the item still counts as pending
    // and which item was handed over last.
    PlaylistItem::setPreflightEndHandler([&](const PlaylistItemPtr& item) {
        ends.push_back({item, PlaylistItem::isPreflightPending(item), FakeLoader::started.back()});
    });
    const auto noHandler = qScopeGuard([] { PlaylistItem::setPreflightEndHandler(nullptr); });
    for (int i = 0; i < 3; ++i)
        PlaylistItem::preflight(items[size_t(i)]);
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(PlaylistItem::isPreflightPending(items[size_t(i)]), i < 3);
    }

    loaders[0]->finish(0);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].item, items[0]);
    // The item stops counting as pending before the handler runs.
    EXPECT_FALSE(ends[0].pending);
    EXPECT_EQ(ends[0].lastStarted, items[2]) << "the loader came back and took the next item first";
    // A second report of the same loader tells nothing.
    loaders[1]->finish(42);
    // finish has already reported this loader, so this repeat must not fire the handler again, and
    // the count stays at two.
    PlaylistItem::preflightFinished(loaders[1]);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[1].item, items[1]);
    EXPECT_EQ(items[1]->length(), 42);

    PlaylistItem::resetPreflight();
    EXPECT_TRUE(PlaylistItem::isPreflightPending(items[2])) << "still at work after the reset";
    // loaders[0] still holds items[2], and its end is reported even though the queue was reset.
    loaders[0]->finish(0);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[2].item, items[2]);
    EXPECT_FALSE(PlaylistItem::isPreflightPending(items[2]));
}

} // namespace
