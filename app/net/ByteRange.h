#pragma once

#include <QByteArray>

#include <cstdint>

namespace mv {

// One byte range of a file reply, as chosen from a request's Range header.
//
// Only a single range is honoured: "bytes=a-b", "bytes=a-" and the suffix "bytes=-n". A header
// with several ranges, another unit or a malformed value is ignored (the whole file is served,
// as HTTP allows). A range whose first byte lies at or beyond the end, or an empty suffix
// ("bytes=-0"), cannot be satisfied (416).
class ByteRange
{
public:
    enum class Outcome
    {
        Whole,        // serve the whole file with 200
        Partial,      // serve [first, last] with 206 and Content-Range
        Unsatisfiable // answer 416 with "Content-Range: bytes */size"
    };

    struct Selection
    {
        Outcome outcome = Outcome::Whole;
        std::uint64_t first = 0; // first byte, for Partial
        std::uint64_t last = 0;  // last byte (inclusive), for Partial

        std::uint64_t length() const { return last - first + 1; }
    };

    // Chooses what to serve of a file of `size` bytes for the given Range header value (empty
    // when the request has none).
    static Selection select(const QByteArray& rangeHeader, std::uint64_t size);

    // "bytes a-b/size" for a partial reply.
    static QByteArray contentRange(const Selection& selection, std::uint64_t size);

    // "bytes */size" for a 416 reply.
    static QByteArray unsatisfiedContentRange(std::uint64_t size);
};

} // namespace mv
