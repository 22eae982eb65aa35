// Roku answers to the media-player query, as the state parser reads them.
#include "renderers/ECPMediaPlayerStateParser.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray reply(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto result = ECPMediaPlayerStateParser::parse(reply);
    if (result.state && result.error)
        std::abort();
    if (result.state && result.state->size() > 5)
        std::abort(); // state, error, plugin, position, duration at most
    return 0;
}
