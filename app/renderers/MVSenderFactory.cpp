/*
 * Connects the controller's device choice to discovery. foundDevices lists each receiver kind as
 * selections: Bonjour kinds (AirPlay, Chromecast) by address and port, UPnP kinds (DLNA, Roku) by
 * udn. makeSender looks the selection up again in the same live source, so a receiver that has
 * vanished since it was listed yields no sender.
 */
#include "renderers/MVSenderFactory.h"

#include "renderers/DlnaSender.h"
#include "renderers/RokuSender.h"
#include "renderers/UPPDiscovery.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include <cstdio>

namespace {

// The udn stays empty: Bonjour receivers are identified by address and port only.
mv::FoundDevice foundService(MVDeviceType type, const MVDiscoveredService& service)
{
    mv::FoundDevice found;
    found.selection.type = type;
    found.selection.address = service.primaryIPv4Address;
    found.selection.port = service.port;
    found.onSameNetwork = service.isOnSameNetwork;
    return found;
}

// Only the type and udn are set; address, port and onSameNetwork keep their defaults.
template <class Device>
mv::FoundDevice foundUpnpDevice(MVDeviceType type, const std::shared_ptr<Device>& device)
{
    mv::FoundDevice found;
    found.selection.type = type;
    found.selection.udn = device->udn();
    return found;
}

} // namespace

// A Roku maker is present from the start. The AirPlay and Chromecast makers and the Chromecast
// lister stay empty until set.
MVSenderFactory::MVSenderFactory(const MVDiscoveryCoordinator* coordinator, UPPDiscovery* upnp)
    : m_coordinator(coordinator), m_upnp(upnp ? *upnp : UPPDiscovery::sharedInstance()),
      m_rokuMaker(
          [](const std::shared_ptr<UPPRokuDevice>& player) { return std::make_shared<RokuSender>(player); })
{}

QList<mv::FoundDevice> MVSenderFactory::foundDevices(MVDeviceType type) const
{
    QList<mv::FoundDevice> found;
    switch (type) {
    case MVDeviceTypeAirPlay:
        // With no coordinator the AirPlay list is empty.
        if (m_coordinator)
            for (const MVDiscoveredService& service : m_coordinator->discoveredAirPlayServices())
                found.append(foundService(type, service));
        break;
    case MVDeviceTypeChromecast:
        if (m_chromecastDevices)
            for (const MVDiscoveredService& device : m_chromecastDevices())
                found.append(foundService(type, device));
        break;
    case MVDeviceTypeDlna:
        for (const auto& renderer : m_upnp.availableDevices())
            found.append(foundUpnpDevice(type, renderer));
        break;
    case MVDeviceTypeRoku:
        for (const auto& player : m_upnp.availableRokuDevices())
            found.append(foundUpnpDevice(type, player));
        break;
    // Any other type gives an empty list.
    default:
        break;
    }
    return found;
}

// Returns null for an unknown type, for a selection no longer listed, or when the matching kind
// has no maker.
std::shared_ptr<MVDeviceSender> MVSenderFactory::makeSender(const mv::DeviceSelection& selection)
{
    switch (selection.type) {
    case MVDeviceTypeAirPlay: {
        // The first service with the selection's address and port is used.
        const auto service = m_coordinator
                                 ? m_coordinator->airPlayServiceWithIP(selection.address, selection.port)
                                 : std::nullopt;
        if (!service)
            return nullptr;
        if (!m_airPlayMaker) {
            std::printf("[Controller] No AirPlay sender is available in this build.\n");
            return nullptr;
        }
        return m_airPlayMaker(*service);
    }
    case MVDeviceTypeChromecast: {
        if (!m_chromecastDevices)
            return nullptr;
        // The lister is called afresh, so the current Chromecast list decides the match.
        for (const MVDiscoveredService& device : m_chromecastDevices()) {
            if (device.primaryIPv4Address == selection.address && device.port == selection.port) {
                if (!m_chromecastMaker) {
                    std::printf("[Controller] No Chromecast sender is available in this build.\n");
                    return nullptr;
                }
                return m_chromecastMaker(device);
            }
        }
        return nullptr;
    }
    case MVDeviceTypeDlna:
        for (const auto& renderer : m_upnp.availableDevices())
            if (renderer->udn() == selection.udn) {
                // DLNA needs no maker: the first renderer whose udn matches gets a DlnaSender.
                return std::make_shared<DlnaSender>(renderer);
            }
        return nullptr;
    case MVDeviceTypeRoku:
        for (const auto& player : m_upnp.availableRokuDevices()) {
            if (player->udn() == selection.udn) {
                if (!m_rokuMaker) {
                    std::printf("[Controller] No Roku sender is available in this build.\n");
                    return nullptr;
                }
                return m_rokuMaker(player);
            }
        }
        return nullptr;
    default:
        return nullptr;
    }
}
