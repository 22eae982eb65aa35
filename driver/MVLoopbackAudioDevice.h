#pragma once

// State and entry points shared by the driver's source files. Nothing here is exported from the library.

#include "MVLoopbackAudio.h"

#include <atomic>
#include <mutex>

// The one device. Lock order: the state mutex before the clock lock, never the other way round.
struct MVLoopbackAudioDevice
{
    // Guards the layout tag, the format, the IO client count and the two stream-active flags, and every
    // write of the mute flag.
    std::mutex stateMutex;
    // Guards the clock fields. Writers (Initialize, StartIO, a performed configuration change) hold the
    // state mutex too; the zero time stamp takes only this lock.
    std::mutex clockLock;

    AudioChannelLayoutTag layoutTag = kAudioChannelLayoutTag_Stereo;
    AudioStreamBasicDescription format = {kMVLoopbackSampleRate,
                                          kAudioFormatLinearPCM,
                                          kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
                                          8,
                                          1,
                                          8,
                                          kMVLoopbackChannels,
                                          32,
                                          0};
    uint32_t ioClientCount = 0;

    // Clock fields.
    double hostTicksPerFrame = 0.0;
    uint64_t periodCounter = 0;
    uint64_t anchorHostTime = 0;
    uint64_t seed = 1;

    bool inputStreamActive = true;
    bool outputStreamActive = true;
    // Read without a lock on the IO path, so it is atomic; written under the state mutex.
    std::atomic<uint8_t> mute{0};

    // The ring of kMVLoopbackRingFrames interleaved stereo frames; present exactly while IO runs.
    std::atomic<float*> ring{nullptr};
};

extern MVLoopbackAudioDevice gDevice;

// True when the argument is the driver reference the factory hands out.
bool MVLoopbackAudio_IsDriver(const void* driver);

// Sends one changed property address of one object to the host. Call without the state mutex held.
void MVLoopbackAudio_PropertyChanged(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                     AudioObjectPropertyScope scope);

// Asks the host, from the configuration queue, to make the format the device's format. Answers 0 when the
// request was queued.
OSStatus MVLoopbackAudio_RequestFormatChange(const AudioStreamBasicDescription& format);

// Property operations (MVLoopbackAudioProperties.cpp)
bool MVLoopbackAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, int32_t clientPID,
                                 const AudioObjectPropertyAddress* address);
OSStatus MVLoopbackAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                            int32_t clientPID, const AudioObjectPropertyAddress* address,
                                            bool* outIsSettable);
OSStatus MVLoopbackAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                             int32_t clientPID, const AudioObjectPropertyAddress* address,
                                             uint32_t qualifierDataSize, const void* qualifierData,
                                             uint32_t* outDataSize);
OSStatus MVLoopbackAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                         int32_t clientPID, const AudioObjectPropertyAddress* address,
                                         uint32_t qualifierDataSize, const void* qualifierData,
                                         uint32_t dataSize, uint32_t* outDataSize, void* outData);
OSStatus MVLoopbackAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                         int32_t clientPID, const AudioObjectPropertyAddress* address,
                                         uint32_t qualifierDataSize, const void* qualifierData,
                                         uint32_t dataSize, const void* data);

// IO operations (MVLoopbackAudioIO.cpp)
OSStatus MVLoopbackAudio_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                 uint32_t clientID);
OSStatus MVLoopbackAudio_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t clientID);
OSStatus MVLoopbackAudio_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                          uint32_t clientID, double* outSampleTime, uint64_t* outHostTime,
                                          uint64_t* outSeed);
OSStatus MVLoopbackAudio_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                           uint32_t clientID, uint32_t operationID, bool* outWillDo,
                                           bool* outWillDoInPlace);
OSStatus MVLoopbackAudio_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                          uint32_t clientID, uint32_t operationID, uint32_t ioBufferFrameSize,
                                          const AudioServerPlugInIOCycleInfo* cycleInfo);
OSStatus MVLoopbackAudio_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                       AudioObjectID streamID, uint32_t clientID, uint32_t operationID,
                                       uint32_t ioBufferFrameSize,
                                       const AudioServerPlugInIOCycleInfo* cycleInfo, void* ioMainBuffer,
                                       void* ioSecondaryBuffer);
OSStatus MVLoopbackAudio_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                        uint32_t clientID, uint32_t operationID, uint32_t ioBufferFrameSize,
                                        const AudioServerPlugInIOCycleInfo* cycleInfo);
