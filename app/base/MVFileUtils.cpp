#include "base/MVFileUtils.h"

#include "base/MVFileManagerAdditions.h"
#include "base/MVUserDefaults.h"
#include "platform/StandardPaths.h"
#include "platform/StringEncoding.h"

#include <QFile>
#include <QFileInfo>

#include <unicode/ucsdet.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

namespace {

struct DetectorCloser
{
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

void logSkipped(const QString& path, const char* reason)
{
    std::printf("[Subtitles] Skipping %s: %s.\n", QFile::encodeName(path).constData(), reason);
}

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

MVFileUtils::Detection MVFileUtils::detectCharset(const QByteArray& bytes)
{
    Detection detection;
    if (bytes.isEmpty())
        return detection;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
    if (U_FAILURE(status))
        return detection;
    // The detector takes a 32-bit length; anything beyond that is more than enough to judge.
    const auto length =
        static_cast<int32_t>(std::min<qsizetype>(bytes.size(), std::numeric_limits<int32_t>::max()));
    ucsdet_setText(detector.get(), bytes.constData(), length, &status);
    const UCharsetMatch* match = ucsdet_detect(detector.get(), &status);
    if (U_FAILURE(status) || !match)
        return detection;
    const char* name = ucsdet_getName(match, &status);
    const int32_t confidence = ucsdet_getConfidence(match, &status);
    if (U_FAILURE(status) || !name)
        return detection;
    detection.charset = QString::fromLatin1(name);
    detection.confidence = static_cast<float>(confidence) / 100.0f;
    return detection;
}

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
    return encodingOfSubtitleFileAtPath(path, MVUserDefaults::subtitleEncodingConfidenceThreshold(),
                                        MVUserDefaults::subtitleFallbackEncoding());
}

QString MVFileUtils::encodingOfSubtitleFileAtPath(const QString& path, float threshold,
                                                  quint32 fallbackEncoding)
{
    const QFileInfo info(path);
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
    if (encoding == StringEncoding::kEUCKR || encoding == StringEncoding::kMacKorean)
        encoding = StringEncoding::kDOSKorean;
    if (std::optional<QString> text = StringEncoding::decode(bytes, encoding))
        return text;
    if (encoding == StringEncoding::kBig5)
        return StringEncoding::decode(bytes, StringEncoding::kBig5HKSCS);
    if (encoding == StringEncoding::kISOLatinHebrew)
        return StringEncoding::decode(bytes, StringEncoding::kWindowsCyrillic);
    return std::nullopt;
}

std::optional<QStringList>
MVFileUtils::convertToUTF8SubtitlesWithEncodingInfo(const QMap<QString, QString>& info,
                                                    const QString& outputDirectory)
{
    const QString folder =
        outputDirectory.isEmpty() ? MVFileManagerAdditions::subtitlesTemporaryDirectory() : outputDirectory;
    if (!mv::StandardPaths::ensureFolder(folder)) {
        std::printf("[Subtitles] Could not create the folder %s.\n", QFile::encodeName(folder).constData());
        return std::nullopt;
    }
    QStringList converted;
    for (auto it = info.cbegin(); it != info.cend(); ++it) {
        const QString& path = it.key();
        const quint32 encoding = mv::StringEncoding::encodingFromIANACharSetName(it.value());
        if (encoding == mv::StringEncoding::kInvalidId) {
            logSkipped(path, "unknown encoding");
            continue;
        }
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
        if (!output.open(QIODevice::WriteOnly) || output.write(utf8) != utf8.size()) {
            logSkipped(path, "the UTF-8 copy cannot be written");
            output.remove();
            continue;
        }
        converted.append(target);
    }
    return converted;
}
