/*
 * Checks that AutostartEntry writes a desktop entry whose Exec value, read back under a launcher's
 * escaping and quoting rules, yields exactly the program path and "auto", even for paths with
 * spaces, quotes, dollar signs, backticks, backslashes or percent signs. It also checks that
 * disabling removes the file, that a relative program path is refused with an error and no file,
 * and that formatByteCount renders sizes. execLine pulls the raw Exec value from the written file
 * and execArguments splits it.
 */
#include "platform/AutostartEntry.h"
#include "platform/ByteCount.h"

#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Reads an Exec value back as a launcher does: first the desktop-file string escapes, then the
// quoting rules of the Exec key (double quotes, backslash before " ` $ \, %% for %).
QStringList execArguments(const QString& value)
{
    // First pass: a backslash escape becomes its character, with n and t turned into newline and
    // tab, so an escaped backslash leaves one backslash; a lone trailing backslash stays as it is.
    QString unescaped;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] == u'\\' && i + 1 < value.size()) {
            const QChar next = value[++i];
            unescaped += next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next;
        } else {
            unescaped += value[i];
        }
    }
    // Second pass: splits on spaces outside double quotes, where a backslash keeps the next
    // character literally.
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool any = false;
    for (int i = 0; i < unescaped.size(); ++i) {
        const QChar c = unescaped[i];
        if (quoted) {
            if (c == u'\\' && i + 1 < unescaped.size())
                current += unescaped[++i];
            else if (c == u'"')
                quoted = false;
            else
                current += c;
        } else if (c == u'"') {
            // Setting any on an opening quote lets "" still yield an empty argument.
            quoted = any = true;
        } else if (c == u' ') {
            // Runs of spaces add no empty arguments, because any is false after each split.
            if (any)
                arguments << current;
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any)
        arguments << current;
    // %% is undone only after splitting, so the written 100%% reads back as 100%.
    for (QString& argument : arguments)
        argument.replace(QStringLiteral("%%"), QStringLiteral("%"));
    return arguments;
}

QString execLine(const QString& path)
{
    QFile file(path);
    // An unreadable file or one without an Exec= line gives an empty value, which splits to no
    // arguments and fails the comparison.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n'))
        if (line.startsWith(QLatin1String("Exec=")))
            return line.mid(5);
    return {};
}

TEST(AutostartEntry, IsWrittenWithAQuotedExecLineAndRemovedAgain)
{
    const QStringList programs = {
        QStringLiteral("/opt/My Apps/mirvane"),
        QStringLiteral("/home/a b/$HOME `x` \"q\" back\\slash 100%/mirvane"),
        QStringLiteral("/usr/bin/mirvane"),
    };
    for (const QString& program : programs) {
        SCOPED_TRACE(program.toStdString());
        QString error;
        ASSERT_TRUE(mv::AutostartEntry::setEnabled(true, program, &error)) << error.toStdString();
        EXPECT_TRUE(mv::AutostartEntry::filePath().endsWith("/config/autostart/us.tessaly.mirvane.desktop"));
        const QString exec = execLine(mv::AutostartEntry::filePath());
        EXPECT_EQ(execArguments(exec), QStringList({program, QStringLiteral("auto")}));
        QFile file(mv::AutostartEntry::filePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
        EXPECT_TRUE(text.contains("\nType=Application\n"));
        EXPECT_TRUE(text.contains("\nX-GNOME-Autostart-enabled=true\n"));
    }
    bool changed = false;
    // changed reports whether a file was actually removed.
    EXPECT_TRUE(mv::AutostartEntry::setEnabled(false, programs.first(), nullptr, &changed));
    EXPECT_FALSE(QFile::exists(mv::AutostartEntry::filePath()));
    EXPECT_TRUE(changed);
    // Removing what is not there is no failure, and no change.
    EXPECT_TRUE(mv::AutostartEntry::setEnabled(false, programs.first(), nullptr, &changed));
    EXPECT_FALSE(changed);
}

TEST(AutostartEntry, RefusesARelativeProgramPath)
{
    QString error;
    EXPECT_FALSE(mv::AutostartEntry::setEnabled(true, QStringLiteral("mirvane"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(mv::AutostartEntry::filePath()));
}

TEST(ByteCount, ReadsAsPeopleWriteSizes)
{
    // Under 1000 the count is in bytes; 1499 is 1.499 KB and shows as 1 KB; 999500 would round up
    // to 1000 KB, so it becomes 1.0 MB; -1600 rounds to -2 KB.
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, "0 bytes"},      {1, "1 byte"},           {999, "999 bytes"},      {1000, "1 KB"},
        {1499, "1 KB"},      {999499, "999 KB"},      {999500, "1.0 MB"},      {1000000, "1.0 MB"},
        {1260000, "1.3 MB"}, {2000000000, "2.00 GB"}, {1234567890, "1.23 GB"}, {1250000000000, "1.25 TB"},
        {-1600, "-2 KB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(mv::formatByteCount(bytes), text) << bytes;
}

} // namespace
