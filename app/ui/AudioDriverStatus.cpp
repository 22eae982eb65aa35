/*
 * Implements the status as a single question in flight. refresh marks a question as running and
 * queues the probe on the status's own operation queue. The completion hands the result to
 * answered, which records it, posts when it changed and replays at most one deferred refresh.
 */
#include "ui/AudioDriverStatus.h"

#include "base/MVNotifications.h"
#include "media/MVAudioManager.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"

#include <QPointer>

AudioDriverStatus& AudioDriverStatus::shared()
{
    // Allocated once and never deleted.
    static AudioDriverStatus* status =
        new AudioDriverStatus([] { return MVAudioManager::sharedAudioManager().isAudioDriverInstalled(); });
    return *status;
}

AudioDriverStatus::AudioDriverStatus(std::function<bool()> probe, QObject* parent)
    : QObject(parent), m_probe(std::move(probe)),
      m_queue(std::make_unique<mv::OperationQueue>(QStringLiteral("AudioDriverStatus")))
{}

AudioDriverStatus::~AudioDriverStatus() = default;

bool AudioDriverStatus::installedRefreshing(bool assumed)
{
    refresh();
    return m_installed.value_or(assumed);
}

void AudioDriverStatus::refresh()
{
    if (m_asking) {
        m_askAgain = true;
        return;
    }
    m_asking = true;
    // The result travels in a shared bool written by the worker block and read by the completion.
    // The QPointer drops the answer if the status was destroyed meanwhile.
    auto answer = std::make_shared<bool>(false);
    QPointer<AudioDriverStatus> self(this);
    m_queue->addBlock([probe = m_probe, answer](const mv::Operation&) { *answer = probe && probe(); },
                      [self, answer] {
                          if (self)
                              self->answered(*answer);
                      });
}

void AudioDriverStatus::answered(bool installed)
{
    m_asking = false;
    // Compares an optional with a bool, so the first answer always counts as a change.
    const bool changed = m_installed != installed;
    m_installed = installed;
    if (changed)
        mv::NotificationCenter::defaultCenter().post(MVNotificationAudioDriverInstalled, this);
    if (m_askAgain) {
        m_askAgain = false;
        refresh();
    }
}
