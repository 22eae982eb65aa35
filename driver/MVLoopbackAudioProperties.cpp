// The loopback driver's properties: which object has which property in which scope, their values, and the
// few that can be set.

#include "MVLoopbackAudioDevice.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

namespace {

// These are static so that the MVStringRef which stringValue hands out points at an object that
// lives as long as the library.
const MVString kManufacturer = {kMVLoopbackManufacturer};
const MVString kDeviceName = {kMVLoopbackDeviceName};
const MVString kDeviceUID = {kMVLoopbackDeviceUID};
const MVString kModelUID = {kMVLoopbackModelUID};
const MVString kResourceBundle = {""}; // the plug-in's own bundle

// The one format the device offers, whatever the current format is.
constexpr AudioStreamRangedDescription kAvailableFormat = {
    {kMVLoopbackSampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 8, 1,
     8, kMVLoopbackChannels, 32, 0},
    {kMVLoopbackSampleRate, kMVLoopbackSampleRate}};
// A single-rate range: the minimum and maximum are both 48000.
constexpr AudioValueRange kAvailableSampleRate = {kMVLoopbackSampleRate, kMVLoopbackSampleRate};

// The scopes in which HasProperty answers true.
enum class Scopes
{
    // Global scope only.
    Global,
    // Input or output scope, never global.
    InputOrOutput,
    // Any of global, input or output scope.
    GlobalInputOrOutput,
};

// One row of an object's table: the selector, the scopes in which HasProperty answers true, and
// what IsPropertySettable reports.
struct Property
{
    AudioObjectPropertySelector selector;
    Scopes scopes;
    bool settable;
};

// Every row here needs a case in plugInValue, because an unlisted selector falls into its default
// and answers the resource bundle. The same holds for each table below and its value function.
constexpr Property kPlugInProperties[] = {
    {kAudioObjectPropertyBaseClass, Scopes::Global, false},
    {kAudioObjectPropertyClass, Scopes::Global, false},
    {kAudioObjectPropertyOwner, Scopes::Global, false},
    {kAudioObjectPropertyManufacturer, Scopes::Global, false},
    {kAudioObjectPropertyOwnedObjects, Scopes::Global, false},
    {kAudioPlugInPropertyDeviceList, Scopes::Global, false},
    {kAudioPlugInPropertyTranslateUIDToDevice, Scopes::Global, false},
    {kAudioPlugInPropertyResourceBundle, Scopes::Global, false},
};

// Only the nominal sample rate is settable here; setDeviceProperty rejects every other selector.
constexpr Property kDeviceProperties[] = {
    {kAudioObjectPropertyBaseClass, Scopes::Global, false},
    {kAudioObjectPropertyClass, Scopes::Global, false},
    {kAudioObjectPropertyOwner, Scopes::Global, false},
    {kAudioObjectPropertyName, Scopes::Global, false},
    {kAudioObjectPropertyManufacturer, Scopes::Global, false},
    {kAudioObjectPropertyOwnedObjects, Scopes::GlobalInputOrOutput, false},
    {kAudioDevicePropertyDeviceUID, Scopes::Global, false},
    {kAudioDevicePropertyModelUID, Scopes::Global, false},
    {kAudioDevicePropertyTransportType, Scopes::Global, false},
    {kAudioDevicePropertyRelatedDevices, Scopes::Global, false},
    {kAudioDevicePropertyClockDomain, Scopes::Global, false},
    {kAudioDevicePropertyDeviceIsAlive, Scopes::Global, false},
    {kAudioDevicePropertyDeviceIsRunning, Scopes::Global, false},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, Scopes::InputOrOutput, false},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, Scopes::InputOrOutput, false},
    {kAudioDevicePropertyLatency, Scopes::InputOrOutput, false},
    {kAudioDevicePropertySafetyOffset, Scopes::InputOrOutput, false},
    {kAudioDevicePropertyStreams, Scopes::GlobalInputOrOutput, false},
    {kAudioObjectPropertyControlList, Scopes::Global, false},
    {kAudioDevicePropertyNominalSampleRate, Scopes::Global, true},
    {kAudioDevicePropertyAvailableNominalSampleRates, Scopes::Global, false},
    {kAudioDevicePropertyIsHidden, Scopes::Global, false},
    {kAudioDevicePropertyPreferredChannelsForStereo, Scopes::InputOrOutput, false},
    {kAudioDevicePropertyPreferredChannelLayout, Scopes::InputOrOutput, false},
    {kAudioDevicePropertyZeroTimeStampPeriod, Scopes::Global, false},
};

// Both streams share this table. The settable rows match the cases that setStreamProperty handles.
constexpr Property kStreamProperties[] = {
    {kAudioObjectPropertyBaseClass, Scopes::Global, false},
    {kAudioObjectPropertyClass, Scopes::Global, false},
    {kAudioObjectPropertyOwner, Scopes::Global, false},
    {kAudioObjectPropertyOwnedObjects, Scopes::Global, false},
    {kAudioStreamPropertyIsActive, Scopes::Global, true},
    {kAudioStreamPropertyDirection, Scopes::Global, false},
    {kAudioStreamPropertyTerminalType, Scopes::Global, false},
    {kAudioStreamPropertyStartingChannel, Scopes::Global, false},
    {kAudioStreamPropertyLatency, Scopes::Global, false},
    {kAudioStreamPropertyVirtualFormat, Scopes::Global, true},
    {kAudioStreamPropertyPhysicalFormat, Scopes::Global, true},
    {kAudioStreamPropertyAvailableVirtualFormats, Scopes::Global, false},
    {kAudioStreamPropertyAvailablePhysicalFormats, Scopes::Global, false},
};

// Only the control's value is settable, through setMuteProperty.
constexpr Property kMuteProperties[] = {
    {kAudioObjectPropertyBaseClass, Scopes::Global, false},
    {kAudioObjectPropertyClass, Scopes::Global, false},
    {kAudioObjectPropertyOwner, Scopes::Global, false},
    {kAudioObjectPropertyOwnedObjects, Scopes::Global, false},
    {kAudioControlPropertyScope, Scopes::Global, false},
    {kAudioControlPropertyElement, Scopes::Global, false},
    {kAudioBooleanControlPropertyValue, Scopes::Global, true},
};

// The five object IDs are contiguous, 1 to 5, so a range check suffices. Adding an object means
// changing this, propertiesOf and valueOf together.
bool isObject(AudioObjectID objectID)
{
    return objectID >= kObjectID_PlugIn && objectID <= kObjectID_Mute_Output_Master;
}

// An ID with no table gets an empty span, so findProperty finds nothing for it.
std::span<const Property> propertiesOf(AudioObjectID objectID)
{
    switch (objectID) {
    case kObjectID_PlugIn:
        return kPlugInProperties;
    case kObjectID_Device:
        return kDeviceProperties;
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        return kStreamProperties;
    case kObjectID_Mute_Output_Master:
        return kMuteProperties;
    default:
        return {};
    }
}

// A linear search that returns the first row with the selector. A selector listed twice in one
// table therefore answers from its first row only.
const Property* findProperty(AudioObjectID objectID, AudioObjectPropertySelector selector)
{
    for (const Property& property : propertiesOf(objectID)) {
        if (property.selector == selector)
            return &property;
    }
    return nullptr;
}

// For example, a device Streams query in output scope matches GlobalInputOrOutput, while a Latency
// query in global scope fails InputOrOutput.
bool inScopes(Scopes scopes, AudioObjectPropertyScope scope)
{
    const bool inputOrOutput =
        scope == kAudioObjectPropertyScopeInput || scope == kAudioObjectPropertyScopeOutput;
    switch (scopes) {
    case Scopes::Global:
        return scope == kAudioObjectPropertyScopeGlobal;
    case Scopes::InputOrOutput:
        return inputOrOutput;
    case Scopes::GlobalInputOrOutput:
        return inputOrOutput || scope == kAudioObjectPropertyScopeGlobal;
    }
    // Reached only for a value outside the enumeration.
    return false;
}

// The value of one property, taken at one moment.
struct Value
{
    // Tells GetPropertyData how to copy the value into the caller's buffer, and what to do when
    // the buffer is too small.
    enum class Kind
    {
        Fixed,          // exactly `size` bytes, else '!siz'
        IDList,         // `size / 4` object IDs; as many whole IDs as fit, never an error
        IfRoom,         // `size` bytes when they fit, else nothing; never an error
        Layout,         // the preferred channel layout
        UIDTranslation, // the device with the qualifier's UID
    };

    Kind kind = Kind::Fixed;
    // The byte count that GetPropertyDataSize reports. For Layout and UIDTranslation it is
    // computed separately rather than copied from bytes.
    uint32_t size = 0;
    // Sized for the largest value kept here, a ranged format description, which Value::of checks
    // at compile time. ID lists share this buffer; the longest built here is three IDs, 12 bytes.
    alignas(8) unsigned char bytes[sizeof(AudioStreamRangedDescription)] = {};
    // Layout values carry the tag and channel count instead of bytes, and writeLayout builds the
    // bytes from them.
    AudioChannelLayoutTag layoutTag = 0; // Layout
    uint32_t channels = 0;               // Layout

    // Copies a value's object bytes; for example, a uint32_t gives size 4 and a double gives 8.
    template <typename T> static Value of(const T& value, Kind kind = Kind::Fixed)
    {
        static_assert(sizeof(T) <= sizeof(Value::bytes));
        Value result;
        result.kind = kind;
        result.size = sizeof(T);
        std::memcpy(result.bytes, &value, sizeof(T));
        return result;
    }

    // Appends each ID in order, so the size is 4 bytes per ID. An empty list gives size 0, which
    // GetPropertyData answers as zero bytes.
    static Value list(std::initializer_list<AudioObjectID> ids)
    {
        Value result;
        result.kind = Kind::IDList;
        for (AudioObjectID id : ids) {
            std::memcpy(result.bytes + result.size, &id, sizeof id);
            result.size += sizeof id;
        }
        return result;
    }
};

// The value is the pointer to the static MVString, not its characters, so its size is the size of
// a pointer.
Value stringValue(const MVString& string)
{
    return Value::of(MVStringRef(&string));
}

// Reads the layout tag under the state mutex and answers the channel pair for stereo. The listed
// multichannel tags keep the default pair, 1 and 2, and Mono answers 1 and 1. Any other tag
// answers 1 and 1 when its low 16 bits, where a layout tag carries its channel count, are below 2.
Value preferredChannelsForStereo()
{
    AudioChannelLayoutTag tag;
    {
        std::lock_guard state(gDevice.stateMutex);
        tag = gDevice.layoutTag;
    }
    uint32_t channels[2] = {1, 2};
    switch (tag) {
    case kAudioChannelLayoutTag_Mono:
        channels[1] = 1;
        break;
    case kAudioChannelLayoutTag_Stereo:
    case kAudioChannelLayoutTag_Quadraphonic:
    case kAudioChannelLayoutTag_MPEG_3_0_A:
    case kAudioChannelLayoutTag_MPEG_5_0_B:
    case kAudioChannelLayoutTag_MPEG_5_1_A:
        break;
    default:
        if ((tag & 0xFFFF) < 2)
            channels[1] = 1;
        break;
    }
    // An array of two uint32_t, copied as 8 bytes.
    return Value::of(channels);
}

// Reads the channel count and the tag in one locked section, so the size reported here and the
// layout writeLayout builds come from the same format. The size is the layout header plus one
// AudioChannelDescription per channel, clamped to UINT32_MAX because it is kept in 32 bits.
Value preferredChannelLayout()
{
    Value result;
    result.kind = Value::Kind::Layout;
    std::lock_guard state(gDevice.stateMutex);
    result.channels = gDevice.format.mChannelsPerFrame;
    result.layoutTag = gDevice.layoutTag;
    const uint64_t size =
        MVChannelLayoutSize(0) + uint64_t(result.channels) * sizeof(AudioChannelDescription);
    result.size = uint32_t(std::min<uint64_t>(size, UINT32_MAX));
    return result;
}

// The default also covers the resource bundle selector, so any selector without its own case
// answers the bundle string.
Value plugInValue(AudioObjectPropertySelector selector)
{
    switch (selector) {
    case kAudioObjectPropertyBaseClass:
        return Value::of(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return Value::of(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner:
        return Value::of(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer:
        return stringValue(kManufacturer);
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyDeviceList:
        return Value::list({kObjectID_Device});
    // The answer depends on the qualifier, so only the kind and the 4-byte size are set here;
    // writeUIDTranslation finds the device when the value is read.
    case kAudioPlugInPropertyTranslateUIDToDevice: {
        Value result;
        result.kind = Value::Kind::UIDTranslation;
        result.size = sizeof(AudioObjectID);
        return result;
    }
    case kAudioPlugInPropertyResourceBundle:
    default:
        return stringValue(kResourceBundle);
    }
}

// Takes the whole address because owned objects, streams and latency depend on the scope.
Value deviceValue(const AudioObjectPropertyAddress& address)
{
    const AudioObjectPropertyScope scope = address.mScope;
    switch (address.mSelector) {
    case kAudioObjectPropertyBaseClass:
        return Value::of(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return Value::of(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner:
        return Value::of(AudioObjectID(kObjectID_PlugIn));
    case kAudioObjectPropertyName:
        return stringValue(kDeviceName);
    case kAudioObjectPropertyManufacturer:
        return stringValue(kManufacturer);
    // The mute control belongs to the output side. Global scope lists all three owned objects,
    // input scope only the input stream, and output scope the output stream and the mute control;
    // any other scope gets an empty list.
    case kAudioObjectPropertyOwnedObjects:
        if (scope == kAudioObjectPropertyScopeGlobal)
            return Value::list(
                {kObjectID_Stream_Input, kObjectID_Stream_Output, kObjectID_Mute_Output_Master});
        if (scope == kAudioObjectPropertyScopeInput)
            return Value::list({kObjectID_Stream_Input});
        if (scope == kAudioObjectPropertyScopeOutput)
            return Value::list({kObjectID_Stream_Output, kObjectID_Mute_Output_Master});
        return Value::list({});
    case kAudioDevicePropertyDeviceUID:
        return stringValue(kDeviceUID);
    case kAudioDevicePropertyModelUID:
        return stringValue(kModelUID);
    case kAudioDevicePropertyTransportType:
        return Value::of(kAudioDeviceTransportTypeVirtual);
    case kAudioDevicePropertyRelatedDevices:
        return Value::list({kObjectID_Device});
    case kAudioDevicePropertyClockDomain:
        return Value::of(uint32_t(0));
    case kAudioDevicePropertyDeviceIsAlive:
        return Value::of(uint32_t(1));
    // Running means at least one StartIO without its matching StopIO, as counted in ioClientCount.
    case kAudioDevicePropertyDeviceIsRunning: {
        std::lock_guard state(gDevice.stateMutex);
        return Value::of(uint32_t(gDevice.ioClientCount > 0 ? 1 : 0));
    }
    case kAudioDevicePropertyDeviceCanBeDefaultDevice:
    case kAudioDevicePropertyDeviceCanBeDefaultSystemDevice:
        return Value::of(uint32_t(1));
    case kAudioDevicePropertyLatency:
        // Output scope reports 1536 frames; input scope, like any other scope, reports 0.
        return Value::of(uint32_t(scope == kAudioObjectPropertyScopeOutput ? kMVLoopbackOutputLatency : 0));
    case kAudioDevicePropertySafetyOffset:
        return Value::of(uint32_t(0));
    case kAudioDevicePropertyStreams:
        if (scope == kAudioObjectPropertyScopeGlobal)
            return Value::list({kObjectID_Stream_Input, kObjectID_Stream_Output});
        if (scope == kAudioObjectPropertyScopeInput)
            return Value::list({kObjectID_Stream_Input});
        if (scope == kAudioObjectPropertyScopeOutput)
            return Value::list({kObjectID_Stream_Output});
        return Value::list({});
    case kAudioObjectPropertyControlList:
        return Value::list({kObjectID_Mute_Output_Master});
    // Locked because a performed configuration change writes the format.
    case kAudioDevicePropertyNominalSampleRate: {
        std::lock_guard state(gDevice.stateMutex);
        return Value::of(gDevice.format.mSampleRate);
    }
    case kAudioDevicePropertyAvailableNominalSampleRates:
        // A buffer smaller than the 16-byte range gets nothing and success, not a size error.
        return Value::of(kAvailableSampleRate, Value::Kind::IfRoom);
    case kAudioDevicePropertyIsHidden:
        return Value::of(uint32_t(0));
    case kAudioDevicePropertyPreferredChannelsForStereo:
        return preferredChannelsForStereo();
    case kAudioDevicePropertyPreferredChannelLayout:
        return preferredChannelLayout();
    // This is also the default, so an unlisted device selector answers the zero time stamp period,
    // 16384 frames.
    case kAudioDevicePropertyZeroTimeStampPeriod:
    default:
        return Value::of(kMVLoopbackZeroTimeStampPeriod);
    }
}

// The object ID picks the direction. Only the input stream ID counts as input, so the output
// stream answers direction 0 and a speaker terminal.
Value streamValue(AudioObjectID objectID, AudioObjectPropertySelector selector)
{
    const bool input = objectID == kObjectID_Stream_Input;
    switch (selector) {
    case kAudioObjectPropertyBaseClass:
        return Value::of(kAudioObjectClassID);
    case kAudioObjectPropertyClass:
        return Value::of(kAudioStreamClassID);
    case kAudioObjectPropertyOwner:
        return Value::of(AudioObjectID(kObjectID_Device));
    case kAudioObjectPropertyOwnedObjects:
        return Value::list({});
    case kAudioStreamPropertyIsActive: {
        std::lock_guard state(gDevice.stateMutex);
        return Value::of(uint32_t(input ? gDevice.inputStreamActive : gDevice.outputStreamActive));
    }
    case kAudioStreamPropertyDirection:
        return Value::of(uint32_t(input ? 1 : 0));
    case kAudioStreamPropertyTerminalType:
        return Value::of(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker);
    case kAudioStreamPropertyStartingChannel:
        return Value::of(uint32_t(1));
    case kAudioStreamPropertyLatency:
        return Value::of(uint32_t(0));
    case kAudioStreamPropertyVirtualFormat:
    // Both selectors answer the device's current format, the same on both streams. A requested
    // change shows here only after the host performs it.
    case kAudioStreamPropertyPhysicalFormat: {
        std::lock_guard state(gDevice.stateMutex);
        return Value::of(gDevice.format);
    }
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats:
    default:
        // The fixed offer from kAvailableFormat, whatever the current format is. A buffer too
        // small for it gets nothing.
        return Value::of(kAvailableFormat, Value::Kind::IfRoom);
    }
}

Value muteValue(AudioObjectPropertySelector selector)
{
    switch (selector) {
    case kAudioObjectPropertyBaseClass:
        return Value::of(kAudioBooleanControlClassID);
    case kAudioObjectPropertyClass:
        return Value::of(kAudioMuteControlClassID);
    case kAudioObjectPropertyOwner:
        return Value::of(AudioObjectID(kObjectID_Device));
    case kAudioObjectPropertyOwnedObjects:
        return Value::list({});
    case kAudioControlPropertyScope:
        return Value::of(kAudioObjectPropertyScopeOutput);
    case kAudioControlPropertyElement:
        return Value::of(kAudioObjectPropertyElementMain);
    case kAudioBooleanControlPropertyValue:
    // Read under the state mutex, like the writes in setMuteProperty, although the IO path reads
    // the same atomic without a lock.
    default: {
        std::lock_guard state(gDevice.stateMutex);
        return Value::of(uint32_t(gDevice.mute.load(std::memory_order_relaxed)));
    }
    }
}

// The value of a property that findProperty knows.
Value valueOf(AudioObjectID objectID, const AudioObjectPropertyAddress& address)
{
    switch (objectID) {
    case kObjectID_PlugIn:
        return plugInValue(address.mSelector);
    case kObjectID_Device:
        return deviceValue(address);
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        return streamValue(objectID, address.mSelector);
    default:
        return muteValue(address.mSelector);
    }
}

// The labels of the channels of a layout, in order; none for a layout that is not listed.
std::span<const AudioChannelLabel> channelLabels(AudioChannelLayoutTag tag)
{
    static constexpr AudioChannelLabel mono[] = {kAudioChannelLabel_Mono};
    static constexpr AudioChannelLabel stereo[] = {kAudioChannelLabel_Left, kAudioChannelLabel_Right};
    static constexpr AudioChannelLabel threeZero[] = {kAudioChannelLabel_Left, kAudioChannelLabel_Right,
                                                      kAudioChannelLabel_Center};
    static constexpr AudioChannelLabel quadraphonic[] = {kAudioChannelLabel_Left, kAudioChannelLabel_Right,
                                                         kAudioChannelLabel_LeftSurround,
                                                         kAudioChannelLabel_RightSurround};
    static constexpr AudioChannelLabel fiveZero[] = {
        kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_LeftSurround,
        kAudioChannelLabel_RightSurround, kAudioChannelLabel_Center};
    static constexpr AudioChannelLabel fiveOne[] = {
        kAudioChannelLabel_Left,      kAudioChannelLabel_Right,        kAudioChannelLabel_Center,
        kAudioChannelLabel_LFEScreen, kAudioChannelLabel_LeftSurround, kAudioChannelLabel_RightSurround};
    switch (tag) {
    case kAudioChannelLayoutTag_Mono:
        return mono;
    case kAudioChannelLayoutTag_Stereo:
        return stereo;
    case kAudioChannelLayoutTag_MPEG_3_0_A:
        return threeZero;
    case kAudioChannelLayoutTag_Quadraphonic:
        return quadraphonic;
    case kAudioChannelLayoutTag_MPEG_5_0_B:
        return fiveZero;
    case kAudioChannelLayoutTag_MPEG_5_1_A:
        return fiveOne;
    default:
        return {};
    }
}

// Builds a layout made of channel descriptions. The header's tag says descriptions are used, the
// bitmap is 0, and the count is the smaller of the tag's low 16 bits and the format's channel
// count. Only each description's label is written, and the other fields stay zero. For example,
// Stereo with 2 channels gives a count of 2 and the labels Left and Right.
OSStatus writeLayout(const Value& value, uint32_t dataSize, uint32_t* outDataSize, void* outData)
{
    const uint64_t size = MVChannelLayoutSize(0) + uint64_t(value.channels) * sizeof(AudioChannelDescription);
    // Fails when the buffer can't hold a description for every channel, even the ones the count
    // leaves out. The reported size is this same full size.
    if (dataSize < size)
        return kAudioHardwareBadPropertySizeError;
    auto* out = static_cast<unsigned char*>(outData);
    // Zeroing the whole block first leaves every field not written below, and any description past
    // the count, as zero.
    std::memset(out, 0, size);
    // Never more descriptions than the buffer was sized for.
    const uint32_t descriptions = std::min<uint32_t>(value.layoutTag & 0xFFFF, value.channels);
    const uint32_t header[3] = {kAudioChannelLayoutTag_UseChannelDescriptions, 0, descriptions};
    std::memcpy(out, header, sizeof header);
    const std::span<const AudioChannelLabel> labels = channelLabels(value.layoutTag);
    // MVChannelLayoutSize(i) is the offset of description i, whose first field is its label.
    // Labels stop at the shorter of the label list and the count.
    for (size_t i = 0; i < labels.size() && i < descriptions; ++i)
        std::memcpy(out + MVChannelLayoutSize(uint32_t(i)), &labels[i], sizeof(AudioChannelLabel));
    *outDataSize = uint32_t(size);
    return 0;
}

// The qualifier must hold exactly one MVStringRef. A UID other than the device's answers
// kAudioObjectUnknown with success, not an error.
OSStatus writeUIDTranslation(uint32_t qualifierDataSize, const void* qualifierData, uint32_t dataSize,
                             uint32_t* outDataSize, void* outData)
{
    if (!qualifierData || qualifierDataSize != sizeof(MVStringRef) || dataSize < sizeof(AudioObjectID))
        return kAudioHardwareBadPropertySizeError;
    MVStringRef uid;
    std::memcpy(&uid, qualifierData, sizeof uid);
    const AudioObjectID device =
        MVStringEqual(uid, &kDeviceUID) ? AudioObjectID(kObjectID_Device) : kAudioObjectUnknown;
    std::memcpy(outData, &device, sizeof device);
    *outDataSize = sizeof device;
    return 0;
}

// Reads a new value of exactly its size.
template <typename T> OSStatus readValue(uint32_t dataSize, const void* data, T& value)
{
    if (dataSize != sizeof(T))
        return kAudioHardwareBadPropertySizeError;
    if (!data)
        return kAudioHardwareIllegalOperationError;
    std::memcpy(&value, data, sizeof(T));
    return 0;
}

// Accepts only 48000 Hz. Setting the rate the device already has returns 0 without a request.
// Otherwise a change is queued, and the rate read back stays the old one until the host performs
// the change.
OSStatus setDeviceProperty(const AudioObjectPropertyAddress& address, uint32_t dataSize, const void* data)
{
    if (address.mSelector != kAudioDevicePropertyNominalSampleRate)
        return kAudioHardwareUnknownPropertyError;
    double rate;
    if (const OSStatus status = readValue(dataSize, data, rate))
        return status;
    if (rate != kMVLoopbackSampleRate)
        return kAudioHardwareIllegalOperationError;
    AudioStreamBasicDescription format;
    {
        std::lock_guard state(gDevice.stateMutex);
        format = gDevice.format;
    }
    if (format.mSampleRate == rate)
        return 0;
    format.mSampleRate = rate;
    return MVLoopbackAudio_RequestFormatChange(format);
}

// Checks the shape of 32-bit packed float PCM with one frame per packet; for 2 channels, bytes per
// packet and bytes per frame must both be 8. The product is taken in 64 bits so a huge channel
// count can't wrap.
bool isPackedFloat(const AudioStreamBasicDescription& format)
{
    return format.mFormatID == kAudioFormatLinearPCM &&
           format.mFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) &&
           format.mBitsPerChannel == 32 &&
           uint64_t(format.mBytesPerPacket) == 4 * uint64_t(format.mChannelsPerFrame) &&
           format.mFramesPerPacket == 1 && format.mBytesPerFrame == format.mBytesPerPacket;
}

// Scope and element are ignored, so a set on either stream lands on the device's one format or on
// that stream's active flag.
OSStatus setStreamProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                           uint32_t dataSize, const void* data)
{
    switch (address.mSelector) {
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: {
        AudioStreamBasicDescription requested;
        // The checks run in order: size and pointer first, then the packed float shape, answered
        // with the unsupported format error, then channels and rate, answered with illegal
        // operation.
        if (const OSStatus status = readValue(dataSize, data, requested))
            return status;
        if (!isPackedFloat(requested))
            return kAudioDeviceUnsupportedFormatError;
        if (requested.mChannelsPerFrame != kMVLoopbackChannels ||
            requested.mSampleRate != kMVLoopbackSampleRate)
            return kAudioHardwareIllegalOperationError;
        AudioStreamBasicDescription current;
        {
            std::lock_guard state(gDevice.stateMutex);
            current = gDevice.format;
        }
        // A byte comparison, so any differing field, mReserved included, queues a request; an
        // equal format queues none.
        if (std::memcmp(&current, &requested, sizeof current) != 0) {
            if (const OSStatus status = MVLoopbackAudio_RequestFormatChange(requested))
                return status;
        }
        // The stream's own format property, on the stream.
        MVLoopbackAudio_PropertyChanged(objectID, address.mSelector, kAudioObjectPropertyScopeGlobal);
        return 0;
    }
    case kAudioStreamPropertyIsActive: {
        uint32_t value;
        if (const OSStatus status = readValue(dataSize, data, value))
            return status;
        // Any nonzero value means active.
        const bool active = value != 0;
        bool changed = false;
        {
            std::lock_guard state(gDevice.stateMutex);
            bool& flag =
                objectID == kObjectID_Stream_Input ? gDevice.inputStreamActive : gDevice.outputStreamActive;
            changed = flag != active;
            flag = active;
        }
        // The notification is sent only when the flag changed, and only after the lock is
        // released, as PropertyChanged requires.
        if (changed)
            MVLoopbackAudio_PropertyChanged(objectID, kAudioStreamPropertyIsActive,
                                            kAudioObjectPropertyScopeGlobal);
        return 0;
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// Any nonzero value mutes. The state mutex makes the compare and the store one step among writers,
// while the IO path reads the flag with a relaxed load and no lock.
OSStatus setMuteProperty(const AudioObjectPropertyAddress& address, uint32_t dataSize, const void* data)
{
    if (address.mSelector != kAudioBooleanControlPropertyValue)
        return kAudioHardwareUnknownPropertyError;
    uint32_t value;
    if (const OSStatus status = readValue(dataSize, data, value))
        return status;
    const uint8_t mute = value != 0 ? 1 : 0;
    bool changed = false;
    {
        std::lock_guard state(gDevice.stateMutex);
        changed = gDevice.mute.load(std::memory_order_relaxed) != mute;
        gDevice.mute.store(mute, std::memory_order_relaxed);
    }
    if (changed)
        MVLoopbackAudio_PropertyChanged(kObjectID_Mute_Output_Master, kAudioBooleanControlPropertyValue,
                                        kAudioObjectPropertyScopeGlobal);
    return 0;
}

} // namespace

// Answers true only for a listed selector, in one of its scopes, in the main element. A foreign
// driver, a null address or an unknown object gives false rather than an error.
bool MVLoopbackAudio_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID objectID, int32_t,
                                 const AudioObjectPropertyAddress* address)
{
    if (!MVLoopbackAudio_IsDriver(driver) || !address || !isObject(objectID))
        return false;
    const Property* property = findProperty(objectID, address->mSelector);
    return property && inScopes(property->scopes, address->mScope) &&
           address->mElement == kAudioObjectPropertyElementMain;
}

// Unlike HasProperty, this looks only at the selector, not at the scope or element.
OSStatus MVLoopbackAudio_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                            int32_t, const AudioObjectPropertyAddress* address,
                                            bool* outIsSettable)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address || !outIsSettable)
        return kAudioHardwareIllegalOperationError;
    if (!isObject(objectID))
        return kAudioHardwareBadObjectError;
    const Property* property = findProperty(objectID, address->mSelector);
    if (!property)
        return kAudioHardwareUnknownPropertyError;
    *outIsSettable = property->settable;
    return 0;
}

// Builds the full value just to report its size, so a property that reads the state mutex takes it
// here too. If the format changes before GetPropertyData runs, the size reported here may no
// longer match. The qualifier is ignored.
OSStatus MVLoopbackAudio_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                             int32_t, const AudioObjectPropertyAddress* address, uint32_t,
                                             const void*, uint32_t* outDataSize)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address || !outDataSize)
        return kAudioHardwareIllegalOperationError;
    if (!isObject(objectID))
        return kAudioHardwareBadObjectError;
    if (!findProperty(objectID, address->mSelector))
        return kAudioHardwareUnknownPropertyError;
    *outDataSize = valueOf(objectID, *address).size;
    return 0;
}

// Copies the value according to its kind. Only Fixed, Layout and UIDTranslation values can fail on
// a short buffer.
OSStatus MVLoopbackAudio_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, int32_t,
                                         const AudioObjectPropertyAddress* address,
                                         uint32_t qualifierDataSize, const void* qualifierData,
                                         uint32_t dataSize, uint32_t* outDataSize, void* outData)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address || !outDataSize || !outData)
        return kAudioHardwareIllegalOperationError;
    if (!isObject(objectID))
        return kAudioHardwareBadObjectError;
    if (!findProperty(objectID, address->mSelector))
        return kAudioHardwareUnknownPropertyError;

    const Value value = valueOf(objectID, *address);
    switch (value.kind) {
    case Value::Kind::Fixed:
        if (dataSize < value.size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value.bytes, value.size);
        *outDataSize = value.size;
        return 0;
    case Value::Kind::IDList: {
        // Rounds the buffer down to whole IDs: a 10-byte buffer for the three owned objects takes
        // 8 bytes, two IDs.
        const uint32_t size = std::min(value.size, dataSize / uint32_t(sizeof(AudioObjectID)) *
                                                       uint32_t(sizeof(AudioObjectID)));
        std::memcpy(outData, value.bytes, size);
        *outDataSize = size;
        return 0;
    }
    case Value::Kind::IfRoom: {
        // All or nothing: for example, the 16-byte rate range into an 8-byte buffer writes 0 bytes
        // and succeeds.
        const uint32_t size = dataSize >= value.size ? value.size : 0;
        std::memcpy(outData, value.bytes, size);
        *outDataSize = size;
        return 0;
    }
    case Value::Kind::Layout:
        return writeLayout(value, dataSize, outDataSize, outData);
    case Value::Kind::UIDTranslation:
        return writeUIDTranslation(qualifierDataSize, qualifierData, dataSize, outDataSize, outData);
    }
    // Reached only for a kind outside the enumeration.
    return kAudioHardwareUnknownPropertyError;
}

// The tables and settable flags are not consulted here. Each setter rejects the selectors it
// doesn't handle, and an ID outside 1 to 5 gives a bad object error.
OSStatus MVLoopbackAudio_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID objectID, int32_t,
                                         const AudioObjectPropertyAddress* address, uint32_t, const void*,
                                         uint32_t dataSize, const void* data)
{
    if (!MVLoopbackAudio_IsDriver(driver))
        return kAudioHardwareBadObjectError;
    if (!address)
        return kAudioHardwareIllegalOperationError;
    switch (objectID) {
    case kObjectID_PlugIn:
        return kAudioHardwareUnknownPropertyError;
    case kObjectID_Device:
        return setDeviceProperty(*address, dataSize, data);
    case kObjectID_Stream_Input:
    case kObjectID_Stream_Output:
        return setStreamProperty(objectID, *address, dataSize, data);
    case kObjectID_Mute_Output_Master:
        return setMuteProperty(*address, dataSize, data);
    default:
        return kAudioHardwareBadObjectError;
    }
}
