/*
 * Supplies the driver's host time as CLOCK_MONOTONIC nanoseconds, or from a function a test has
 * installed, and turns a sample rate into host ticks per frame. With the 1/1 timebase, 48000 Hz
 * gives 1e9 / 48000 ≈ 20833.33 ticks per frame.
 */
#include "HostClock.h"

#include <atomic>
#include <ctime>

namespace mv {

namespace {

// The timebase of the host clock: ticks x numerator / denominator = nanoseconds.
constexpr uint32_t kTimebaseNumerator = 1;
constexpr uint32_t kTimebaseDenominator = 1;

std::atomic<HostClock::Source> testSource{nullptr};

} // namespace

uint64_t HostClock::now()
{
    // The acquire load pairs with the release store in setSourceForTesting. A null source falls
    // through to the system clock.
    if (const Source source = testSource.load(std::memory_order_acquire))
        return source();
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return uint64_t(time.tv_sec) * 1000000000u + uint64_t(time.tv_nsec);
}

double HostClock::ticksPerFrame(double sampleRate)
{
    return (double(kTimebaseDenominator) / double(kTimebaseNumerator)) * 1000000000.0 / sampleRate;
}

void HostClock::setSourceForTesting(Source source)
{
    testSource.store(source, std::memory_order_release);
}

} // namespace mv
