/*
 * Converts between item lists and the TLV8 byte format, splitting long values into fragments on
 * write and joining them again on read.
 */
#include "airplay/TLV8.h"

#include <algorithm>

QByteArray TLV8::encode(const QList<TLV8Item>& items)
{
    QByteArray out;
    for (const TLV8Item& item : items) {
        // Example: a 300-byte value writes tag,255 and 255 bytes, then tag,45 and 45 bytes, 304
        // bytes in all. An empty value never enters the loop.
        qsizetype offset = 0;
        while (offset < item.value.size()) {
            const qsizetype fragment = std::min<qsizetype>(item.value.size() - offset, 255);
            out.append(static_cast<char>(item.tag & 0xFF));
            out.append(static_cast<char>(fragment));
            out.append(item.value.constData() + offset, fragment);
            offset += fragment;
        }
    }
    return out;
}

QList<TLV8Item> TLV8::decode(const QByteArray& data, bool* truncated)
{
    QList<TLV8Item> items;
    qsizetype position = 0;
    // -1 means no fragment has been read yet, so the first item can never be taken as a
    // continuation.
    int previousLength = -1;
    quint8 previousTag = 0;
    if (truncated)
        *truncated = false;
    while (position < data.size()) {
        const bool headerCut = position + 2 > data.size();
        // Both header bytes and all value bytes must lie inside the input before any of them is
        // read.
        if (headerCut || position + 2 + static_cast<quint8>(data[position + 1]) > data.size()) {
            // The cut may fall in the continuation of the last item: that one is incomplete too.
            if (previousLength == 255 && (headerCut || static_cast<quint8>(data[position]) == previousTag))
                items.removeLast();
            if (truncated)
                *truncated = true;
            break;
        }
        const quint8 tag = static_cast<quint8>(data[position]);
        const int length = static_cast<quint8>(data[position + 1]);
        const QByteArray value = data.mid(position + 2, length);
        // A fragment is joined to the last item only after a full 255-byte fragment of the same
        // tag; the same tag after a shorter fragment starts a new item.
        if (previousLength == 255 && previousTag == tag && !items.isEmpty())
            items.last().value.append(value);
        else
            items.append(TLV8Item{tag, value});
        previousLength = length;
        previousTag = tag;
        position += 2 + length;
    }
    return items;
}

const TLV8Item* TLV8::itemWithTag(const QList<TLV8Item>& items, quint64 tag)
{
    // The returned pointer points into `items` and is valid only while that list lives unchanged.
    for (const TLV8Item& item : items) {
        if (item.tag == tag)
            return &item;
    }
    return nullptr;
}
