// The loopback driver's running half: starting and stopping IO, the device clock the host follows through
// zero time stamps, and the ring through which output comes back at the input.

#include "MVLoopbackAudioDevice.h"

#include "HostClock.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kRingFloats = kMVLoopbackRingFrames * kMVLoopbackChannels;
static_assert((kMVLoopbackRingFrames & (kMVLoopbackRingFrames - 1)) == 0,
              "the slot mask needs a power of two");
// ((T + i) x 2) & kSlotMask is the index of the left sample of frame slot (T + i) mod the ring length.
constexpr uint64_t kSlotMask = (uint64_t(kMVLoopbackRingFrames) * 2 - 1) & ~uint64_t(1);
static_assert(kSlotMask == 0x7FFE);

bool isDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceID)
{
    return MVLoopbackAudio_IsDriver(driver) && deviceID == kObjectID_Device;
}

// The frame a cycle's sample time stands for. A time that is no frame number (negative, not a number, or too
// large for 64 bits) has none.
bool frameAt(double sampleTime, uint64_t& frame)
{
    if (!(sampleTime >= 0.0 && sampleTime < 18446744073709551616.0))
        return false;
    frame = uint64_t(sampleTime);
    return true;
}

// Adds the client's frames into the ring (unless muted), then silences the client's buffer.
void writeMix(float* ring, uint64_t firstFrame, uint32_t frames, float* buffer, bool muted)
{
    if (!muted) {
        for (uint32_t i = 0; i < frames; ++i) {
            const uint64_t slot = ((firstFrame + i) * 2) & kSlotMask;
            ring[slot] += buffer[2 * i];
            ring[slot + 1] += buffer[2 * i + 1];
        }
    }
    std::memset(buffer, 0, size_t(frames) * kMVLoopbackChannels * sizeof(float));
}

// Hands the ring's frames to the client (silence when muted) and clears them in either case.
void readInput(float* ring, uint64_t firstFrame, uint32_t frames, float* buffer, bool muted)
{
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t slot = ((firstFrame + i) * 2) & kSlotMask;
        buffer[2 * i] = muted ? 0.0f : ring[slot];
        buffer[2 * i + 1] = muted ? 0.0f : ring[slot + 1];
        ring[slot] = 0.0f;
        ring[slot + 1] = 0.0f;
    }
}

} // namespace

OSStatus MVLoopbackAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    std::lock_guard state(gDevice.stateMutex);
    if (gDevice.ioClientCount == UINT32_MAX)
        return kAudioHardwareIllegalOperationError;
    if (gDevice.ioClientCount == 0) {
        auto* ring = static_cast<float*>(std::calloc(kRingFloats, sizeof(float)));
        if (!ring)
            return kAudioHardwareIllegalOperationError; // still stopped
        gDevice.ring.store(ring, std::memory_order_release);
        std::lock_guard clock(gDevice.clockLock);
        gDevice.seed = 1;
        gDevice.periodCounter = 0;
        gDevice.anchorHostTime = mv::HostClock::now();
    }
    ++gDevice.ioClientCount;
    return 0;
}

OSStatus MVLoopbackAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    std::lock_guard state(gDevice.stateMutex);
    if (gDevice.ioClientCount == 0)
        return kAudioHardwareIllegalOperationError;
    if (gDevice.ioClientCount == 1)
        std::free(gDevice.ring.exchange(nullptr, std::memory_order_acq_rel));
    --gDevice.ioClientCount;
    return 0;
}

OSStatus MVLoopbackAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t,
                                          double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    std::lock_guard clock(gDevice.clockLock);
    const uint64_t now = mv::HostClock::now();
    const double ticksPerPeriod = gDevice.hostTicksPerFrame * kMVLoopbackZeroTimeStampPeriod;
    // At most one period per call: a host that asks rarely catches up over several calls.
    if (gDevice.anchorHostTime + uint64_t(double(gDevice.periodCounter + 1) * ticksPerPeriod) <= now)
        ++gDevice.periodCounter;
    if (outSampleTime)
        *outSampleTime = double(gDevice.periodCounter * kMVLoopbackZeroTimeStampPeriod);
    if (outHostTime)
        *outHostTime =
            uint64_t(double(gDevice.anchorHostTime) + double(gDevice.periodCounter) * ticksPerPeriod);
    if (outSeed)
        *outSeed = gDevice.seed;
    return 0;
}

OSStatus MVLoopbackAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                           uint32_t, uint32_t operationID, bool* outWillDo,
                                           bool* outWillDoInPlace)
{
    if (!isDevice(driver, deviceID))
        return kAudioHardwareBadObjectError;
    if (outWillDo)
        *outWillDo = operationID == kAudioServerPlugInIOOperationWriteMix ||
                     operationID == kAudioServerPlugInIOOperationReadInput;
    if (outWillDoInPlace)
        *outWillDoInPlace = true;
    return 0;
}

OSStatus MVLoopbackAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t,
                                          uint32_t, uint32_t, const AudioServerPlugInIOCycleInfo*)
{
    return isDevice(driver, deviceID) ? 0 : kAudioHardwareBadObjectError;
}

OSStatus MVLoopbackAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                       AudioObjectID streamID, uint32_t, uint32_t operationID,
                                       uint32_t ioBufferFrameSize,
                                       const AudioServerPlugInIOCycleInfo* cycleInfo, void* ioMainBuffer,
                                       void*)
{
    if (!isDevice(driver, deviceID) ||
        (streamID != kObjectID_Stream_Input && streamID != kObjectID_Stream_Output))
        return kAudioHardwareBadObjectError;
    const bool write = operationID == kAudioServerPlugInIOOperationWriteMix;
    if (!write && operationID != kAudioServerPlugInIOOperationReadInput)
        return 0;
    // More frames than the ring holds would wrap onto themselves within one call.
    if (!cycleInfo || (!ioMainBuffer && ioBufferFrameSize > 0) || ioBufferFrameSize > kMVLoopbackRingFrames)
        return kAudioHardwareIllegalOperationError;
    uint64_t firstFrame = 0;
    if (!frameAt(write ? cycleInfo->mOutputTime.mSampleTime : cycleInfo->mInputTime.mSampleTime, firstFrame))
        return kAudioHardwareIllegalOperationError;
    // The ring exists only between the first StartIO and the last StopIO; the host does no IO outside.
    float* const ring = gDevice.ring.load(std::memory_order_acquire);
    if (!ring)
        return kAudioHardwareIllegalOperationError;
    const bool muted = gDevice.mute.load(std::memory_order_relaxed) != 0;
    auto* buffer = static_cast<float*>(ioMainBuffer);
    if (write)
        writeMix(ring, firstFrame, ioBufferFrameSize, buffer, muted);
    else
        readInput(ring, firstFrame, ioBufferFrameSize, buffer, muted);
    return 0;
}

OSStatus MVLoopbackAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t,
                                        uint32_t, uint32_t, const AudioServerPlugInIOCycleInfo*)
{
    return isDevice(driver, deviceID) ? 0 : kAudioHardwareBadObjectError;
}
