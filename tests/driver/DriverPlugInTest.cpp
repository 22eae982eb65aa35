// The loopback driver as its host sees it: the factory and reference counting, the object tree and every
// property, the answers to bad arguments, and the settable properties with the changes they ask for.

#include "LoopbackDriverTest.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Loads the driver library through DriverHost and checks it the way a host would: first the
// factory, the reference counts and the refused calls, then a table of every expected property,
// driven through the fixture's calls(), driver and host members. Every property check compares
// both the status and the exact bytes and size written against sentinel-filled buffers. The
// settable properties come last. Mute and active flags write at once and notify only on change.
// Format and rate writes only queue a request that the host must take and perform before anything
// changes. Two tests reset the host and call SetUp again, so they count on each load starting from
// fresh driver state.
constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;
constexpr OSStatus kBadObject = kAudioHardwareBadObjectError;
constexpr OSStatus kIllegal = kAudioHardwareIllegalOperationError;
constexpr OSStatus kUnknownProperty = kAudioHardwareUnknownPropertyError;
constexpr OSStatus kBadSize = kAudioHardwareBadPropertySizeError;

// Builds a readable quoted form of a four-character code for trace messages, most significant byte
// first; for example 0x61626364 becomes 'abcd'. Bytes are appended as they are, so a code that is
// not printable shows up as raw characters.
std::string fourCC(uint32_t code)
{
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8)
        text += char((code >> shift) & 0xFF);
    return "'" + text + "'";
}

// What a property should hold: bytes, or a string reference to the given text.
struct Expected
{
    // The exact bytes the property must return; used only when text is null.
    std::vector<uint8_t> bytes;
    // When set, the property is one MVStringRef whose utf8 text must equal this, and bytes is
    // ignored.
    const char* text = nullptr;

    // A string property is answered with the reference itself, so its size is that of one
    // MVStringRef, not the length of the text.
    uint32_t size() const { return text ? uint32_t(sizeof(MVStringRef)) : uint32_t(bytes.size()); }
};

// Captures the object's in-memory representation, sizeof data bytes, so structures compare byte
// for byte with what the driver writes.
template <typename T> Expected value(const T& data)
{
    const auto* begin = reinterpret_cast<const uint8_t*>(&data);
    return {{begin, begin + sizeof data}};
}
// Single 32-bit values: class IDs, flags, counts and object IDs.
Expected u32(uint32_t number)
{
    return value(number);
}
// An object ID list of 4 bytes per entry; an empty list gives zero bytes, so the expected size is
// 0.
Expected ids(std::vector<uint32_t> list)
{
    // The list is taken by value and stays alive until the returned vector has copied its bytes.
    const auto* begin = reinterpret_cast<const uint8_t*>(list.data());
    return {{begin, begin + 4 * list.size()}};
}
// No bytes are kept; the size comes from the reference size in Expected::size.
Expected text(const char* string)
{
    return {{}, string};
}

// The layout the device reports in two-channel form: a 12-byte header and two 20-byte channel
// descriptions, 52 bytes or 13 words. Each description takes 5 words, a label followed by flags
// and three coordinates, so the first label sits at word 3 and the second at 3 + 5 = 8. Word 0
// stays 0, which in CoreAudio is kAudioChannelLayoutTag_UseChannelDescriptions, and word 1, the
// channel bitmap, stays 0.
Expected stereoLayout()
{
    std::vector<uint32_t> words(13, 0); // 12 + 2 x 20 bytes
    words[2] = 2;                       // descriptions
    words[3] = kAudioChannelLabel_Left;
    words[8] = kAudioChannelLabel_Right;
    return ids(words);
}

// The only available format: the stereo float format with its rate range pinned to 48000 at both
// ends.
const AudioStreamRangedDescription kRanged = {kStereoFloat, {48000.0, 48000.0}};
// The only available nominal rate range, a single value.
const AudioValueRange kRateRange = {48000.0, 48000.0};

// One expected answer for an (object, selector, scope) triple on the main element.
struct PropertyCase
{
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    // Whether IsPropertySettable must report true; SetPropertyData behaviour is covered by the
    // later tests.
    bool settable;
    Expected expected;
};

// Every property of every object, and nothing else. The object IDs follow from the rows: 1 is the
// plug-in, 2 the device, 3 the input stream, 4 the output stream and 5 the mute control. A
// selector answered per scope gets a row for each scope, and a global row only where the global
// answer differs or exists.
std::vector<PropertyCase> propertyTable()
{
    // The plug-in owns only the device, and the device owns both streams and the control. In input
    // scope it owns only stream 3; in output scope it owns stream 4 and the control.
    std::vector<PropertyCase> table = {
        {1, kAudioObjectPropertyBaseClass, kGlobal, false, u32(kAudioObjectClassID)},
        {1, kAudioObjectPropertyClass, kGlobal, false, u32(kAudioPlugInClassID)},
        {1, kAudioObjectPropertyOwner, kGlobal, false, u32(0)},
        {1, kAudioObjectPropertyManufacturer, kGlobal, false, text("Tessaly, Inc.")},
        {1, kAudioObjectPropertyOwnedObjects, kGlobal, false, ids({2})},
        {1, kAudioPlugInPropertyDeviceList, kGlobal, false, ids({2})},
        {1, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal, false, u32(2)},
        {1, kAudioPlugInPropertyResourceBundle, kGlobal, false, text("")},

        {2, kAudioObjectPropertyBaseClass, kGlobal, false, u32(kAudioObjectClassID)},
        {2, kAudioObjectPropertyClass, kGlobal, false, u32(kAudioDeviceClassID)},
        {2, kAudioObjectPropertyOwner, kGlobal, false, u32(1)},
        {2, kAudioObjectPropertyName, kGlobal, false, text("Mirvane Audio Driver")},
        {2, kAudioObjectPropertyManufacturer, kGlobal, false, text("Tessaly, Inc.")},
        {2, kAudioObjectPropertyOwnedObjects, kGlobal, false, ids({3, 4, 5})},
        {2, kAudioObjectPropertyOwnedObjects, kInput, false, ids({3})},
        {2, kAudioObjectPropertyOwnedObjects, kOutput, false, ids({4, 5})},
        {2, kAudioDevicePropertyDeviceUID, kGlobal, false, text("us.tessaly.mirvane.audiodriver_v2_0")},
        {2, kAudioDevicePropertyModelUID, kGlobal, false, text("MirvaneAudioDriver_ModelUID")},
        {2, kAudioDevicePropertyTransportType, kGlobal, false, u32(kAudioDeviceTransportTypeVirtual)},
        {2, kAudioDevicePropertyRelatedDevices, kGlobal, false, ids({2})},
        {2, kAudioDevicePropertyClockDomain, kGlobal, false, u32(0)},
        {2, kAudioDevicePropertyDeviceIsAlive, kGlobal, false, u32(1)},
        {2, kAudioDevicePropertyDeviceIsRunning, kGlobal, false, u32(0)},
        {2, kAudioObjectPropertyControlList, kGlobal, false, ids({5})},
        {2, kAudioDevicePropertyNominalSampleRate, kGlobal, true, value(48000.0)},
        {2, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, false, value(kRateRange)},
        {2, kAudioDevicePropertyIsHidden, kGlobal, false, u32(0)},
        {2, kAudioDevicePropertyZeroTimeStampPeriod, kGlobal, false, u32(16384)},
        {2, kAudioDevicePropertyStreams, kGlobal, false, ids({3, 4})},
        {2, kAudioDevicePropertyStreams, kInput, false, ids({3})},
        {2, kAudioDevicePropertyStreams, kOutput, false, ids({4})},
        {2, kAudioDevicePropertyLatency, kOutput, false, u32(1536)},
        {2, kAudioDevicePropertyLatency, kInput, false, u32(0)},
    };
    // These rows exist only in input and output scope. Because no global row exists, the property
    // test expects HasProperty in global scope to be false for them.
    for (AudioObjectPropertyScope scope : {kInput, kOutput}) {
        table.push_back({2, kAudioDevicePropertyDeviceCanBeDefaultDevice, scope, false, u32(1)});
        table.push_back({2, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, scope, false, u32(1)});
        table.push_back({2, kAudioDevicePropertySafetyOffset, scope, false, u32(0)});
        table.push_back({2, kAudioDevicePropertyPreferredChannelsForStereo, scope, false, ids({1, 2})});
        table.push_back({2, kAudioDevicePropertyPreferredChannelLayout, scope, false, stereoLayout()});
    }
    // Both streams share the same rows except direction and terminal type; stream 3 is the input,
    // with direction 1, and stream 4 the output.
    for (AudioObjectID stream : {3u, 4u}) {
        const bool input = stream == 3;
        table.insert(
            table.end(),
            {
                {stream, kAudioObjectPropertyBaseClass, kGlobal, false, u32(kAudioObjectClassID)},
                {stream, kAudioObjectPropertyClass, kGlobal, false, u32(kAudioStreamClassID)},
                {stream, kAudioObjectPropertyOwner, kGlobal, false, u32(2)},
                {stream, kAudioObjectPropertyOwnedObjects, kGlobal, false, ids({})},
                {stream, kAudioStreamPropertyIsActive, kGlobal, true, u32(1)},
                {stream, kAudioStreamPropertyDirection, kGlobal, false, u32(input ? 1 : 0)},
                {stream, kAudioStreamPropertyTerminalType, kGlobal, false,
                 u32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeSpeaker)},
                {stream, kAudioStreamPropertyStartingChannel, kGlobal, false, u32(1)},
                {stream, kAudioStreamPropertyLatency, kGlobal, false, u32(0)},
                {stream, kAudioStreamPropertyVirtualFormat, kGlobal, true, value(kStereoFloat)},
                {stream, kAudioStreamPropertyPhysicalFormat, kGlobal, true, value(kStereoFloat)},
                {stream, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, false, value(kRanged)},
                {stream, kAudioStreamPropertyAvailablePhysicalFormats, kGlobal, false, value(kRanged)},
            });
    }
    // The mute control belongs to output scope on element 0 and is a boolean control; its value, 0
    // meaning unmuted, is its only settable property.
    table.insert(table.end(),
                 {
                     {5, kAudioObjectPropertyBaseClass, kGlobal, false, u32(kAudioBooleanControlClassID)},
                     {5, kAudioObjectPropertyClass, kGlobal, false, u32(kAudioMuteControlClassID)},
                     {5, kAudioObjectPropertyOwner, kGlobal, false, u32(2)},
                     {5, kAudioObjectPropertyOwnedObjects, kGlobal, false, ids({})},
                     {5, kAudioControlPropertyScope, kGlobal, false, u32(kAudioObjectPropertyScopeOutput)},
                     {5, kAudioControlPropertyElement, kGlobal, false, u32(0)},
                     {5, kAudioBooleanControlPropertyValue, kGlobal, true, u32(0)},
                 });
    return table;
}

// Same text as the device's DeviceUID row; passed as the qualifier so that TranslateUIDToDevice
// answers device 2.
const MVString kDeviceUID = {"us.tessaly.mirvane.audiodriver_v2_0"};

} // namespace

TEST(LoopbackDriverFactory, MakesOnlyThePlugInTypeAndCountsReferences)
{
    // Loads the library and looks up its factory and interface table without the fixture, so the
    // counts start from the factory's own state.
    DriverHost host(MV_DRIVER_LIBRARY);
    // A non-empty error means loading or the factory lookup failed, and nothing after this line
    // could run.
    ASSERT_TRUE(host.error().empty()) << host.error();
    const AudioServerPlugInDriverRef driver = host.driver();
    // The reserved first slot of the interface table is null.
    EXPECT_EQ(host.calls()._reserved, nullptr);
    // The factory answers only the plug-in type UUID; other UUIDs and a null pointer give null.
    EXPECT_EQ(host.factory()(nullptr, &kAudioServerPlugInDriverInterfaceUUID), nullptr);
    EXPECT_EQ(host.factory()(nullptr, &IUnknownUUID), nullptr);
    EXPECT_EQ(host.factory()(nullptr, nullptr), nullptr);
    // Creating again hands out the same reference and does not count.
    EXPECT_EQ(host.factory()(nullptr, &kAudioServerPlugInTypeUUID), driver);

    const auto& calls = host.calls();
    // The factory handed out its reference without counting it, so the count is 0, and releasing
    // at 0 does not wrap around.
    EXPECT_EQ(calls.Release(driver), 0u) << "a count of 0 stays 0";
    void* out = nullptr;
    // A successful query writes the driver reference and adds one reference.
    EXPECT_EQ(calls.QueryInterface(driver, IUnknownUUID, &out), 0);
    EXPECT_EQ(out, driver);
    out = nullptr;
    EXPECT_EQ(calls.QueryInterface(driver, kAudioServerPlugInDriverInterfaceUUID, &out), 0);
    EXPECT_EQ(out, driver);
    // The out pointer is aimed at a known address so that any write by the failed query would
    // show.
    void* untouched = &out;
    EXPECT_EQ(calls.QueryInterface(driver, kAudioServerPlugInTypeUUID, &untouched), E_NOINTERFACE);
    EXPECT_EQ(untouched, &out);
    // A null out pointer is an illegal operation rather than E_NOINTERFACE, and it adds no
    // reference.
    EXPECT_EQ(calls.QueryInterface(driver, IUnknownUUID, nullptr), kIllegal);
    // Count trace: 0, then +1 for each of the two successful queries is 2, and this AddRef makes
    // 3. The E_NOINTERFACE and null-pointer queries added nothing.
    EXPECT_EQ(calls.AddRef(driver), 3u) << "two successful queries counted, the others not";
    EXPECT_EQ(calls.Release(driver), 2u);

    // Every entry checks its driver reference first.
    int other = 0;
    // Any pointer other than the driver's own reference is rejected with kBadObject, and AddRef
    // and Release return 0 for it.
    EXPECT_EQ(calls.QueryInterface(&other, IUnknownUUID, &out), kBadObject);
    EXPECT_EQ(calls.AddRef(&other), 0u);
    EXPECT_EQ(calls.Release(&other), 0u);
    auto* wrong = reinterpret_cast<AudioServerPlugInDriverRef>(&other);
    EXPECT_EQ(calls.Initialize(wrong, host.hostInterface()), kBadObject);
    EXPECT_EQ(calls.CreateDevice(wrong, nullptr, nullptr, nullptr), kBadObject);
    EXPECT_EQ(calls.DestroyDevice(wrong, 2), kBadObject);
    EXPECT_EQ(calls.AddDeviceClient(wrong, 2, nullptr), kBadObject);
    EXPECT_EQ(calls.StartIO(wrong, 2, 1), kBadObject);
    // After the Release back to 2, this AddRef gives 3 again, which shows that none of the
    // rejected calls touched the count.
    EXPECT_EQ(calls.AddRef(driver), 3u) << "a wrong reference changes nothing";

    // The one device is neither created nor destroyed on request; clients are accepted on the device only.
    AudioObjectID device = 0;
    // Creating and destroying devices is unsupported even with valid arguments, since the device
    // tree is fixed.
    EXPECT_EQ(calls.CreateDevice(driver, nullptr, nullptr, &device), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(calls.DestroyDevice(driver, 2), kAudioHardwareUnsupportedOperationError);
    const AudioServerPlugInClientInfo client = {7, 1234};
    // Adding and removing a client on device 2 both succeed.
    EXPECT_EQ(calls.AddDeviceClient(driver, 2, &client), 0);
    EXPECT_EQ(calls.RemoveDeviceClient(driver, 2, &client), 0);
    // Stream 3 and the plug-in 1 are not devices, so client calls on them are refused with
    // kBadObject.
    EXPECT_EQ(calls.AddDeviceClient(driver, 3, &client), kBadObject);
    EXPECT_EQ(calls.RemoveDeviceClient(driver, 1, &client), kBadObject);
}

TEST_F(LoopbackDriverTest, AnswersEveryPropertyOfItsObjectTree)
{
    const std::vector<PropertyCase> table = propertyTable();
    // The device UID qualifier is passed to every size and data call. Properties that take no
    // qualifier must ignore it, and TranslateUIDToDevice needs it to answer 2.
    const MVStringRef uid = &kDeviceUID;
    // Every selector used anywhere in the table, later probed on each object that does not list
    // it.
    std::set<AudioObjectPropertySelector> selectors;
    for (const PropertyCase& row : table)
        selectors.insert(row.selector);

    for (const PropertyCase& row : table) {
        SCOPED_TRACE("object " + std::to_string(row.object) + " " + fourCC(row.selector) + " " +
                     fourCC(row.scope));
        AudioObjectPropertyAddress address = {row.selector, row.scope, kAudioObjectPropertyElementMain};
        EXPECT_TRUE(calls().HasProperty(driver, row.object, 0, &address));
        // Element 1 must be absent for every listed property.
        address.mElement = 1;
        EXPECT_FALSE(calls().HasProperty(driver, row.object, 0, &address)) << "only the main element";
        address.mElement = kAudioObjectPropertyElementMain;

        // Global scope has the property only if the table gives this object and selector a global
        // row. Latency, for example, has only input and output rows, so its global HasProperty
        // must be false.
        bool hasGlobalRow = false;
        for (const PropertyCase& other : table)
            hasGlobalRow |=
                other.object == row.object && other.selector == row.selector && other.scope == kGlobal;
        address.mScope = kGlobal;
        EXPECT_EQ(calls().HasProperty(driver, row.object, 0, &address), hasGlobalRow);
        address.mScope = row.scope;

        // Starts at the opposite of the expected answer, so an out value the driver never wrote
        // would fail.
        bool settable = !row.settable;
        EXPECT_EQ(calls().IsPropertySettable(driver, row.object, 0, &address, &settable), 0);
        EXPECT_EQ(settable, row.settable);

        // Sentinel that an unwritten size would leave visible.
        uint32_t size = 0xFFFF;
        EXPECT_EQ(calls().GetPropertyDataSize(driver, row.object, 0, &address, sizeof uid, &uid, &size), 0);
        EXPECT_EQ(size, row.expected.size());

        // Exactly the expected size is offered, plus one guard byte of 0xAA that must survive.
        std::vector<uint8_t> data(row.expected.size() + 1, 0xAA);
        size = 0xFFFF;
        ASSERT_EQ(calls().GetPropertyData(driver, row.object, 0, &address, sizeof uid, &uid,
                                          row.expected.size(), &size, data.data()),
                  0);
        ASSERT_EQ(size, row.expected.size());
        EXPECT_EQ(data.back(), 0xAA) << "nothing written past the reported size";
        data.pop_back();
        if (row.expected.text) {
            // For string properties the buffer holds the reference; memcpy reads it out without
            // assuming the byte buffer is aligned for a pointer.
            MVStringRef string = nullptr;
            std::memcpy(&string, data.data(), sizeof string);
            ASSERT_NE(string, nullptr);
            EXPECT_STREQ(string->utf8, row.expected.text);
        } else {
            EXPECT_EQ(data, row.expected.bytes);
        }
    }

    // Nothing else: every other selector is unknown to each object.
    for (AudioObjectID object = 1; object <= 5; ++object) {
        for (AudioObjectPropertySelector selector : selectors) {
            bool listed = false;
            for (const PropertyCase& row : table)
                listed |= row.object == object && row.selector == selector;
            if (listed)
                continue;
            SCOPED_TRACE("object " + std::to_string(object) + " " + fourCC(selector));
            const AudioObjectPropertyAddress address = {selector, kGlobal, kAudioObjectPropertyElementMain};
            bool settable = false;
            EXPECT_FALSE(calls().HasProperty(driver, object, 0, &address));
            EXPECT_EQ(calls().IsPropertySettable(driver, object, 0, &address, &settable), kUnknownProperty);
        }
    }
}

TEST_F(LoopbackDriverTest, ChecksItsArgumentsInOrder)
{
    // The class property exists on every object but is settable on none.
    const AudioObjectPropertyAddress known = {kAudioObjectPropertyClass, kGlobal,
                                              kAudioObjectPropertyElementMain};
    // A selector that no object answers.
    const AudioObjectPropertyAddress unknown = {MVFourCharCode("zzzz"), kGlobal,
                                                kAudioObjectPropertyElementMain};
    int other = 0;
    const auto wrongDriver = reinterpret_cast<AudioServerPlugInDriverRef>(&other);
    struct Case
    {
        const char* name;
        AudioServerPlugInDriverRef driver;
        AudioObjectID object;
        const AudioObjectPropertyAddress* address;
        OSStatus expected;    // IsPropertySettable, GetPropertyDataSize, GetPropertyData
        OSStatus expectedSet; // SetPropertyData
    };
    // The rows fix the order of checks. The driver reference comes first, since even a null
    // address gives kBadObject for it. The null address comes before the object, since object 6
    // with a null address gives kIllegal. Then the object, where only IDs 1 to 5 exist, and last
    // the selector.
    const Case cases[] = {
        {"wrong driver", wrongDriver, 2, &known, kBadObject, kBadObject},
        {"wrong driver before a null address", wrongDriver, 2, nullptr, kBadObject, kBadObject},
        {"object 0", driver, 0, &known, kBadObject, kBadObject},
        {"object 6", driver, 6, &known, kBadObject, kBadObject},
        {"null address before a bad object", driver, 6, nullptr, kIllegal, kIllegal},
        {"null address", driver, 2, nullptr, kIllegal, kIllegal},
        {"unknown selector of the plug-in", driver, 1, &unknown, kUnknownProperty, kUnknownProperty},
        {"unknown selector of the device", driver, 2, &unknown, kUnknownProperty, kUnknownProperty},
        {"unknown selector of a stream", driver, 3, &unknown, kUnknownProperty, kUnknownProperty},
        {"unknown selector of the mute control", driver, 5, &unknown, kUnknownProperty, kUnknownProperty},
        {"a listed property that cannot be set", driver, 2, &known, 0, kUnknownProperty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool settable = false;
        uint32_t size = 0;
        uint32_t data = 0;
        // HasProperty returns a bool, so it must be true exactly where the other calls succeed.
        EXPECT_EQ(calls().HasProperty(c.driver, c.object, 0, c.address), c.expected == 0);
        EXPECT_EQ(calls().IsPropertySettable(c.driver, c.object, 0, c.address, &settable), c.expected);
        EXPECT_EQ(calls().GetPropertyDataSize(c.driver, c.object, 0, c.address, 0, nullptr, &size),
                  c.expected);
        // Four bytes are enough for the class value of every object, so the known rows succeed.
        EXPECT_EQ(calls().GetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, 4, &size, &data),
                  c.expected);
        EXPECT_EQ(calls().SetPropertyData(c.driver, c.object, 0, c.address, 0, nullptr, 4, &data),
                  c.expectedSet);
    }

    // Missing out-pointers, checked before the object.
    uint32_t size = 0;
    uint32_t data = 0;
    // Object 6 would give kBadObject, so getting kIllegal shows the missing out pointer is checked
    // first. GetPropertyData checks both the size pointer and the data pointer.
    EXPECT_EQ(calls().IsPropertySettable(driver, 6, 0, &known, nullptr), kIllegal);
    EXPECT_EQ(calls().GetPropertyDataSize(driver, 6, 0, &known, 0, nullptr, nullptr), kIllegal);
    EXPECT_EQ(calls().GetPropertyData(driver, 6, 0, &known, 0, nullptr, 4, nullptr, &data), kIllegal);
    EXPECT_EQ(calls().GetPropertyData(driver, 6, 0, &known, 0, nullptr, 4, &size, nullptr), kIllegal);
}

TEST_F(LoopbackDriverTest, FillsBuffersByTheSizeRules)
{
    // A scope that is neither global, input nor output.
    constexpr AudioObjectPropertyScope kOther = MVFourCharCode("zzzz");
    struct Case
    {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        uint32_t offered;
        OSStatus status;
        std::vector<uint32_t> words; // the leading words written, when answered
    };
    // Each fixed-size case offers one byte less than needed, for example 39 bytes for the 40-byte
    // format and 51 for the 52-byte stereo layout, and must get kBadSize with nothing written. For
    // lists, floor(offered / 4) IDs are written: 11 bytes give 2 IDs and 8 bytes of size, 2 bytes
    // give none, and 64 bytes give all three.
    const Case cases[] = {
        // Single values, strings, the rate, the stereo pair, formats and the layout need their full size.
        {1, kAudioObjectPropertyClass, kGlobal, 3, kBadSize, {}},
        {2, kAudioObjectPropertyName, kGlobal, 7, kBadSize, {}},
        {2, kAudioDevicePropertyNominalSampleRate, kGlobal, 7, kBadSize, {}},
        {2, kAudioDevicePropertyPreferredChannelsForStereo, kOutput, 7, kBadSize, {}},
        {3, kAudioStreamPropertyVirtualFormat, kGlobal, 39, kBadSize, {}},
        {2, kAudioDevicePropertyPreferredChannelLayout, kOutput, 51, kBadSize, {}},
        // Lists give the whole IDs that fit, never an error.
        {2, kAudioObjectPropertyOwnedObjects, kGlobal, 8, 0, {3, 4}},
        {2, kAudioObjectPropertyOwnedObjects, kGlobal, 11, 0, {3, 4}},
        {2, kAudioObjectPropertyOwnedObjects, kGlobal, 2, 0, {}},
        {2, kAudioObjectPropertyOwnedObjects, kGlobal, 64, 0, {3, 4, 5}},
        {1, kAudioPlugInPropertyDeviceList, kGlobal, 0, 0, {}},
        // A scope other than global, input or output has empty lists.
        {2, kAudioObjectPropertyOwnedObjects, kOther, 64, 0, {}},
        {2, kAudioDevicePropertyStreams, kOther, 64, 0, {}},
        // The available rates and formats come whole or not at all, never an error.
        {2, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 15, 0, {}},
        {3, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, 55, 0, {}},
        {4,
         kAudioStreamPropertyAvailablePhysicalFormats,
         kGlobal,
         64,
         0,
         {0, 0x40E77000, kAudioFormatLinearPCM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fourCC(c.selector) + " offered " + std::to_string(c.offered));
        // 32 words of sentinel, 128 bytes, more than any case offers.
        std::vector<uint32_t> buffer(32, 0xAAAAAAAA);
        uint32_t size = 0xFFFF;
        ASSERT_EQ(host->getData(c.object, c.selector, c.scope, buffer.data(), c.offered, size), c.status);
        if (c.status != 0) {
            // A refused call writes no byte at all, not even a partial value.
            EXPECT_EQ(buffer, std::vector<uint32_t>(32, 0xAAAAAAAA)) << "nothing written";
            continue;
        }
        // The ranged description fills 56 bytes, more than the three leading words listed, so no
        // guard word is checked for it.
        if (c.selector == kAudioStreamPropertyAvailablePhysicalFormats) {
            EXPECT_EQ(size, 56u);
        } else {
            EXPECT_EQ(size, 4 * c.words.size());
            // The word right after the answered IDs must stay untouched. With 11 bytes offered,
            // word 2 shows that the third ID was not partly written.
            EXPECT_EQ(buffer[c.words.size()], 0xAAAAAAAA);
        }
        EXPECT_EQ(std::vector<uint32_t>(buffer.begin(), buffer.begin() + c.words.size()), c.words);
    }
}

TEST_F(LoopbackDriverTest, TranslatesTheDeviceUID)
{
    // Close to the device UID but not equal, so only an exact match may translate.
    const MVString oldUID = {"us.tessaly.mirvane.audiodriver_v1_0"};
    const MVString empty = {""};
    struct Case
    {
        const char* name;
        MVStringRef string;
        uint32_t qualifierSize;
        bool withQualifier;
        uint32_t offered;
        OSStatus status;
        AudioObjectID device;
    };
    // A well-formed request that does not match the UID, including an empty string or a null
    // reference, still succeeds and answers kAudioObjectUnknown. A qualifier of any size other
    // than 8 bytes, a missing qualifier, or fewer than 4 bytes offered gives kBadSize. The 16-byte
    // case is refused even though its first reference matches.
    const Case cases[] = {
        {"the device's UID", &kDeviceUID, 8, true, 4, 0, 2},
        {"another UID", &oldUID, 8, true, 4, 0, kAudioObjectUnknown},
        {"an empty string", &empty, 8, true, 4, 0, kAudioObjectUnknown},
        {"a null string", nullptr, 8, true, 4, 0, kAudioObjectUnknown},
        {"a short qualifier", &kDeviceUID, 4, true, 4, kBadSize, 0},
        {"a long qualifier", &kDeviceUID, 16, true, 4, kBadSize, 0},
        {"no qualifier", &kDeviceUID, 8, false, 4, kBadSize, 0},
        {"a short buffer", &kDeviceUID, 8, true, 3, kBadSize, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two entries, so that a driver reading the 16-byte qualifier stays inside the array; the
        // second is null.
        MVStringRef qualifier[2] = {c.string, nullptr};
        AudioObjectID device = 0xAAAAAAAA;
        uint32_t size = 0;
        ASSERT_EQ(host->getData(1, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal, &device, c.offered,
                                size, c.qualifierSize, c.withQualifier ? qualifier : nullptr),
                  c.status);
        // On refusal the device variable keeps its sentinel, so nothing was written.
        EXPECT_EQ(device, c.status == 0 ? c.device : 0xAAAAAAAA);
        if (c.status == 0) {
            EXPECT_EQ(size, 4u);
        }
    }
}

TEST_F(LoopbackDriverTest, RefusesWritesItCannotTake)
{
    struct Case
    {
        const char* name;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        std::vector<uint8_t> data;
        OSStatus status;
    };
    // Raw bytes of any value, so each case can offer a deliberately wrong size or layout.
    auto bytes = [](const auto& data) {
        const auto* begin = reinterpret_cast<const uint8_t*>(&data);
        return std::vector<uint8_t>(begin, begin + sizeof data);
    };
    std::vector<uint8_t> shortFormat = bytes(kStereoFloat);
    // One byte short of a full format.
    shortFormat.pop_back();
    AudioStreamBasicDescription nonInterleaved = kStereoFloat;
    // Only the flags word differs from the accepted format.
    nonInterleaved.mFormatFlags = 41;
    AudioStreamBasicDescription integer = kStereoFloat;
    integer.mFormatFlags = kAudioFormatFlagIsPacked;
    AudioStreamBasicDescription sixteenBit = kStereoFloat;
    sixteenBit.mBitsPerChannel = 16;
    AudioStreamBasicDescription notPCM = kStereoFloat;
    notPCM.mFormatID = MVFourCharCode("aac ");
    AudioStreamBasicDescription twoFramesPerPacket = kStereoFloat;
    twoFramesPerPacket.mFramesPerPacket = 2;
    AudioStreamBasicDescription paddedFrame = kStereoFloat;
    paddedFrame.mBytesPerFrame = 16;
    // The rows fix the order of refusals. Sizes are checked first with kBadSize, then the format's
    // own fields with kAudioDeviceUnsupportedFormatError, then a channel count or rate the device
    // is not at, which gives kIllegal. Any rate other than exactly 48000, even 48000.5, is
    // illegal. Selectors that are readable but not settable are unknown.
    const Case cases[] = {
        {"plug-in", 1, kAudioObjectPropertyClass, bytes(uint32_t(0)), kUnknownProperty},
        {"device, other selector", 2, kAudioDevicePropertyIsHidden, bytes(uint32_t(1)), kUnknownProperty},
        {"rate, 4 bytes", 2, kAudioDevicePropertyNominalSampleRate, bytes(uint32_t(48000)), kBadSize},
        {"rate 44100", 2, kAudioDevicePropertyNominalSampleRate, bytes(44100.0), kIllegal},
        {"rate 48000.5", 2, kAudioDevicePropertyNominalSampleRate, bytes(48000.5), kIllegal},
        {"format, 39 bytes", 3, kAudioStreamPropertyVirtualFormat, shortFormat, kBadSize},
        {"non-interleaved", 4, kAudioStreamPropertyVirtualFormat, bytes(nonInterleaved),
         kAudioDeviceUnsupportedFormatError},
        {"integer samples", 4, kAudioStreamPropertyPhysicalFormat, bytes(integer),
         kAudioDeviceUnsupportedFormatError},
        {"16-bit samples", 3, kAudioStreamPropertyVirtualFormat, bytes(sixteenBit),
         kAudioDeviceUnsupportedFormatError},
        {"not linear PCM", 3, kAudioStreamPropertyPhysicalFormat, bytes(notPCM),
         kAudioDeviceUnsupportedFormatError},
        {"two frames a packet", 3, kAudioStreamPropertyVirtualFormat, bytes(twoFramesPerPacket),
         kAudioDeviceUnsupportedFormatError},
        {"padded frames", 3, kAudioStreamPropertyVirtualFormat, bytes(paddedFrame),
         kAudioDeviceUnsupportedFormatError},
        {"mono", 3, kAudioStreamPropertyVirtualFormat, bytes(withChannels(1)), kIllegal},
        {"six channels", 4, kAudioStreamPropertyPhysicalFormat, bytes(withChannels(6)), kIllegal},
        {"stereo at 44100", 4, kAudioStreamPropertyVirtualFormat, bytes(withChannels(2, 44100.0)), kIllegal},
        {"stream, other selector", 3, kAudioStreamPropertyDirection, bytes(uint32_t(0)), kUnknownProperty},
        {"active, 8 bytes", 3, kAudioStreamPropertyIsActive, bytes(uint64_t(0)), kBadSize},
        {"mute control, other selector", 5, kAudioControlPropertyElement, bytes(uint32_t(1)),
         kUnknownProperty},
        {"mute, 2 bytes", 5, kAudioBooleanControlPropertyValue, bytes(uint16_t(1)), kBadSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Global scope and the main element, where every settable property lives.
        const AudioObjectPropertyAddress address = {c.selector, kGlobal, kAudioObjectPropertyElementMain};
        EXPECT_EQ(calls().SetPropertyData(driver, c.object, 0, &address, 0, nullptr, uint32_t(c.data.size()),
                                          c.data.data()),
                  c.status);
    }
    // Nothing changed and nobody was told.
    EXPECT_TRUE(host->notifications().empty());
    // The virtual format still compares equal byte for byte after all the refused writes.
    AudioStreamBasicDescription format{};
    ASSERT_EQ(host->get(3, kAudioStreamPropertyVirtualFormat, format), 0);
    EXPECT_EQ(std::memcmp(&format, &kStereoFloat, sizeof format), 0);
    EXPECT_EQ(host->u32(3, kAudioStreamPropertyIsActive), 1u);
    EXPECT_EQ(host->u32(5, kAudioBooleanControlPropertyValue), 0u);
    DriverHost::Request request;
    // A zero timeout only polls: no configuration change was asked of the host.
    EXPECT_FALSE(host->takeRequest(request, std::chrono::milliseconds(0)));
}

TEST_F(LoopbackDriverTest, MuteAndActiveFlagsNotifyOnlyChanges)
{
    using Notification = DriverHost::Notification;
    // The expected notification list: a single change of one selector on one object.
    auto only = [](AudioObjectID object, AudioObjectPropertySelector selector) {
        return std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>>{{object, selector}};
    };
    // Collects the notifications since the last call as (object, selector) pairs. Each must carry
    // exactly one address, in global scope on the main element. Clearing them means each check
    // sees only the writes since the previous one.
    auto seen = [this] {
        std::vector<std::pair<AudioObjectID, AudioObjectPropertySelector>> list;
        for (const Notification& n : host->notifications()) {
            EXPECT_EQ(n.addresses.size(), 1u);
            for (const AudioObjectPropertyAddress& a : n.addresses) {
                EXPECT_EQ(a.mScope, kGlobal);
                EXPECT_EQ(a.mElement, kAudioObjectPropertyElementMain);
                list.emplace_back(n.objectID, a.mSelector);
            }
        }
        host->clearNotifications();
        return list;
    };

    // Any non-zero value counts as muted and reads back as 1, and the change is notified once.
    EXPECT_EQ(host->set(5, kAudioBooleanControlPropertyValue, uint32_t(7)), 0);
    EXPECT_EQ(host->u32(5, kAudioBooleanControlPropertyValue), 1u) << "any non-zero value mutes";
    EXPECT_EQ(seen(), only(5, kAudioBooleanControlPropertyValue));
    // Already muted, so this write succeeds but sends no notification.
    EXPECT_EQ(host->set(5, kAudioBooleanControlPropertyValue, uint32_t(1)), 0);
    EXPECT_TRUE(seen().empty()) << "unchanged";
    EXPECT_EQ(host->set(5, kAudioBooleanControlPropertyValue, uint32_t(0)), 0);
    EXPECT_EQ(host->u32(5, kAudioBooleanControlPropertyValue), 0u);
    EXPECT_EQ(seen(), only(5, kAudioBooleanControlPropertyValue));

    EXPECT_EQ(host->set(3, kAudioStreamPropertyIsActive, uint32_t(0)), 0);
    EXPECT_EQ(host->u32(3, kAudioStreamPropertyIsActive), 0u);
    EXPECT_EQ(host->u32(4, kAudioStreamPropertyIsActive), 1u) << "each stream has its own flag";
    EXPECT_EQ(seen(), only(3, kAudioStreamPropertyIsActive));
    EXPECT_EQ(host->set(3, kAudioStreamPropertyIsActive, uint32_t(0)), 0);
    EXPECT_TRUE(seen().empty()) << "unchanged";
    // 0x100 is non-zero, so the stream stays active; no notification, because nothing changed.
    EXPECT_EQ(host->set(4, kAudioStreamPropertyIsActive, uint32_t(0x100)), 0);
    EXPECT_EQ(host->u32(4, kAudioStreamPropertyIsActive), 1u);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(host->set(4, kAudioStreamPropertyIsActive, uint32_t(0)), 0);
    EXPECT_EQ(seen(), only(4, kAudioStreamPropertyIsActive));

    // The flags live in memory only: a new load starts unmuted and active.
    EXPECT_EQ(host->set(5, kAudioBooleanControlPropertyValue, uint32_t(1)), 0);
    // Destroying the host unloads the driver, and SetUp loads it again, so the mute set just
    // before this line must not survive.
    host.reset();
    SetUp();
    EXPECT_EQ(host->u32(5, kAudioBooleanControlPropertyValue), 0u);
    EXPECT_EQ(host->u32(3, kAudioStreamPropertyIsActive), 1u);
    EXPECT_EQ(host->u32(4, kAudioStreamPropertyIsActive), 1u);
}

TEST_F(LoopbackDriverTest, FormatChangesGoThroughTheHost)
{
    // The format already in force: accepted, reported on the stream, no request.
    EXPECT_EQ(host->set(3, kAudioStreamPropertyVirtualFormat, kStereoFloat), 0);
    // Already at 48000, so this write asks nothing. The notification list checked below holds only
    // the two format entries.
    EXPECT_EQ(host->set(2, kAudioDevicePropertyNominalSampleRate, 48000.0), 0);

    // A format that differs in any byte is asked for, from another thread; the request comes alone.
    AudioStreamBasicDescription changed = kStereoFloat;
    // Differs from the format in force in only one reserved field, which is still enough to count
    // as a change.
    changed.mReserved = 1;
    EXPECT_EQ(host->set(4, kAudioStreamPropertyPhysicalFormat, changed), 0);
    DriverHost::Request request;
    // Waits for the request, which arrives from another thread rather than during the set call.
    ASSERT_TRUE(host->takeRequest(request));
    EXPECT_EQ(request.deviceID, 2u);
    EXPECT_EQ(request.action, kMVLoopbackChangeActionSetFormat);
    ASSERT_NE(request.record, nullptr);
    EXPECT_EQ(std::memcmp(request.record, &changed, sizeof changed), 0);
    // The 200 ms wait for a second request shows the earlier unchanged writes queued none.
    EXPECT_FALSE(host->takeRequest(request, std::chrono::milliseconds(200)))
        << "the unchanged sets asked nothing";
    // Aborting hands the record back to the driver, and the format stays as it was, as checked at
    // the end of this test.
    EXPECT_EQ(calls().AbortDeviceConfigurationChange(driver, 2, request.action, request.record), 0);

    const auto notes = host->notifications();
    // One notification per format write, the unchanged one on stream 3 included, with none for the
    // rate.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].objectID, 3u);
    EXPECT_EQ(notes[0].addresses.size(), 1u);
    EXPECT_EQ(notes[0].addresses[0].mSelector, kAudioStreamPropertyVirtualFormat);
    EXPECT_EQ(notes[0].addresses[0].mScope, kGlobal);
    EXPECT_EQ(notes[1].objectID, 4u);
    EXPECT_EQ(notes[1].addresses[0].mSelector, kAudioStreamPropertyPhysicalFormat);

    // Only a performed change changes the format: a rate the device was moved to by the host...
    ASSERT_EQ(calls().PerformDeviceConfigurationChange(driver, 2, 1, changeRecord(withChannels(2, 44100.0))),
              0);
    double rate = 0;
    ASSERT_EQ(host->get(2, kAudioDevicePropertyNominalSampleRate, rate), 0);
    EXPECT_EQ(rate, 44100.0);
    // ...and back to 48 kHz on request.
    EXPECT_EQ(host->set(2, kAudioDevicePropertyNominalSampleRate, 48000.0), 0);
    ASSERT_TRUE(host->takeRequest(request));
    EXPECT_EQ(static_cast<AudioStreamBasicDescription*>(request.record)->mSampleRate, 48000.0);
    ASSERT_EQ(host->get(2, kAudioDevicePropertyNominalSampleRate, rate), 0);
    EXPECT_EQ(rate, 44100.0) << "not before the host performs it";
    // Hands the queued request back to the driver as performed; only now does the rate change.
    EXPECT_EQ(host->perform(request), 0);
    ASSERT_EQ(host->get(2, kAudioDevicePropertyNominalSampleRate, rate), 0);
    EXPECT_EQ(rate, 48000.0);

    // Wrong device or action: refused, and the record is freed all the same (checked under a memory checker).
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver, 2, 2, changeRecord(withChannels(1))),
              kBadObject);
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver, 3, 1, changeRecord(withChannels(1))),
              kBadObject);
    EXPECT_EQ(calls().AbortDeviceConfigurationChange(driver, 4, 1, changeRecord(withChannels(1))),
              kBadObject);
    EXPECT_EQ(calls().PerformDeviceConfigurationChange(driver, 2, 1, nullptr), kIllegal);
    // The refused records were mono, which would make the pair {1, 1}; a second channel of 2 shows
    // none was applied.
    uint32_t pair[2] = {};
    ASSERT_EQ(host->get(2, kAudioDevicePropertyPreferredChannelsForStereo, pair, kOutput), 0);
    EXPECT_EQ(pair[1], 2u) << "still stereo";
    // After performing the 48000 request the virtual format equals the stereo float format again,
    // and the aborted change left no trace.
    ASSERT_EQ(host->get(3, kAudioStreamPropertyVirtualFormat, changed), 0);
    EXPECT_EQ(std::memcmp(&changed, &kStereoFloat, sizeof changed), 0);
}

TEST_F(LoopbackDriverTest, PerformedChannelCountsSetTheLayout)
{
    struct Case
    {
        uint32_t channels;
        uint32_t stereoPair[2];
        std::vector<AudioChannelLabel> labels;
    };
    // Mono pairs channel 1 with itself, and two to six channels pair 1 and 2. Eight channels fall
    // back to {1, 1} with no labels.
    const Case cases[] = {
        {1, {1, 1}, {42}},         {2, {1, 2}, {1, 2}},          {3, {1, 2}, {1, 2, 3}},
        {4, {1, 2}, {1, 2, 5, 6}}, {5, {1, 2}, {1, 2, 5, 6, 3}}, {6, {1, 2}, {1, 2, 3, 4, 5, 6}},
        {8, {1, 1}, {}}, // unknown layout
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels");
        // Each count is performed directly on the device, with no request, so the cases build on
        // one another in order.
        ASSERT_EQ(
            calls().PerformDeviceConfigurationChange(driver, 2, 1, changeRecord(withChannels(c.channels))),
            0);
        uint32_t pair[2] = {};
        // The stereo pair is read in input scope and the layout in output scope, so both scopes
        // follow the performed count.
        ASSERT_EQ(host->get(2, kAudioDevicePropertyPreferredChannelsForStereo, pair, kInput), 0);
        EXPECT_EQ(pair[0], c.stereoPair[0]);
        EXPECT_EQ(pair[1], c.stereoPair[1]);

        // A 12-byte header plus 20 bytes per channel; six channels give 132 bytes, 33 words.
        const uint32_t expectedSize = 12 + 20 * c.channels;
        // Element 0 is kAudioObjectPropertyElementMain.
        const AudioObjectPropertyAddress address = {kAudioDevicePropertyPreferredChannelLayout, kOutput, 0};
        uint32_t size = 0;
        ASSERT_EQ(calls().GetPropertyDataSize(driver, 2, 0, &address, 0, nullptr, &size), 0);
        EXPECT_EQ(size, expectedSize);
        std::vector<uint32_t> words(expectedSize / 4, 0xAAAAAAAA);
        ASSERT_EQ(host->getData(2, address.mSelector, kOutput, words.data(), expectedSize, size), 0);
        EXPECT_EQ(size, expectedSize);
        EXPECT_EQ(words[0], kAudioChannelLayoutTag_UseChannelDescriptions);
        EXPECT_EQ(words[1], 0u);
        // The description count equals the number of labels, so eight channels report 0
        // descriptions, while the size still counts all eight.
        EXPECT_EQ(words[2], c.labels.size());
        for (uint32_t i = 0; i < c.channels; ++i) {
            // Each channel's label sits at word 3 + 5 * i. Channels beyond the listed labels, as
            // with eight channels, hold label 0.
            EXPECT_EQ(words[3 + 5 * i], i < c.labels.size() ? c.labels[i] : 0u) << "label " << i;
            for (int field = 1; field < 5; ++field)
                EXPECT_EQ(words[3 + 5 * i + field], 0u) << "flags and coordinates are 0";
        }
    }
}

TEST_F(LoopbackDriverTest, UnloadsWithAChangeRequestOnItsWay)
{
    AudioStreamBasicDescription changed = kStereoFloat;
    // Each write differs in the reserved field, so every one of the 20 asks the host for a change
    // while none is taken.
    for (uint32_t i = 1; i <= 20; ++i) {
        changed.mReserved = i;
        ASSERT_EQ(host->set(3, kAudioStreamPropertyVirtualFormat, changed), 0);
    }
    // Unloading waits for the request being sent and drops the rest; the host frees what it received.
    host->unload();
    host.reset();
    SetUp();
    // A fresh load answers normally after unloading with requests still pending.
    EXPECT_EQ(host->u32(2, kAudioDevicePropertyDeviceIsAlive), 1u);
}
