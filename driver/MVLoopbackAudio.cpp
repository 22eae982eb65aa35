// The loopback driver's plug-in entry points: the factory, reference counting, initialisation, devices and
// clients, and configuration changes.

#include "MVLoopbackAudioDevice.h"

#include "HostClock.h"
#include "WorkQueue.h"

#include <cstdlib>
#include <memory>
#include <type_traits>

// Defined before the configuration queue, and without a destructor, so that a request the queue is still
// sending while the library is unloaded finds the device intact.
MVLoopbackAudioDevice gDevice;
// Enforces the comment above: with a trivial destructor nothing runs for gDevice at unload, so a
// queued request still being sent can touch its fields.
static_assert(std::is_trivially_destructible_v<MVLoopbackAudioDevice>);

namespace {

// These are declared ahead of the table that names them. Being in the anonymous namespace, they
// are reached from outside only through that table.
ULONG MVLoopbackAudio_AddRef(void* driver);
ULONG MVLoopbackAudio_Release(void* driver);
HRESULT MVLoopbackAudio_QueryInterface(void* driver, MVUUIDBytes uuid, void** outInterface);
OSStatus MVLoopbackAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus MVLoopbackAudio_CreateDevice(AudioServerPlugInDriverRef driver, MVDictionaryRef description,
                                      const AudioServerPlugInClientInfo* clientInfo,
                                      AudioObjectID* outDeviceID);
OSStatus MVLoopbackAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID deviceID);
OSStatus MVLoopbackAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                         const AudioServerPlugInClientInfo* clientInfo);
OSStatus MVLoopbackAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                            const AudioServerPlugInClientInfo* clientInfo);
OSStatus MVLoopbackAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                          AudioObjectID deviceID, uint64_t changeAction,
                                                          void* changeInfo);
OSStatus MVLoopbackAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                        AudioObjectID deviceID, uint64_t changeAction,
                                                        void* changeInfo);

// The host calls the driver only through this table, so its entries must follow the field order of
// AudioServerPlugInDriverInterface. The leading null fills the reserved slot before
// QueryInterface. The property and IO entries are defined in the other source files.
AudioServerPlugInDriverInterface gAudioServerPlugInDriverInterface = {
    nullptr,
    MVLoopbackAudio_QueryInterface,
    MVLoopbackAudio_AddRef,
    MVLoopbackAudio_Release,
    MVLoopbackAudio_Initialize,
    MVLoopbackAudio_CreateDevice,
    MVLoopbackAudio_DestroyDevice,
    MVLoopbackAudio_AddDeviceClient,
    MVLoopbackAudio_RemoveDeviceClient,
    MVLoopbackAudio_PerformDeviceConfigurationChange,
    MVLoopbackAudio_AbortDeviceConfigurationChange,
    MVLoopbackAudio_HasProperty,
    MVLoopbackAudio_IsPropertySettable,
    MVLoopbackAudio_GetPropertyDataSize,
    MVLoopbackAudio_GetPropertyData,
    MVLoopbackAudio_SetPropertyData,
    MVLoopbackAudio_StartIO,
    MVLoopbackAudio_StopIO,
    MVLoopbackAudio_GetZeroTimeStamp,
    MVLoopbackAudio_WillDoIOOperation,
    MVLoopbackAudio_BeginIOOperation,
    MVLoopbackAudio_DoIOOperation,
    MVLoopbackAudio_EndIOOperation,
};
// QueryInterface, the factory and IsDriver all use the address of this pointer. The host's driver
// reference therefore dereferences once to reach the table.
AudioServerPlugInDriverInterface* gAudioServerPlugInDriverInterfacePtr = &gAudioServerPlugInDriverInterface;
// The driver reference: the address of the pointer to the table.
AudioServerPlugInDriverRef const gAudioServerPlugInDriverRef = &gAudioServerPlugInDriverInterfacePtr;

// Guards the reference count only.
std::mutex gPlugIn_StateMutex;
// Stays within 0..UINT32_MAX: Release stops at 0, and both QueryInterface and AddRef stop at the
// maximum.
uint32_t gPlugIn_RefCount = 0;
// Null until Initialize stores it. It is atomic because PropertyChanged and the configuration
// queue's thread read it without a lock, and their acquire loads pair with Initialize's release
// store. While it is null, notifications are dropped and queued format requests free their
// records.
std::atomic<AudioServerPlugInHostRef> gPlugIn_Host{nullptr};

// Configuration change requests go to the host from here, never from the thread that asked for them. The
// queue's destructor joins its thread when the library is unloaded, and frees the records of requests that
// had not been sent yet.
mv::WorkQueue gConfigurationQueue;

// Records are allocated with malloc in RequestFormatChange, so ownership must end in free.
struct FreeRecord
{
    void operator()(AudioStreamBasicDescription* record) const { std::free(record); }
};
using ChangeRecord = std::unique_ptr<AudioStreamBasicDescription, FreeRecord>;

// Picks the layout tag recorded for a format's channel count. For example, 2 gives Stereo and 6
// gives MPEG 5.1 A, while 0 or more than 6 gives Unknown. channelLabels lists labels for exactly
// these six tags, so the two must change together.
AudioChannelLayoutTag layoutTagForChannels(uint32_t channels)
{
    switch (channels) {
    case 1:
        return kAudioChannelLayoutTag_Mono;
    case 2:
        return kAudioChannelLayoutTag_Stereo;
    case 3:
        return kAudioChannelLayoutTag_MPEG_3_0_A;
    case 4:
        return kAudioChannelLayoutTag_Quadraphonic;
    case 5:
        return kAudioChannelLayoutTag_MPEG_5_0_B;
    case 6:
        return kAudioChannelLayoutTag_MPEG_5_1_A;
    default:
        return kAudioChannelLayoutTag_Unknown;
    }
}

// Hands out the one driver reference for the IUnknown and driver interface UUIDs, and counts a
// reference for it. A foreign driver pointer, a null out-pointer or any other UUID fails before
// the count changes.
HRESULT MVLoopbackAudio_QueryInterface(void* driver, MVUUIDBytes uuid, void** outInterface)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!outInterface)
        return kAudioHardwareIllegalOperationError;
    // The UUID arrives as its bytes, which are the UUID itself here: there is no conversion that could fail.
    if (!MVUUIDEqual(uuid, IUnknownUUID) && !MVUUIDEqual(uuid, kAudioServerPlugInDriverInterfaceUUID))
        return E_NOINTERFACE;
    {
        std::lock_guard lock(gPlugIn_StateMutex);
        // Saturates like AddRef instead of wrapping to 0.
        if (gPlugIn_RefCount < UINT32_MAX)
            ++gPlugIn_RefCount;
    }
    *outInterface = gAudioServerPlugInDriverRef;
    return 0;
}

// Answers the count after the increment. A pointer that is not the driver reference gets 0 and
// leaves the count alone.
ULONG MVLoopbackAudio_AddRef(void* driver)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return 0;
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount < UINT32_MAX)
        ++gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// Answers the count after the decrement. A Release at 0 leaves the count at 0, and a foreign
// pointer gets 0.
ULONG MVLoopbackAudio_Release(void* driver)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return 0;
    // Nothing is freed at 0: every object of the driver is static.
    std::lock_guard lock(gPlugIn_StateMutex);
    if (gPlugIn_RefCount > 0)
        --gPlugIn_RefCount;
    return gPlugIn_RefCount;
}

// Keeps the host for later notifications and requests, then derives the clock rate from the
// current format. At the default 48000 Hz that is 1e9 / 48000 ≈ 20833.33 host ticks per frame.
OSStatus MVLoopbackAudio_Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    gPlugIn_Host.store(host, std::memory_order_release);
    // The state mutex comes first, then the clock lock; StartIO and
    // PerformDeviceConfigurationChange keep the same order.
    std::lock_guard state(gDevice.stateMutex);
    std::lock_guard clock(gDevice.clockLock);
    gDevice.hostTicksPerFrame = mv::HostClock::ticksPerFrame(gDevice.format.mSampleRate);
    return 0;
}

// The driver's one device is fixed, so creating or destroying devices is refused even for the real
// driver reference.
OSStatus MVLoopbackAudio_CreateDevice(AudioServerPlugInDriverRef driver, MVDictionaryRef,
                                      const AudioServerPlugInClientInfo*, AudioObjectID*)
{
    return MVLoopbackAudio_IsDriver(driver) ? kAudioHardwareUnsupportedOperationError
                                            : kAudioHardwareBadObjectError;
}

OSStatus MVLoopbackAudio_DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID)
{
    return MVLoopbackAudio_IsDriver(driver) ? kAudioHardwareUnsupportedOperationError
                                            : kAudioHardwareBadObjectError;
}

// No per-client state is kept: adding or removing a client only checks that the call names this
// driver and its device.
OSStatus MVLoopbackAudio_AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                         const AudioServerPlugInClientInfo*)
{
    if (!MVLoopbackAudio_IsDriver(driver) || deviceID != kObjectID_Device)
        return kAudioHardwareBadObjectError;
    return 0;
}

OSStatus MVLoopbackAudio_RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                            const AudioServerPlugInClientInfo*)
{
    if (!MVLoopbackAudio_IsDriver(driver) || deviceID != kObjectID_Device)
        return kAudioHardwareBadObjectError;
    return 0;
}

// Applies a format change the host agreed to, using a record that RequestFormatChange queued. The
// record is taken into ownership before any check, so every return, error returns included, frees
// it.
OSStatus MVLoopbackAudio_PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                          AudioObjectID deviceID, uint64_t changeAction,
                                                          void* changeInfo)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    // The record was allocated by this driver for this request; whatever the answer, it is not used again.
    const ChangeRecord record(static_cast<AudioStreamBasicDescription*>(changeInfo));
    if (deviceID != kObjectID_Device || changeAction != kMVLoopbackChangeActionSetFormat)
        return kAudioHardwareBadObjectError;
    // A null record frees nothing and changes nothing.
    if (!record)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard state(gDevice.stateMutex);
    // The format and its layout tag change together under the state mutex, so property reads see a
    // matching pair.
    gDevice.format = *record;
    gDevice.layoutTag = layoutTagForChannels(record->mChannelsPerFrame);
    // This lock is taken while the state mutex is still held, which keeps the lock order. The zero
    // time stamp takes only this lock and then runs at the new rate.
    std::lock_guard clock(gDevice.clockLock);
    gDevice.hostTicksPerFrame = mv::HostClock::ticksPerFrame(record->mSampleRate);
    return 0;
}

// The host declined the change, so the record is freed on return and the device keeps its format.
OSStatus MVLoopbackAudio_AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver,
                                                        AudioObjectID deviceID, uint64_t, void* changeInfo)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    const ChangeRecord record(static_cast<AudioStreamBasicDescription*>(changeInfo));
    return deviceID == kObjectID_Device ? 0 : kAudioHardwareBadObjectError;
}

} // namespace

// Compares addresses only, against the one reference that the factory and QueryInterface hand out.
bool MVLoopbackAudio_IsDriver(const void* driver)
{
    return driver == gAudioServerPlugInDriverRef;
}

// Notifies the host of a single address in the main element. It does nothing before Initialize has
// stored a host, or when the host has no PropertiesChanged.
void MVLoopbackAudio_PropertyChanged(AudioObjectID objectID, AudioObjectPropertySelector selector,
                                     AudioObjectPropertyScope scope)
{
    const AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire);
    if (!host || !host->PropertiesChanged)
        return;
    const AudioObjectPropertyAddress address = {selector, scope, kAudioObjectPropertyElementMain};
    host->PropertiesChanged(host, objectID, 1, &address);
}

// Copies the format into a malloc'd record and queues its sending, so the caller returns before
// the host acts. The device's format changes only later, when the host calls
// PerformDeviceConfigurationChange.
OSStatus MVLoopbackAudio_RequestFormatChange(const AudioStreamBasicDescription& format)
{
    ChangeRecord record(
        static_cast<AudioStreamBasicDescription*>(std::malloc(sizeof(AudioStreamBasicDescription))));
    if (!record)
        return kAudioHardwareIllegalOperationError;
    *record = format;
    // Both tasks capture the raw pointer. The first passes the record to the host, or frees it if
    // there is no host. The second frees it if the request is never sent, as when the queue is
    // destroyed first.
    AudioStreamBasicDescription* const change = record.get();
    try {
        gConfigurationQueue.post(
            [change] {
                const AudioServerPlugInHostRef host = gPlugIn_Host.load(std::memory_order_acquire);
                if (host && host->RequestDeviceConfigurationChange)
                    host->RequestDeviceConfigurationChange(host, kObjectID_Device,
                                                           kMVLoopbackChangeActionSetFormat, change);
                else
                    std::free(change); // no host to perform the change
            },
            [change] { std::free(change); });
    } catch (...) {
        return kAudioHardwareIllegalOperationError; // the record is freed on leaving
    }
    record.release(); // now owned by the queue, then by the host
    return 0;
}

// The library's one export hands out the driver reference only for the plug-in type UUID, and it
// does not count a reference. A null or any other UUID gets null.
extern "C" void* MVLoopbackAudio_Create(MVAllocatorRef, MVUUIDRef requestedTypeUUID)
{
    if (requestedTypeUUID && MVUUIDEqual(*requestedTypeUUID, kAudioServerPlugInTypeUUID))
        return gAudioServerPlugInDriverRef;
    return nullptr;
}
