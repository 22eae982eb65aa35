#pragma once

// The loopback audio driver: one virtual device whose output comes back at its input.
//
// The library exports one symbol, the factory MVLoopbackAudio_Create. Everything else is reached through the
// driver interface table that the factory's driver reference points at (see AudioServerPlugIn.h).

#include "AudioServerPlugIn.h"

// The driver's objects. Their IDs are fixed for the life of the library.
enum : AudioObjectID
{
    kObjectID_PlugIn = 1,
    kObjectID_Device = 2,
    kObjectID_Stream_Input = 3,
    kObjectID_Stream_Output = 4,
    kObjectID_Mute_Output_Master = 5,
};

// The device's identity, as its string properties answer it.
inline constexpr const char* kMVLoopbackDeviceName = "Mirvane Audio Driver";
inline constexpr const char* kMVLoopbackManufacturer = "Tessaly, Inc.";
inline constexpr const char* kMVLoopbackDeviceUID = "us.tessaly.mirvane.audiodriver_v2_0";
inline constexpr const char* kMVLoopbackModelUID = "MirvaneAudioDriver_ModelUID";

// Frames between two zero time stamps, and frames in the ring that carries output back to input.
constexpr uint32_t kMVLoopbackZeroTimeStampPeriod = 16384;
constexpr uint32_t kMVLoopbackRingFrames = 16384;
constexpr uint32_t kMVLoopbackChannels = 2;
// The output latency the device reports, in frames.
constexpr uint32_t kMVLoopbackOutputLatency = 1536;
// The one sample rate the device runs at.
constexpr double kMVLoopbackSampleRate = 48000.0;

// The configuration change the driver asks its host for: the change record is a heap-allocated
// AudioStreamBasicDescription (allocated with malloc) that Perform or Abort frees.
constexpr uint64_t kMVLoopbackChangeActionSetFormat = 1;

extern "C" __attribute__((visibility("default"))) void* MVLoopbackAudio_Create(MVAllocatorRef allocator,
                                                                               MVUUIDRef requestedTypeUUID);
