#include "airplay/AirPlayPlist.h"

#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace {

// libplist reads the numbers of XML property lists with the C library's current locale, so under
// a comma-decimal locale "12.5" read as 12. This thread reads them with the C locale meanwhile.
class CNumericLocale
{
public:
    CNumericLocale() : m_c(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)))
    {
        if (m_c)
            m_previous = uselocale(m_c);
    }
    ~CNumericLocale()
    {
        if (!m_c)
            return;
        uselocale(m_previous);
        freelocale(m_c);
    }
    CNumericLocale(const CNumericLocale&) = delete;
    CNumericLocale& operator=(const CNumericLocale&) = delete;

private:
    locale_t m_c;
    locale_t m_previous = nullptr;
};

// Checks a binary property list ("bplist00") before libplist reads it. libplist trusts the
// trailer, recurses without a depth limit and copies an object at every reference to it, so a
// few hundred bytes can expand into gigabytes or overflow the stack. Here the trailer and the
// offset table must lie inside the bytes, every object inside the object area, the tree within
// kMaxDepth, kMaxNodes and kMaxBytes once expanded, and no string or key may hold a NUL (libplist
// aborts on reading one).
class BinaryPlistCheck
{
public:
    explicit BinaryPlistCheck(const QByteArray& data)
        : m_data(reinterpret_cast<const uchar*>(data.constData())), m_size(static_cast<quint64>(data.size()))
    {}

    bool check()
    {
        constexpr quint64 kHeader = 8;
        constexpr quint64 kTrailer = 32;
        if (m_size < kHeader + 1 + 1 + kTrailer)
            return false;
        const quint64 trailer = m_size - kTrailer;
        m_offsetSize = m_data[trailer + 6];
        m_refSize = m_data[trailer + 7];
        m_count = bigEndian(trailer + 8, 8);
        const quint64 top = bigEndian(trailer + 16, 8);
        m_tableOffset = bigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return false;
        if (m_count == 0 || m_count > m_size || top >= m_count)
            return false;
        if (m_tableOffset <= kHeader || m_tableOffset > trailer ||
            m_count * m_offsetSize > trailer - m_tableOffset)
            return false;
        return object(top, 0);
    }

private:
    quint64 bigEndian(quint64 position, quint64 width) const
    {
        quint64 value = 0;
        for (quint64 i = 0; i < width; ++i)
            value = (value << 8) | m_data[position + i];
        return value;
    }

    // The byte count that follows a marker (in its low nibble, or in an integer object after it);
    // *position moves past the count.
    bool length(quint8 marker, quint64* position, quint64* count) const
    {
        if ((marker & 0x0F) != 0x0F) {
            *count = marker & 0x0F;
            return true;
        }
        if (*position >= m_tableOffset)
            return false;
        const quint8 intMarker = m_data[*position];
        if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3)
            return false;
        const quint64 width = quint64(1) << (intMarker & 0x0F);
        if (width > m_tableOffset - *position - 1)
            return false;
        *count = bigEndian(*position + 1, width);
        *position += 1 + width;
        return true;
    }

    // The object's payload of `bytes` lies inside the object area and fits the expanded bound.
    bool payload(quint64 position, quint64 bytes)
    {
        if (bytes > m_tableOffset - position)
            return false;
        m_expandedBytes += bytes;
        return m_expandedBytes <= static_cast<quint64>(AirPlayPlist::kMaxBytes);
    }

    bool isString(quint64 index) const
    {
        const quint64 offset = objectOffset(index);
        if (offset == 0)
            return false;
        const quint8 type = m_data[offset] >> 4;
        return type == 0x5 || type == 0x6;
    }

    // 0 when the index or its offset is out of range (no object starts inside the header).
    quint64 objectOffset(quint64 index) const
    {
        if (index >= m_count)
            return 0;
        const quint64 offset = bigEndian(m_tableOffset + index * m_offsetSize, m_offsetSize);
        return offset >= 8 && offset < m_tableOffset ? offset : 0;
    }

    bool object(quint64 index, int depth)
    {
        if (depth > AirPlayPlist::kMaxDepth || ++m_nodes > AirPlayPlist::kMaxNodes)
            return false;
        const quint64 offset = objectOffset(index);
        if (offset == 0)
            return false;
        const quint8 marker = m_data[offset];
        const quint8 info = marker & 0x0F;
        quint64 position = offset + 1;
        quint64 count = 0;
        switch (marker >> 4) {
        case 0x0: // false, true
            return marker == 0x08 || marker == 0x09;
        case 0x1: // integers of 1 to 16 bytes
            return info <= 4 && payload(position, quint64(1) << info);
        case 0x2: // 4- or 8-byte reals
            return (info == 2 || info == 3) && payload(position, quint64(1) << info);
        case 0x3: // dates
            return marker == 0x33 && payload(position, 8);
        case 0x4: // data
            return length(marker, &position, &count) && payload(position, count);
        case 0x5: // ASCII
            return length(marker, &position, &count) && payload(position, count) &&
                   std::memchr(m_data + position, 0, count) == nullptr;
        case 0x6: // UTF-16 (big-endian)
            return length(marker, &position, &count) && count <= m_size / 2 && payload(position, count * 2) &&
                   utf16(position, count);
        case 0x8: // UIDs of 1 to 8 bytes
            return info <= 7 && payload(position, quint64(info) + 1);
        case 0xA: // arrays: references to the elements
        case 0xD: // dictionaries: references to the keys, then to the values
        {
            if (!length(marker, &position, &count))
                return false;
            const bool dictionary = (marker >> 4) == 0xD;
            const quint64 references = dictionary ? count * 2 : count;
            if (count > m_size || references > (m_tableOffset - position) / m_refSize)
                return false;
            for (quint64 i = 0; i < references; ++i) {
                const quint64 reference = bigEndian(position + i * m_refSize, m_refSize);
                // A key is a string (and a node of the tree like any value).
                if ((dictionary && i < count && !isString(reference)) || !object(reference, depth + 1))
                    return false;
            }
            return true;
        }
        default: // sets, and markers libplist does not read
            return false;
        }
    }

    // No NUL character and no unpaired surrogate.
    bool utf16(quint64 position, quint64 count) const
    {
        bool expectLow = false;
        for (quint64 i = 0; i < count; ++i) {
            const quint16 unit =
                static_cast<quint16>((m_data[position + 2 * i] << 8) | m_data[position + 2 * i + 1]);
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            if (unit == 0 || low != expectLow)
                return false;
            expectLow = high;
        }
        return !expectLow;
    }

    const uchar* m_data;
    quint64 m_size;
    quint64 m_offsetSize = 0;
    quint64 m_refSize = 0;
    quint64 m_count = 0;
    quint64 m_tableOffset = 0;
    qint64 m_nodes = 0;
    quint64 m_expandedBytes = 0;
};

// Checks an XML property list before libplist reads it: no NUL character (raw or as a character
// reference), elements nested at most as deep as kMaxDepth values allow, at most kMaxNodes
// elements.
bool xmlWithinBounds(const QByteArray& data)
{
    if (data.contains('\0'))
        return false;
    // The <plist> element and the root value come before the first nesting level of values.
    constexpr int kMaxElementDepth = AirPlayPlist::kMaxDepth + 2;
    int depth = 0;
    qint64 elements = 0;
    qsizetype position = 0;
    const auto skipPast = [&data, &position](const char* end) {
        const qsizetype found = data.indexOf(end, position);
        position = found < 0 ? data.size() : found + qsizetype(std::strlen(end));
    };
    while ((position = data.indexOf('<', position)) >= 0) {
        const QByteArrayView rest = QByteArrayView(data).sliced(position);
        if (rest.startsWith("<?")) {
            skipPast("?>");
        } else if (rest.startsWith("<!--")) {
            skipPast("-->");
        } else if (rest.startsWith("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.startsWith("<!")) {
            skipPast(">");
        } else if (rest.startsWith("</")) {
            if (--depth < 0)
                return false;
            skipPast(">");
        } else {
            if (++elements > AirPlayPlist::kMaxNodes || depth + 1 > kMaxElementDepth)
                return false;
            const qsizetype end = data.indexOf('>', position);
            if (end < 0)
                return false;
            if (data[end - 1] != '/')
                ++depth;
            position = end + 1;
        }
    }
    // A character reference to U+0000 ("&#0;", "&#x00;", ...).
    for (qsizetype at = data.indexOf("&#"); at >= 0; at = data.indexOf("&#", at + 2)) {
        qsizetype digit = at + 2;
        const bool hex = digit < data.size() && (data[digit] == 'x' || data[digit] == 'X');
        if (hex)
            ++digit;
        const qsizetype first = digit;
        bool zero = true;
        for (; digit < data.size() && (hex ? std::isxdigit(static_cast<uchar>(data[digit]))
                                           : std::isdigit(static_cast<uchar>(data[digit])));
             ++digit)
            zero = zero && data[digit] == '0';
        if (digit > first && zero)
            return false;
    }
    return true;
}

plist_t toNode(const QVariant& value, int depth)
{
    if (depth > AirPlayPlist::kMaxDepth)
        return nullptr;
    switch (value.typeId()) {
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            plist_t item = toNode(it.value(), depth + 1);
            if (!item) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, it.key().toUtf8().constData(), item);
        }
        return dict;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t array = plist_new_array();
        for (const QVariant& element : value.toList()) {
            plist_t item = toNode(element, depth + 1);
            if (!item) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, item);
        }
        return array;
    }
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        // libplist 2.2 keeps integers as 64-bit values and writes the smallest width.
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    default:
        return nullptr;
    }
}

QVariant fromNode(plist_t node, int depth)
{
    if (!node || depth > AirPlayPlist::kMaxDepth)
        return {};
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        while (iterator) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iterator, &key, &item);
            if (!key)
                break;
            const QVariant value = fromNode(item, depth + 1);
            const QString name = QString::fromUtf8(key);
            std::free(key);
            if (!value.isValid()) {
                std::free(iterator);
                return {};
            }
            map.insert(name, value);
        }
        std::free(iterator);
        return map;
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        for (uint32_t i = 0; i < size; ++i) {
            const QVariant value = fromNode(plist_array_get_item(node, i), depth + 1);
            if (!value.isValid())
                return {};
            list.append(value);
        }
        return list;
    }
    case PLIST_STRING: {
        // With its length: libplist's copying getter aborts on a string that holds a NUL.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return QString::fromUtf8(text, text ? static_cast<qsizetype>(length) : 0);
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* data = plist_get_data_ptr(node, &length);
        return QByteArray(data, data ? static_cast<qsizetype>(length) : 0);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return value != 0;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return static_cast<qint64>(value);
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_DATE: {
        int32_t seconds = 0;
        int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return static_cast<double>(seconds) + microseconds / 1e6;
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return static_cast<qint64>(value);
    }
    default:
        return {};
    }
}

} // namespace

QByteArray AirPlayPlist::toBinary(const QVariant& value)
{
    plist_t root = toNode(value, 0);
    if (!root)
        return {};
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    const QByteArray out(bytes, static_cast<qsizetype>(length));
    plist_to_bin_free(bytes);
    return out;
}

QVariant AirPlayPlist::parse(const QByteArray& data)
{
    if (data.isEmpty() || data.size() > kMaxBytes)
        return {};
    plist_t root = nullptr;
    // Property lists never need a document type; one that brings entity declarations is refused.
    if (data.contains("<!ENTITY") || data.contains("<!entity"))
        return {};
    if (plist_is_binary(data.constData(), static_cast<uint32_t>(data.size()))) {
        if (!BinaryPlistCheck(data).check())
            return {};
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
    } else {
        if (!xmlWithinBounds(data))
            return {};
        const CNumericLocale numbers;
        plist_from_xml(data.constData(), static_cast<uint32_t>(data.size()), &root);
    }
    const QVariant value = fromNode(root, 0);
    plist_free(root);
    return value;
}
