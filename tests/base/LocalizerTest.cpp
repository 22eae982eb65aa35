/*
 * Tests how the Localizer picks the text for a key: which language answers, how named tables and
 * suffixes narrow the lookup, what the button title helpers return, and how format fills a
 * localized text. Each test sets the preferred languages and adds tables through the testing
 * hooks. The fixture resets that shared static state after every test. English texts that no test
 * adds here, such as "Cancel" and "OK", are expected to come from the English tables.
 */
#include "base/Localizer.h"

#include <gtest/gtest.h>

namespace {

mv::StringsTable tableOf(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    mv::StringsTable table;
    for (const auto& [key, text] : entries)
        table.insert(QString::fromUtf8(key), QString::fromUtf8(text));
    return table;
}

class LocalizerTest : public ::testing::Test
{
protected:
    // Without this reset, the "xx" tables and the suffixes set by one test would change the
    // answers in the next.
    void TearDown() override { Localizer::resetForTesting(); }
};

TEST_F(LocalizerTest, LooksUpTheUserLanguageThenEnglishThenAnswersTheKey)
{
    // "zz" has no table, so "xx" is the user's language; "yy" comes later and is never asked.
    Localizer::setPreferredLanguagesForTesting({"zz", "xx", "yy"});
    // An empty table name adds to the default table; the next test shows that a named table such
    // as "Menus" is a separate lookup.
    Localizer::addTableForTesting("xx", {}, tableOf({{"button_yes", "Oui"}, {"only.xx", "xx text"}}));
    Localizer::addTableForTesting("yy", {}, tableOf({{"only.yy", "yy text"}}));

    struct
    {
        const char* key;
        const char* expected;
    } cases[] = {
        {"button_yes", "Oui"},          // the user's language
        {"only.xx", "xx text"},         //
        {"button_cancel", "Cancel"},    // only in English
        {"only.yy", "only.yy"},         // a less preferred language is not a fallback
        {"no.such.key", "no.such.key"}, // in no table: the key itself
        {"__NOT_FOUND__", "__NOT_FOUND__"},
        {"", ""},
    };
    // Each failure names its key. Even "__NOT_FOUND__" and the empty key must come back unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(Localizer::localizedStringForKey(QString::fromUtf8(c.key)), QString::fromUtf8(c.expected))
            << c.key;

    // The non-localized lookup skips the user's language.
    EXPECT_EQ(Localizer::nonLocalizedStringForKey("button_yes"), "Yes");
    // English has no "only.xx", so the lookup falls back to the key.
    EXPECT_EQ(Localizer::nonLocalizedStringForKey("only.xx"), "only.xx");
}

TEST_F(LocalizerTest, NamedTablesAndSuffixesAreSeparateLookups)
{
    Localizer::setPreferredLanguagesForTesting({"xx"});
    Localizer::addTableForTesting("xx", "Menus", tableOf({{"menu.play", "Jouer"}}));
    Localizer::addTableForTesting("xx", {},
                                  tableOf({{"k", "plain"}, {"k_a", "A"}, {"k_b", "B"}, {"m_a", "MA"}}));

    EXPECT_EQ(Localizer::localizedStringForKey("menu.play", "Menus"), "Jouer");
    // Without a table name the lookup goes to the default table, which lacks "menu.play".
    EXPECT_EQ(Localizer::localizedStringForKey("menu.play"), "menu.play");
    // English has no "Menus" table: the key comes back.
    EXPECT_EQ(Localizer::localizedStringForKey("button_ok", "Menus"), "button_ok");

    EXPECT_EQ(Localizer::localizedStringForKey("k"), "plain");
    // For "k" the lookup tries "k_b" before "k_a" and finds "B". For "m" there is no "m_b", so
    // "m_a" gives "MA". "button_ok" has no suffixed entry and falls back to its plain English
    // "OK".
    Localizer::setSuffixes({"_a", "_b"});
    EXPECT_EQ(Localizer::localizedStringForKey("k"), "B"); // the last suffix first
    EXPECT_EQ(Localizer::localizedStringForKey("m"), "MA");
    EXPECT_EQ(Localizer::localizedStringForKey("button_ok"), "OK");
}

TEST_F(LocalizerTest, ButtonTitlesComeFromTheirKeys)
{
    Localizer::setPreferredLanguagesForTesting({"en"});
    struct
    {
        QString (*title)();
        const char* key;
        const char* english;
    } cases[] = {
        {&Localizer::okButtonTitle, "button_ok", "OK"},
        {&Localizer::cancelButtonTitle, "button_cancel", "Cancel"},
        {&Localizer::yesButtonTitle, "button_yes", "Yes"},
        {&Localizer::noButtonTitle, "button_no", "No"},
        {&Localizer::openButtonTitle, "button_open", "Open"},
        {&Localizer::dontShowAgainButtonTitle, "button_dont_show", "Don't Show Again"},
        {&Localizer::dontAskAgainButtonTitle, "button_dont_ask", "Don't Ask Again"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.title(), QString::fromUtf8(c.english)) << c.key;

    // Every key maps to "xx:" plus the key, so each helper is shown to read its own key and not a
    // fixed English string.
    Localizer::setPreferredLanguagesForTesting({"xx"});
    mv::StringsTable french;
    for (const auto& c : cases)
        french.insert(QString::fromUtf8(c.key), QStringLiteral("xx:") + QString::fromUtf8(c.key));
    Localizer::addTableForTesting("xx", {}, french);
    for (const auto& c : cases)
        EXPECT_EQ(c.title(), QStringLiteral("xx:") + QString::fromUtf8(c.key));
}

TEST_F(LocalizerTest, FormatFillsTheLocalizedFormat)
{
    Localizer::setPreferredLanguagesForTesting({"en"});
    EXPECT_EQ(Localizer::format("screenInfoFormat", {2, 1920, 1080}),
              QString::fromUtf8("Screen 2 (1920 × 1080)"));

    Localizer::setPreferredLanguagesForTesting({"xx"});
    // The positional specifiers reorder the arguments: %2$d and %3$d take 1920 and 1080, and %1$d
    // takes 2.
    Localizer::addTableForTesting("xx", {}, tableOf({{"screenInfoFormat", "%2$d×%3$d : écran %1$d"}}));
    EXPECT_EQ(Localizer::format("screenInfoFormat", {2, 1920, 1080}),
              QString::fromUtf8("1920×1080 : écran 2"));
    // A format key that no table holds returns the key itself, and the arguments are dropped.
    EXPECT_EQ(Localizer::format("no.such.format", {1}), "no.such.format");
}

} // namespace
