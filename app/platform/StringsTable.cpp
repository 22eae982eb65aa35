/*
 * Reads `.strings` text into a StringsTable and finds, reads and merges table files across the
 * search folders. Parser is a single forward cursor: run() alternates skipping space and comments
 * with parseEntry(), and after a failed entry records the problem and jumps to the line after the
 * one the entry started on. fromFile() decodes bytes and logs what parse() reports; load() merges
 * every existing file in searchFolders() order, so later folders replace entries of earlier ones.
 * expandLanguages() turns locale names into a list of language folder names to try.
 */
#include "platform/StringsTable.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cstdio>

namespace mv {

namespace {

// Characters an unquoted key or text may consist of; anything else, such as space, '=' or ';',
// ends the token.
bool isBareWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == u'_' || c == u'.' || c == u'-' || c == u':' || c == u'/' || c == u'$';
}

// A cursor over the text of a `.strings` file.
class Parser
{
public:
    explicit Parser(const QString& text) : m_text(text) {}

    // Each round consumes input: a good entry ends after its ';', a failed one moves m_pos at
    // least past the line it began on, so the loop cannot stall. An unterminated comment ends the
    // parse.
    void run(StringsTable& table, QStringList* problems)
    {
        for (;;) {
            QString error;
            if (!skipSpaceAndComments(&error)) {
                report(problems, m_pos, error);
                return;
            }
            if (atEnd())
                return;
            const qsizetype entryStart = m_pos;
            if (!parseEntry(table, problems, &error)) {
                report(problems, entryStart, error);
                // Scanning resumes after the line the entry started on, even when the error was
                // found several lines further down.
                skipToEndOfLine(entryStart);
            }
        }
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    QChar peek() const { return atEnd() ? QChar() : m_text.at(m_pos); }

    // Counts the newlines before pos, so the first line is 1; this is only done when a problem is
    // reported.
    int lineAt(qsizetype pos) const
    {
        return 1 + static_cast<int>(QStringView(m_text).left(pos).count(u'\n'));
    }

    void report(QStringList* problems, qsizetype pos, const QString& what) const
    {
        if (problems)
            problems->append(QStringLiteral("line %1: %2").arg(lineAt(pos)).arg(what));
    }

    void skipToEndOfLine(qsizetype from)
    {
        const qsizetype newline = m_text.indexOf(u'\n', from);
        m_pos = newline < 0 ? m_text.size() : newline + 1;
    }

    // Answers false for a comment that never ends (the rest of the text is then consumed).
    bool skipSpaceAndComments(QString* error)
    {
        while (!atEnd()) {
            const QChar c = peek();
            if (c.isSpace()) {
                ++m_pos;
            } else if (c == u'/' && m_pos + 1 < m_text.size() && m_text.at(m_pos + 1) == u'*') {
                const qsizetype end = m_text.indexOf(QStringLiteral("*/"), m_pos + 2);
                if (end < 0) {
                    *error = QStringLiteral("comment without an end");
                    m_pos = m_text.size();
                    return false;
                }
                m_pos = end + 2;
            } else if (c == u'/' && m_pos + 1 < m_text.size() && m_text.at(m_pos + 1) == u'/') {
                skipToEndOfLine(m_pos);
            } else {
                break;
            }
        }
        return true;
    }

    // Takes exactly four hexadecimal digits as one UTF-16 unit, so a character outside the BMP
    // needs two escapes, one per surrogate.
    bool readHex4(char16_t* unit)
    {
        if (m_pos + 4 > m_text.size())
            return false;
        bool ok = false;
        const uint value = QStringView(m_text).mid(m_pos, 4).toUInt(&ok, 16);
        if (!ok)
            return false;
        *unit = static_cast<char16_t>(value);
        m_pos += 4;
        return true;
    }

    // Called with m_pos on the opening quote. A backslash as the last character also ends in the
    // missing-quote error, since the loop breaks out.
    std::optional<QString> readQuoted(QString* error)
    {
        ++m_pos; // the opening quote
        QString result;
        while (!atEnd()) {
            const QChar c = m_text.at(m_pos++);
            if (c == u'"')
                return result;
            if (c != u'\\') {
                result.append(c);
                continue;
            }
            if (atEnd())
                break;
            const QChar e = m_text.at(m_pos++);
            switch (e.unicode()) {
            case u'n':
                result.append(u'\n');
                break;
            case u't':
                result.append(u'\t');
                break;
            case u'r':
                result.append(u'\r');
                break;
            case u'U':
            case u'u': {
                char16_t unit = 0;
                if (!readHex4(&unit)) {
                    *error = QStringLiteral("\\U must be followed by four hexadecimal digits");
                    return std::nullopt;
                }
                result.append(QChar(unit));
                break;
            }
            default:
                result.append(e);
                break; // \" \\ \' and any other character stand for themselves
            }
        }
        *error = QStringLiteral("text without a closing quote");
        return std::nullopt;
    }

    // A quoted token may be empty (""); an unquoted one must have at least one character.
    std::optional<QString> readToken(const QString& what, QString* error)
    {
        if (peek() == u'"')
            return readQuoted(error);
        const qsizetype start = m_pos;
        while (!atEnd() && isBareWordChar(peek()))
            ++m_pos;
        if (m_pos == start) {
            *error = QStringLiteral("expected a quoted %1").arg(what);
            return std::nullopt;
        }
        return m_text.mid(start, m_pos - start);
    }

    // Comments and space may stand between key, '=', text and ';'. A duplicate key is reported but
    // still inserted, so the later entry wins.
    bool parseEntry(StringsTable& table, QStringList* problems, QString* error)
    {
        const qsizetype entryStart = m_pos;
        const std::optional<QString> key = readToken(QStringLiteral("key"), error);
        if (!key || !skipSpaceAndComments(error))
            return false;
        QString text;
        if (peek() == u';') {
            text = *key; // `"key";` stands for `"key" = "key";`
        } else {
            if (peek() != u'=') {
                *error = QStringLiteral("expected '=' after the key \"%1\"").arg(*key);
                return false;
            }
            ++m_pos;
            if (!skipSpaceAndComments(error))
                return false;
            const std::optional<QString> value = readToken(QStringLiteral("text"), error);
            if (!value || !skipSpaceAndComments(error))
                return false;
            text = *value;
        }
        if (peek() != u';') {
            *error = QStringLiteral("expected ';' after the entry \"%1\"").arg(*key);
            return false;
        }
        ++m_pos;
        if (table.contains(*key))
            report(problems, entryStart, QStringLiteral("duplicate key \"%1\"").arg(*key));
        table.insert(*key, text);
        return true;
    }

    // Held by reference: the text must outlive the Parser, which parse() ensures by using it
    // within one statement.
    const QString& m_text;
    qsizetype m_pos = 0;
};

// For example folder ":/locale", language "de" and table "Localizable" give
// ":/locale/de/Localizable.strings".
QString tablePath(const QString& folder, const QString& language, const QString& table)
{
    return folder + QLatin1Char('/') + language + QLatin1Char('/') + table + QStringLiteral(".strings");
}

} // namespace

StringsTable StringsTable::parse(const QString& text, QStringList* problems)
{
    StringsTable table;
    Parser(text).run(table, problems);
    return table;
}

// encodingForData() recognises a byte-order mark; without one the data is taken as UTF-8. A
// decoding error is logged but the table parsed from the decoded text is still returned.
std::optional<StringsTable> StringsTable::fromFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.readAll();
    const auto encoding = QStringConverter::encodingForData(data);
    QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
    const QString text = decoder.decode(data);
    QStringList problems;
    StringsTable table = parse(text, &problems);
    for (const QString& problem : problems)
        std::printf("[Localizer] %s: %s\n", QFile::encodeName(path).constData(),
                    problem.toUtf8().constData());
    if (decoder.hasError())
        std::printf("[Localizer] %s: not valid %s text\n", QFile::encodeName(path).constData(),
                    encoding ? "Unicode" : "UTF-8");
    return table;
}

// The resource folder comes first and the data folders in reverse, so the list runs from lowest to
// highest priority: data folders {A, B} give {":/locale", B + "/mirvane/locale", A +
// "/mirvane/locale"}.
QStringList StringsTable::searchFolders()
{
    QStringList folders{QStringLiteral(":/locale")};
    // standardLocations() lists the most important folder (XDG_DATA_HOME) first.
    const QStringList dataFolders = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (auto it = dataFolders.crbegin(); it != dataFolders.crend(); ++it)
        folders.append(*it + QStringLiteral("/mirvane/locale"));
    return folders;
}

// A file that exists but cannot be opened is logged and skipped; nothing is answered only when no
// file was read. Each later file is merged over the result, so the highest-priority folder has the
// last word.
std::optional<StringsTable> StringsTable::load(const QString& language, const QString& table)
{
    if (language.isEmpty() || table.isEmpty())
        return std::nullopt;
    std::optional<StringsTable> result;
    for (const QString& folder : searchFolders()) {
        const QString path = tablePath(folder, language, table);
        if (!QFile::exists(path))
            continue;
        std::optional<StringsTable> part = fromFile(path);
        if (!part) {
            std::printf("[Localizer] Could not read %s\n", QFile::encodeName(path).constData());
            continue;
        }
        if (result)
            result->merge(*part);
        else
            result = std::move(part);
    }
    return result;
}

bool StringsTable::exists(const QString& language, const QString& table)
{
    if (language.isEmpty() || table.isEmpty())
        return false;
    for (const QString& folder : searchFolders())
        if (QFile::exists(tablePath(folder, language, table)))
            return true;
    return false;
}

bool StringsTable::languageFolderExists(const QString& language)
{
    if (language.isEmpty())
        return false;
    for (const QString& folder : searchFolders())
        if (QDir(folder + QLatin1Char('/') + language).exists())
            return true;
    return false;
}

QStringList StringsTable::preferredLanguages()
{
    return expandLanguages(QLocale::system().uiLanguages());
}

// Two passes: the first normalises every name, the second adds each name's shorter forms. A
// shorter form is left out when the list names it itself, so the user's order stands: {"de-AT",
// "en", "de"} stays {"de-AT", "en", "de"} rather than putting "de" before "en".
QStringList StringsTable::expandLanguages(const QStringList& languages)
{
    QStringList normalized;
    for (QString language : languages) {
        language.replace(u'_', u'-');
        // "de-DE.UTF-8" or "ca-ES@valencia": keep the name only.
        const qsizetype cut = language.indexOf(QRegularExpression(QStringLiteral("[.@]")));
        if (cut >= 0)
            language.truncate(cut);
        if (language.isEmpty() || language.compare(QLatin1String("C"), Qt::CaseInsensitive) == 0 ||
            language.compare(QLatin1String("POSIX"), Qt::CaseInsensitive) == 0)
            continue;
        normalized.append(language);
    }

    QStringList result;
    for (const QString& language : normalized) {
        if (!result.contains(language))
            result.append(language);
        // "zh-Hans-CN" -> "zh-Hans" -> "zh", each unless the list names it elsewhere.
        QString general = language;
        // Cuts one subtag at a time; dash > 0 stops at a leading '-', so the loop never produces
        // an empty name.
        for (qsizetype dash = general.lastIndexOf(u'-'); dash > 0; dash = general.lastIndexOf(u'-')) {
            general.truncate(dash);
            if (!result.contains(general) && !normalized.contains(general))
                result.append(general);
        }
    }
    return result;
}

std::optional<QString> StringsTable::value(const QString& key) const
{
    const auto it = m_entries.constFind(key);
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

// QHash::insert replaces an existing entry, so the other table's text wins for shared keys.
void StringsTable::merge(const StringsTable& other)
{
    for (auto it = other.m_entries.constBegin(); it != other.m_entries.constEnd(); ++it)
        m_entries.insert(it.key(), it.value());
}

} // namespace mv
