/*
 * Checks the two MIME lookups: the list answers only from the extension table and is empty
 * otherwise, while the single type is the list's first entry, else the shared MIME database's
 * answer, else "video/mp4". Extensions match regardless of case.
 */
#include "media/MVMIMETypeAdditions.h"

#include <gtest/gtest.h>

namespace {

struct MimeCase
{
    const char* path;
    QStringList types;
    const char* single;
};

TEST(MIMETypes, TableThenDatabaseThenMp4)
{
    // An empty expected list means the table has no entry, as for a missing, empty or unknown
    // suffix.
    const MimeCase cases[] = {
        {"/music/Song.M4A", {"audio/mpeg"}, "audio/mpeg"},
        {"/tv/show.mpegts", {"video/mpeg", "video/vnd.dlna.mpeg-tts"}, "video/mpeg"},
        {"/tv/show.ts", {"video/MP2T"}, "video/MP2T"},
        {"/films/a.MKV", {"video/mkv", "video/x-mkv", "video/x-matroska"}, "video/mkv"},
        {"subs.srt", {"text/plain"}, "text/plain"},
        {"/films/noextension", {}, "video/mp4"},
        {"/films/dir.mkv/file", {}, "video/mp4"}, // only the last component counts
        {"/films/trailing.", {}, "video/mp4"},
        {"", {}, "video/mp4"},
        {"/docs/manual.pdf", {}, "application/pdf"}, // from the shared MIME database
        {"/films/a.zzqxv", {}, "video/mp4"},         // unknown everywhere
    };
    for (const MimeCase& c : cases) {
        const QString path = QString::fromUtf8(c.path);
        EXPECT_EQ(MVMIMETypeAdditions::zr_guessedMIMETypes(path), c.types) << c.path;
        EXPECT_EQ(MVMIMETypeAdditions::zr_guessedMIMEType(path), QString::fromUtf8(c.single)) << c.path;
    }
}

} // namespace
