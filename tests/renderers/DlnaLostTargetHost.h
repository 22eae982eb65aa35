#pragma once

#include "core/SenderFakes.h"

// A host that ends a lost target as the controller does: it records the restart of discovery,
// stops, then shows the alert that names the device. It hands the mirroring stream's type to the
// test's file server, as the controller does.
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
    void setCaptureStreamContentType(const QString& type) override
    {
        if (captureContentType)
            captureContentType(type);
    }

    // The file server's mirroring type, when the test gives a file server.
    std::function<void(const QString&)> captureContentType;

private:
    mv::test::CallLog& m_calls;
};
