#include "airplay/AirPlayPlist.h"

#include <QVariantList>
#include <QVariantMap>

#include <plist/plist.h>

#include <clocale>
#include <cstdlib>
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
        char* text = nullptr;
        plist_get_string_val(node, &text);
        const QString value = QString::fromUtf8(text);
        std::free(text);
        return value;
    }
    case PLIST_DATA: {
        char* data = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &data, &length);
        const QByteArray value(data, static_cast<qsizetype>(length));
        std::free(data);
        return value;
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
    if (plist_is_binary(data.constData(), static_cast<uint32_t>(data.size())))
        plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &root);
    else {
        const CNumericLocale numbers;
        plist_from_xml(data.constData(), static_cast<uint32_t>(data.size()), &root);
    }
    const QVariant value = fromNode(root, 0);
    plist_free(root);
    return value;
}
