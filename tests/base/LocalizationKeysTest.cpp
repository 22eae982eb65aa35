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

// Blanks out comment lines so that examples in comments are not taken for uses (line numbers stay).
QString withoutCommentLines(const QString& text)
{
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("//")) || trimmed.startsWith(u'*') ||
            trimmed.startsWith(QLatin1String("/*")))
            line.clear();
    }
    return lines.join(u'\n');
}

// The literal keys passed to the Localizer in the forms its header names.
std::vector<KeyUse> scanSources(const QString& appDir)
{
    static const QString literal =
        QStringLiteral(R"re((?:QStringLiteral\s*\(\s*)?"((?:[^"\\\n]|\\.)*)"\s*\)?)re");
    static const QRegularExpression lookup(
        QStringLiteral(R"(Localizer::(localizedStringForKey|nonLocalizedStringForKey|format)\s*\(\s*)") +
        literal + QStringLiteral(R"re((?:\s*,\s*)re") + literal + QStringLiteral(")?"));
    std::vector<KeyUse> uses;
    QDirIterator it(appDir, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString text = withoutCommentLines(readText(path));
        for (const QRegularExpressionMatch& match : lookup.globalMatch(text)) {
            KeyUse use;
            use.key = match.captured(2);
            use.isFormat = match.captured(1) == QLatin1String("format");
            if (!use.isFormat)
                use.table = match.captured(3); // the second argument of a lookup names a table
            const int line = 1 + static_cast<int>(QStringView(text).left(match.capturedStart()).count(u'\n'));
            use.where = QDir(appDir).relativeFilePath(path) + u':' + QString::number(line);
            uses.push_back(use);
        }
    }
    return uses;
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
    const std::vector<KeyUse> uses = scanSources(mv::test::sourceDir() + QStringLiteral("/app"));
    // The scan itself works: the Localizer's own keys are found.
    const auto found = [&](const char* key) {
        return std::any_of(uses.begin(), uses.end(),
                           [&](const KeyUse& use) { return use.key == QLatin1String(key); });
    };
    ASSERT_TRUE(found("button_ok"));
    ASSERT_TRUE(found("button_dont_ask"));
    ASSERT_TRUE(found("screenInfoFormat"));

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
