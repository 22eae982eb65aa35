// The lines ffmpeg prints while it segments, as the segmenter reads them.
#include "media/ZRHLSSegmenter.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    ZRHLSSegmenter::finishedSegmentNumber(line);
    return 0;
}
