#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

// One message of the Cast control protocol (see OCCastProtocol.h for the frame layout), and its
// frame codec. The codec does no I/O: encode() makes the bytes of one frame, and a FrameDecoder
// takes whatever arrived and hands back the complete messages.
struct OCCastMessage
{
    QString sourceId;
    QString destinationId;
    QString nameSpace;
    QByteArray payloadUtf8; // a JSON object
    bool binary = false;    // payload_type BINARY (its bytes are not kept)

    // The payload as a JSON object; empty when it is none.
    QJsonObject json() const;
    // payload "type", empty when missing.
    QString type() const;

    // The frame: 4-byte big-endian length, then the protobuf-encoded message.
    QByteArray encode() const;
    // The protobuf body alone (no length); nullopt when it is malformed or lacks a namespace.
    static std::optional<OCCastMessage> decodeBody(const QByteArray& body);

    static OCCastMessage make(const QString& source, const QString& destination, const QString& nameSpace,
                              const QJsonObject& payload);
};

// Splits a byte stream into messages. A frame whose length exceeds the limit, or whose body is
// malformed, puts the decoder in its failed state for good (the connection must end).
class OCCastFrameDecoder
{
public:
    explicit OCCastFrameDecoder(int maxFrameLength);

    // Appends the bytes and answers the messages completed by them (in order).
    std::vector<OCCastMessage> feed(const QByteArray& bytes);
    bool hasFailed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    int m_maxFrameLength;
    QByteArray m_buffer;
    QString m_error;
};
