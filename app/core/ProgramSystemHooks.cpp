/*
 * Carries out the controller's side-service hooks through platform helpers: autostart entries
 * written on a serial queue of their own, a screen-saver inhibitor made on first use on the given
 * or the session bus, a loopback-driver watch that posts a notification, and short forwards to
 * analytics, crash reports, the subtitle cache and recent documents. Autostart requests are
 * numbered through a shared counter, so a late failure reply corrects the setting only when no
 * newer request was made. Each hook that needs the analytics wrapper or the feedback reporter
 * returns quietly when that pointer is null. The destructor drains the login queue and then
 * releases display sleep.
 */
#include "core/ProgramSystemHooks.h"

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/FeedbackReporter.h"
#include "core/SoftMeterHelper.h"
#include "media/MVAudioManager.h"
#include "media/MVSubtitleCache.h"
#include "platform/AudioDevices.h"
#include "platform/AutostartEntry.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/RecentDocuments.h"
#include "platform/ScreenSaverInhibitor.h"

#include <QCoreApplication>
#include <QDBusConnection>

#include <cstdio>

namespace mv {

ProgramSystemHooks::ProgramSystemHooks(const void* controller)
    : m_controller(controller),
      m_loginItemQueue(std::make_unique<OperationQueue>(QStringLiteral("us.tessaly.mirvane.loginItemQueue")))
{}

ProgramSystemHooks::ProgramSystemHooks(const void* controller, const QDBusConnection& bus)
    : m_controller(controller), m_bus(std::make_unique<QDBusConnection>(bus)),
      m_loginItemQueue(std::make_unique<OperationQueue>(QStringLiteral("us.tessaly.mirvane.loginItemQueue")))
{}

ProgramSystemHooks::~ProgramSystemHooks()
{
    // Queued entries are still written: the user asked for them.
    m_loginItemQueue->waitUntilAllOperationsAreFinished();
    // Releases a held inhibition before the inhibitor goes away; it returns at once when none was
    // ever made.
    allowSleep();
}

void ProgramSystemHooks::setupAutoLaunchAtLogin()
{
    const bool enabled = MVUserDefaults::autoLaunchAtSystemLogin();
    const QString executable =
        m_executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : m_executablePath;
    // Each call bumps the shared counter and keeps its own number: two quick toggles make requests
    // 1 and 2, and a failure reply of request 1 then finds *latest at 2 and leaves the setting
    // alone.
    const int request = ++*m_loginRequests;
    // The block holds its own copy of the counter's pointer, so its main-thread reply can still
    // read it after this object is gone.
    const std::shared_ptr<int> latest = m_loginRequests;
    // The block captures no `this`; it runs on the worker queue, in call order.
    m_loginItemQueue->addBlock([enabled, executable, request, latest](const Operation&) {
        QString error;
        bool changed = false;
        if (AutostartEntry::setEnabled(enabled, executable, &error, &changed)) {
            if (changed)
                std::printf("Launch at login: %s %s succeeded.\n", enabled ? "writing" : "removing",
                            qPrintable(AutostartEntry::filePath()));
            return;
        }
        std::printf("Launch at login could not be %s: %s\n", enabled ? "turned on" : "turned off",
                    qPrintable(error));
        // The entry's real state is read here on the worker, so the main-thread reply only has to
        // compare and write the setting.
        const bool exists = AutostartEntry::isEnabled();
        // The setting follows what exists, unless a later request is already on its way.
        MainQueue::post([exists, request, latest] {
            if (request == *latest && MVUserDefaults::autoLaunchAtSystemLogin() != exists)
                MVUserDefaults::setAutoLaunchAtSystemLogin(exists);
        });
    });
}

void ProgramSystemHooks::waitForAutoLaunchAtLogin()
{
    m_loginItemQueue->waitUntilAllOperationsAreFinished();
}

void ProgramSystemHooks::registerAudioDevicesListener()
{
    // An injected manager replaces the shared one here and in the two methods below.
    MVAudioManager& manager = m_audioManager ? *m_audioManager : MVAudioManager::sharedAudioManager();
    // The baseline lets the first change notice tell a removal from a device list that never had
    // the driver.
    m_audioDriverWasInstalled = manager.isAudioDriverInstalled();
    // Change notices of the audio layer arrive on the main thread.
    manager.backend().setChangeHandler([this] { audioDeviceListChanged(); });
}

void ProgramSystemHooks::unregisterAudioDevicesListener()
{
    (m_audioManager ? *m_audioManager : MVAudioManager::sharedAudioManager()).backend().setChangeHandler({});
}

void ProgramSystemHooks::audioDeviceListChanged()
{
    MVAudioManager& manager = m_audioManager ? *m_audioManager : MVAudioManager::sharedAudioManager();
    const bool installed = manager.isAudioDriverInstalled();
    // A removal posts only once: installed, installed posts; installed, gone posts and stores
    // false; gone, gone then posts nothing.
    const bool removed = m_audioDriverWasInstalled && !installed;
    m_audioDriverWasInstalled = installed;
    if (installed || removed)
        NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled, m_controller);
}

void ProgramSystemHooks::checkStatusForSleep()
{
    // With no source set, streaming counts as inactive and sleep is allowed.
    if (m_streamingActive && m_streamingActive())
        preventSleep();
    else
        allowSleep();
}

void ProgramSystemHooks::preventSleep()
{
    // The inhibitor and its connection are made only once, on the first call.
    if (!m_inhibitor) {
        m_inhibitor = std::make_unique<ScreenSaverInhibitor>(m_bus ? *m_bus : QDBusConnection::sessionBus());
        // The listener hears every change, also the inhibition lost with the screen saver service
        // and taken again when a service comes back while it is still wanted.
        QObject::connect(m_inhibitor.get(), &ScreenSaverInhibitor::inhibitedChanged, m_inhibitor.get(),
                         [this](bool inhibited) {
                             if (m_sleepListener)
                                 m_sleepListener(inhibited);
                         });
    }
    // An inhibition already held is not asked for a second time.
    if (m_inhibitor->isInhibited())
        return;
    if (!m_inhibitor->inhibit(QStringLiteral("Mirvane is playing")))
        std::printf(
            "Failed to prevent the display from turning off due to a period of idle user activity.\n");
}

void ProgramSystemHooks::allowSleep()
{
    // There is nothing to release without an inhibitor, or when it neither holds nor wants an
    // inhibition; checking isWanted() as well lets release() run while the inhibition is wanted
    // but not held.
    if (!m_inhibitor || (!m_inhibitor->isWanted() && !m_inhibitor->isInhibited()))
        return;
    if (!m_inhibitor->release())
        std::printf("Failed to enable the display sleep.\n");
}

bool ProgramSystemHooks::isSleepPrevented() const
{
    // False before the first preventSleep(), when no inhibitor exists yet.
    return m_inhibitor && m_inhibitor->isInhibited();
}

void ProgramSystemHooks::cleanSubtitleCache()
{
    MVSubtitleCache::sharedSubtitleCache().cleanCacheWithCompletionBlock();
}

void ProgramSystemHooks::initializeAnalytics()
{
    if (!m_analytics)
        return;
    m_analytics->setAppName(QString::fromLatin1(SoftMeterHelper::kAppName));
    m_analytics->setGaPropertyID(QString::fromLatin1(SoftMeterHelper::kPropertyID));
    m_analytics->setAppVersion(SoftMeterHelper::programVersion());
    m_analytics->setAppEdition(QString::fromLatin1(SoftMeterHelper::kEdition));
}

void ProgramSystemHooks::startAnalytics()
{
    // Without the library the loader has said why, once; there is nothing to start.
    if (!m_analytics)
        return;
    // The user's choice goes to the library as it is; the program never turns sending on itself.
    m_analytics->setEnabled(MVUserDefaults::allowsSendStatistics());
    // The outcome of start() alone picks which line is logged.
    if (m_analytics->start()) {
        std::printf(
            "[libSoftMeter] Initialized successfully (name: %s, version: %s, edition: %s, enabled: %s)\n",
            m_analytics->appName().toUtf8().constData(), m_analytics->appVersion().toUtf8().constData(),
            m_analytics->appEdition().toUtf8().constData(), m_analytics->isEnabled() ? "YES" : "NO");
    } else {
        std::printf("[libSoftMeter] Failed to initialize.\n");
    }
    // Flushes so the log lines appear at once even when stdout is buffered, as when it is piped.
    std::fflush(stdout);
}

void ProgramSystemHooks::stopAnalytics()
{
    if (m_analytics)
        m_analytics->stop();
}

void ProgramSystemHooks::reportIfCrash()
{
    if (m_feedback)
        m_feedback->reportIfCrash();
}

void ProgramSystemHooks::audioDriverUpdateAccepted()
{
    if (m_analytics)
        m_analytics->sendEvent(QStringLiteral("UpdateAudioDriver"), QString(), 1);
}

void ProgramSystemHooks::noteNewRecentDocumentURL(const QUrl& url)
{
    // Only local files are noted; any other URL is dropped.
    if (!url.isLocalFile())
        return;
    const QString executable =
        m_executablePath.isEmpty() ? QCoreApplication::applicationFilePath() : m_executablePath;
    QString error;
    // The launch command is the quoted executable followed by %u, the desktop-entry field code for
    // one URL.
    if (!RecentDocuments::add(url, QStringLiteral("Mirvane"),
                              AutostartEntry::quoteExecArgument(executable) + QStringLiteral(" %u"), &error))
        std::printf("The file could not be added to the recent documents: %s\n", qPrintable(error));
}

} // namespace mv
