#pragma once

#include "renderers/MVDiscoveryCoordinator.h"
#include "ui/MainViewHost.h"

#include <functional>

namespace mv {

// The receivers of each kind as the device menu lists them, read from discovery each time: the
// AirPlay services of the coordinator, the Chromecast devices of their lister (when the program
// has one), and the UPnP registry's renderers and Roku players.
class ProgramDeviceLists
{
public:
    using ServiceLister = std::function<QList<MVDiscoveredService>()>;

    ProgramDeviceLists(const MVDiscoveryCoordinator* coordinator, UPPDiscovery& upnp)
        : m_coordinator(coordinator), m_upnp(upnp)
    {}
    void setChromecastDevices(ServiceLister lister) { m_chromecast = std::move(lister); }

    QList<DeviceListEntry> devices(MVDeviceType type) const;

private:
    const MVDiscoveryCoordinator* m_coordinator;
    UPPDiscovery& m_upnp;
    ServiceLister m_chromecast;
};

} // namespace mv
