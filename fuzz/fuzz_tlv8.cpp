// TLV8 pairing messages as a receiver's replies bring them.
#include "airplay/TLV8.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    bool truncated = false;
    const QList<TLV8Item> items = TLV8::decode(bytes, &truncated);
    // Looks up tags 0 to 15 in the decoded list; the results are not used.
    for (quint64 tag = 0; tag < 16; ++tag)
        TLV8::itemWithTag(items, tag);
    // Re-encodes whatever decode accepted and decodes that again.
    TLV8::decode(TLV8::encode(items));
    return 0;
}
