#pragma once

// Plays the audio server's part for the loopback driver: loads the library, holds the driver reference,
// answers the driver's host calls and records them, and offers short forms of the property calls.

#include "AudioServerPlugIn.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class DriverHost
{
public:
    struct Notification
    {
        AudioObjectID objectID;
        std::vector<AudioObjectPropertyAddress> addresses;
    };

    struct Request
    {
        AudioObjectID deviceID = 0;
        uint64_t action = 0;
        void* record = nullptr;
    };

    // Loads the library with dlopen and finds its factory; error() says what failed.
    explicit DriverHost(const char* libraryPath);
    // Uses a factory that is linked into the test itself.
    explicit DriverHost(AudioServerPlugInFactoryFunction factory);
    // Unloads the library, then frees the change records the driver handed over and nobody took back.
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    const std::string& error() const { return m_error; }
    AudioServerPlugInFactoryFunction factory() const { return m_factory; }
    // The driver reference for the plug-in type, or null.
    AudioServerPlugInDriverRef driver() const { return m_driver; }
    const AudioServerPlugInDriverInterface& calls() const { return **m_driver; }
    AudioServerPlugInHostRef hostInterface() const { return &m_host.calls; }

    // QueryInterface for the driver interface, then Initialize with this host.
    OSStatus initialize();
    // Unloads the library now (what the destructor does first).
    void unload();

    std::vector<Notification> notifications();
    void clearNotifications();
    // Waits for the driver's next configuration change request and takes it.
    bool takeRequest(Request& request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Hands a request's record back to the driver.
    OSStatus perform(const Request& request);

    // Property calls with the main element.
    OSStatus getData(AudioObjectID objectID, AudioObjectPropertySelector selector,
                     AudioObjectPropertyScope scope, void* data, uint32_t dataSize, uint32_t& outSize,
                     uint32_t qualifierSize = 0, const void* qualifier = nullptr);
    template <typename T>
    OSStatus get(AudioObjectID objectID, AudioObjectPropertySelector selector, T& value,
                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
    {
        uint32_t size = 0;
        const OSStatus status = getData(objectID, selector, scope, &value, sizeof(T), size);
        return status == 0 && size != sizeof(T) ? kAudioHardwareBadPropertySizeError : status;
    }
    // A 32-bit value, or 0xDEADBEEF when the driver does not give one.
    uint32_t u32(AudioObjectID objectID, AudioObjectPropertySelector selector,
                 AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);
    template <typename T>
    OSStatus set(AudioObjectID objectID, AudioObjectPropertySelector selector, const T& value,
                 uint32_t size = sizeof(T))
    {
        const AudioObjectPropertyAddress address = {selector, kAudioObjectPropertyScopeGlobal,
                                                    kAudioObjectPropertyElementMain};
        return calls().SetPropertyData(m_driver, objectID, 0, &address, 0, nullptr, size, &value);
    }

private:
    struct HostCalls
    {
        AudioServerPlugInHostInterface calls;
        DriverHost* owner;
    };

    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, uint32_t count,
                                      const AudioObjectPropertyAddress* addresses);
    static OSStatus requestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                     uint64_t action, void* record);

    void* m_library = nullptr;
    AudioServerPlugInFactoryFunction m_factory = nullptr;
    AudioServerPlugInDriverRef m_driver = nullptr;
    std::string m_error;
    HostCalls m_host;

    std::mutex m_mutex;
    std::condition_variable m_requestArrived;
    std::vector<Notification> m_notifications;
    std::deque<Request> m_requests;
};
