/*
 * Checks the encoding table three ways. Each charset menu entry must round-trip between its
 * numeric encoding and a charset name, and must report whether it can be decoded. Names a charset
 * detector reports must map to the expected encodings. Decoding must be strict, giving no value
 * for malformed bytes or an unknown encoding, and dropping a leading byte order mark.
 */
#include "platform/StringEncoding.h"

#include <gtest/gtest.h>

namespace {

using mv::StringEncoding;

// One row of the charset menu: the numeric encoding as the program stores it, and whether decode
// is expected to succeed for it.
struct MenuEntry
{
    quint32 encoding;
    bool supported;
};

// Every encoding of the subtitle charset menu, and whether text in it can be read here. The
// classic Mac encodings listed as unsupported have no converter in ICU or glibc: a subtitle
// file in one of them is skipped.
constexpr MenuEntry kCharsetMenu[] = {
    {0x08000100, true}, {0x10000100, true}, {0x14000100, true}, {0x18000100, true}, {0x1C000100, true},
    {0x0206, true},     {0x0506, true},     {4, false},         {0x0204, true},     {0x020D, true},
    {0x0507, true},     {0x020E, true},     {39, false},        {0x0202, true},     {0x0210, true},
    {0x0501, true},     {29, true},         {0x0632, true},     {0x0830, true},     {0x0930, true},
    {0x0421, true},     {25, false},        {0x0A03, true},     {0x0A06, true},     {0x0931, true},
    {0x0423, true},     {2, false},         {0x0205, true},     {0x0502, true},     {7, true},
    {0x0A02, true},     {0x0A08, true},     {0x0207, true},     {0x0503, true},     {6, true},
    {0x0208, true},     {0x0505, true},     {5, false},         {0x0A01, true},     {0x0820, true},
    {0x0920, true},     {0x0420, true},     {1, false},         {0x0840, true},     {0x0940, true},
    {0x0422, true},     {3, false},         {0x0203, true},     {0x020B, true},     {0x041D, true},
    {21, false},        {0x0209, true},     {0x0504, true},     {35, true},         {0x0508, true},
    {30, false},        {0x0201, true},     {0x020F, true},     {0x0500, true},     {0, true},
};

TEST(StringEncoding, KnowsEveryCharsetMenuEntryAndPinsWhichCanBeRead)
{
    // Pins the menu's size, so an entry added or dropped without updating this table fails at
    // compile time.
    static_assert(std::size(kCharsetMenu) == 60);
    for (const MenuEntry& entry : kCharsetMenu) {
        SCOPED_TRACE(entry.encoding);
        const QString name = StringEncoding::ianaCharSetNameFromEncoding(entry.encoding);
        ASSERT_FALSE(name.isEmpty());
        // The name found for an encoding must lead back to the same encoding both as given and in
        // upper case, so lookup by name ignores case.
        EXPECT_EQ(StringEncoding::encodingFromIANACharSetName(name), entry.encoding);
        EXPECT_EQ(StringEncoding::encodingFromIANACharSetName(name.toUpper()), entry.encoding);
        EXPECT_EQ(StringEncoding::isSupported(entry.encoding), entry.supported) << name.toStdString();
        // ASCII reads the same in every readable encoding but the UTF-16 and UTF-32 forms and
        // the stateful ISO-2022 ones, which are checked elsewhere.
        if (entry.supported && entry.encoding < 0x10000000 && (entry.encoding & 0xFF00) != 0x0800) {
            EXPECT_EQ(StringEncoding::decode("Hello, 1 2 3\n", entry.encoding), QString("Hello, 1 2 3\n"));
        }
        if (!entry.supported) {
            // An encoding listed as unsupported must make decode return an empty optional even for
            // plain ASCII, never a best-effort string.
            EXPECT_FALSE(StringEncoding::decode("Hello", entry.encoding).has_value());
        }
    }
}

// Both Hebrew names map to 0x0208, and a name padded with spaces, as in " utf-8 ", must still be
// found, so lookup trims the name before matching it.
TEST(StringEncoding, NamesTheDetectorReportsMapToEncodings)
{
    // The charsets ICU's detector names, with the encoding they stand for.
    const std::pair<const char*, quint32> names[] = {
        {"UTF-8", 0x08000100},    {"UTF-16BE", 0x10000100}, {"UTF-16LE", 0x14000100},
        {"UTF-32BE", 0x18000100}, {"UTF-32LE", 0x1C000100}, {"ISO-8859-1", 0x0201},
        {"ISO-8859-2", 0x0202},   {"ISO-8859-5", 0x0205},   {"ISO-8859-6", 0x0206},
        {"ISO-8859-7", 0x0207},   {"ISO-8859-8-I", 0x0208}, {"ISO-8859-8", 0x0208},
        {"windows-1251", 0x0502}, {"windows-1256", 0x0506}, {"KOI8-R", 0x0A02},
        {"ISO-8859-9", 0x0209},   {"Shift_JIS", 0x0A01},    {"GB18030", 0x0632},
        {"EUC-JP", 0x0920},       {"EUC-KR", 0x0940},       {"Big5", 0x0A03},
        {"ISO-2022-JP", 0x0820},  {"ISO-2022-KR", 0x0840},  {"ISO-2022-CN", 0x0830},
        {"windows-1252", 0x0500}, {" utf-8 ", 0x08000100},
    };
    for (const auto& [name, encoding] : names)
        EXPECT_EQ(StringEncoding::encodingFromIANACharSetName(name), encoding) << name;
    // A name with no entry and the empty name both give kInvalidId rather than a guessed encoding;
    // an unknown encoding number gives a null name.
    EXPECT_EQ(StringEncoding::encodingFromIANACharSetName("IBM424_rtl"), StringEncoding::kInvalidId);
    EXPECT_EQ(StringEncoding::encodingFromIANACharSetName(""), StringEncoding::kInvalidId);
    EXPECT_EQ(StringEncoding::ianaCharSetNameFromEncoding(0x7777), QString());
}

TEST(StringEncoding, DecodesStrictlyAndDropsTheByteOrderMark)
{
    // One decode expectation: the input bytes, the encoding to read them in, and either the exact
    // text or nullopt when decoding must fail.
    struct Case
    {
        const char* label;
        QByteArray bytes;
        quint32 encoding;
        std::optional<QString> text;
    };
    // Each failing case must yield nullopt, never partial text: invalid or truncated UTF-8, an odd
    // byte count for UTF-16, an unassigned byte and an unknown encoding. Empty input decodes to an
    // empty string, not to nullopt.
    const Case cases[] = {
        {"UTF-8 with BOM", "\xEF\xBB\xBFh\xC3\xA9", StringEncoding::kUTF8, QString::fromUtf8("h\xC3\xA9")},
        {"invalid UTF-8", "h\xFF\xFE", StringEncoding::kUTF8, std::nullopt},
        {"truncated UTF-8", "h\xC3", StringEncoding::kUTF8, std::nullopt},
        {"UTF-16LE with BOM", QByteArray("\xFF\xFEh\0i\0", 6), StringEncoding::kUTF16LE, QString("hi")},
        {"odd UTF-16", QByteArray("h\0i", 3), StringEncoding::kUTF16LE, std::nullopt},
        {"unassigned ISO 8859-8 byte", "a\xFB", StringEncoding::kISOLatinHebrew, std::nullopt},
        {"ISO 8859-16 through iconv", "\xAA\xBA", 0x0210, QString::fromUtf8("\xC8\x98\xC8\x99")},
        {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", StringEncoding::kKOI8R,
         QString::fromUtf8("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82")},
        {"Mac Roman", "caf\x8E", StringEncoding::kMacRoman, QString::fromUtf8("caf\xC3\xA9")},
        {"unknown encoding", "a", 0x7777, std::nullopt},
        {"empty", "", StringEncoding::kUTF8, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Comparing the optionals checks both at once: whether decoding succeeded and, if it did,
        // the exact text.
        EXPECT_EQ(StringEncoding::decode(c.bytes, c.encoding), c.text);
    }
}

} // namespace
