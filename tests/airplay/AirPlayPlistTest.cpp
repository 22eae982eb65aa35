// Property lists from a receiver that does not play by the rules: expansion bombs, deep nesting,
// strings with NUL characters and broken binary tables, each refused before libplist reads them.

#include "airplay/AirPlayPlist.h"

#include "support/TestUtils.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace {

QByteArray bigEndian(quint64 value, int width)
{
    QByteArray out(width, '\0');
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        out[i] = static_cast<char>(value & 0xFF);
    return out;
}

// A binary property list of the objects, the first being the top; offsets of 4 bytes.
QByteArray binaryPlist(const QList<QByteArray>& objects, int referenceSize)
{
    QByteArray out = "bplist00";
    QList<qsizetype> offsets;
    for (const QByteArray& object : objects) {
        offsets.append(out.size());
        out += object;
    }
    const qsizetype table = out.size();
    for (const qsizetype offset : offsets)
        out += bigEndian(static_cast<quint64>(offset), 4);
    out += QByteArray(6, '\0');
    out += char(4);
    out += static_cast<char>(referenceSize);
    out += bigEndian(static_cast<quint64>(objects.size()), 8) + bigEndian(0, 8) +
           bigEndian(static_cast<quint64>(table), 8);
    return out;
}

// An array (0xA) or dictionary (0xD) marker with its count, then the references.
QByteArray container(quint8 type, const QList<quint64>& references, int referenceSize)
{
    const qsizetype count = type == 0xD ? references.size() / 2 : references.size();
    QByteArray out;
    if (count < 15)
        out += static_cast<char>((type << 4) | count);
    else
        out += static_cast<char>((type << 4) | 0xF) + QByteArray("\x12") + bigEndian(count, 4);
    for (const quint64 reference : references)
        out += bigEndian(reference, referenceSize);
    return out;
}

// `levels` arrays, each holding the next one `width` times; the innermost holds `true`.
QByteArray nestedArrays(int levels, int width)
{
    const int referenceSize = levels + 1 > 0xFFFF ? 4 : 2;
    QList<QByteArray> objects;
    for (int i = 0; i < levels; ++i)
        objects.append(container(0xA, QList<quint64>(width, quint64(i + 1)), referenceSize));
    objects.append("\x09");
    return binaryPlist(objects, referenceSize);
}

QByteArray xmlArrays(int levels)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + QByteArray("<array>").repeated(levels) +
           "<true/>" + QByteArray("</array>").repeated(levels) + "</plist>";
}

QByteArray xmlDictionary(const QByteArray& key, const QByteArray& value)
{
    return "<plist><dict><key>" + key + "</key><string>" + value + "</string></dict></plist>";
}

int depthOf(const QVariant& value)
{
    const QVariantList list = value.toList();
    return list.isEmpty() ? 0 : 1 + depthOf(list.first());
}

TEST(AirPlayPlist, ExpansionAndNestingAreBoundedBeforeParsing)
{
    // A 20-level tree of [a, a] in a few hundred bytes: two million values once expanded.
    const QByteArray bomb = nestedArrays(20, 2);
    ASSERT_LT(bomb.size(), 400);
    // 100,000 nested arrays, and 100,000 nested XML arrays: libplist recurses once per level.
    const QByteArray deepBinary = nestedArrays(100000, 1);
    const QByteArray deepXml = xmlArrays(100000);
    // One string of 1 MiB that a small array repeats 8 times.
    const QByteArray big = "\x5F\x12" + bigEndian(1 << 20, 4) + QByteArray(1 << 20, 'x');
    const QByteArray repeatedString = binaryPlist({container(0xA, QList<quint64>(8, 1), 1), big}, 1);
    for (const auto& [name, bytes] :
         {std::pair{"bomb", bomb}, std::pair{"deep binary", deepBinary}, std::pair{"deep XML", deepXml},
          std::pair{"repeated string", repeatedString}}) {
        SCOPED_TRACE(name);
        QElapsedTimer timer;
        timer.start();
        EXPECT_FALSE(AirPlayPlist::parse(bytes).isValid());
        EXPECT_LT(timer.elapsed(), mv::test::scaledMs(2000)) << "refused by a scan, not by parsing";
    }

    // At the bounds: the deepest tree allowed reads, one level more does not; a shared object
    // repeated within the node bound reads as often as it is referenced.
    EXPECT_EQ(depthOf(AirPlayPlist::parse(nestedArrays(AirPlayPlist::kMaxDepth, 1))),
              AirPlayPlist::kMaxDepth);
    EXPECT_FALSE(AirPlayPlist::parse(nestedArrays(AirPlayPlist::kMaxDepth + 1, 1)).isValid());
    EXPECT_EQ(depthOf(AirPlayPlist::parse(xmlArrays(AirPlayPlist::kMaxDepth))), AirPlayPlist::kMaxDepth);
    EXPECT_FALSE(AirPlayPlist::parse(xmlArrays(AirPlayPlist::kMaxDepth + 1)).isValid());
    EXPECT_EQ(AirPlayPlist::parse(nestedArrays(10, 2)).toList().size(), 2);
    EXPECT_FALSE(AirPlayPlist::parse(nestedArrays(16, 2)).isValid()) << "131,071 values";
    const QByteArray manyXmlValues =
        "<plist><array>" + QByteArray("<true/>").repeated(AirPlayPlist::kMaxNodes) + "</array></plist>";
    EXPECT_FALSE(AirPlayPlist::parse(manyXmlValues).isValid());
}

TEST(AirPlayPlist, StringsAndKeysWithANulAreRefused)
{
    const QByteArray asciiNul("\x53\x61\x00\x62", 4);
    const QByteArray utf16Nul("\x62\x00\x61\x00\x00", 5);
    const QByteArray ascii("\x52\x61\x62", 3);
    const QByteArray loneSurrogate("\x61\xD8\x3D", 3);
    const auto dictionary = [](const QByteArray& key, const QByteArray& value) {
        return binaryPlist({container(0xD, {1, 2}, 1), key, value}, 1);
    };
    const struct
    {
        const char* name;
        QByteArray bytes;
    } refused[] = {
        {"ASCII value", dictionary(ascii, asciiNul)},
        {"UTF-16 value", dictionary(ascii, utf16Nul)},
        {"ASCII key", dictionary(asciiNul, "\x09")},
        {"UTF-16 key", dictionary(utf16Nul, "\x09")},
        {"top-level string", binaryPlist({asciiNul}, 1)},
        {"unpaired surrogate", dictionary(ascii, loneSurrogate)},
        {"key that is no string", dictionary("\x10\x01", "\x09")},
        {"XML value", xmlDictionary("a", "x&#0;y")},
        {"XML key", xmlDictionary("a&#x00;", "b")},
        {"XML raw NUL", xmlDictionary("a", QByteArray("x\0y", 3))},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.name);
        EXPECT_FALSE(AirPlayPlist::parse(entry.bytes).isValid());
    }

    // Text beyond the Basic Multilingual Plane (a surrogate pair) and character references
    // other than NUL still read.
    const QString text = QString::fromUtf8("\xF0\x9F\x98\x80 K\xC3\xBC"
                                           "che");
    const QByteArray binary = AirPlayPlist::toBinary(QVariantMap{{text, text}});
    EXPECT_EQ(AirPlayPlist::parse(binary).toMap().value(text).toString(), text);
    EXPECT_EQ(AirPlayPlist::parse(xmlDictionary("a", "&#65;&#x10;")).toMap().value("a").toString(),
              QString::fromUtf8("A\x10"));
}

TEST(AirPlayPlist, BrokenBinaryTablesAreRefused)
{
    const QByteArray valid = binaryPlist({container(0xA, {1}, 1), "\x09"}, 1);
    ASSERT_EQ(AirPlayPlist::parse(valid).toList(), QVariantList{true});
    const qsizetype trailer = valid.size() - 32;
    const auto patched = [&valid](qsizetype at, const QByteArray& bytes) {
        QByteArray out = valid;
        out.replace(at, bytes.size(), bytes);
        return out;
    };
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"cut trailer", valid.chopped(1)},
        {"offset size 0", patched(trailer + 6, QByteArray(1, '\0'))},
        {"reference size 9", patched(trailer + 7, "\x09")},
        {"object count beyond the bytes", patched(trailer + 8, bigEndian(1ull << 40, 8))},
        {"top object beyond the count", patched(trailer + 16, bigEndian(2, 8))},
        {"offset table in the trailer",
         patched(trailer + 24, bigEndian(static_cast<quint64>(trailer) + 1, 8))},
        {"offset table over the top", patched(trailer + 24, bigEndian(~0ull - 3, 8))},
        {"object in the header", patched(11, bigEndian(3, 4))},
        {"reference beyond the count", patched(9, "\x07")},
        {"array longer than the bytes",
         binaryPlist({QByteArray("\xAF\x13") + bigEndian(~0ull, 8) + "\x01", "\x09"}, 1)},
        {"set", patched(8, "\xC1")},
        {"integer of 32 bytes", patched(10, "\x15")},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_FALSE(AirPlayPlist::parse(entry.bytes).isValid());
    }
}

} // namespace
