#pragma once

#include <QByteArray>
#include <QList>

// One item of a TLV8 message: a type byte and its value.
struct TLV8Item
{
    enum Tag : quint8
    {
        Method = 0,
        Identifier = 1,
        Salt = 2,
        PublicKey = 3,
        Proof = 4,
        EncryptedData = 5,
        State = 6,
        Error = 7,
        RetryDelay = 8,
        Certificate = 9,
        Signature = 10,
    };

    quint64 tag = 0; // only the low 8 bits are written
    QByteArray value;

    bool operator==(const TLV8Item&) const = default;
};

// The TLV8 format of HomeKit-style pairing messages: per item a tag byte, a length byte and up to
// 255 value bytes; a longer value goes in consecutive fragments of the same tag.
//
//   +-----+-----+-----------------+-----+-----+-----------+
//   | tag | 255 | 255 value bytes | tag | n   | n bytes   |  ...
//   +-----+-----+-----------------+-----+-----+-----------+
class TLV8
{
public:
    // The items in order; an item with an empty value writes nothing.
    static QByteArray encode(const QList<TLV8Item>& items);
    // The items of a message; a fragment that follows a 255-byte fragment of the same tag
    // continues it. An item cut off by the end of the input is not returned, and *truncated
    // (when given) says so.
    static QList<TLV8Item> decode(const QByteArray& data, bool* truncated = nullptr);
    // The first item with the tag; null when there is none.
    static const TLV8Item* itemWithTag(const QList<TLV8Item>& items, quint64 tag);
};
