/*
 * Tests adding a played file to the desktop recent-files list, an XBEL bookmark file at
 * RecentDocuments::filePath. Each test starts and ends with that file removed. The first test
 * writes a list holding another program's bookmark, adds a local file twice, and reads the result
 * back with pugixml to check the entry, its MIME type and its application record, and that the
 * other bookmark is kept. The second checks that an unparsable list is left byte for byte with an
 * error reported, and that a non-file URL is refused without creating the list.
 */
#include "platform/RecentDocuments.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <pugixml.hpp>

#include <gtest/gtest.h>

namespace {

// Parent directories are created first, because the list's directory may not exist yet; the result
// is true only when every byte was written.
bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class RecentDocumentsTest : public ::testing::Test
{
protected:
    // The list is a real file at a fixed path, so it is removed before and after each test to keep
    // the tests independent.
    void SetUp() override { QFile::remove(mv::RecentDocuments::filePath()); }
    void TearDown() override { QFile::remove(mv::RecentDocuments::filePath()); }
};

TEST_F(RecentDocumentsTest, AddsAPlayedFileAndKeepsTheOtherBookmarks)
{
    QTemporaryDir dir;
    // The space and the # in the name must be percent-encoded in the href, which is checked below.
    const QString movie = dir.filePath("My Movie #1.mkv");
    ASSERT_TRUE(writeFile(movie, "x"));
    ASSERT_TRUE(writeFile(mv::RecentDocuments::filePath(), R"(<?xml version="1.0" encoding="UTF-8"?>
<xbel version="1.0" xmlns:bookmark="http://www.freedesktop.org/standards/desktop-bookmarks" xmlns:mime="http://www.freedesktop.org/standards/shared-mime-info">
  <bookmark href="file:///home/someone/letter.odt" added="2026-01-01T10:00:00.000000Z" modified="2026-01-01T10:00:00.000000Z" visited="2026-01-01T10:00:00.000000Z">
    <info><metadata owner="http://freedesktop.org"><mime:mime-type type="application/vnd.oasis.opendocument.text"/>
      <bookmark:applications><bookmark:application name="Writer" exec="&apos;writer %u&apos;" modified="2026-01-01T10:00:00.000000Z" count="3"/></bookmark:applications>
    </metadata></info>
  </bookmark>
</xbel>
)"));

    const QUrl url = QUrl::fromLocalFile(movie);
    const QDateTime first(QDate(2026, 12, 13), QTime(0, 1, 2), Qt::UTC);
    QString error;
    ASSERT_TRUE(mv::RecentDocuments::add(url, "Mirvane", "mirvane %u", &error, first)) << error.toStdString();
    // The second add, sixty seconds later, must update the existing bookmark rather than add
    // another one.
    ASSERT_TRUE(mv::RecentDocuments::add(url, "Mirvane", "mirvane %u", &error, first.addSecs(60)));

    pugi::xml_document document;
    const QByteArray text = readFile(mv::RecentDocuments::filePath());
    ASSERT_TRUE(document.load_buffer(text.constData(), static_cast<size_t>(text.size())));
    const pugi::xml_node root = document.child("xbel");
    ASSERT_TRUE(root);
    EXPECT_TRUE(root.find_child_by_attribute("bookmark", "href", "file:///home/someone/letter.odt"));
    int count = 0;
    for (pugi::xml_node bookmark = root.child("bookmark"); bookmark;
         bookmark = bookmark.next_sibling("bookmark"))
        ++count;
    // Two bookmarks remain: the one already in the list and a single one for the movie, despite
    // two adds.
    EXPECT_EQ(count, 2);

    const QByteArray href = url.toEncoded();
    EXPECT_TRUE(href.contains("My%20Movie%20%231.mkv"));
    const pugi::xml_node entry = root.find_child_by_attribute("bookmark", "href", href.constData());
    ASSERT_TRUE(entry);
    // added keeps the time of the first add and visited takes the second, one minute later; both
    // are written in UTC with six fractional digits.
    EXPECT_STREQ(entry.attribute("added").value(), "2026-12-13T00:01:02.000000Z");
    EXPECT_STREQ(entry.attribute("visited").value(), "2026-12-13T00:02:02.000000Z");
    const pugi::xml_node metadata = entry.child("info").child("metadata");
    // The type follows from the .mkv extension, since the file's content is a single byte.
    EXPECT_STREQ(metadata.child("mime:mime-type").attribute("type").value(), "video/x-matroska");
    const pugi::xml_node application = metadata.child("bookmark:applications").child("bookmark:application");
    EXPECT_STREQ(application.attribute("name").value(), "Mirvane");
    EXPECT_STREQ(application.attribute("exec").value(), "mirvane %u");
    // count reaches 2, one for each add.
    EXPECT_EQ(application.attribute("count").as_int(), 2);
}

TEST_F(RecentDocumentsTest, LeavesAListItCannotReadAloneAndRefusesRemoteUrls)
{
    const QByteArray broken = "<xbel><bookmark href=\"file:///a\">"; // cut short
    ASSERT_TRUE(writeFile(mv::RecentDocuments::filePath(), broken));
    QString error;
    EXPECT_FALSE(
        mv::RecentDocuments::add(QUrl::fromLocalFile("/tmp/a.mp3"), "Mirvane", "mirvane %u", &error));
    EXPECT_FALSE(error.isEmpty());
    // A list that cannot be parsed is left exactly as it was instead of being replaced.
    EXPECT_EQ(readFile(mv::RecentDocuments::filePath()), broken);

    QFile::remove(mv::RecentDocuments::filePath());
    // Only local file URLs are accepted, and the refusal comes before any list file is created.
    EXPECT_FALSE(mv::RecentDocuments::add(QUrl("http://example.invalid/a.mp3"), "Mirvane", "mirvane %u"));
    EXPECT_FALSE(QFile::exists(mv::RecentDocuments::filePath()));
}

} // namespace
