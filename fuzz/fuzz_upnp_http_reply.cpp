// HTTP replies of UPnP devices and Roku players as the client reads them, fed whole and in pieces
// (the first byte sets the piece size): the same verdict, and the body within its limit.
#include "renderers/UpnpHttpReplyParser.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = qsizetype(data[0] % 64) + 1;
    const bool head = data[0] & 0x80;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    constexpr qint64 kLimit = 4096;

    mv::UpnpHttpReplyParser whole(kLimit, head);
    whole.feed(bytes);
    whole.connectionClosed();
    mv::UpnpHttpReplyParser pieces(kLimit, head);
    for (qsizetype at = 0; at < bytes.size() && pieces.state() == mv::UpnpHttpReplyParser::State::NeedMore;
         at += piece)
        pieces.feed(bytes.mid(at, piece));
    pieces.connectionClosed();
    if (whole.state() != pieces.state() || whole.body() != pieces.body() || whole.body().size() > kLimit)
        std::abort();
    return 0;
}
