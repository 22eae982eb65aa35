// The Cast frame decoder on a connection's bytes cut at any points: the first byte sets the piece
// size. Whole or in pieces, the decoder must give the same messages and the same verdict.
#include "renderers/OCCastMessage.h"
#include "renderers/OCCastProtocol.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = qsizetype(data[0] % 32) + 1;
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    OCCastFrameDecoder whole(OCCastProtocol::kMaxFrameLength);
    const auto expected = whole.feed(bytes);

    OCCastFrameDecoder pieces(OCCastProtocol::kMaxFrameLength);
    std::size_t count = 0;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        for (const OCCastMessage& message : pieces.feed(bytes.mid(at, piece))) {
            if (count >= expected.size() || message.nameSpace != expected[count].nameSpace ||
                message.payloadUtf8 != expected[count].payloadUtf8)
                std::abort();
            message.json();
            message.type();
            ++count;
        }
    }
    if (count != expected.size() || pieces.hasFailed() != whole.hasFailed())
        std::abort();
    return 0;
}
