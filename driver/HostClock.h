#pragma once

#include <cstdint>

namespace mv {

// The host clock the driver's zero time stamps count in: CLOCK_MONOTONIC in nanoseconds, so the timebase is
// 1/1 (one tick per nanosecond). Tests of the driver's own code may put another source in its place; the
// exported library offers no way to do that.
class HostClock
{
public:
    using Source = uint64_t (*)();

    static uint64_t now();
    // Host ticks per frame at the sample rate: (timebase denominator / numerator) x 1e9 / rate.
    static double ticksPerFrame(double sampleRate);
    // A null source restores the system clock.
    static void setSourceForTesting(Source source);
};

} // namespace mv
