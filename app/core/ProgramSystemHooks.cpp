#include "core/ProgramSystemHooks.h"

#include "base/MVNotifications.h"
#include "media/MVAudioManager.h"
#include "media/MVSubtitleCache.h"
#include "platform/AudioDevices.h"
#include "platform/NotificationCenter.h"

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

} // namespace mv
