#pragma once

#include <QString>
#include <QStringList>

// MIME types of files by their extension: the program's own table first (the types receivers
// know these files by), the shared MIME database as the fallback for single types.
class MVMIMETypeAdditions
{
public:
    // The table's candidate types, preferred first, for the lower-cased extension of the path's
    // last component; empty when the path has no extension or the table has no row for it.
    static QStringList zr_guessedMIMETypes(const QString& path);

    // The first of zr_guessedMIMETypes, else zr_mimeTypeFromExtension.
    static QString zr_guessedMIMEType(const QString& path);

    // The shared MIME database's type for the lower-cased extension; "video/mp4" when the path
    // has no extension or the database knows none.
    static QString zr_mimeTypeFromExtension(const QString& path);

    // The lower-cased text after the last dot of the path's last component; empty when none.
    static QString lowercasedExtension(const QString& path);
};
