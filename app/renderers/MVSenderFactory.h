#pragma once

#include "core/SenderFactory.h"
#include "renderers/DlnaSender.h"
#include "renderers/MVDiscoveryCoordinator.h"

#include <functional>
#include <memory>

class UPPDiscovery;
class UPPRokuDevice;

// The program's sender factory: lists the receivers that discovery found and makes the sender for
// the selected one. DLNA renderers and Roku players come from the UPnP registry and get a
// DlnaSender and a RokuSender (the Roku maker may be replaced); AirPlay services come from the
// discovery coordinator. The AirPlay and Chromecast senders, and the Chromecast device list, are
// handed in by their makers; without one, that kind of receiver is listed (when it can be) but
// gets no sender. Main thread only.
class MVSenderFactory : public mv::SenderFactory
{
public:
    using ServiceSenderMaker = std::function<std::shared_ptr<MVDeviceSender>(const MVDiscoveredService&)>;
    using RokuSenderMaker =
        std::function<std::shared_ptr<MVDeviceSender>(const std::shared_ptr<UPPRokuDevice>&)>;
    using ServiceLister = std::function<QList<MVDiscoveredService>()>;

    // Null arguments: no AirPlay list; the shared UPnP registry.
    explicit MVSenderFactory(const MVDiscoveryCoordinator* coordinator, UPPDiscovery* upnp = nullptr);

    void setAirPlaySenderMaker(ServiceSenderMaker maker) { m_airPlayMaker = std::move(maker); }
    void setChromecastDevices(ServiceLister lister) { m_chromecastDevices = std::move(lister); }
    void setChromecastSenderMaker(ServiceSenderMaker maker) { m_chromecastMaker = std::move(maker); }
    void setRokuSenderMaker(RokuSenderMaker maker) { m_rokuMaker = std::move(maker); }

    QList<mv::FoundDevice> foundDevices(MVDeviceType type) const override;
    std::shared_ptr<MVDeviceSender> makeSender(const mv::DeviceSelection& selection) override;

private:
    const MVDiscoveryCoordinator* m_coordinator;
    UPPDiscovery& m_upnp;
    ServiceSenderMaker m_airPlayMaker;
    ServiceLister m_chromecastDevices;
    ServiceSenderMaker m_chromecastMaker;
    RokuSenderMaker m_rokuMaker;
};
