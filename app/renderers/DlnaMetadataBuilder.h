#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

class ZRHLSMedia;

// The DIDL-Lite descriptions that a renderer gets with SetAVTransportURI, the XML escaping of
// SOAP argument values, and the "H:MM:SS" time texts of AVTransport. Pure functions.
//
// A description is built as an ordinary XML document (every text and attribute value escaped
// once, for the DIDL-Lite document), then escaped once more as a whole to become the
// CurrentURIMetaData argument. The SOAP layer leaves entity references that are already there
// alone, so that argument travels as built: after the renderer has read the envelope it holds
// well-formed DIDL-Lite whose texts read exactly as given, whatever markup characters they hold.
class DlnaMetadataBuilder
{
public:
    DlnaMetadataBuilder() = delete;

    // What a description says about the media file itself (also when the URI is an HLS stream
    // made from it).
    struct FileFacts
    {
        std::optional<quint64> size; // bytes; none when the file's attributes cannot be read
        QDateTime creationDate;      // invalid when the file system does not record one
        int durationSeconds = 0;     // whole seconds; 0 when unknown
        int width = 0;               // of the main video stream; 0 when unknown
        int height = 0;
    };

    struct MediaItem
    {
        QString title;
        QString uri;
        bool isAudio = false;
        QString artist;    // audio only; empty: left out
        QString albumName; // audio only; empty: left out
        QString artURI;    // audio only; empty: left out
        QStringList subtitleURIs;
        QString mimeType; // announced in the main resource's protocolInfo
        FileFacts facts;
    };

    // The facts of the media's file: size and creation date from the file system (the birth
    // time where the file system keeps one), duration and picture size from the probe. A null
    // media, or one without a path, gives no facts.
    static FileFacts factsForMedia(const ZRHLSMedia* media);
    // The creation (birth) time of a file, invalid when the file system does not report one.
    static QDateTime fileCreationDate(const QString& path);

    // The MPEG-TS type announced for the mirroring stream when the renderer names none.
    static inline const QString kScreenCaptureMimeType = QStringLiteral("video/vnd.dlna.mpeg-tts");

    // The DIDL-Lite documents as XML text. The screen capture's resource announces mimeType (the
    // default one when empty).
    static QString didlForMediaItem(const MediaItem& item);
    static QString didlForScreenCapture(const QString& title, const QDateTime& date, const QString& uri,
                                        const QString& mimeType = kScreenCaptureMimeType);

    // The same, escaped once more: the CurrentURIMetaData argument value.
    static QString metadataForMediaItem(const MediaItem& item);
    static QString metadataForScreenCapture(const QString& title, const QDateTime& date, const QString& uri,
                                            const QString& mimeType = kScreenCaptureMimeType);

    // Escapes a text for XML: "&" -> "&amp;", "<" -> "&lt;", ">" -> "&gt;", "'" -> "&apos;",
    // '"' -> "&quot;". The result holds no markup character, and every "&" in it begins an entity
    // reference, so that the SOAP layer passes it on unchanged: the argument is escaped exactly once.
    static QString xmlSafeStringFromString(const QString& text);

    // Whole seconds as "HH:MM:SS", each part at least two digits (360000 -> "100:00:00");
    // negative values count as 0.
    static QString secondsIntoTimeString(int seconds);
    // "H:MM:SS" (any digits per part) as whole seconds: exactly three ":"-separated parts, each
    // read as the integer at its start ("07.500" counts 7, a part without one counts 0); any
    // other text gives 0.
    static int timeInSecondsFromString(const QString& text);

    // "yyyy-MM-ddTHH:mm:ss" in local time.
    static QString dateString(const QDateTime& date);

    // The namespace of the Samsung caption elements.
    static constexpr const char* kSecNamespace = "http://www.sec.co.kr/";
    static constexpr const char* kDlnaProtocolInfoFlags =
        "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
};
