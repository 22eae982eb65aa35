// The LastChange document of AVTransport and RenderingControl events.
#include "renderers/UPPLastChangeParser.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    UPPLastChangeParser::parseData(
        QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
