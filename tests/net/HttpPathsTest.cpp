/*
 * Exercises HttpPaths, which turns request targets into checked paths. decode unescapes a raw
 * target and refuses dot segments, encoded slashes, backslashes, NUL, broken escapes and non-UTF-8
 * bytes. segments splits a decoded path and refuses empty parts. isInside compares a path with a
 * root at segment boundaries. resolveUnder maps a relative path onto a real folder built here with
 * symlinks, and answers a canonical path or an empty string.
 */
#include "net/HttpPaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using mv::HttpPaths;

TEST(HttpPaths, DecodesAndRefusesUnsafePaths)
{
    struct Case
    {
        const char* raw;
        const char* decoded; // nullptr: refused
    };
    const Case cases[] = {
        {"/", "/"},
        {"/a/b.ts", "/a/b.ts"},
        {"/a%20b/%C3%A9.mkv", "/a b/\u00e9.mkv"},
        {"/a//b", "/a//b"}, // empty segments are left to segments()
        {"/a/", "/a/"},
        {"/a..b/c..", "/a..b/c.."},
        {"/..", nullptr},
        {"/../etc/passwd", nullptr},
        {"/a/../b", nullptr},
        {"/a/./b", nullptr},
        {"/%2e%2e/x", nullptr},
        {"/%2E%2e", nullptr},
        {"/.%2e/x", nullptr},
        {"/a%2Fb", nullptr},
        {"/a%2fb", nullptr},
        {"/a%5Cb", nullptr},
        {"/a\\b", nullptr},
        {"/a%00b", nullptr},
        {"/a%zzb", nullptr},
        {"/a%2", nullptr},
        {"/%C3", nullptr}, // not UTF-8
        {"a/b", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        const auto decoded = HttpPaths::decode(QByteArray(c.raw));
        if (c.decoded) {
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(*decoded, QString::fromUtf8(c.decoded));
        } else {
            // The streamed message is built only when the expectation fails, so `decoded` always
            // holds a value when it is dereferenced here.
            EXPECT_FALSE(decoded.has_value()) << decoded->toStdString();
        }
    }
}

TEST(HttpPaths, SplitsSegmentsAndRefusesEmptyOnes)
{
    EXPECT_EQ(HttpPaths::segments("/"), QStringList());
    EXPECT_EQ(HttpPaths::segments("/stream/0/12.ts"), QStringList({"stream", "0", "12.ts"}));
    // decode keeps "/a//b" and "/a/", but segments refuses the empty segment they contain, so both
    // checks are needed before a path is used.
    EXPECT_FALSE(HttpPaths::segments("//x").has_value());
    EXPECT_FALSE(HttpPaths::segments("/a//b").has_value());
    EXPECT_FALSE(HttpPaths::segments("/a/").has_value());
    EXPECT_FALSE(HttpPaths::segments("a").has_value());
}

TEST(HttpPaths, InsideRespectsPathBoundaries)
{
    struct Case
    {
        const char* root;
        const char* path;
        bool inside;
    };
    // A plain prefix is not enough: "/a/bc" starts with "/a/b" yet is outside. ".." is resolved
    // first, so "/a/b/c/../d" ends at "/a/b/d" and stays inside, while "/a/b/../c" leaves. A
    // relative path on either side is never inside.
    const Case cases[] = {
        {"/a/b", "/a/b", true},        {"/a/b", "/a/b/c", true},  {"/a/b/", "/a/b/c", true},
        {"/a/b", "/a/bc", false},      {"/a/b", "/a", false},     {"/a/b", "/a/b/../c", false},
        {"/a/b", "/a/b/c/../d", true}, {"/a/b", "/a//b/c", true}, {"/", "/x", true},
        {"/a/b", "a/b/c", false},      {"a/b", "a/b/c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.root) + " " + c.path);
        EXPECT_EQ(HttpPaths::isInside(c.root, c.path), c.inside);
    }
}

TEST(HttpPaths, ResolvesOnlyInsideTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.filePath("root");
    ASSERT_TRUE(QDir().mkpath(root + "/sub"));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("rootx")));
    auto write = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
    };
    ASSERT_TRUE(write(root + "/sub/file.ts"));
    ASSERT_TRUE(write(dir.filePath("rootx/secret")));
    ASSERT_TRUE(write(dir.filePath("outside")));
    // "link" points at a file outside, and "dirlink" points at the sibling "rootx", whose name
    // starts with "root". "inner" stays inside and must resolve to its target.
    ASSERT_TRUE(QFile::link(dir.filePath("outside"), root + "/link"));
    ASSERT_TRUE(QFile::link(dir.filePath("rootx"), root + "/dirlink"));
    ASSERT_TRUE(QFile::link(root + "/sub/file.ts", root + "/inner"));

    // Expected results use the canonical root, since links in the temporary folder's own path
    // would otherwise make the strings differ.
    const QString canonicalRoot = QDir(root).canonicalPath();
    EXPECT_EQ(HttpPaths::resolveUnder(root, "sub/file.ts"), canonicalRoot + "/sub/file.ts");
    EXPECT_EQ(HttpPaths::resolveUnder(root, "/sub/file.ts"), canonicalRoot + "/sub/file.ts");
    EXPECT_EQ(HttpPaths::resolveUnder(root, "inner"), canonicalRoot + "/sub/file.ts");
    EXPECT_EQ(HttpPaths::resolveUnder(root + "/", "sub"), canonicalRoot + "/sub");

    // Each entry is refused with an empty result: ones that climb out or follow a link out,
    // doubled slashes, dot segments, missing files, the empty path, the root itself and
    // backslashes.
    const char* refused[] = {"../outside",   "sub/../../outside", "../rootx/secret", "link", "dirlink/secret",
                             "sub//file.ts", "./sub/file.ts",     "sub/missing",     "",     "/",
                             "sub\\file.ts"};
    for (const char* relative : refused) {
        SCOPED_TRACE(relative);
        EXPECT_TRUE(HttpPaths::resolveUnder(root, relative).isEmpty());
    }
    // A root that does not exist gives an empty result for any relative path.
    EXPECT_TRUE(HttpPaths::resolveUnder(dir.filePath("missing"), "x").isEmpty());
}

} // namespace
