#pragma once

#include <QUrl>

namespace mv {

// The controller's links to the desktop and to the run's side services: launch at login, the
// audio-device listener, display sleep, the status item's tool tip, usage analytics, the
// subtitle cache and crash reports. Every method does nothing here; the program's hooks override
// what it has, so a launch with none of them still runs.
class SystemHooks
{
public:
    virtual ~SystemHooks() = default;

    // Registers or removes the autostart entry after the stored setting.
    virtual void setupAutoLaunchAtLogin() {}
    virtual void registerAudioDevicesListener() {}
    virtual void unregisterAudioDevicesListener() {}
    // Keeps the display awake while streaming is active, lets it sleep otherwise.
    virtual void checkStatusForSleep() {}
    // Recomputes the status item's tool tip from the streaming and discovery state.
    virtual void updateMenuBarItemToolTip() {}
    // Sets the analytics attributes (name, version, edition).
    virtual void initializeAnalytics() {}
    // Enables analytics after the user's setting and starts them.
    virtual void startAnalytics() {}
    // Stops analytics (before they are started again after a change of the setting).
    virtual void stopAnalytics() {}
    virtual void cleanSubtitleCache() {}
    // Offers to send the report of a crash of the previous run.
    virtual void reportIfCrash() {}
    // A file that started streaming, for the desktop's list of recent documents.
    virtual void noteNewRecentDocumentURL(const QUrl& url) { Q_UNUSED(url); }
};

} // namespace mv
