#pragma once

#include "core/SenderFakes.h"

// A host that ends a lost target as the controller does: it records the restart of discovery,
// stops, then shows the alert that names the device.
class DlnaLostTargetHost : public mv::test::StoppingSenderHost
{
public:
    explicit DlnaLostTargetHost(mv::test::CallLog& log) : StoppingSenderHost(log), m_calls(log) {}
    void restartDlnaDevicesDiscovery() override { m_calls.add("host.restartDiscovery"); }
    void handleTargetDeviceDisappeared() override
    {
        const QString name = sender ? sender->deviceFriendlyName() : QString();
        stopPlayback();
        runAlertWithTitle(name + " is no longer available", "gone", mv::AlertStyle::Warning);
    }

private:
    mv::test::CallLog& m_calls;
};
