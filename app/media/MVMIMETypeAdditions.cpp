/*
 * Answers MIME types for file paths from their extensions alone, never from file contents. Every
 * lookup goes through lowercasedExtension, which takes the extension from the path's last
 * component and lower-cases it. The fixed table below answers first, and within each row the type
 * receivers expect comes first. Only extensions outside the table go to the MIME database, whose
 * last resort is "video/mp4".
 */
#include "media/MVMIMETypeAdditions.h"

#include <QHash>
#include <QMimeDatabase>

namespace {

// The table is built once, on the first call, even when several threads make that first call
// together. Each row lists candidate types in order of preference, and several extensions may
// share one type.
const QHash<QString, QStringList>& extensionTable()
{
    static const QHash<QString, QStringList> table = {
        {"avi", {"video/avi", "video/x-avi", "video/x-msvideo"}},
        {"asf", {"video/x-ms-asf", "application/vnd.ms-asf"}},
        {"divx", {"video/x-divx", "video/avi"}},
        {"flv", {"video/x-flv", "video/flv"}},
        {"f4v", {"video/x-f4v"}},
        {"3gp", {"video/3gpp"}},
        {"3gpp", {"video/3gpp"}},
        {"3g2", {"video/3gpp2"}},
        {"mkv", {"video/mkv", "video/x-mkv", "video/x-matroska"}},
        {"mov", {"video/quicktime"}},
        {"mp4", {"video/mp4"}},
        {"mpeg1", {"video/mpeg"}},
        {"mpeg2", {"video/mpeg"}},
        {"mpegps", {"video/mpeg"}},
        {"mpegts", {"video/mpeg", "video/vnd.dlna.mpeg-tts"}},
        {"mpeg", {"video/mpeg"}},
        {"mpg", {"video/mpeg"}},
        {"m4v", {"video/mpeg", "video/x-m4v"}},
        {"ogg", {"video/ogg"}},
        {"ogv", {"video/ogg"}},
        {"rm", {"application/vnd.rn-realmedia"}},
        {"rmvb", {"application/vnd.rn-realmedia-vbr"}},
        {"ts", {"video/MP2T"}},
        {"mts", {"video/MP2T"}},
        {"m2ts", {"video/MP2T"}},
        {"m2t", {"video/MP2T"}},
        {"vob", {"video/mpeg", "video/dvd"}},
        {"webm", {"video/webm"}},
        {"wmv", {"video/x-ms-wmv"}},
        {"3ga", {"audio/3gpp"}},
        {"3g2a", {"audio/3gpp2"}},
        {"aac", {"audio/aac"}},
        {"ac3", {"audio/vnd.dolby.dd-raw", "audio/ac3"}},
        {"aif", {"audio/L16", "audio/aiff", "audio/x-aiff"}},
        {"aiff", {"audio/L16", "audio/aiff", "audio/x-aiff"}},
        {"amr", {"audio/amr"}},
        {"ape", {"audio/x-ape"}},
        {"dts", {"audio/vnd.dts"}},
        {"eac3", {"audio/eac3"}},
        {"flac", {"audio/x-flac", "audio/flac"}},
        {"mka", {"audio/x-matroska"}},
        {"mp2", {"audio/mpeg"}},
        {"mp3", {"audio/mpeg", "audio/mp3"}},
        {"mpa", {"audio/mpeg"}},
        {"m4a", {"audio/mpeg"}},
        {"oga", {"audio/ogg"}},
        {"opus", {"audio/ogg", "audio/opus"}},
        {"wav", {"audio/x-wav"}},
        {"weba", {"audio/webm"}},
        {"wma", {"audio/x-ms-wma"}},
        {"srt", {"text/plain"}},
        {"vtt", {"text/vtt"}},
        {"ass", {"text/ass"}},
        {"jpg", {"image/jpeg"}},
        {"png", {"image/png"}},
    };
    return table;
}

} // namespace

QString MVMIMETypeAdditions::lowercasedExtension(const QString& path)
{
    // Cutting at the last '/' first keeps dots in folder names out of the result: "/a.b/movie" has
    // no extension, while "/a.b/movie.MKV" gives "mkv".
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name ending in a dot, such as "movie.", gives an empty extension, which every caller
    // treats like none. A leading dot still counts, so ".mkv" gives "mkv".
    if (dot < 0)
        return QString();
    return name.mid(dot + 1).toLower();
}

QStringList MVMIMETypeAdditions::zr_guessedMIMETypes(const QString& path)
{
    const QString extension = lowercasedExtension(path);
    if (extension.isEmpty())
        return {};
    // The lookup is by exact lower-cased key, so "clip.MKV" finds the "mkv" row. An extension with
    // no row answers an empty list.
    return extensionTable().value(extension);
}

QString MVMIMETypeAdditions::zr_guessedMIMEType(const QString& path)
{
    const QStringList types = zr_guessedMIMETypes(path);
    // The table wins over the database: "clip.mkv" answers "video/mkv", the first entry of its
    // row.
    if (!types.isEmpty())
        return types.first();
    return zr_mimeTypeFromExtension(path);
}

QString MVMIMETypeAdditions::zr_mimeTypeFromExtension(const QString& path)
{
    static const QString fallback = QStringLiteral("video/mp4");
    const QString extension = lowercasedExtension(path);
    if (extension.isEmpty())
        return fallback;
    // QMimeDatabase is thread-safe; it reads the system's shared MIME database (or Qt's own copy).
    const QMimeDatabase database;
    // A made-up file name makes the database match by name patterns only; nothing is read from
    // disk.
    const QList<QMimeType> types = database.mimeTypesForFileName(QStringLiteral("file.") + extension);
    for (const QMimeType& type : types) {
        // Qt's default type (application/octet-stream) is skipped, so an extension the database
        // does not know falls through to "video/mp4".
        if (type.isValid() && !type.isDefault())
            return type.name();
    }
    return fallback;
}
