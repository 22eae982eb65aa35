#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace mv {

// One strings table: the key -> text entries of a `.strings` file.
//
// The file format, one entry after the other:
//     /* a comment, may span lines */
//     // a comment to the end of the line
//     "key" = "text";
// Keys and texts are quoted (a plain word of letters, digits and _ . - : / $ also works unquoted).
// Escapes inside quotes: \" \\ \n \t \r \' and \Uxxxx / \uxxxx (UTF-16 code units). A later entry
// with the same key replaces the earlier one. A malformed entry is skipped up to the end of the line
// it starts on; the rest of the file still loads.
//
// Tables are found per language in `<folder>/<language>/<table>.strings`, where the folders are the
// compiled-in resource ":/locale" and, when Mirvane is installed, `<datadir>/mirvane/locale` for
// every XDG data folder. The compiled-in table is the base; an installed table of the same language
// adds or replaces entries.
class StringsTable
{
public:
    // Parses the text of a `.strings` file. Problems (malformed entries, duplicate keys) are
    // appended to `problems` as "line N: what" when it is given.
    static StringsTable parse(const QString& text, QStringList* problems = nullptr);

    // Reads and parses one file (UTF-8, or UTF-16 with a byte-order mark). Answers nothing when the
    // file cannot be read; parse problems are logged.
    static std::optional<StringsTable> fromFile(const QString& path);

    // The table of a language: the compiled-in file merged with installed files. Answers nothing
    // when no folder has the file.
    static std::optional<StringsTable> load(const QString& language,
                                            const QString& table = defaultTableName());

    // Whether any folder has `<language>/<table>.strings`.
    static bool exists(const QString& language, const QString& table = defaultTableName());

    // Whether any folder has the language's folder at all.
    static bool languageFolderExists(const QString& language);

    // The folders searched for `<language>/<table>.strings`, lowest priority first.
    static QStringList searchFolders();

    // The user's languages, most preferred first, from QLocale::uiLanguages() (which follows
    // LANGUAGE, LC_ALL, LC_MESSAGES and LANG), expanded by expandLanguages().
    static QStringList preferredLanguages();

    // Writes every language as "ll-CC" ('_' becomes '-'), drops "C" and "POSIX" and duplicates, and
    // puts the language part right after a regional name that lacks it: {"pt_BR", "en"} gives
    // {"pt-BR", "pt", "en"}.
    static QStringList expandLanguages(const QStringList& languages);

    static QString developmentLanguage() { return QStringLiteral("en"); }
    static QString defaultTableName() { return QStringLiteral("Localizable"); }

    bool isEmpty() const { return m_entries.isEmpty(); }
    qsizetype size() const { return m_entries.size(); }
    bool contains(const QString& key) const { return m_entries.contains(key); }
    std::optional<QString> value(const QString& key) const;
    void insert(const QString& key, const QString& text) { m_entries.insert(key, text); }
    // Adds every entry of the other table, replacing entries with the same key.
    void merge(const StringsTable& other);
    const QHash<QString, QString>& entries() const { return m_entries; }

private:
    QHash<QString, QString> m_entries;
};

} // namespace mv
