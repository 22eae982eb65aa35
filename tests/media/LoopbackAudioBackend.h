#pragma once

#include "media/MVAudioManager.h"
#include "platform/AudioDevices.h"

#include <QList>
#include <QString>

namespace mv::test {

// A sound server in memory whose user's output is "speakers" and on which the loopback device is
// installed: a recording switches the default output to the loopback device and back.
class LoopbackAudioBackend : public mv::AudioBackend
{
public:
    std::optional<QList<mv::AudioSink>> sinks() override
    {
        return QList<mv::AudioSink>{
            {QStringLiteral("speakers"), QStringLiteral("Speakers"), QStringLiteral("speakers.monitor")},
            {MVAudioManager::kLoopbackDeviceUID, MVAudioManager::kLoopbackDeviceName,
             MVAudioManager::kLoopbackDeviceUID + QStringLiteral(".monitor")}};
    }
    std::optional<QString> defaultSinkName() override { return defaultSink; }
    bool setDefaultSink(const QString& name) override
    {
        defaultSink = name;
        return true;
    }
    void setChangeHandler(std::function<void()>) override {}

    QString defaultSink = QStringLiteral("speakers");
};

} // namespace mv::test
