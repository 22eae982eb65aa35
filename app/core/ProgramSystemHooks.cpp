#include "core/ProgramSystemHooks.h"

#include "base/MVNotifications.h"
#include "base/MVUserDefaults.h"
#include "core/FeedbackReporter.h"
#include "core/SoftMeterHelper.h"
#include "media/MVAudioManager.h"
#include "media/MVSubtitleCache.h"
#include "platform/AudioDevices.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>

#include <cstdio>

namespace mv {

void ProgramSystemHooks::registerAudioDevicesListener()
{
    // Change notices of the audio layer arrive on the main thread.
    MVAudioManager::sharedAudioManager().backend().setChangeHandler([this] { audioDeviceListChanged(); });
}

void ProgramSystemHooks::unregisterAudioDevicesListener()
{
    MVAudioManager::sharedAudioManager().backend().setChangeHandler({});
}

void ProgramSystemHooks::audioDeviceListChanged()
{
    if (MVAudioManager::sharedAudioManager().isAudioDriverInstalled())
        NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled, m_controller);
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
    // The user's choice goes to the library as it is; the program never turns sending on itself.
    if (m_analytics)
        m_analytics->setEnabled(MVUserDefaults::allowsSendStatistics());
    if (m_analytics && m_analytics->start()) {
        std::printf(
            "[libSoftMeter] Initialized successfully (name: %s, version: %s, edition: %s, enabled: %s)\n",
            m_analytics->appName().toUtf8().constData(), m_analytics->appVersion().toUtf8().constData(),
            m_analytics->appEdition().toUtf8().constData(), m_analytics->isEnabled() ? "YES" : "NO");
    } else {
        std::printf("[libSoftMeter] Failed to initialize.\n");
    }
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

} // namespace mv
