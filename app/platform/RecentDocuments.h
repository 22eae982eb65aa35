#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

namespace mv {

// The desktop's list of recently used files: the XBEL file $XDG_DATA_HOME/recently-used.xbel that
// file choosers and "recent" menus read. Adding a file updates its bookmark (or makes one) with
// its MIME type and this program as one of its applications; every other bookmark is kept as it
// stands. The file is replaced atomically; a file that cannot be read as XBEL is left alone.
class RecentDocuments
{
public:
    static QString filePath();

    // Notes `url` (a local file) as used now by `applicationName`, started with `exec`. Answers
    // success; on failure `error` tells why.
    static bool add(const QUrl& url, const QString& applicationName, const QString& exec,
                    QString* error = nullptr, const QDateTime& now = QDateTime::currentDateTimeUtc());
};

} // namespace mv
