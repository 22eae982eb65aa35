/*
 * Maps numbered encodings to IANA names and decodes bytes strictly, using one table that every
 * function here searches linearly. Each entry gives the number, the preferred name and further
 * aliases, plus an ICU converter name, a glibc iconv name, or neither. decode() uses ICU when the
 * entry's converter opens, otherwise iconv when the entry names one. It refuses invalid or
 * unmapped input instead of substituting characters, then removes a leading byte-order mark.
 * isSupported() runs the same open test without decoding anything.
 */
#include "platform/StringEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <iconv.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <vector>

namespace mv {

namespace {

// One row of the table. A row with neither converter name is known by number and name, but it can
// never be decoded and isSupported() answers false for it.
struct Entry
{
    quint32 encoding;
    const char* iana;    // preferred IANA name
    const char* aliases; // further names that mean the same encoding, separated by '|'
    const char* icu;     // ICU converter name, or nullptr when ICU's data has none
    const char* iconv;   // glibc iconv name, used only when there is no ICU converter
};

// Every encoding the charset menu offers, the ones subtitle conversion names, and every name
// charset detector reports that has a numbered encoding.
constexpr Entry kEntries[] = {
    // Unicode
    {0x08000100, "UTF-8", "utf8", "UTF-8", nullptr},
    {0x0100, "UTF-16", "", "UTF-16", nullptr},
    {0x10000100, "UTF-16BE", "", "UTF-16BE", nullptr},
    {0x14000100, "UTF-16LE", "", "UTF-16LE", nullptr},
    {0x0c000100, "UTF-32", "", "UTF-32", nullptr},
    {0x18000100, "UTF-32BE", "", "UTF-32BE", nullptr},
    {0x1C000100, "UTF-32LE", "", "UTF-32LE", nullptr},
    // Arabic
    {0x0206, "ISO-8859-6", "iso8859-6|arabic", "ISO-8859-6", nullptr},
    {0x0506, "windows-1256", "cp1256", "windows-1256", nullptr},
    {4, "x-mac-arabic", "macarabic", nullptr, nullptr},
    // Baltic
    {0x0204, "ISO-8859-4", "iso8859-4|latin4", "ISO-8859-4", nullptr},
    {0x020A, "ISO-8859-10", "iso8859-10|latin6", nullptr, "ISO-8859-10"},
    {0x020D, "ISO-8859-13", "iso8859-13|latin7", "ISO-8859-13", nullptr},
    {0x0507, "windows-1257", "cp1257", "windows-1257", nullptr},
    // Celtic
    {0x020E, "ISO-8859-14", "iso8859-14|latin8", "ISO-8859-14", nullptr},
    {39, "x-mac-celtic", "macceltic", nullptr, nullptr},
    // Central Europe
    {0x0202, "ISO-8859-2", "iso8859-2|latin2", "ISO-8859-2", nullptr},
    {0x0210, "ISO-8859-16", "iso8859-16|latin10", nullptr, "ISO-8859-16"},
    {0x0501, "windows-1250", "cp1250", "windows-1250", nullptr},
    {29, "x-mac-centraleurroman", "x-mac-ce|maccentraleurope|mac-centraleurope", "x-mac-centraleurroman",
     nullptr},
    // Chinese Simplified
    {0x0632, "GB18030", "gb-18030", "GB18030", nullptr},
    {0x0830, "ISO-2022-CN", "", "ISO-2022-CN", nullptr},
    {0x0930, "GB2312", "euc-cn|x-euc-cn", "EUC-CN", nullptr},
    {0x0421, "GBK", "windows-936|cp936|x-gbk", "GBK", nullptr},
    {25, "x-mac-chinesesimp", "", nullptr, nullptr},
    // Chinese Traditional
    {0x0A03, "Big5", "csbig5|x-x-big5", "Big5", nullptr},
    {0x0A06, "Big5-HKSCS", "big5hkscs", "Big5-HKSCS", nullptr},
    {0x0931, "EUC-TW", "x-euc-tw", "EUC-TW", nullptr},
    {0x0423, "windows-950", "cp950", "windows-950", nullptr},
    {2, "x-mac-chinesetrad", "", nullptr, nullptr},
    // Cyrillic
    {0x0205, "ISO-8859-5", "iso8859-5|cyrillic", "ISO-8859-5", nullptr},
    {0x0502, "windows-1251", "cp1251", "windows-1251", nullptr},
    {7, "x-mac-cyrillic", "maccyrillic|mac-cyrillic", "x-mac-cyrillic", nullptr},
    {0x0A02, "KOI8-R", "koi8r", "KOI8-R", nullptr},
    {0x0A08, "KOI8-U", "koi8u", "KOI8-U", nullptr},
    {0x041B, "IBM866", "cp866|866", "ibm-866", nullptr},
    {0x0413, "IBM855", "cp855|855", "ibm-855", nullptr},
    // Greek
    {0x0207, "ISO-8859-7", "iso8859-7|greek", "ISO-8859-7", nullptr},
    {0x0503, "windows-1253", "cp1253", "windows-1253", nullptr},
    {6, "x-mac-greek", "macgreek", "x-mac-greek", nullptr},
    // Hebrew (the detector names visual and logical order apart; both are read the same way)
    {0x0208, "ISO-8859-8", "iso-8859-8-i|iso8859-8|hebrew", "ISO-8859-8", nullptr},
    {0x0505, "windows-1255", "cp1255", "windows-1255", nullptr},
    {5, "x-mac-hebrew", "machebrew", nullptr, nullptr},
    // Japanese
    {0x0A01, "Shift_JIS", "shift-jis|sjis|x-sjis", "Shift_JIS", nullptr},
    {0x0820, "ISO-2022-JP", "", "ISO-2022-JP", nullptr},
    {0x0920, "EUC-JP", "x-euc-jp", "EUC-JP", nullptr},
    {0x0420, "windows-31j", "windows-932|cp932", "windows-932", nullptr},
    {1, "x-mac-japanese", "", nullptr, nullptr},
    // Korean
    {0x0840, "ISO-2022-KR", "", "ISO-2022-KR", nullptr},
    {0x0940, "EUC-KR", "x-euc-kr", "EUC-KR", nullptr},
    {0x0422, "windows-949", "cp949|ks_c_5601-1987|uhc", "windows-949", nullptr},
    {3, "x-mac-korean", "", nullptr, nullptr},
    // South Europe
    {0x0203, "ISO-8859-3", "iso8859-3|latin3", "ISO-8859-3", nullptr},
    // Thai
    {0x020B, "ISO-8859-11", "iso8859-11", "ISO-8859-11", nullptr},
    {0x041D, "windows-874", "tis-620|cp874", "windows-874", nullptr},
    {21, "x-mac-thai", "", nullptr, nullptr},
    // Turkish
    {0x0209, "ISO-8859-9", "iso8859-9|latin5", "ISO-8859-9", nullptr},
    {0x0504, "windows-1254", "cp1254", "windows-1254", nullptr},
    {35, "x-mac-turkish", "macturkish", "x-mac-turkish", nullptr},
    // Vietnamese
    {0x0508, "windows-1258", "cp1258", "windows-1258", nullptr},
    {30, "x-mac-vietnamese", "", nullptr, nullptr},
    // Western Europe
    {0x0201, "ISO-8859-1", "iso8859-1|latin1|l1", "ISO-8859-1", nullptr},
    {0x020F, "ISO-8859-15", "iso8859-15|latin-9|latin9", "ISO-8859-15", nullptr},
    {0x0500, "windows-1252", "cp1252", "windows-1252", nullptr},
    {0, "macintosh", "x-mac-roman|macroman|mac", "macintosh", nullptr},
};

// Linear search in table order: the first row with the number wins.
const Entry* entryFor(quint32 encoding)
{
    for (const Entry& entry : kEntries) {
        if (entry.encoding == encoding)
            return &entry;
    }
    return nullptr;
}

// Removes only U+FEFF when it is the first character; one further in stays. This runs on every
// decoded result, whichever converter produced it.
QString stripByteOrderMark(QString text)
{
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

// Lets unique_ptr close the converter on every return path.
struct ConverterCloser
{
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

ConverterPtr openIcuConverter(const char* name)
{
    UErrorCode status = U_ZERO_ERROR;
    // Only an error status counts as failure; ICU warnings, which U_FAILURE does not count, still
    // give a usable converter.
    ConverterPtr converter(ucnv_open(name, &status));
    if (U_FAILURE(status))
        return nullptr;
    return converter;
}

// Stops at the first byte sequence that is invalid or unmapped in the encoding.
std::optional<QString> decodeWithIcu(UConverter* converter, const QByteArray& bytes)
{
    UErrorCode status = U_ZERO_ERROR;
    // The STOP callback turns any illegal or unmapped sequence into an error status instead of a
    // substitute character, which is what makes decoding strict.
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    // Keeps length * 2 + 1 within int32_t, the size type ICU takes. For example, 1.2 billion bytes
    // are refused here.
    if (bytes.size() > std::numeric_limits<int32_t>::max() / 2)
        return std::nullopt;
    const auto length = static_cast<int32_t>(bytes.size());
    // A byte never becomes more than two UTF-16 units; the terminator needs one more.
    std::vector<UChar> buffer(static_cast<size_t>(length) * 2 + 1);
    // The converter is fresh from openIcuConverter, so no state carries over from earlier text.
    // The count written is in UTF-16 units, without the terminator.
    const int32_t written = ucnv_toUChars(converter, buffer.data(), static_cast<int32_t>(buffer.size()),
                                          bytes.constData(), length, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return QString(reinterpret_cast<const QChar*>(buffer.data()), written);
}

std::optional<QString> decodeWithIconv(const char* name, const QByteArray& bytes)
{
    // Output is UTF-16LE so that the byte pairs below can be joined into QChar units in a fixed
    // order, whatever the host's byte order.
    iconv_t descriptor = iconv_open("UTF-16LE", name);
    if (descriptor == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // A copy, because iconv takes a non-const input pointer.
    QByteArray input = bytes;
    // Allows four output bytes per input byte, which is two UTF-16 units each, plus four bytes for
    // the final flush.
    std::vector<char> output(static_cast<size_t>(bytes.size()) * 4 + 4);
    char* in = input.data();
    size_t inLeft = static_cast<size_t>(input.size());
    char* out = output.data();
    size_t outLeft = output.size();
    // Without //IGNORE or //TRANSLIT, iconv refuses invalid and incomplete sequences.
    const size_t result = iconv(descriptor, &in, &inLeft, &out, &outLeft);
    // The call with null input flushes the shift state, which stateful encodings need in order to
    // emit their last characters. It runs only if the first call succeeded.
    const bool flushed = result != static_cast<size_t>(-1) &&
                         iconv(descriptor, nullptr, nullptr, &out, &outLeft) != static_cast<size_t>(-1);
    iconv_close(descriptor);
    // Input left over means a sequence was cut off or refused.
    if (!flushed || inLeft != 0)
        return std::nullopt;
    // Bytes written over two gives the UTF-16 units. For example, 10 bytes used of an 8-byte-plus
    // buffer gives 5 units.
    const auto units = static_cast<qsizetype>((output.size() - outLeft) / 2);
    QString text(units, Qt::Uninitialized);
    for (qsizetype i = 0; i < units; ++i) {
        const auto low = static_cast<unsigned char>(output[static_cast<size_t>(2 * i)]);
        const auto high = static_cast<unsigned char>(output[static_cast<size_t>(2 * i + 1)]);
        // Low byte first, as UTF-16LE orders them.
        text[i] = QChar(static_cast<char16_t>(low | (high << 8)));
    }
    return text;
}

// Only opens and closes a descriptor, to test whether glibc knows the name.
bool iconvKnows(const char* name)
{
    iconv_t descriptor = iconv_open("UTF-16LE", name);
    if (descriptor == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv_close(descriptor);
    return true;
}

} // namespace

quint32 StringEncoding::encodingFromIANACharSetName(const QString& name)
{
    // Surrounding whitespace is ignored, and a blank name is invalid.
    const QString wanted = name.trimmed();
    if (wanted.isEmpty())
        return kInvalidId;
    // Rows are tried in table order, first by preferred name and then by aliases, so a name listed
    // under two rows resolves to the earlier one. For example, " Latin1 " trims to "Latin1", which
    // matches the alias "latin1" of the ISO-8859-1 row.
    for (const Entry& entry : kEntries) {
        if (wanted.compare(QLatin1String(entry.iana), Qt::CaseInsensitive) == 0)
            return entry.encoding;
        // The alias string is split again for each row on every call. An empty alias string gives
        // no aliases.
        const QStringList aliases =
            QString::fromLatin1(entry.aliases).split(QLatin1Char('|'), Qt::SkipEmptyParts);
        for (const QString& alias : aliases) {
            if (wanted.compare(alias, Qt::CaseInsensitive) == 0)
                return entry.encoding;
        }
    }
    return kInvalidId;
}

QString StringEncoding::ianaCharSetNameFromEncoding(quint32 encoding)
{
    const Entry* entry = entryFor(encoding);
    return entry ? QString::fromLatin1(entry->iana) : QString();
}

bool StringEncoding::isSupported(quint32 encoding)
{
    const Entry* entry = entryFor(encoding);
    if (!entry)
        return false;
    // Opening a converter is the test itself; the ICU converter is closed at once when the
    // temporary pointer goes away.
    if (entry->icu && openIcuConverter(entry->icu))
        return true;
    return entry->iconv && iconvKnows(entry->iconv);
}

QList<quint32> StringEncoding::knownEncodings()
{
    QList<quint32> encodings;
    // Lists every row, including those isSupported() rejects.
    for (const Entry& entry : kEntries)
        encodings.append(entry.encoding);
    return encodings;
}

std::optional<QString> StringEncoding::decode(const QByteArray& bytes, quint32 encoding)
{
    const Entry* entry = entryFor(encoding);
    if (!entry)
        return std::nullopt;
    std::optional<QString> text;
    // Declaring the converter in the condition keeps it open through decodeWithIcu and closes it
    // after the branch. A row whose ICU converter fails to open falls through to its iconv name,
    // if it has one.
    if (ConverterPtr converter = entry->icu ? openIcuConverter(entry->icu) : nullptr)
        text = decodeWithIcu(converter.get(), bytes);
    else if (entry->iconv)
        text = decodeWithIconv(entry->iconv, bytes);
    // An unknown row, a row with no converter, or bytes that are invalid all end here as nothing.
    if (!text)
        return std::nullopt;
    return stripByteOrderMark(*text);
}

} // namespace mv
