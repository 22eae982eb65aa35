/*
 * Encodes and decodes Cast control messages as length-prefixed protobuf frames, with its own
 * varint and key writer and reader instead of a protobuf library. encode() writes fields 1 to 6 in
 * order behind a 4-byte big-endian length. decodeBody() walks the fields of one body, keeps fields
 * 2 to 6, and steps over other fields of the varint, fixed and length-delimited wire types.
 * OCCastFrameDecoder::feed() collects bytes in its buffer across calls, cuts off each complete
 * frame and decodes it. The first oversized or malformed frame records an error, and after that
 * every feed() returns nothing.
 */
#include "renderers/OCCastMessage.h"

#include <QJsonDocument>

namespace {

// Protobuf wire types. Types 3 and 4 (groups) are not listed, so decodeBody() rejects them through
// its default case.
enum WireType
{
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    Fixed32 = 5,
};

// Little-endian base 128: seven bits per byte, with the high bit set on every byte but the last.
// For 300 the bytes are 0xAC, then 0x02.
void appendVarint(QByteArray& out, quint64 value)
{
    while (value >= 0x80) {
        out.append(char((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// The key is the field number shifted left by three, with the wire type in the low bits. Field 6
// length-delimited gives (6 << 3) | 2 = 50, which fits in one byte.
void appendKey(QByteArray& out, int field, WireType type)
{
    appendVarint(out, quint64(field << 3 | type));
}

// The count written is the byte size of `bytes`. For the toUtf8() strings passed in, that is UTF-8
// bytes, not characters.
void appendBytes(QByteArray& out, int field, const QByteArray& bytes)
{
    appendKey(out, field, LengthDelimited);
    appendVarint(out, quint64(bytes.size()));
    out.append(bytes);
}

// Reads a varint at `pos`; false when it runs past the end or past 64 bits.
bool readVarint(const QByteArray& in, qsizetype& pos, quint64& value)
{
    // `pos` advances past every byte read, also on failure. At most ten bytes are read (shifts 0
    // to 63), and a further continuation bit fails at the final return.
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= in.size())
            return false;
        const auto byte = quint8(in.at(pos++));
        value |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

} // namespace

QJsonObject OCCastMessage::json() const
{
    // Text that is not valid JSON, or a JSON array, gives an empty object, so type() then gives an
    // empty string.
    const QJsonDocument document = QJsonDocument::fromJson(payloadUtf8);
    return document.isObject() ? document.object() : QJsonObject();
}

QString OCCastMessage::type() const
{
    return json().value(QStringLiteral("type")).toString();
}

OCCastMessage OCCastMessage::make(const QString& source, const QString& destination, const QString& nameSpace,
                                  const QJsonObject& payload)
{
    OCCastMessage message;
    message.sourceId = source;
    message.destinationId = destination;
    message.nameSpace = nameSpace;
    // Compact output, with no spaces or newlines, becomes the exact payload_utf8 bytes of the
    // frame.
    message.payloadUtf8 = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    return message;
}

QByteArray OCCastMessage::encode() const
{
    QByteArray body;
    appendKey(body, 1, Varint); // protocol_version CASTV2_1_0 (required, so written even as 0)
    appendVarint(body, 0);
    appendBytes(body, 2, sourceId.toUtf8());
    appendBytes(body, 3, destinationId.toUtf8());
    appendBytes(body, 4, nameSpace.toUtf8());
    appendKey(body, 5, Varint); // payload_type STRING
    appendVarint(body, 0);
    appendBytes(body, 6, payloadUtf8);

    // The length prefix is written big-endian by hand. A 300-byte body gives 00 00 01 2C.
    QByteArray frame;
    const auto length = quint32(body.size());
    frame.append(char(length >> 24))
        .append(char(length >> 16))
        .append(char(length >> 8))
        .append(char(length));
    frame.append(body);
    return frame;
}

std::optional<OCCastMessage> OCCastMessage::decodeBody(const QByteArray& body)
{
    OCCastMessage message;
    bool hasNamespace = false;
    qsizetype pos = 0;
    // Fields may come in any order and may repeat. A later field 2, 3, 4 or 6 overwrites the value
    // of an earlier one.
    while (pos < body.size()) {
        quint64 key = 0;
        if (!readVarint(body, pos, key))
            return std::nullopt;
        const int field = int(key >> 3);
        switch (int(key & 7)) {
        case Varint: {
            quint64 value = 0;
            if (!readVarint(body, pos, value))
                return std::nullopt;
            // Only payload_type 1 counts as binary; any other value is treated as a string
            // payload.
            if (field == 5)
                message.binary = value == 1;
            break;
        }
        case Fixed64:
            // Fixed-width fields are only skipped, after a bounds check, so a truncated body fails
            // instead of moving `pos` past the end.
            if (body.size() - pos < 8)
                return std::nullopt;
            pos += 8;
            break;
        case Fixed32:
            if (body.size() - pos < 4)
                return std::nullopt;
            pos += 4;
            break;
        case LengthDelimited: {
            quint64 length = 0;
            // The length is checked against the bytes left before mid(), so a declared length
            // larger than the body fails here.
            if (!readVarint(body, pos, length) || length > quint64(body.size() - pos))
                return std::nullopt;
            const QByteArray bytes = body.mid(pos, qsizetype(length));
            pos += qsizetype(length);
            if (field == 2)
                message.sourceId = QString::fromUtf8(bytes);
            else if (field == 3)
                message.destinationId = QString::fromUtf8(bytes);
            else if (field == 4) {
                message.nameSpace = QString::fromUtf8(bytes);
                hasNamespace = true;
            } else if (field == 6)
                message.payloadUtf8 = bytes;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    // The namespace is the only field that is required. Field 7 (payload_binary) matches no branch
    // above and is dropped.
    if (!hasNamespace)
        return std::nullopt;
    // A binary payload keeps no bytes, so json() and type() give empty results for it.
    if (message.binary)
        message.payloadUtf8.clear();
    return message;
}

OCCastFrameDecoder::OCCastFrameDecoder(int maxFrameLength) : m_maxFrameLength(maxFrameLength) {}

std::vector<OCCastMessage> OCCastFrameDecoder::feed(const QByteArray& bytes)
{
    std::vector<OCCastMessage> messages;
    // A failed decoder ignores all further input; the caller must end the connection.
    if (hasFailed())
        return messages;
    m_buffer.append(bytes);
    // One call may complete several frames. A partial frame stays buffered: a header of 00 00 00
    // 10 followed by 10 body bytes waits for 6 more.
    while (m_buffer.size() >= 4) {
        const auto* head = reinterpret_cast<const quint8*>(m_buffer.constData());
        const quint32 length =
            quint32(head[0]) << 24 | quint32(head[1]) << 16 | quint32(head[2]) << 8 | head[3];
        // The limit is checked on the header alone, before the body arrives, so an oversized frame
        // fails without being buffered.
        if (length > quint32(m_maxFrameLength)) {
            m_error =
                QStringLiteral("frame of %1 bytes exceeds the limit of %2").arg(length).arg(m_maxFrameLength);
            m_buffer.clear();
            return messages;
        }
        if (quint32(m_buffer.size() - 4) < length)
            break;
        const auto message = OCCastMessage::decodeBody(m_buffer.mid(4, qsizetype(length)));
        // The frame is removed before its result is checked. On failure, messages decoded earlier
        // in this same call are still returned, so callers must also check hasFailed().
        m_buffer.remove(0, qsizetype(length) + 4);
        if (!message) {
            m_error = QStringLiteral("malformed frame of %1 bytes").arg(length);
            m_buffer.clear();
            return messages;
        }
        messages.push_back(*message);
    }
    return messages;
}
