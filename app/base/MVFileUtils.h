#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// Character sets of subtitle files: detection and UTF-8 copies. Charsets travel as IANA names;
// an encoding-information map goes from a subtitle file's path to its charset name. Failures
// are soft: a file that cannot be detected or read is left out and logged.
class MVFileUtils
{
public:
    // What the charset detector makes of some bytes: a charset name (empty when it has no
    // guess) and its confidence from 0 to 1.
    struct Detection
    {
        QString charset;
        float confidence = 0.0f;
    };

    // The charset of the whole text: a byte-order mark or valid UTF-8 (plain ASCII too) is
    // certain; otherwise libuchardet's guess, a Windows code page instead of the ISO 8859 set
    // of the same script when the text holds bytes 0x80-0x9F, with confidence 1 when the
    // text reads in it and 0 when it does not.
    static Detection detectCharset(const QByteArray& bytes);

    // The charset to read a detected file in: none without a guess; the IANA name of the
    // fallback encoding when the confidence is below the threshold (none when the fallback is
    // an unknown encoding); else the detected name.
    static QString charsetForDetection(const Detection& detection, float threshold, quint32 fallbackEncoding);

    // The charset of a subtitle file under the settings SubEncConfidenceThreshold and
    // SubtitleFallbackEncoding; empty for a missing path, a folder, or no guess.
    static QString encodingOfSubtitleFileAtPath(const QString& path);
    // The same with the threshold and the fallback encoding given.
    static QString encodingOfSubtitleFileAtPath(const QString& path, float threshold,
                                                quint32 fallbackEncoding);

    // The same for several files: only the files with a charset get an entry.
    static QMap<QString, QString> encodingInfoOfSubtitleFilesAtPaths(const QStringList& paths);
    static QMap<QString, QString>
    encodingInfoOfSubtitleFilesAtPaths(const QStringList& paths, float threshold, quint32 fallbackEncoding);

    // Writes a UTF-8 copy of every file of the map, read in its charset, into the folder (the
    // "Subs" working folder when empty), under unique names. EUC-KR and Mac Korean text is
    // read as code page 949; Big5 text that does not read is tried as Big5-HKSCS, and
    // ISO 8859-8 text as Windows Cyrillic (1251). A file in an unknown or unsupported charset,
    // or one that cannot be read or written, is skipped. Answers the copies made, or no value
    // when the folder cannot be made.
    static std::optional<QStringList>
    convertToUTF8SubtitlesWithEncodingInfo(const QMap<QString, QString>& info,
                                           const QString& outputDirectory = QString());

    // A UTF-8 copy of one subtitle file in the folder (the "Subs" working folder when empty):
    // read in the charset when one is given and the text reads in it, else in the encoding of
    // the SubtitleFallbackEncoding setting. Answers the copy's path; empty when the text reads
    // in neither or no copy can be written.
    static QString convertToUTF8SubtitleFile(const QString& path, const QString& charset,
                                             const QString& outputDirectory = QString());

    // The text of the bytes in the encoding after the adjustments above; no value when it
    // cannot be read.
    static std::optional<QString> readSubtitleText(const QByteArray& bytes, quint32 encoding);
};
