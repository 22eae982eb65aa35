#pragma once

// The audio server plug-in interface as the loopback driver and its host use it.
//
// This header is this project's own: it declares the function tables, identifiers, four-character codes,
// status codes and structures that the loopback driver needs, and nothing more. There is no audio server on
// this system that loads such plug-ins, so binary compatibility with any other implementation of the
// interface is not a goal; only the driver and the host that loads it (the test host) must agree.
//
// Values marked "chosen here" are not fixed by the interface as the driver knows it; each comment says why
// the chosen value works.
//
// Stand-ins for the platform's core types: the interface passes strings, UUIDs and an allocator by
// reference. Here
//  - a string reference (MVStringRef) is a pointer to an immortal MVString holding NUL-terminated UTF-8;
//    the strings the driver hands out are constants that are never copied and never released, and the
//    strings a host passes in (the UID translation's qualifier) stay owned by the host;
//  - a UUID is its 16 bytes (MVUUIDBytes) and a UUID reference points at those bytes, owned by the caller;
//  - the allocator reference is an opaque pointer that the driver ignores;
//  - a device description (a dictionary on the platform) is an opaque reference: the driver creates no
//    devices on request and never reads one.
// No reference counting is needed, because the driver neither keeps nor releases any of these.

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------------------------------------
// Basic types

using OSStatus = int32_t;
using HRESULT = int32_t;
using ULONG = uint32_t;
using AudioObjectID = uint32_t;
using AudioClassID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;
using AudioChannelLayoutTag = uint32_t;
using AudioChannelLabel = uint32_t;
using AudioFormatID = uint32_t;
using AudioFormatFlags = uint32_t;

// A four-character code: the four characters, the first in the most significant byte.
constexpr uint32_t MVFourCharCode(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// ---------------------------------------------------------------------------------------------------------
// Stand-ins for strings, UUIDs and allocators (see the top of the file)

struct MVString
{
    const char* utf8;
};
using MVStringRef = const MVString*;

// True when both references are present and hold the same bytes (plain comparison, no options).
inline bool MVStringEqual(MVStringRef a, MVStringRef b)
{
    return a && b && a->utf8 && b->utf8 && std::strcmp(a->utf8, b->utf8) == 0;
}

struct MVUUIDBytes
{
    uint8_t bytes[16];
};
using MVUUIDRef = const MVUUIDBytes*;

inline bool MVUUIDEqual(const MVUUIDBytes& a, const MVUUIDBytes& b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

using MVAllocatorRef = const void*;

struct MVDictionary;
using MVDictionaryRef = const MVDictionary*;

static_assert(sizeof(MVUUIDBytes) == 16);
static_assert(sizeof(MVStringRef) == 8, "a string reference is 8 bytes in property data");

// ---------------------------------------------------------------------------------------------------------
// UUIDs

// The plug-in type that the factory creates.
constexpr MVUUIDBytes kAudioServerPlugInTypeUUID = {
    {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB}};
// The driver interface (the function table below).
constexpr MVUUIDBytes kAudioServerPlugInDriverInterfaceUUID = {
    {0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17}};
// The base interface every object answers.
constexpr MVUUIDBytes IUnknownUUID = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---------------------------------------------------------------------------------------------------------
// Status codes

constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(MVFourCharCode("!obj"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(MVFourCharCode("nope"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(MVFourCharCode("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(MVFourCharCode("!siz"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(MVFourCharCode("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(MVFourCharCode("!dat"));

// ---------------------------------------------------------------------------------------------------------
// Objects, classes and property addresses

constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr AudioClassID kAudioObjectClassID = MVFourCharCode("aobj");
constexpr AudioClassID kAudioPlugInClassID = MVFourCharCode("aplg");
constexpr AudioClassID kAudioDeviceClassID = MVFourCharCode("adev");
constexpr AudioClassID kAudioStreamClassID = MVFourCharCode("astr");
constexpr AudioClassID kAudioMuteControlClassID = MVFourCharCode("mute");
constexpr AudioClassID kAudioBooleanControlClassID = MVFourCharCode("togl");

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = MVFourCharCode("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = MVFourCharCode("outp");
// Chosen here: the input scope's code. Any value other than the global and output scopes works; the
// four-character code "inpt" matches the style of the other two.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = MVFourCharCode("inpt");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

struct AudioObjectPropertyAddress
{
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

// Properties of every object
constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = MVFourCharCode("bcls");
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = MVFourCharCode("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = MVFourCharCode("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = MVFourCharCode("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = MVFourCharCode("lmak");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = MVFourCharCode("ownd");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = MVFourCharCode("ctrl");

// Plug-in properties
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = MVFourCharCode("dev#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = MVFourCharCode("uidd");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = MVFourCharCode("rsrc");

// Device properties
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = MVFourCharCode("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = MVFourCharCode("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = MVFourCharCode("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = MVFourCharCode("akin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = MVFourCharCode("clkd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = MVFourCharCode("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = MVFourCharCode("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = MVFourCharCode("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice =
    MVFourCharCode("sflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = MVFourCharCode("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = MVFourCharCode("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = MVFourCharCode("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = MVFourCharCode("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    MVFourCharCode("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = MVFourCharCode("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = MVFourCharCode("dch2");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = MVFourCharCode("srnd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = MVFourCharCode("ring");

constexpr uint32_t kAudioDeviceTransportTypeVirtual = MVFourCharCode("virt");

// Stream properties
constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = MVFourCharCode("sact");
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = MVFourCharCode("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = MVFourCharCode("term");
constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = MVFourCharCode("schn");
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = MVFourCharCode("ltnc");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = MVFourCharCode("sfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = MVFourCharCode("pft ");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = MVFourCharCode("sfma");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = MVFourCharCode("pfta");

constexpr uint32_t kAudioStreamTerminalTypeMicrophone = MVFourCharCode("micr");
constexpr uint32_t kAudioStreamTerminalTypeSpeaker = MVFourCharCode("spkr");

// Control properties
constexpr AudioObjectPropertySelector kAudioControlPropertyScope = MVFourCharCode("cscp");
constexpr AudioObjectPropertySelector kAudioControlPropertyElement = MVFourCharCode("celm");
constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = MVFourCharCode("bcvl");

// ---------------------------------------------------------------------------------------------------------
// Formats

constexpr AudioFormatID kAudioFormatLinearPCM = MVFourCharCode("lpcm");
// The flags of packed 32-bit float samples are 9: the float bit and the packed bit. The two bits are 1 and
// 8, the only way to make 9 of two flags.
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 8;
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 32;

struct AudioStreamBasicDescription
{
    double mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioValueRange
{
    double mMinimum;
    double mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioStreamRangedDescription
{
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

// ---------------------------------------------------------------------------------------------------------
// Channel layouts: a tag holds a layout code in its upper 16 bits and the channel count in its lower 16 bits.

constexpr AudioChannelLayoutTag MVChannelLayoutTag(uint32_t code, uint32_t channels)
{
    return (code << 16) | channels;
}

constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Mono = MVChannelLayoutTag(100, 1);
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Stereo = MVChannelLayoutTag(101, 2);
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Quadraphonic = MVChannelLayoutTag(108, 4);
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_3_0_A = MVChannelLayoutTag(113, 3);
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_0_B = MVChannelLayoutTag(118, 5);
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_MPEG_5_1_A = MVChannelLayoutTag(121, 6);
// Chosen here: the "unknown layout" tag. Its lower 16 bits are 0, so every rule that reads the channel
// count from a tag sees no channels (no descriptions, and the first channel twice for stereo).
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Unknown = 0xFFFF0000u;

constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
constexpr AudioChannelLabel kAudioChannelLabel_Right = 2;
constexpr AudioChannelLabel kAudioChannelLabel_Center = 3;
constexpr AudioChannelLabel kAudioChannelLabel_LFEScreen = 4;
constexpr AudioChannelLabel kAudioChannelLabel_LeftSurround = 5;
constexpr AudioChannelLabel kAudioChannelLabel_RightSurround = 6;
constexpr AudioChannelLabel kAudioChannelLabel_Mono = 42;

struct AudioChannelDescription
{
    AudioChannelLabel mChannelLabel;
    uint32_t mChannelFlags;
    float mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// A layout is a 12-byte header followed by mNumberChannelDescriptions descriptions.
struct AudioChannelLayout
{
    AudioChannelLayoutTag mChannelLayoutTag;
    uint32_t mChannelBitmap;
    uint32_t mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};
static_assert(offsetof(AudioChannelLayout, mChannelDescriptions) == 12);

constexpr uint32_t MVChannelLayoutSize(uint32_t descriptions)
{
    return uint32_t(offsetof(AudioChannelLayout, mChannelDescriptions)) +
           descriptions * uint32_t(sizeof(AudioChannelDescription));
}

// ---------------------------------------------------------------------------------------------------------
// IO

constexpr uint32_t kAudioServerPlugInIOOperationWriteMix = MVFourCharCode("rite");
constexpr uint32_t kAudioServerPlugInIOOperationReadInput = MVFourCharCode("read");
// Chosen here: the mix-output operation, one the driver does not perform. Any code other than the two above
// works.
constexpr uint32_t kAudioServerPlugInIOOperationMixOutput = MVFourCharCode("mixo");

// Chosen here: a time stamp carries a sample time and a host time; the driver reads only the sample time.
struct AudioTimeStamp
{
    double mSampleTime;
    uint64_t mHostTime;
};
static_assert(sizeof(AudioTimeStamp) == 16);

// Chosen here: the layout of the IO cycle information. The driver reads only the input time's sample time
// (ReadInput) and the output time's sample time (WriteMix).
struct AudioServerPlugInIOCycleInfo
{
    uint64_t mIOCycleCounter;
    uint32_t mNominalIOBufferFrameSize;
    uint32_t mReserved;
    AudioTimeStamp mInputTime;
    AudioTimeStamp mOutputTime;
};
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 48);

// Chosen here: what the host tells about a client. The driver keeps no client bookkeeping and reads none of
// it.
struct AudioServerPlugInClientInfo
{
    uint32_t mClientID;
    int32_t mProcessID;
};

// ---------------------------------------------------------------------------------------------------------
// Host and driver function tables

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// Chosen here: the host table holds only the two calls the driver makes.
struct AudioServerPlugInHostInterface
{
    OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID,
                                  uint32_t numberAddresses, const AudioObjectPropertyAddress* addresses);
    OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                 uint64_t changeAction, void* changeInfo);
};

struct AudioServerPlugInDriverInterface;
// A driver reference is the address of a pointer to the driver's function table.
using AudioServerPlugInDriverRef = AudioServerPlugInDriverInterface**;

// The slots in their fixed order; slot 0 is reserved and null.
struct AudioServerPlugInDriverInterface
{
    void* _reserved;
    HRESULT (*QueryInterface)(void* driver, MVUUIDBytes uuid, void** outInterface);
    ULONG (*AddRef)(void* driver);
    ULONG (*Release)(void* driver);
    OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
    OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, MVDictionaryRef description,
                             const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceID);
    OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID);
    OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                   const AudioServerPlugInClientInfo* clientInfo);
    OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                                 uint64_t changeAction, void* changeInfo);
    OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                               uint64_t changeAction, void* changeInfo);
    bool (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, int32_t clientProcessID,
                        const AudioObjectPropertyAddress* address);
    OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                   int32_t clientProcessID, const AudioObjectPropertyAddress* address,
                                   bool* outIsSettable);
    OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                    int32_t clientProcessID, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierDataSize, const void* qualifierData,
                                    uint32_t* outDataSize);
    OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                int32_t clientProcessID, const AudioObjectPropertyAddress* address,
                                uint32_t qualifierDataSize, const void* qualifierData, uint32_t dataSize,
                                uint32_t* outDataSize, void* outData);
    OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID,
                                int32_t clientProcessID, const AudioObjectPropertyAddress* address,
                                uint32_t qualifierDataSize, const void* qualifierData, uint32_t dataSize,
                                const void* data);
    OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t clientID);
    OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t clientID);
    OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t clientID,
                                 double* outSampleTime, uint64_t* outHostTime, uint64_t* outSeed);
    OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                                  uint32_t clientID, uint32_t operationID, bool* outWillDo,
                                  bool* outWillDoInPlace);
    OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t clientID,
                                 uint32_t operationID, uint32_t ioBufferFrameSize,
                                 const AudioServerPlugInIOCycleInfo* cycleInfo);
    OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID,
                              AudioObjectID streamID, uint32_t clientID, uint32_t operationID,
                              uint32_t ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* cycleInfo,
                              void* ioMainBuffer, void* ioSecondaryBuffer);
    OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceID, uint32_t clientID,
                               uint32_t operationID, uint32_t ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* cycleInfo);
};
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*), "23 slots");

// The factory a plug-in exports: answers a driver reference for the plug-in type, else null.
using AudioServerPlugInFactoryFunction = void* (*)(MVAllocatorRef allocator, MVUUIDRef requestedTypeUUID);
