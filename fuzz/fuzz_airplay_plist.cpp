// Property lists, binary and XML, as a receiver's replies and events bring them. What reads must
// also write, and its binary form read back.
#include "airplay/AirPlayPlist.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QVariant value = AirPlayPlist::parse(bytes);
    if (!value.isValid())
        return 0;
    const QByteArray binary = AirPlayPlist::toBinary(value);
    if (binary.isEmpty() || !AirPlayPlist::parse(binary).isValid())
        std::abort();
    return 0;
}
