#pragma once

// Every text the user sees comes from a key through Localizer. The English texts live in
// resources/locale/en/Localizable.strings; add a key there in the same commit that uses it.
//
// Pass the key as a string literal, in one of these forms, so that the test that scans the sources
// (tests/core/LocalizationKeysTest.cpp) finds it and checks that the English table has it and that
// every translation takes the same arguments:
//     Localizer::localizedStringForKey(QStringLiteral("alert.example.title"))
//     Localizer::localizedStringForKey("alert.example.title")
//     Localizer::localizedStringForKey(QStringLiteral("key"), QStringLiteral("OtherTable"))
//     Localizer::nonLocalizedStringForKey(QStringLiteral("key"))
//     Localizer::format(QStringLiteral("alert.example.message"), {fileName, count})
//     Localizer::format("alert.example.message", {fileName, count})
// A key built at run time is not checked by anything. The scan skips comment lines like these.

#include "platform/StringsTable.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

// The key -> text lookup (class methods only; never instantiated).
//
// Lookup of a key in a table (the default table is "Localizable"):
//   1. the table of the user's most preferred language that has the table (see
//      mv::StringsTable::preferredLanguages());
//   2. the development language's table ("en");
//   3. the key itself, so a missing text never shows up empty.
// Each step first tries the key with each suffix (last suffix first), then the plain key.
//
// Tables are loaded on first use and kept for the run. Safe to call from any thread.
class Localizer
{
public:
    Localizer() = delete;

    static QString localizedStringForKey(const QString& key);
    // An empty table name means the default table.
    static QString localizedStringForKey(const QString& key, const QString& table);

    // The development-language text of the key, else the key.
    static QString nonLocalizedStringForKey(const QString& key);
    static QString nonLocalizedStringForKey(const QString& key, const QString& table);

    // The localized format of `key`, filled by mv::StringFormat::format(): the arguments are checked
    // against the format at run time, and text inside them is never interpreted.
    static QString format(const QString& key, const QVariantList& arguments);

    // Suffixes tried before the plain key, the last one first. Empty by default.
    static void setSuffixes(const QStringList& suffixes);

    static QString okButtonTitle();            // "button_ok"
    static QString cancelButtonTitle();        // "button_cancel"
    static QString yesButtonTitle();           // "button_yes"
    static QString noButtonTitle();            // "button_no"
    static QString openButtonTitle();          // "button_open"
    static QString dontShowAgainButtonTitle(); // "button_dont_show"
    static QString dontAskAgainButtonTitle();  // "button_dont_ask"

    // Test support. Sets the language order used instead of the user's (an empty list restores the
    // user's); adds a table held in memory that replaces the files of that language and table;
    // resetForTesting() drops both, the suffixes and every loaded table.
    static void setPreferredLanguagesForTesting(const QStringList& languages);
    static void addTableForTesting(const QString& language, const QString& table,
                                   const mv::StringsTable& strings);
    static void resetForTesting();
};
