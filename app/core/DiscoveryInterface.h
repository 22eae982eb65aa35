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
};

} // namespace mv
