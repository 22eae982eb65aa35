/*
 * Works out the character set of subtitle files and writes UTF-8 copies of them. detectCharset
 * checks byte-order marks, then UTF-8 validity, then asks libuchardet, turning an ISO 8859 guess
 * into its Windows sibling when C1 bytes are present. charsetForDetection then applies the
 * confidence threshold and the fallback encoding to give the name to read with. The per-path
 * functions read whole files and chain these two steps. convertToUTF8SubtitlesWithEncodingInfo
 * decodes each mapped file through readSubtitleText and writes the copy under a unique name, and
 * convertToUTF8SubtitleFile retries a single file in the fallback encoding.
 */
#include "base/MVFileUtils.h"

#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "platform/StandardPaths.h"
#include "platform/StringEncoding.h"

#include <QFile>
#include <QFileInfo>

#include <uchardet/uchardet.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

// Lets the unique_ptr in detectCharset free the detector with uchardet_delete on every return
// path.
struct DetectorDeleter
{
    void operator()(uchardet* detector) const { uchardet_delete(detector); }
};

// ISO 8859 sets and the Windows code page that holds the same letters at the same places.
constexpr std::pair<quint32, quint32> kWindowsSiblings[] = {
    {0x0201, 0x0500}, // ISO-8859-1, windows-1252
    {0x0207, 0x0503}, // ISO-8859-7, windows-1253
    {0x0208, 0x0505}, // ISO-8859-8, windows-1255
    {0x0209, 0x0504}, // ISO-8859-9, windows-1254
    {0x020D, 0x0507}, // ISO-8859-13, windows-1257
};

// The byte is cast to unsigned char because char may be signed, and 0x80-0x9F would then be
// negative and never match.
bool hasC1Bytes(const QByteArray& bytes)
{
    return std::any_of(bytes.begin(), bytes.end(), [](char byte) {
        const auto value = static_cast<unsigned char>(byte);
        return value >= 0x80 && value <= 0x9F;
    });
}

// The path goes through QFile::encodeName so that printf gets it in the local file-name encoding.
void logSkipped(const QString& path, const char* reason)
{
    std::printf("[Subtitles] Skipping %s: %s.\n", QFile::encodeName(path).constData(), reason);
}

// Gives no value on an open or read error, so an empty file (an empty array) stays distinct from a
// failure.
std::optional<QByteArray> readWholeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

} // namespace

// Empty input keeps an empty charset, and charsetForDetection turns that into no charset rather
// than the fallback.
MVFileUtils::Detection MVFileUtils::detectCharset(const QByteArray& bytes)
{
    using mv::StringEncoding;
    Detection detection;
    if (bytes.isEmpty())
        return detection;
    // A byte-order mark, or text that is valid UTF-8 (plain ASCII too), says it all.
    static const struct
    {
        QByteArray mark;
        const char* charset;
    } kMarks[] = {{QByteArray("\xEF\xBB\xBF", 3), "UTF-8"},
                  {QByteArray("\xFF\xFE\0\0", 4), "UTF-32LE"},
                  {QByteArray("\0\0\xFE\xFF", 4), "UTF-32BE"},
                  {QByteArray("\xFF\xFE", 2), "UTF-16LE"},
                  {QByteArray("\xFE\xFF", 2), "UTF-16BE"}};
    // UTF-32LE is tested before UTF-16LE because its mark begins with the UTF-16LE mark; in the
    // other order, UTF-32LE text would be reported as UTF-16LE.
    for (const auto& mark : kMarks) {
        if (bytes.startsWith(mark.mark)) {
            detection.charset = QString::fromLatin1(mark.charset);
            detection.confidence = 1.0f;
            return detection;
        }
    }
    // Plain ASCII also decodes as UTF-8, so it never reaches the detector.
    if (StringEncoding::decode(bytes, StringEncoding::kUTF8)) {
        detection.charset = QStringLiteral("UTF-8");
        detection.confidence = 1.0f;
        return detection;
    }

    std::unique_ptr<uchardet, DetectorDeleter> detector(uchardet_new());
    // When the detector cannot be made or rejects the data, the detection stays empty and the file
    // gets no charset.
    if (!detector || uchardet_handle_data(detector.get(), bytes.constData(), size_t(bytes.size())) != 0)
        return detection;
    uchardet_data_end(detector.get());
    const QString guess = QString::fromLatin1(uchardet_get_charset(detector.get()));
    if (guess.isEmpty())
        return detection;
    // A name the converter table does not know gives kInvalidId; the raw guess is then kept as it
    // is.
    quint32 encoding = StringEncoding::encodingFromIANACharSetName(guess);
    // The bytes 0x80-0x9F are control characters in the ISO 8859 sets and never stand in
    // subtitles, while the Windows code page of the same script uses them for quotes, dashes and
    // the ellipsis: text that holds them is in that code page.
    if (hasC1Bytes(bytes)) {
        // For example, a guess of ISO-8859-1 on text holding a C1 byte becomes windows-1252. Sets
        // not in the table keep their guess.
        for (const auto& [iso, windows] : kWindowsSiblings) {
            if (encoding == iso)
                encoding = windows;
        }
    }
    // A known encoding is renamed to its canonical IANA name, so the caller gets one spelling per
    // charset.
    detection.charset = encoding == StringEncoding::kInvalidId
                            ? guess
                            : StringEncoding::ianaCharSetNameFromEncoding(encoding);
    // The detector names a charset only when it is sure of it; this build of it reports no
    // figure. Sure is 1 on the threshold's scale when the whole text reads in that charset, and
    // 0 (the fallback encoding) when it does not or no converter knows the name.
    detection.confidence = StringEncoding::decode(bytes, encoding) ? 1.0f : 0.0f;
    return detection;
}

// detectCharset only gives confidence 0 or 1. With a threshold of 0.5, a guess that does not
// decode (0) yields the fallback's name, and one that decodes (1) yields the guess. A threshold of
// 0 always keeps the guess.
QString MVFileUtils::charsetForDetection(const Detection& detection, float threshold,
                                         quint32 fallbackEncoding)
{
    if (detection.charset.isEmpty())
        return QString();
    if (detection.confidence < threshold)
        return mv::StringEncoding::ianaCharSetNameFromEncoding(fallbackEncoding);
    return detection.charset;
}

QString MVFileUtils::encodingOfSubtitleFileAtPath(const QString& path)
{
    // The threshold and the fallback are read from the user defaults on every call, so a changed
    // setting applies to the next file.
    return encodingOfSubtitleFileAtPath(path, MVUserDefaults::subtitleEncodingConfidenceThreshold(),
                                        MVUserDefaults::subtitleFallbackEncoding());
}

QString MVFileUtils::encodingOfSubtitleFileAtPath(const QString& path, float threshold,
                                                  quint32 fallbackEncoding)
{
    const QFileInfo info(path);
    // A missing path, a folder or an empty path gives an empty name without a log line; only a
    // file that exists but cannot be read is logged.
    if (path.isEmpty() || !info.exists() || info.isDir())
        return QString();
    const std::optional<QByteArray> bytes = readWholeFile(path);
    if (!bytes) {
        logSkipped(path, "the file cannot be read");
        return QString();
    }
    return charsetForDetection(detectCharset(*bytes), threshold, fallbackEncoding);
}

QMap<QString, QString> MVFileUtils::encodingInfoOfSubtitleFilesAtPaths(const QStringList& paths)
{
    return encodingInfoOfSubtitleFilesAtPaths(paths, MVUserDefaults::subtitleEncodingConfidenceThreshold(),
                                              MVUserDefaults::subtitleFallbackEncoding());
}

// Paths are keys, so a path listed twice gets one entry.
QMap<QString, QString> MVFileUtils::encodingInfoOfSubtitleFilesAtPaths(const QStringList& paths,
                                                                       float threshold,
                                                                       quint32 fallbackEncoding)
{
    QMap<QString, QString> info;
    for (const QString& path : paths) {
        const QString charset = encodingOfSubtitleFileAtPath(path, threshold, fallbackEncoding);
        if (!charset.isEmpty())
            info.insert(path, charset);
    }
    return info;
}

std::optional<QString> MVFileUtils::readSubtitleText(const QByteArray& bytes, quint32 encoding)
{
    using mv::StringEncoding;
    // Both Korean encodings are read through the DOS Korean code page before the first attempt.
    if (encoding == StringEncoding::kEUCKR || encoding == StringEncoding::kMacKorean)
        encoding = StringEncoding::kDOSKorean;
    if (std::optional<QString> text = StringEncoding::decode(bytes, encoding))
        return text;
    // Only Big5 and the ISO Hebrew set get a second attempt; any other encoding that fails gives
    // no value.
    if (encoding == StringEncoding::kBig5)
        return StringEncoding::decode(bytes, StringEncoding::kBig5HKSCS);
    if (encoding == StringEncoding::kISOLatinHebrew)
        return StringEncoding::decode(bytes, StringEncoding::kWindowsCyrillic);
    return std::nullopt;
}

QString MVFileUtils::convertToUTF8SubtitleFile(const QString& path, const QString& charset,
                                               const QString& outputDirectory)
{
    using mv::StringEncoding;
    const quint32 fallback = MVUserDefaults::subtitleFallbackEncoding();
    if (!charset.isEmpty()) {
        // For example, with a charset of windows-1251 whose text does not decode, the copy list is
        // empty. The file is retried in the fallback unless the fallback is that same encoding. A
        // folder that cannot be made ends the call at once, without a retry.
        const auto copies = convertToUTF8SubtitlesWithEncodingInfo({{path, charset}}, outputDirectory);
        if (!copies)
            return QString();
        if (!copies->isEmpty())
            return copies->first();
        if (StringEncoding::encodingFromIANACharSetName(charset) == fallback)
            return QString();
    }
    const QString fallbackName = StringEncoding::ianaCharSetNameFromEncoding(fallback);
    // A fallback id that has no IANA name gives no copy.
    if (fallbackName.isEmpty())
        return QString();
    std::printf("[Subtitles] Reading %s in the fallback encoding %s.\n", QFile::encodeName(path).constData(),
                fallbackName.toLatin1().constData());
    const auto copies = convertToUTF8SubtitlesWithEncodingInfo({{path, fallbackName}}, outputDirectory);
    return copies && !copies->isEmpty() ? copies->first() : QString();
}

std::optional<QStringList>
MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo(const QMap<QString, QString>& info,
                                                    const QString& outputDirectory)
{
    const QString folder =
        outputDirectory.isEmpty() ? MVFileManagerAdditions::subtitlesTemporaryDirectory() : outputDirectory;
    // No value is returned only when the folder cannot be made; failures of single files are
    // skipped and logged instead.
    if (!mv::StandardPaths::ensureFolder(folder)) {
        std::printf("[Subtitles] Could not create the folder %s.\n", QFile::encodeName(folder).constData());
        return std::nullopt;
    }
    QStringList converted;
    // QMap iterates in key order, so files are handled, and copies listed, sorted by path.
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        const QString& path = it.key();
        const quint32 encoding = mv::StringEncoding::encodingFromIANACharSetName(it.value());
        if (encoding == mv::StringEncoding::kInvalidId) {
            logSkipped(path, "unknown encoding");
            continue;
        }
        // The target name comes from the source name with ',' replaced by '_', made unique against
        // what the folder holds now.
        const QString target = MVFileManagerAdditions::uniqueTargetPath(path, folder);
        const std::optional<QByteArray> bytes = readWholeFile(path);
        if (!bytes) {
            logSkipped(path, "the file cannot be read");
            continue;
        }
        const std::optional<QString> text = readSubtitleText(*bytes, encoding);
        if (!text) {
            logSkipped(path, "the text is not valid in its encoding");
            continue;
        }
        QFile output(target);
        const QByteArray utf8 = text->toUtf8();
        // On an open failure or a short write, the target is removed so that no truncated copy is
        // left behind.
        if (!output.open(QIODevice::WriteOnly) || output.write(utf8) != utf8.size()) {
            logSkipped(path, "the UTF-8 copy cannot be written");
            output.remove();
            continue;
        }
        converted.append(target);
    }
    return converted;
}
