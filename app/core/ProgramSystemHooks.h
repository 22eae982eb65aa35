#pragma once

#include "core/SystemHooks.h"

namespace mv {

// The program's side services behind the controller's hooks: those that exist so far do their
// work here, the others keep the do-nothing defaults.
class ProgramSystemHooks : public SystemHooks
{
public:
    // `controller` is the object of the notifications posted here.
    explicit ProgramSystemHooks(const void* controller = nullptr) : m_controller(controller) {}

    // Watches the sound server's device list: whenever it changes and the loopback device is
    // there, posts MVNotificationAudioDriverInstalled (the panels refresh on it).
    void registerAudioDevicesListener() override;
    void unregisterAudioDevicesListener() override;
    // Removes cached subtitles whose media files are gone, on the cache's own queue.
    void cleanSubtitleCache() override;

    void audioDeviceListChanged();

private:
    const void* m_controller;
};

} // namespace mv
