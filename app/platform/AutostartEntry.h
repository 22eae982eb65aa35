#pragma once

#include <QString>

namespace mv {

// The desktop's launch-at-login entry: a desktop file in $XDG_CONFIG_HOME/autostart that starts
// the program with the argument "auto". Plain file work, safe to run on a worker thread.
class AutostartEntry
{
public:
    // The file name of the entry inside the autostart folder.
    static QString fileName();
    // $XDG_CONFIG_HOME/autostart/<fileName()>.
    static QString filePath();

    // Writes the entry for `executable` (an absolute path) or removes it. Answers success; on
    // failure `error` tells why. `changed` tells whether a file was written or removed (removing
    // an entry that is not there changes nothing).
    static bool setEnabled(bool enabled, const QString& executable, QString* error = nullptr,
                           bool* changed = nullptr);
    static bool isEnabled();

    // The desktop file's text for `executable`.
    static QByteArray desktopFileText(const QString& executable);
    // `argument` quoted for an Exec line: in double quotes with ", `, $ and \ escaped, % doubled,
    // then escaped once more as a desktop-file string value.
    static QString quoteExecArgument(const QString& argument);
};

} // namespace mv
