/*
 * Records a local file in the user's recently-used bookmark list. It reads the existing XBEL
 * document with pugixml, or builds an empty one, then finds or adds the bookmark for the file's
 * URL, stamps its times and MIME type, and updates the entry for the calling application. The
 * whole document is then written back through QSaveFile. Each call reads and rewrites the whole
 * file; on any failure the file is left unchanged and the reason goes to the optional error
 * string.
 */
#include "platform/RecentDocuments.h"

#include "platform/StandardPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>

#include <pugixml.hpp>

#include <sstream>

namespace mv {

namespace {

// Larger lists are not ours to rewrite: past this size the file is left as it is.
constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

// Namespace declarations for the bookmark: and mime: prefixed names written below; added to the
// root only where missing.
const char* const kBookmarkNs = "http://www.freedesktop.org/standards/desktop-bookmarks";
const char* const kMimeNs = "http://www.freedesktop.org/standards/shared-mime-info";

// Lets each check set the optional error and return false in one statement; a null error is
// accepted.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// Reuses the first child of that name, so repeated adds do not duplicate info, metadata or
// applications elements.
pugi::xml_node childOrNew(pugi::xml_node parent, const char* name)
{
    pugi::xml_node child = parent.child(name);
    return child ? child : parent.append_child(name);
}

// Overwrites an existing attribute rather than adding a second one of the same name.
void setAttribute(pugi::xml_node node, const char* name, const QString& value)
{
    pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute)
        attribute = node.append_attribute(name);
    attribute.set_value(value.toUtf8().constData());
}

} // namespace

QString RecentDocuments::filePath()
{
    return StandardPaths::dataHome() + QStringLiteral("/recently-used.xbel");
}

bool RecentDocuments::add(const QUrl& url, const QString& applicationName, const QString& exec,
                          QString* error, const QDateTime& now)
{
    // Only local files, because the MIME type is looked up from the local path.
    if (!url.isLocalFile())
        return fail(error, QStringLiteral("%1 is not a local file").arg(url.toString()));
    const QString path = filePath();
    pugi::xml_document document;
    QFile existing(path);
    if (existing.exists()) {
        // Checked before reading, so an oversized file is never loaded into memory.
        if (existing.size() > kMaxFileSize)
            return fail(error, QStringLiteral("%1 is larger than %2 bytes").arg(path).arg(kMaxFileSize));
        if (!existing.open(QIODevice::ReadOnly))
            return fail(error, QStringLiteral("cannot read %1: %2").arg(path, existing.errorString()));
        const QByteArray data = existing.readAll();
        const pugi::xml_parse_result parsed =
            document.load_buffer(data.constData(), static_cast<size_t>(data.size()),
                                 pugi::parse_default | pugi::parse_declaration | pugi::parse_comments);
        // A file that fails to parse or has no xbel root is refused rather than overwritten.
        if (!parsed || !document.child("xbel"))
            return fail(error, QStringLiteral("%1 is not a list of bookmarks; left as it is").arg(path));
    } else {
        pugi::xml_node declaration = document.append_child(pugi::node_declaration);
        declaration.append_attribute("version") = "1.0";
        declaration.append_attribute("encoding") = "UTF-8";
        pugi::xml_node root = document.append_child("xbel");
        root.append_attribute("version") = "1.0";
    }
    pugi::xml_node root = document.child("xbel");
    if (!root.attribute("xmlns:bookmark"))
        root.append_attribute("xmlns:bookmark") = kBookmarkNs;
    if (!root.attribute("xmlns:mime"))
        root.append_attribute("xmlns:mime") = kMimeNs;

    const QString href = QString::fromUtf8(url.toEncoded(QUrl::FullyEncoded));
    // The fraction has six digits: three of milliseconds and three literal zeros, so 123 ms
    // becomes ".123000Z".
    const QString stamp = now.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz000Z"));
    const QByteArray hrefUtf8 = href.toUtf8();
    // Bookmarks are matched by the exact encoded URL text.
    pugi::xml_node bookmark = root.find_child_by_attribute("bookmark", "href", hrefUtf8.constData());
    if (!bookmark) {
        bookmark = root.append_child("bookmark");
        setAttribute(bookmark, "href", href);
        // added is written only for a new bookmark; modified and visited are renewed on every
        // call.
        setAttribute(bookmark, "added", stamp);
    }
    setAttribute(bookmark, "modified", stamp);
    setAttribute(bookmark, "visited", stamp);

    pugi::xml_node metadata = childOrNew(childOrNew(bookmark, "info"), "metadata");
    setAttribute(metadata, "owner", QStringLiteral("http://freedesktop.org"));
    const QString mimeType = QMimeDatabase().mimeTypeForFile(url.toLocalFile()).name();
    setAttribute(childOrNew(metadata, "mime:mime-type"), "type", mimeType);
    pugi::xml_node applications = childOrNew(metadata, "bookmark:applications");
    const QByteArray nameUtf8 = applicationName.toUtf8();
    pugi::xml_node application =
        applications.find_child_by_attribute("bookmark:application", "name", nameUtf8.constData());
    if (!application) {
        application = applications.append_child("bookmark:application");
        setAttribute(application, "name", applicationName);
    }
    setAttribute(application, "exec", exec);
    setAttribute(application, "modified", stamp);
    // A missing count reads as 0, so the first add writes 1 and the next one 2.
    setAttribute(application, "count", QString::number(application.attribute("count").as_uint() + 1));

    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(error, QStringLiteral("cannot create the folder of %1").arg(path));
    std::ostringstream text;
    document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    const std::string bytes = text.str();
    // QSaveFile replaces the list only on commit, so a failed write leaves the old file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0 ||
        !file.commit())
        return fail(error, QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    return true;
}

} // namespace mv
