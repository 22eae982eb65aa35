#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One HTTP or RTSP message of an AirPlay connection: a request ("POST /play HTTP/1.1") or a reply
// ("RTSP/1.0 200 OK"), ordered headers looked up without regard to case, and a body.
struct AirPlayMessage
{
    bool isRequest = true;
    QByteArray method; // requests
    QByteArray uri;    // requests
    QByteArray version = "HTTP/1.1";
    int statusCode = 0; // replies
    QByteArray reason;  // replies
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    static AirPlayMessage request(const QByteArray& method, const QByteArray& uri,
                                  const QByteArray& version = "HTTP/1.1");
    // The first header of the name (any case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Replaces the header of the name, or adds it at the end.
    void setHeader(const QByteArray& name, const QByteArray& value);
    // The wire form; "Content-Length" is set from the body when a body is present.
    QByteArray serialize() const;
};

// Cuts complete messages out of the bytes of a connection: start line, headers up to the empty
// line, then "Content-Length" body bytes (none when the header is absent). Both "HTTP/1.x" and
// "RTSP/1.0" are accepted in request and status lines. Heads and bodies are bounded.
class AirPlayMessageParser
{
public:
    static constexpr int kMaxHeadBytes = 16 * 1024; // start line, headers and the empty line
    static constexpr int kMaxHeaders = 64;
    static constexpr int kMaxBodyBytes = 4 * 1024 * 1024;

    enum class Result
    {
        NeedMore, // no complete message yet
        Message,  // *message holds one; its bytes were taken from the buffer
        Invalid,  // the bytes are no message of ours (or exceed a bound): the connection should end
    };

    // Parses one message from the start of `buffer` as a request or a reply.
    static Result take(QByteArray& buffer, bool isRequest, AirPlayMessage* message,
                       QByteArray* error = nullptr);
};
