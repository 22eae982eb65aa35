// Range headers against a file size taken from the input's first eight bytes.
#include "net/ByteRange.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::uint64_t fileSize = 0;
    if (size >= sizeof fileSize) {
        std::memcpy(&fileSize, data, sizeof fileSize);
        data += sizeof fileSize;
        size -= sizeof fileSize;
    }
    fileSize %= (1ULL << 50);
    const QByteArray header(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const mv::ByteRange::Selection selection = mv::ByteRange::select(header, fileSize);
    if (selection.outcome == mv::ByteRange::Outcome::Partial) {
        // A partial answer always lies inside the file.
        if (selection.first > selection.last || selection.last >= fileSize)
            std::abort();
        mv::ByteRange::contentRange(selection, fileSize);
    }
    return 0;
}
