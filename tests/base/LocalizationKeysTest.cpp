// Checks the sources against the shipped strings tables: every literal key that the code looks up
// exists in the English table, and every translation takes the same arguments as the English text.
#include "platform/StringFormat.h"
#include "platform/StringsTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/TestUtils.h"

namespace {

struct KeyUse
{
    QString key;
    QString table; // empty: the default table
    bool isFormat = false;
    QString where; // file:line
};

QString readText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Blanks out comments, keeping string literals, line breaks and every position as they were.
QString withoutComments(const QString& text)
{
    QString out = text;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const QChar c = text[i];
        if (c == u'"' || c == u'\'') {
            for (++i; i < n && text[i] != c && text[i] != u'\n'; ++i)
                if (text[i] == u'\\')
                    ++i;
            ++i;
        } else if (c == u'/' && i + 1 < n && text[i + 1] == u'/') {
            for (; i < n && text[i] != u'\n'; ++i)
                out[i] = u' ';
        } else if (c == u'/' && i + 1 < n && text[i + 1] == u'*') {
            for (; i < n && !(text[i] == u'*' && i + 1 < n && text[i + 1] == u'/'); ++i)
                if (text[i] != u'\n')
                    out[i] = u' ';
            if (i < n)
                out[i] = out[i + 1] = u' ';
            i += 2;
        } else {
            ++i;
        }
    }
    return out;
}

// The end of the string or character literal that starts at `i` (one past its closing quote).
qsizetype literalEnd(const QString& text, qsizetype i)
{
    const QChar quote = text[i];
    for (++i; i < text.size() && text[i] != quote; ++i)
        if (text[i] == u'\\')
            ++i;
    return i + 1;
}

// The top-level arguments of the bracketed list that opens at `open`, as [start, end) ranges, and
// one past its closing bracket; nullopt when the list does not close.
struct Arguments
{
    std::vector<std::pair<qsizetype, qsizetype>> ranges;
    qsizetype end = 0;
};

std::optional<Arguments> argumentsAt(const QString& text, qsizetype open)
{
    Arguments result;
    int depth = 0;
    qsizetype start = open + 1;
    for (qsizetype i = open; i < text.size();) {
        const QChar c = text[i];
        if (c == u'"' || c == u'\'') {
            i = literalEnd(text, i);
            continue;
        }
        if (c == u'(' || c == u'[' || c == u'{') {
            ++depth;
        } else if (c == u')' || c == u']' || c == u'}') {
            if (--depth == 0) {
                if (!text.mid(start, i - start).trimmed().isEmpty())
                    result.ranges.emplace_back(start, i);
                result.end = i + 1;
                return result;
            }
        } else if (c == u',' && depth == 1) {
            result.ranges.emplace_back(start, i);
            start = i + 1;
        }
        ++i;
    }
    return std::nullopt;
}

// The string literals written in an expression, and the identifiers outside them.
struct ExpressionParts
{
    QStringList literals;
    QStringList identifiers;
};

ExpressionParts partsOf(const QString& expression)
{
    static const QRegularExpression identifier(QStringLiteral(R"(^[A-Za-z_]\w*)"));
    ExpressionParts parts;
    for (qsizetype i = 0; i < expression.size();) {
        const QChar c = expression[i];
        if (c == u'"' || c == u'\'') {
            const qsizetype end = literalEnd(expression, i);
            if (c == u'"')
                parts.literals << expression.mid(i + 1, end - i - 2);
            i = end;
        } else if (c.isLetter() || c == u'_') {
            const QString word = identifier.match(QStringView(expression).mid(i)).captured(0);
            // A member (a.key, p->key) or a qualified name is not a local variable.
            const bool member = i > 0 && (expression[i - 1] == u'.' || expression[i - 1] == u'>' ||
                                          expression[i - 1] == u':');
            if (!member)
                parts.identifiers << word;
            i += word.size();
        } else {
            ++i;
        }
    }
    return parts;
}

// A function that passes one of its parameters on as a key: the Localizer's own lookups, and
// every function, member function, constructor or lambda of the sources that forwards a
// parameter to one of them (found again and again, so that helpers of helpers count too).
struct KeyTaker
{
    int parameter = 0;
    bool isFormat = false;
    QString onlyIn; // a lambda or a file's own helper: its calls in that file alone
};

struct SourceFile
{
    QString path;
    QString text; // comments blanked
};

// A definition: its name, parameter names, body range, and whether it is a lambda or free function.
struct Definition
{
    QString name;
    QStringList parameters;
    qsizetype bodyStart = 0;
    qsizetype bodyEnd = 0;
    qsizetype nameAt = 0;
    bool local = false;
};

// The position after a definition's parameter list where its body opens, or -1 when what follows
// is not a body (a call, a declaration).
qsizetype bodyOpening(const QString& text, qsizetype i)
{
    static const QRegularExpression qualifiers(QStringLiteral(
        R"(^\s*(?:(?:const|override|final|noexcept|mutable)\b\s*)*(?:->\s*[\w:<>*&\s]+?)?\s*)"));
    i += qualifiers.match(QStringView(text).mid(i)).capturedLength();
    if (i >= text.size())
        return -1;
    if (text[i] == u'{')
        return i;
    if (text[i] != u':' || (i + 1 < text.size() && text[i + 1] == u':'))
        return -1;
    // A constructor's member initializers: "name(...)" or "name{...}", separated by commas.
    static const QRegularExpression initializer(QStringLiteral(R"(^\s*[\w:<>]+\s*(?=[({]))"));
    ++i;
    for (;;) {
        const QRegularExpressionMatch match = initializer.match(QStringView(text).mid(i));
        if (!match.hasMatch())
            return -1;
        const std::optional<Arguments> arguments = argumentsAt(text, i + match.capturedLength());
        if (!arguments)
            return -1;
        i = arguments->end;
        while (i < text.size() && text[i].isSpace())
            ++i;
        if (i < text.size() && text[i] == u'{')
            return i;
        if (i >= text.size() || text[i] != u',')
            return -1;
        ++i;
    }
}

std::vector<Definition> definitionsIn(const QString& text)
{
    static const QRegularExpression head(QStringLiteral(R"(\b(\w+)\s*(=\s*\[[^\]]*\]\s*)?\()"));
    static const QStringList keywords = {"if", "for", "while", "switch", "catch", "return", "sizeof"};
    static const QRegularExpression lastName(QStringLiteral(R"((\w+)\s*(?:\[\s*\])?\s*$)"));
    std::vector<Definition> definitions;
    for (const QRegularExpressionMatch& match : head.globalMatch(text)) {
        if (keywords.contains(match.captured(1)))
            continue;
        const std::optional<Arguments> parameters = argumentsAt(text, match.capturedEnd() - 1);
        if (!parameters)
            continue;
        const qsizetype body = bodyOpening(text, parameters->end);
        if (body < 0)
            continue;
        const std::optional<Arguments> bodyRange = argumentsAt(text, body);
        if (!bodyRange)
            continue;
        Definition definition;
        definition.name = match.captured(1);
        definition.nameAt = match.capturedStart(1);
        definition.bodyStart = body;
        definition.bodyEnd = bodyRange->end;
        const bool qualified =
            definition.nameAt >= 2 && text.mid(definition.nameAt - 2, 2) == QLatin1String("::");
        definition.local = !match.captured(2).isEmpty() || !qualified;
        for (const auto& [from, to] : parameters->ranges) {
            QString parameter = text.mid(from, to - from);
            parameter = parameter.section(u'=', 0, 0);
            definition.parameters << lastName.match(parameter).captured(1);
        }
        definitions.push_back(definition);
    }
    return definitions;
}

// The innermost definition whose body holds the position.
const Definition* innermost(const std::vector<Definition>& definitions, qsizetype at)
{
    const Definition* found = nullptr;
    for (const Definition& definition : definitions)
        if (at >= definition.bodyStart && at < definition.bodyEnd &&
            (!found || definition.bodyStart > found->bodyStart))
            found = &definition;
    return found;
}

// Every key that the sources can show: the literals handed, directly or through helpers, to the
// Localizer's lookups. A key argument that is neither a literal nor a parameter passed on is a key
// the scan cannot read, and is reported as one, so that tables keep their keys where it looks.
struct Scan
{
    std::vector<KeyUse> uses;
    QStringList unreadable;
};

Scan scanSources(const QString& appDir)
{
    std::vector<SourceFile> files;
    QDirIterator it(appDir, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.push_back({QDir(appDir).relativeFilePath(path), withoutComments(readText(path))});
    }
    std::map<QString, KeyTaker> takers = {{QStringLiteral("localizedStringForKey"), {}},
                                          {QStringLiteral("nonLocalizedStringForKey"), {}},
                                          {QStringLiteral("format"), {0, true, {}}}};
    const auto isLocalizerCall = [](const QString& text, qsizetype nameAt) {
        return text.mid(nameAt - 11, 11) == QLatin1String("Localizer::");
    };
    // The calls of key takers in a file: name, key argument, other arguments, position.
    struct Call
    {
        QString callee;
        KeyTaker taker;
        QString key;
        QString table;
        qsizetype at = 0;
    };
    const auto callsIn = [&](const SourceFile& file, const std::vector<Definition>& definitions) {
        std::vector<Call> calls;
        static const QRegularExpression name(QStringLiteral(R"(\b(\w+)\s*\()"));
        for (const QRegularExpressionMatch& match : name.globalMatch(file.text)) {
            const auto taker = takers.find(match.captured(1));
            if (taker == takers.end())
                continue;
            const bool localizer = isLocalizerCall(file.text, match.capturedStart(1));
            if (taker->first == QLatin1String("format") ||
                taker->first.endsWith(QLatin1String("StringForKey"))) {
                if (!localizer)
                    continue;
            } else if (!taker->second.onlyIn.isEmpty() && taker->second.onlyIn != file.path) {
                continue;
            }
            if (std::any_of(definitions.begin(), definitions.end(),
                            [&](const Definition& d) { return d.nameAt == match.capturedStart(1); }))
                continue; // the helper's own definition
            const std::optional<Arguments> arguments = argumentsAt(file.text, match.capturedEnd() - 1);
            if (!arguments || int(arguments->ranges.size()) <= taker->second.parameter)
                continue;
            const auto [from, to] = arguments->ranges[size_t(taker->second.parameter)];
            // A declaration ("const QString& titleKey") names a parameter, it passes no key.
            static const QRegularExpression declaration(
                QStringLiteral(R"(^\s*(?:const\s+)?[\w:<>]+(?:\s*[&*]+\s*|\s+)\w+\s*(?:=.*)?$)"),
                QRegularExpression::DotMatchesEverythingOption);
            if (declaration.match(file.text.mid(from, to - from)).hasMatch())
                continue;
            Call call{
                taker->first, taker->second, file.text.mid(from, to - from), {}, match.capturedStart(1)};
            if (localizer && !taker->second.isFormat && arguments->ranges.size() > 1) {
                const auto [tableFrom, tableTo] = arguments->ranges[1];
                call.table = partsOf(file.text.mid(tableFrom, tableTo - tableFrom)).literals.value(0);
            }
            calls.push_back(call);
        }
        return calls;
    };
    std::map<QString, std::vector<Definition>> definitions;
    for (const SourceFile& file : files)
        definitions[file.path] = definitionsIn(file.text);

    // Helpers that pass a parameter on as a key, until no new one appears.
    for (bool grew = true; grew;) {
        grew = false;
        for (const SourceFile& file : files) {
            for (const Call& call : callsIn(file, definitions[file.path])) {
                const ExpressionParts parts = partsOf(call.key);
                const Definition* definition = innermost(definitions[file.path], call.at);
                if (!parts.literals.isEmpty() || !definition || takers.count(definition->name))
                    continue;
                const QStringList& identifiers = parts.identifiers;
                {
                    const auto parameter =
                        std::find_if(definition->parameters.begin(), definition->parameters.end(),
                                     [&](const QString& p) { return identifiers.contains(p); });
                    if (parameter == definition->parameters.end())
                        continue;
                    takers[definition->name] = {int(parameter - definition->parameters.begin()),
                                                call.taker.isFormat,
                                                definition->local ? file.path : QString()};
                    grew = true;
                }
            }
        }
    }

    Scan scan;
    static const QRegularExpression translated(QStringLiteral(R"((?<![\w.>:])tr\s*\()"));
    for (const SourceFile& file : files) {
        // A text the strings tables do not hold: the user never sees it translated.
        for (const QRegularExpressionMatch& match : translated.globalMatch(file.text))
            scan.unreadable << file.path + u':' +
                                   QString::number(
                                       1 + QStringView(file.text).left(match.capturedStart()).count(u'\n')) +
                                   QStringLiteral(": tr() instead of a key");
        for (const Call& call : callsIn(file, definitions[file.path])) {
            const int line = 1 + static_cast<int>(QStringView(file.text).left(call.at).count(u'\n'));
            const QString where = file.path + u':' + QString::number(line);
            const ExpressionParts parts = partsOf(call.key);
            const Definition* definition = innermost(definitions[file.path], call.at);
            bool passedOn = false;
            for (const QString& identifier : parts.identifiers)
                passedOn = passedOn || (definition && definition->parameters.contains(identifier));
            if (parts.literals.isEmpty() && !passedOn)
                scan.unreadable << where + QStringLiteral(": ") + call.callee + u'(' + call.key.simplified() +
                                       u')';
            for (const QString& literal : parts.literals)
                scan.uses.push_back({literal, call.table, call.taker.isFormat, where});
        }
    }
    return scan;
}

QString localeDir()
{
    return mv::test::sourceDir() + QStringLiteral("/resources/locale");
}

mv::StringsTable loadChecked(const QString& path, QStringList* problems)
{
    QStringList found;
    mv::StringsTable table = mv::StringsTable::parse(readText(path), &found);
    for (const QString& problem : found)
        problems->append(QDir(localeDir()).relativeFilePath(path) + QStringLiteral(": ") + problem);
    return table;
}

TEST(LocalizationKeys, EveryKeyInTheSourcesHasAnEnglishText)
{
    const Scan scan = scanSources(mv::test::sourceDir() + QStringLiteral("/app"));
    const std::vector<KeyUse>& uses = scan.uses;
    // The scan itself works: the Localizer's own keys are found.
    const auto found = [&](const char* key) {
        return std::any_of(uses.begin(), uses.end(),
                           [&](const KeyUse& use) { return use.key == QLatin1String(key); });
    };
    ASSERT_TRUE(found("button_ok"));
    ASSERT_TRUE(found("button_dont_ask"));
    ASSERT_TRUE(found("screenInfoFormat"));
    // Keys passed through a helper, a helper of a helper, and a choice of two.
    ASSERT_TRUE(found("mediaContextMenu.startStreaming"));
    ASSERT_TRUE(found("prefs.subtitles.text"));
    ASSERT_TRUE(found("Pause"));
    EXPECT_TRUE(scan.unreadable.isEmpty())
        << "keys the scan cannot read (write them as literals where they are looked up):\n"
        << scan.unreadable.join(u'\n').toStdString();

    QStringList problems;
    std::map<QString, mv::StringsTable> englishTables;
    for (const KeyUse& use : uses) {
        const QString table = use.table.isEmpty() ? mv::StringsTable::defaultTableName() : use.table;
        auto tableIt = englishTables.find(table);
        if (tableIt == englishTables.end()) {
            const QString path = localeDir() + QStringLiteral("/en/") + table + QStringLiteral(".strings");
            if (!QFile::exists(path)) {
                problems.append(use.where + QStringLiteral(": no English table ") + table);
                continue;
            }
            tableIt = englishTables.emplace(table, loadChecked(path, &problems)).first;
        }
        const std::optional<QString> text = tableIt->second.value(use.key);
        if (!text) {
            problems.append(use.where + QStringLiteral(": \"") + use.key +
                            QStringLiteral("\" is not in en/") + table + QStringLiteral(".strings"));
            continue;
        }
        // A text used as a format must be one the formatter understands completely.
        if (use.isFormat) {
            for (const QString& argument : mv::StringFormat::argumentSignature(*text))
                if (argument.startsWith(u'?'))
                    problems.append(use.where + QStringLiteral(": the English format of \"") + use.key +
                                    QStringLiteral("\" has a malformed specifier ") + argument.mid(2));
        }
    }
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}

TEST(LocalizationKeys, TranslationsTakeTheEnglishArgumentsAndAreCompiledIn)
{
    const QString qrc = readText(mv::test::sourceDir() + QStringLiteral("/resources/resources.qrc"));
    QStringList problems;
    int tables = 0;
    QDirIterator it(localeDir(), {QStringLiteral("*.strings")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(localeDir()).relativeFilePath(path); // "de/Localizable.strings"
        ++tables;
        if (!qrc.contains(QStringLiteral("<file>locale/") + relative + QStringLiteral("</file>")))
            problems.append(relative + QStringLiteral(" is not listed in resources/resources.qrc"));
        const mv::StringsTable table = loadChecked(path, &problems);
        const QString language = relative.section(u'/', 0, 0);
        if (language == mv::StringsTable::developmentLanguage())
            continue;
        const QString englishPath = localeDir() + QStringLiteral("/en/") + relative.section(u'/', 1);
        QStringList ignored;
        const mv::StringsTable english = mv::StringsTable::parse(readText(englishPath), &ignored);
        for (auto entry = table.entries().constBegin(); entry != table.entries().constEnd(); ++entry) {
            const std::optional<QString> englishText = english.value(entry.key());
            if (!englishText)
                continue; // a stale translation is harmless: nothing looks it up
            const QStringList want = mv::StringFormat::argumentSignature(*englishText);
            const QStringList have = mv::StringFormat::argumentSignature(entry.value());
            if (want != have)
                problems.append(relative + QStringLiteral(": \"") + entry.key() +
                                QStringLiteral("\" takes (") + have.join(u',') +
                                QStringLiteral(") but the English text takes (") + want.join(u',') + u')');
        }
    }
    EXPECT_GE(tables, 1);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}

} // namespace
