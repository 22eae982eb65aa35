/*
 * Resolves the XDG base folders from their environment variables, falling back to fixed paths
 * under the home folder, and adds the application's folder name to each. Only ensureFolder()
 * touches the file system.
 */
#include "platform/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace mv {

namespace {

QString homeFolder()
{
    // An unset or empty HOME falls back to Qt's idea of the home path.
    const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
    return home.isEmpty() ? QDir::homePath() : home;
}

QString xdgFolder(const char* variable, const char* fallbackUnderHome)
{
    const QString value = QString::fromLocal8Bit(qgetenv(variable));
    // Empty and relative values are ignored. For example, XDG_CACHE_HOME=tmp/c gives $HOME/.cache.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::cleanPath(homeFolder() + QLatin1Char('/') + QLatin1String(fallbackUnderHome));
}

const QLatin1String kAppFolder("mirvane");

} // namespace

QString StandardPaths::configHome() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }
QString StandardPaths::dataHome() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
QString StandardPaths::cacheHome() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }
QString StandardPaths::stateHome() { return xdgFolder("XDG_STATE_HOME", ".local/state"); }

QString StandardPaths::configFolder() { return configHome() + QLatin1Char('/') + kAppFolder; }
QString StandardPaths::dataFolder() { return dataHome() + QLatin1Char('/') + kAppFolder; }
QString StandardPaths::cacheFolder() { return cacheHome() + QLatin1Char('/') + kAppFolder; }
QString StandardPaths::logFolder() { return stateHome() + QLatin1Char('/') + kAppFolder; }
QString StandardPaths::logFilePath() { return logFolder() + QStringLiteral("/Mirvane.log"); }

bool StandardPaths::ensureFolder(const QString& path)
{
    if (path.isEmpty())
        return false;
    QFileInfo info(path);
    // A folder that already exists is accepted as it is, and its permissions are left unchanged.
    if (info.isDir())
        return true;
    if (!QDir().mkpath(path))
        return false;
    // Only the last folder gets owner-only 0700; parents made by mkpath keep the default mode. A
    // failure to set permissions is not reported.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

} // namespace mv
