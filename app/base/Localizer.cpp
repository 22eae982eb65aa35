/*
 * Turns keys into user-visible texts through one process-wide LocalizerState guarded by a single
 * mutex. Each public lookup takes the lock, asks the state for the table's primary language, looks
 * the key up there (suffixed forms first), then falls back to the development language and finally
 * to the key itself. Tables are loaded lazily per language and name and cached for the run, a
 * failed load included; tables added in memory by the test hooks are consulted first and so shadow
 * the files. The test hooks change inputs of cached choices, so they call forgetDerived() before
 * the next lookup.
 */
#include "base/Localizer.h"

#include "platform/StringFormat.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <optional>

namespace {

using mv::StringsTable;

// The shared state of the lookup, guarded by its mutex.
struct LocalizerState
{
    // Every public entry point takes this lock; the members of LocalizerState assume it is held.
    QMutex mutex;
    // Set by setSuffixes() and applied to every table; tried from the last entry to the first.
    QStringList suffixes;
    // When set, used instead of preferredLanguages() the next time languages is worked out.
    std::optional<QStringList> languagesOverride;
    // language -> table name -> table (absent when no folder has it)
    QHash<QString, QHash<QString, std::optional<StringsTable>>> loaded;
    // In-memory tables by language, then table name; table() checks them before the loaded ones.
    QHash<QString, QHash<QString, StringsTable>> injected;
    // Worked out on first use and kept: the user's languages do not change during a run.
    std::optional<QStringList> languages;
    QHash<QString, QString> primaryLanguage; // table name -> language, empty when none has it
    std::optional<bool> developmentFolderExists;
    // Keeps the missing-folder message to one line per run, even across resets.
    bool loggedMissingDevelopmentLanguage = false;

    // Only derived values are dropped; loaded tables stay cached, which is why resetForTesting()
    // also clears loaded.
    void forgetDerived()
    {
        languages.reset();
        primaryLanguage.clear();
        developmentFolderExists.reset();
    }

    // The table of one language, loaded on first use; nullptr when there is none.
    const StringsTable* table(const QString& language, const QString& name)
    {
        const auto injectedLanguage = injected.constFind(language);
        if (injectedLanguage != injected.constEnd()) {
            const auto it = injectedLanguage->constFind(name);
            if (it != injectedLanguage->constEnd())
                return &*it;
        }
        // operator[] creates the language entry. A load that finds nothing is stored as an empty
        // optional, so the file is not looked for again: the first call for ("fr", "Localizable")
        // with no file stores nullopt, the second returns nullptr at once.
        auto& tables = loaded[language];
        auto it = tables.find(name);
        if (it == tables.end())
            it = tables.insert(name, StringsTable::load(language, name));
        // The pointer points into the hash, so callers use it at once, under the lock.
        return it->has_value() ? &**it : nullptr;
    }

    // The user's most preferred language that has the table.
    QString primaryLanguageFor(const QString& name)
    {
        // The answer is cached per table name, an empty one included.
        const auto known = primaryLanguage.constFind(name);
        if (known != primaryLanguage.constEnd())
            return *known;
        if (!languages)
            languages = languagesOverride ? *languagesOverride : StringsTable::preferredLanguages();
        QString found;
        // The order of the list decides: with languages ["de", "fr", "en"] and only fr and en
        // having the table, the answer is "fr", whether the fr table is in memory or on disk.
        for (const QString& language : std::as_const(*languages)) {
            const auto injectedLanguage = injected.constFind(language);
            if ((injectedLanguage != injected.constEnd() && injectedLanguage->contains(name)) ||
                StringsTable::exists(language, name)) {
                found = language;
                break;
            }
        }
        // An empty answer is cached too, so a table no language has is not looked for again.
        primaryLanguage.insert(name, found);
        return found;
    }

    // The key with each suffix (last first), then the plain key.
    std::optional<QString> lookup(const StringsTable* strings, const QString& key) const
    {
        if (!strings)
            return std::nullopt;
        // With suffixes ["_a", "_b"] and key "k", the tries are "k_b", "k_a", then "k".
        for (auto it = suffixes.crbegin(); it != suffixes.crend(); ++it)
            if (auto text = strings->value(key + *it))
                return text;
        return strings->value(key);
    }

    // The development language's text, else the key.
    QString developmentText(const QString& key, const QString& name)
    {
        const QString language = StringsTable::developmentLanguage();
        if (!developmentFolderExists)
            developmentFolderExists =
                injected.contains(language) || StringsTable::languageFolderExists(language);
        // Without the folder the key is returned as it is, without loading any table.
        if (!*developmentFolderExists) {
            // Said once per run: a lookup that falls back would otherwise repeat it each time.
            if (!loggedMissingDevelopmentLanguage) {
                loggedMissingDevelopmentLanguage = true;
                std::printf("Can't locate native localization(%s)\n", language.toUtf8().constData());
                std::fflush(stdout);
            }
            return key;
        }
        return lookup(table(language, name), key).value_or(key);
    }
};

// A function-local static, built on first use; C++ makes that first construction thread-safe.
LocalizerState& state()
{
    static LocalizerState instance;
    return instance;
}

QString tableName(const QString& table)
{
    return table.isEmpty() ? StringsTable::defaultTableName() : table;
}

} // namespace

QString Localizer::localizedStringForKey(const QString& key)
{
    return localizedStringForKey(key, QString());
}

QString Localizer::localizedStringForKey(const QString& key, const QString& table)
{
    // An empty key is answered without taking the lock.
    if (key.isEmpty())
        return key;
    const QString name = tableName(table);
    LocalizerState& s = state();
    QMutexLocker lock(&s.mutex);
    // Only the most preferred language that has the table is asked; the next step is the
    // development language, whatever else the user prefers.
    const QString language = s.primaryLanguageFor(name);
    // An empty language means no preferred language has the table, so only the development
    // fallback is left.
    if (!language.isEmpty())
        if (auto text = s.lookup(s.table(language, name), key))
            return *text;
    return s.developmentText(key, name);
}

QString Localizer::nonLocalizedStringForKey(const QString& key)
{
    return nonLocalizedStringForKey(key, QString());
}

QString Localizer::nonLocalizedStringForKey(const QString& key, const QString& table)
{
    if (key.isEmpty())
        return key;
    LocalizerState& s = state();
    QMutexLocker lock(&s.mutex);
    // Skips the preferred languages and goes straight to the development table or the key.
    return s.developmentText(key, tableName(table));
}

QString Localizer::format(const QString& key, const QVariantList& arguments)
{
    // The localized text is the format; when the key is missing everywhere, the key itself is used
    // as the format.
    return mv::StringFormat::format(localizedStringForKey(key), arguments);
}

void Localizer::setSuffixes(const QStringList& suffixes)
{
    LocalizerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.suffixes = suffixes;
}

QString Localizer::okButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_ok"));
}

QString Localizer::cancelButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_cancel"));
}

QString Localizer::yesButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_yes"));
}

QString Localizer::noButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_no"));
}

QString Localizer::openButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_open"));
}

QString Localizer::dontShowAgainButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_dont_show"));
}

QString Localizer::dontAskAgainButtonTitle()
{
    return Localizer::localizedStringForKey(QStringLiteral("button_dont_ask"));
}

void Localizer::setPreferredLanguagesForTesting(const QStringList& languages)
{
    LocalizerState& s = state();
    QMutexLocker lock(&s.mutex);
    // An empty list clears the override, so the user's languages are used again.
    if (languages.isEmpty())
        s.languagesOverride.reset();
    else
        s.languagesOverride = languages;
    s.forgetDerived();
}

void Localizer::addTableForTesting(const QString& language, const QString& table,
                                   const mv::StringsTable& strings)
{
    LocalizerState& s = state();
    QMutexLocker lock(&s.mutex);
    // tableName() maps an empty name to the default table, so "" and the default name share one
    // slot; the primary language may now change, hence forgetDerived().
    s.injected[language].insert(tableName(table), strings);
    s.forgetDerived();
}

void Localizer::resetForTesting()
{
    LocalizerState& s = state();
    QMutexLocker lock(&s.mutex);
    s.suffixes.clear();
    s.languagesOverride.reset();
    // Cleared here because forgetDerived() keeps loaded tables.
    s.loaded.clear();
    s.injected.clear();
    s.forgetDerived();
}
