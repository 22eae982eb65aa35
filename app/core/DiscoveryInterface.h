#pragma once

namespace mv {

// Discovery of every receiver kind, coordinated for the controller: started at launch, stopped at
// quit.
class DiscoveryInterface
{
public:
    virtual ~DiscoveryInterface() = default;
    virtual void startBrowsingForExternalDevices() = 0;
    virtual void stopBrowsingForExternalDevices() = 0;
    // Stop, forget every found device, start, and announce the restart.
    virtual void restartDiscovery() {}
    // Restarts the UPnP search only.
    virtual void restartDlnaDevicesDiscovery() {}
    // Forgets the selected receiver; stops the stream with an alert when one runs.
    virtual void handleTargetDeviceDisappeared() {}
};

} // namespace mv
