#pragma once

#include "core/SystemHooks.h"

namespace mv {

class FeedbackReporter;
class SoftMeterHelper;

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
    SoftMeterHelper* m_analytics = nullptr;
    FeedbackReporter* m_feedback = nullptr;
};

} // namespace mv
