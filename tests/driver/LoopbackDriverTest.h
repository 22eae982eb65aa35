#pragma once

#include "DriverHost.h"
#include "MVLoopbackAudio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

// A freshly loaded and initialised driver for every test: the library is unloaded after each test, so each
// starts with the driver's state as it is at load.
class LoopbackDriverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = std::make_unique<DriverHost>(MV_DRIVER_LIBRARY);
        ASSERT_TRUE(host->error().empty()) << host->error();
        ASSERT_EQ(host->initialize(), 0);
        driver = host->driver();
    }

    const AudioServerPlugInDriverInterface& calls() const { return host->calls(); }

    std::unique_ptr<DriverHost> host;
    AudioServerPlugInDriverRef driver = nullptr;
};

// A change record as the driver makes them (the driver frees it with free()).
inline void* changeRecord(const AudioStreamBasicDescription& format)
{
    auto* copy = static_cast<AudioStreamBasicDescription*>(std::malloc(sizeof format));
    *copy = format;
    return copy;
}

constexpr AudioStreamBasicDescription kStereoFloat = {48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};

inline AudioStreamBasicDescription withChannels(uint32_t channels, double rate = 48000.0)
{
    AudioStreamBasicDescription format = kStereoFloat;
    format.mSampleRate = rate;
    format.mChannelsPerFrame = channels;
    format.mBytesPerPacket = format.mBytesPerFrame = 4 * channels;
    return format;
}
