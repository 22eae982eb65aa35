/*
 * Builds the launch-at-login desktop file and writes it to, or removes it from, the autostart
 * folder under StandardPaths::configHome(). setEnabled checks the executable, creates the folder
 * and writes desktopFileText, whose Exec line quotes the path through quoteExecArgument; isEnabled
 * only checks that the file exists.
 */
#include "platform/AutostartEntry.h"

#include "platform/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace mv {

QString AutostartEntry::fileName()
{
    return QStringLiteral("us.tessaly.mirvane.desktop");
}

QString AutostartEntry::filePath()
{
    return StandardPaths::configHome() + QStringLiteral("/autostart/") + fileName();
}

// Two passes: Exec quoting first, then desktop-file string escapes over the whole quoted text. For
// /a$b%c the first pass gives "/a\$b%%c" and the second doubles its backslash, giving "/a\\$b%%c".
QString AutostartEntry::quoteExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted += u'"';
    // The whole value is a desktop-file string: its own escapes apply before the quoting rules.
    QString value;
    for (const QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

QByteArray AutostartEntry::desktopFileText(const QString& executable)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Mirvane\n");
    text += QStringLiteral("Exec=") + quoteExecArgument(executable) + QStringLiteral(" auto\n");
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

// Cleared first, so every failing path reports that nothing changed.
bool AutostartEntry::setEnabled(bool enabled, const QString& executable, QString* error, bool* changed)
{
    if (changed)
        *changed = false;
    const QString path = filePath();
    if (!enabled) {
        // An entry that is already absent counts as success, with changed left false.
        if (!QFile::exists(path))
            return true;
        if (QFile::remove(path)) {
            if (changed)
                *changed = true;
            return true;
        }
        if (error)
            *error = QStringLiteral("cannot remove %1").arg(path);
        return false;
    }
    // A relative or empty path is refused before anything on disk is touched.
    if (executable.isEmpty() || !QDir::isAbsolutePath(executable)) {
        if (error)
            *error = QStringLiteral("the program's path \"%1\" is not absolute").arg(executable);
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create the folder of %1").arg(path);
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed
    // write leaves any earlier entry as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(desktopFileText(executable)) < 0 || !file.commit()) {
        if (error)
            *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (changed)
        *changed = true;
    return true;
}

// Only the file's presence counts; its contents are not read.
bool AutostartEntry::isEnabled()
{
    return QFile::exists(filePath());
}

} // namespace mv
