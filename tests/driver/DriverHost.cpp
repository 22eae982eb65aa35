/*
 * Loads the driver library and gets its driver reference from a factory, either found by symbol or
 * passed in, and records any failure as a message rather than throwing. The host interface handed
 * to the driver is a struct whose first member is the call table and whose second points back to
 * this object, so the static callbacks recover the instance by casting the host reference.
 * Property-change notifications and configuration-change requests from the driver are queued under
 * one mutex. A condition variable wakes takeRequest when a request is pushed. Tests construct,
 * check error(), call initialize, and then use calls() and the property helpers.
 */
#include "DriverHost.h"

#include <dlfcn.h>

#include <cstdlib>

DriverHost::DriverHost(const char* libraryPath)
    : m_host{{propertiesChanged, requestDeviceConfigurationChange}, this}
{
    // RTLD_NOW resolves every symbol at load, so a missing one fails here and not during a later
    // call; RTLD_LOCAL keeps the library's symbols out of the global namespace.
    m_library = dlopen(libraryPath, RTLD_NOW | RTLD_LOCAL);
    if (!m_library) {
        m_error = std::string("cannot load the driver: ") + dlerror();
        return;
    }
    m_factory =
        reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(m_library, "MVLoopbackAudio_Create"));
    if (!m_factory) {
        m_error = "the driver has no factory";
        return;
    }
    // The factory is called with a null first argument and the plug-in type UUID; a null result
    // means the library does not provide that type.
    m_driver = static_cast<AudioServerPlugInDriverRef>(m_factory(nullptr, &kAudioServerPlugInTypeUUID));
    if (!m_driver)
        m_error = "the factory does not make the plug-in type";
}

// No library handle is kept, so unload only clears the pointers.
DriverHost::DriverHost(AudioServerPlugInFactoryFunction factory)
    : m_factory(factory), m_host{{propertiesChanged, requestDeviceConfigurationChange}, this}
{
    m_driver = static_cast<AudioServerPlugInDriverRef>(m_factory(nullptr, &kAudioServerPlugInTypeUUID));
    if (!m_driver)
        m_error = "the factory does not make the plug-in type";
}

DriverHost::~DriverHost()
{
    unload();
    // Only requests still queued are freed here; a request removed by takeRequest is no longer in
    // the deque.
    for (const Request& request : m_requests)
        std::free(request.record);
}

void DriverHost::unload()
{
    // After this the driver pointer is null, so calls() must not be used until a new host is
    // built.
    if (m_library)
        dlclose(m_library);
    m_library = nullptr;
    m_driver = nullptr;
    m_factory = nullptr;
}

OSStatus DriverHost::initialize()
{
    void* driver = nullptr;
    // A nonzero HRESULT from QueryInterface is returned as the status, and Initialize is skipped.
    if (const HRESULT result =
            calls().QueryInterface(m_driver, kAudioServerPlugInDriverInterfaceUUID, &driver))
        return result;
    return calls().Initialize(static_cast<AudioServerPlugInDriverRef>(driver), hostInterface());
}

std::vector<DriverHost::Notification> DriverHost::notifications()
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers can inspect it without holding the lock while callbacks keep
    // appending.
    return m_notifications;
}

void DriverHost::clearNotifications()
{
    std::lock_guard lock(m_mutex);
    m_notifications.clear();
}

bool DriverHost::takeRequest(Request& request, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // The predicate also covers a request queued before the wait starts. It returns false only if
    // the queue is still empty when the timeout ends, and requests leave in arrival order.
    if (!m_requestArrived.wait_for(lock, timeout, [this] { return !m_requests.empty(); }))
        return false;
    request = m_requests.front();
    m_requests.pop_front();
    return true;
}

OSStatus DriverHost::perform(const Request& request)
{
    return calls().PerformDeviceConfigurationChange(m_driver, request.deviceID, request.action,
                                                    request.record);
}

OSStatus DriverHost::getData(AudioObjectID objectID, AudioObjectPropertySelector selector,
                             AudioObjectPropertyScope scope, void* data, uint32_t dataSize, uint32_t& outSize,
                             uint32_t qualifierSize, const void* qualifier)
{
    const AudioObjectPropertyAddress address = {selector, scope, kAudioObjectPropertyElementMain};
    // The 0 is the client process ID; the main element is always used.
    return calls().GetPropertyData(m_driver, objectID, 0, &address, qualifierSize, qualifier, dataSize,
                                   &outSize, data);
}

uint32_t DriverHost::u32(AudioObjectID objectID, AudioObjectPropertySelector selector,
                         AudioObjectPropertyScope scope)
{
    uint32_t value = 0;
    // A value is returned only when get succeeds, which also requires the driver to report exactly
    // 4 bytes.
    return get(objectID, selector, value, scope) == 0 ? value : 0xDEADBEEF;
}

OSStatus DriverHost::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, uint32_t count,
                                       const AudioObjectPropertyAddress* addresses)
{
    // The host reference is the address of m_host.calls, the first member of HostCalls, so the
    // cast reaches owner.
    DriverHost* self = reinterpret_cast<const HostCalls*>(host)->owner;
    std::lock_guard lock(self->m_mutex);
    // The count addresses are copied, so the driver's array need not outlive the call; a count of
    // zero stores an empty list.
    self->m_notifications.push_back({objectID, {addresses, addresses + count}});
    return 0;
}

OSStatus DriverHost::requestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                                      uint64_t action, void* record)
{
    DriverHost* self = reinterpret_cast<const HostCalls*>(host)->owner;
    {
        std::lock_guard lock(self->m_mutex);
        // The request is only queued and 0 is returned; the change happens when a test passes it
        // to perform.
        self->m_requests.push_back({deviceID, action, record});
    }
    // Notification happens after the lock is released, so the woken waiter does not block again on
    // the mutex.
    self->m_requestArrived.notify_all();
    return 0;
}
