/*
 * Checks four things about string tables in "key" = "value"; form: parsing, reading from UTF-8 or
 * UTF-16 files, laying an installed table over one built into the program, and widening a list of
 * preferred languages. When parsing, the parser skips malformed entries, keeps the rest and
 * reports one problem per fault. Loading by language starts from the built-in table, and entries
 * from an installed file replace or add keys. Language expansion gives the order in which tables
 * are tried.
 */
#include "platform/StringsTable.h"

#include "platform/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <map>

namespace {

// The test-name suffix, the input text, the complete set of entries expected and the number of
// problems the parser must report.
struct ParseCase
{
    const char* name;
    const char* text;
    std::map<QString, QString> entries;
    int problems;
};

class StringsTableParse : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(StringsTableParse, ReadsEntriesAndSkipsWhatIsMalformed)
{
    const ParseCase& c = GetParam();
    QStringList problems;
    const mv::StringsTable table = mv::StringsTable::parse(QString::fromUtf8(c.text), &problems);
    // Copied into a std::map so the comparison does not depend on the table's iteration order.
    std::map<QString, QString> entries;
    for (auto it = table.entries().constBegin(); it != table.entries().constEnd(); ++it)
        entries[it.key()] = it.value();
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(problems.size(), c.problems) << problems.join(u'\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringsTableParse,
    ::testing::Values(
        ParseCase{"Plain", "\"a\" = \"b\";\n  \"c\"=\"d\" ;", {{"a", "b"}, {"c", "d"}}, 0},
        ParseCase{"Escapes",
                  R"("k" = "q\" n\n t\t b\\ e\U00e9 s\u263A x\'";)",
                  {{"k", QString::fromUtf8("q\" n\n t\t b\\ e\u00e9 s\u263A x'")}},
                  0},
        ParseCase{"Comments",
                  "/* header\n \"x\" = \"y\"; */\n\"a\" = \"1\"; // \"b\" = \"2\";\n\"c\" /* mid */ = \"3\";",
                  {{"a", "1"}, {"c", "3"}},
                  0},
        ParseCase{"QuotedTextKeepsItsPunctuation",
                  "\"u\" = \"http://host/a; b = c /* no comment */\";",
                  {{"u", "http://host/a; b = c /* no comment */"}},
                  0},
        ParseCase{"UnquotedWords",
                  "menu.title = Mirvane;\n\"same\";",
                  {{"menu.title", "Mirvane"}, {"same", "same"}},
                  0},
        ParseCase{"MissingEqualsSkipsTheLine",
                  "\"a\" = \"1\";\n\"b\" \"2\";\n\"c\" = \"3\";",
                  {{"a", "1"}, {"c", "3"}},
                  1},
        ParseCase{"MissingSemicolonSkipsTheLine", "\"a\" = \"1\"\n\"b\" = \"2\";", {{"b", "2"}}, 1},
        ParseCase{"BadUnicodeEscape", "\"a\" = \"\\Uzz12\";\n\"b\" = \"2\";", {{"b", "2"}}, 1},
        ParseCase{"UnterminatedText", "\"a\" = \"1\";\n\"b\" = \"open", {{"a", "1"}}, 1},
        ParseCase{"UnterminatedComment", "\"a\" = \"1\"; /* open", {{"a", "1"}}, 1},
        ParseCase{"DuplicateKeyLaterWins", "\"a\" = \"1\";\n\"a\" = \"2\";", {{"a", "2"}}, 1},
        ParseCase{"Empty", "", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The same entry is written as UTF-8 with and without a byte order mark, and as UTF-16 in both
// byte orders with one; fromFile must read each back unchanged, and a missing file gives nullopt.
TEST(StringsTable, ReadsUtf8AndUtf16Files)
{
    QTemporaryDir dir;
    const QString text = QString::fromUtf8("\"k\" = \"Écran ☺\";");
    struct
    {
        QStringConverter::Encoding encoding;
        bool bom;
    } cases[] = {{QStringConverter::Utf8, false},
                 {QStringConverter::Utf8, true},
                 {QStringConverter::Utf16LE, true},
                 {QStringConverter::Utf16BE, true}};
    int n = 0;
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("t%1.strings").arg(n++));
        QStringEncoder encoder(c.encoding,
                               c.bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(encoder.encode(text));
        file.close();
        const auto table = mv::StringsTable::fromFile(path);
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->value(QStringLiteral("k")), QString::fromUtf8("Écran ☺")) << path.toStdString();
    }
    EXPECT_FALSE(mv::StringsTable::fromFile(dir.filePath(QStringLiteral("missing.strings"))).has_value());
}

// load starts from the built-in table for a language and lays entries from
// locale/<lang>/Localizable.strings in the data folder over it; a language with neither gives
// nullopt.
TEST(StringsTable, InstalledTableAddsToTheCompiledInOne)
{
    // The compiled-in English table is there without any installation.
    const auto builtIn = mv::StringsTable::load(QStringLiteral("en"));
    ASSERT_TRUE(builtIn.has_value());
    EXPECT_EQ(builtIn->value(QStringLiteral("button_ok")), QStringLiteral("OK"));
    EXPECT_FALSE(mv::StringsTable::load(QStringLiteral("xx")).has_value());
    EXPECT_FALSE(mv::StringsTable::exists(QStringLiteral("en"), QStringLiteral("NoSuchTable")));

    const QString folder = mv::StandardPaths::dataFolder() + QStringLiteral("/locale/en");
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile file(folder + QStringLiteral("/Localizable.strings"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\"button_ok\" = \"Okay\";\n\"installed.only\" = \"here\";\n");
    file.close();

    const auto merged = mv::StringsTable::load(QStringLiteral("en"));
    // The installed folder is removed before the assertions, so a failing check cannot leave it
    // behind to change later loads of the same language.
    QDir(mv::StandardPaths::dataFolder() + QStringLiteral("/locale")).removeRecursively();
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->value(QStringLiteral("button_ok")), QStringLiteral("Okay"));
    EXPECT_EQ(merged->value(QStringLiteral("installed.only")), QStringLiteral("here"));
    EXPECT_EQ(merged->value(QStringLiteral("button_cancel")), QStringLiteral("Cancel"));
}

// Underscores become hyphens and encoding or @ suffixes are dropped. Each tag is followed by its
// shorter parents, one subtag removed at a time, unless the input lists that parent itself. C,
// POSIX and duplicates are dropped; for example, "de_DE.UTF-8" gives "de-DE" then "de".
TEST(StringsTable, LanguageOrderFallsBackToTheLanguagePart)
{
    struct
    {
        QStringList in;
        QStringList out;
    } cases[] = {
        {{"pt_BR", "en"}, {"pt-BR", "pt", "en"}},
        {{"en-US", "en", "de"}, {"en-US", "en", "de"}},
        {{"de-AT", "en-US"}, {"de-AT", "de", "en-US", "en"}},
        {{"pt-BR", "en", "pt"}, {"pt-BR", "en", "pt"}},
        {{"de_DE.UTF-8", "ca_ES@valencia"}, {"de-DE", "de", "ca-ES", "ca"}},
        {{"zh-Hans-CN"}, {"zh-Hans-CN", "zh-Hans", "zh"}},
        {{"C", "POSIX", "fr", "fr"}, {"fr"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mv::StringsTable::expandLanguages(c.in), c.out) << c.in.join(u',').toStdString();
}

} // namespace
