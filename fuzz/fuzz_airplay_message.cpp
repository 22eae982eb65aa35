// AirPlay messages cut out of a connection's bytes: the first byte picks request or reply and the
// size of the reads; the rest is the stream. Fed in reads or whole, the parser must take the same
// messages and reach the same end (a split never changes what a limit allows).
#include "airplay/AirPlayMessage.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Outcome
{
    QList<AirPlayMessage> messages;
    bool invalid = false;
};

Outcome parse(const QByteArray& stream, bool isRequest, qsizetype readSize)
{
    Outcome outcome;
    QByteArray buffer;
    for (qsizetype offset = 0; offset < stream.size() && !outcome.invalid; offset += readSize) {
        buffer += stream.mid(offset, readSize);
        for (;;) {
            AirPlayMessage message;
            const AirPlayMessageParser::Result result =
                AirPlayMessageParser::take(buffer, isRequest, &message);
            if (result == AirPlayMessageParser::Result::Invalid)
                outcome.invalid = true;
            if (result != AirPlayMessageParser::Result::Message)
                break;
            outcome.messages.append(message);
            message.serialize();
        }
    }
    return outcome;
}

bool same(const AirPlayMessage& a, const AirPlayMessage& b)
{
    return a.method == b.method && a.uri == b.uri && a.version == b.version && a.statusCode == b.statusCode &&
           a.reason == b.reason && a.headers == b.headers && a.body == b.body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool isRequest = data[0] & 1;
    const qsizetype readSize = 1 + (data[0] >> 1) * 97;
    const QByteArray stream(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    const Outcome whole = parse(stream, isRequest, stream.size() + 1);
    const Outcome pieces = parse(stream, isRequest, readSize);
    if (whole.invalid != pieces.invalid || whole.messages.size() != pieces.messages.size())
        std::abort();
    for (qsizetype i = 0; i < whole.messages.size(); ++i) {
        if (!same(whole.messages[i], pieces.messages[i]))
            std::abort();
    }
    return 0;
}
