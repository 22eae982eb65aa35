#pragma once

#include <QString>

namespace mv {

// The XDG folders Mirvane keeps its files in. Each honours its XDG_* variable when it is an
// absolute path and falls back to the XDG default under $HOME. Nothing here creates a folder.
class StandardPaths
{
public:
    static QString configHome(); // $XDG_CONFIG_HOME or ~/.config
    static QString dataHome();   // $XDG_DATA_HOME or ~/.local/share
    static QString cacheHome();  // $XDG_CACHE_HOME or ~/.cache
    static QString stateHome();  // $XDG_STATE_HOME or ~/.local/state

    static QString configFolder(); // <config>/mirvane
    static QString dataFolder();   // <data>/mirvane   (application support)
    static QString cacheFolder();  // <cache>/mirvane  (caches)
    static QString logFolder();    // <state>/mirvane
    static QString logFilePath();  // <state>/mirvane/Mirvane.log

    // Creates the folder (and its parents) with mode 0700 when missing; answers success.
    static bool ensureFolder(const QString& path);
};

} // namespace mv
