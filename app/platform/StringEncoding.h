#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace mv {

// The numbered string encodings that settings store (the charset menu's tags, the subtitle
// fallback encoding), their IANA charset names, and strict decoding through ICU converters,
// with glibc iconv for the few that ICU's data lacks. An encoding the table knows but no
// converter reads is "unsupported": text in it cannot be read.
class StringEncoding
{
public:
    static constexpr quint32 kInvalidId = 0xFFFFFFFFu;

    static constexpr quint32 kMacRoman = 0;
    static constexpr quint32 kMacKorean = 3;
    static constexpr quint32 kISOLatin1 = 0x0201;
    static constexpr quint32 kISOLatinHebrew = 0x0208;
    static constexpr quint32 kDOSKorean = 0x0422;
    static constexpr quint32 kWindowsLatin1 = 0x0500;
    static constexpr quint32 kWindowsCyrillic = 0x0502;
    static constexpr quint32 kEUCKR = 0x0940;
    static constexpr quint32 kKOI8R = 0x0A02;
    static constexpr quint32 kBig5 = 0x0A03;
    static constexpr quint32 kBig5HKSCS = 0x0A06;
    static constexpr quint32 kUTF8 = 0x08000100;
    static constexpr quint32 kUTF16BE = 0x10000100;
    static constexpr quint32 kUTF16LE = 0x14000100;

    // The encoding an IANA charset name (or one of its common aliases) stands for, compared
    // without regard to case; kInvalidId for a name the table does not know.
    static quint32 encodingFromIANACharSetName(const QString& name);

    // The preferred IANA name of an encoding; empty for an encoding the table does not know.
    static QString ianaCharSetNameFromEncoding(quint32 encoding);

    // Whether text in this encoding can be decoded here.
    static bool isSupported(quint32 encoding);

    // Every encoding of the table, in table order.
    static QList<quint32> knownEncodings();

    // Decodes the bytes; nothing when the encoding is unknown or unsupported, or when the
    // bytes are not valid in it (no replacement characters are ever produced). A leading
    // byte-order mark is not part of the text.
    static std::optional<QString> decode(const QByteArray& bytes, quint32 encoding);
};

} // namespace mv
