#pragma once

#include "core/SystemHooks.h"

#include <QString>

#include <functional>
#include <memory>

class MVAudioManager;
class QDBusConnection;

namespace mv {

class FeedbackReporter;
class OperationQueue;
class ScreenSaverInhibitor;
class SoftMeterHelper;

// The program's side services behind the controller's hooks: launch at login, display sleep,
// recent documents, the audio-device listener, the subtitle cache, analytics and crash reports.
// The tool tip keeps the do-nothing default here (a subclass adds it).
class ProgramSystemHooks : public SystemHooks
{
public:
    // `controller` is the object of the notifications posted here. Display sleep is inhibited
    // through the ScreenSaver service on `bus` (the session bus when none is given).
    explicit ProgramSystemHooks(const void* controller = nullptr);
    ProgramSystemHooks(const void* controller, const QDBusConnection& bus);
    ~ProgramSystemHooks() override;

    // Whether streaming is active (the controller's state), read by checkStatusForSleep().
    void setStreamingActiveSource(std::function<bool()> source) { m_streamingActive = std::move(source); }
    // Told the new value whenever display sleep becomes prevented or allowed again, also when the
    // screen saver service leaves the bus (the inhibition goes with it) or comes back while
    // streaming (the inhibition is taken again).
    void setSleepPreventedListener(std::function<void(bool)> listener)
    {
        m_sleepListener = std::move(listener);
    }
    // The program written into the autostart entry; the running executable by default.
    void setExecutablePath(const QString& path) { m_executablePath = path; }

    // Writes or removes the autostart entry after "AutoLaunchAtSystemLogin", on a worker queue of
    // its own, in the order of the calls. A failure is logged and the setting put back to what
    // exists, so the menu's check mark never shows an entry that is not there.
    void setupAutoLaunchAtLogin() override;
    // Waits until the autostart entries asked for so far are written or removed (tests, quit).
    void waitForAutoLaunchAtLogin();

    // Watches the sound server's device list: whenever it changes while the loopback device is
    // there, and once when it has gone, posts MVNotificationAudioDriverInstalled (the panels
    // refresh their driver status on it, so a removed driver no longer shows as installed).
    void registerAudioDevicesListener() override;
    void unregisterAudioDevicesListener() override;
    void checkStatusForSleep() override;
    void preventSleep();
    void allowSleep();
    bool isSleepPrevented() const;
    // Removes cached subtitles whose media files are gone, on the cache's own queue.
    void cleanSubtitleCache() override;
    // Adds the file to the desktop's recently used files.
    void noteNewRecentDocumentURL(const QUrl& url) override;

    void audioDeviceListChanged();
    // The audio manager asked about the loopback device; the shared one by default.
    void setAudioManager(MVAudioManager* manager) { m_audioManager = manager; }

    // The analytics wrapper, null when the analytics library is not installed.
    void setAnalytics(SoftMeterHelper* analytics) { m_analytics = analytics; }
    // Name, version, edition and property identifier of the program.
    void initializeAnalytics() override;
    // Starts the library's session with the user's "SendStatistics" setting, logging the outcome.
    void startAnalytics() override;
    void stopAnalytics() override;
    // Crash reports; none without a reporter.
    void setFeedbackReporter(FeedbackReporter* reporter) { m_feedback = reporter; }
    void reportIfCrash() override;
    // The user agreed to replace an old loopback driver.
    void audioDriverUpdateAccepted();

private:
    const void* m_controller;
    MVAudioManager* m_audioManager = nullptr;
    bool m_audioDriverWasInstalled = false;
    SoftMeterHelper* m_analytics = nullptr;
    FeedbackReporter* m_feedback = nullptr;
    // The bus, once one was given; the session bus otherwise. The inhibitor is made on first use.
    std::unique_ptr<QDBusConnection> m_bus;
    std::unique_ptr<ScreenSaverInhibitor> m_inhibitor;
    std::unique_ptr<OperationQueue> m_loginItemQueue;
    std::function<bool()> m_streamingActive;
    std::function<void(bool)> m_sleepListener;
    QString m_executablePath;
    // The number of autostart requests made; shared with the replies that outlive a request.
    std::shared_ptr<int> m_loginRequests = std::make_shared<int>(0);
};

} // namespace mv
