#pragma once

// The clock pattern of the mirroring latency benchmark: a millisecond time (the low 32 bits of
// CLOCK_MONOTONIC) and a 16-bit check value of it, drawn as a grid of black and white blocks that
// covers the whole picture, so that it survives scaling and a lossy encoder. The clock draws it,
// the reader samples the middle of every block of a decoded frame and accepts the time only when
// the check value matches.

#include <cstdint>
#include <ctime>
#include <optional>

namespace latency {

constexpr int kColumns = 8;
constexpr int kRows = 6;
constexpr int kBits = kColumns * kRows; // 32 bits of time, 16 of check

// CRC-16/CCITT-FALSE of the time's four bytes.
inline uint16_t checkValue(uint32_t time)
{
    uint16_t crc = 0xFFFF;
    for (int i = 3; i >= 0; --i) {
        crc ^= uint16_t(((time >> (8 * i)) & 0xFF) << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// The 48 blocks, row by row: bit i of the result is block i (1: white).
inline uint64_t encode(uint32_t time)
{
    return uint64_t(time) | (uint64_t(checkValue(time)) << 32);
}

inline std::optional<uint32_t> decode(uint64_t blocks)
{
    const auto time = uint32_t(blocks & 0xFFFFFFFFu);
    if (uint16_t(blocks >> 32) != checkValue(time))
        return std::nullopt;
    return time;
}

inline uint64_t monotonicMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec / 1000000);
}

} // namespace latency
