/*
 * Builds one list of DeviceListEntry for a single device type, drawing on a different source for
 * each type. AirPlay comes from the coordinator, Chromecast from a callable, and DLNA and Roku
 * from UPnP discovery. Other types, or a missing coordinator or callable, give an empty list.
 */
#include "ui/ProgramDeviceLists.h"

#include "renderers/UPPDiscovery.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

namespace mv {

namespace {

DeviceListEntry serviceEntry(MVDeviceType type, const MVDiscoveredService& service)
{
    DeviceListEntry entry;
    entry.selection.type = type;
    entry.selection.address = service.primaryIPv4Address;
    entry.selection.port = service.port;
    entry.name = service.name;
    entry.onSameNetwork = service.isOnSameNetwork;
    // An entry counts as protected when the service needs either a password or a passcode.
    entry.passwordProtected = service.passwordProtected || service.passcodeProtected;
    return entry;
}

// UPnP devices are selected by UDN alone: no address or port is set, and the network and
// protection flags keep their defaults.
template <class Device> DeviceListEntry upnpEntry(MVDeviceType type, const std::shared_ptr<Device>& device)
{
    DeviceListEntry entry;
    entry.selection.type = type;
    entry.selection.udn = device->udn();
    entry.name = device->displayName();
    return entry;
}

} // namespace

QList<DeviceListEntry> ProgramDeviceLists::devices(MVDeviceType type) const
{
    QList<DeviceListEntry> entries;
    switch (type) {
    case MVDeviceTypeAirPlay:
        // A missing coordinator leaves the AirPlay list empty.
        if (m_coordinator)
            for (const MVDiscoveredService& service : m_coordinator->discoveredAirPlayServices())
                entries << serviceEntry(type, service);
        break;
    case MVDeviceTypeChromecast:
        // m_chromecast is called to get the current Chromecast services; when it is empty, no
        // entries are added.
        if (m_chromecast)
            for (const MVDiscoveredService& device : m_chromecast())
                entries << serviceEntry(type, device);
        break;
    case MVDeviceTypeDlna:
        for (const auto& renderer : m_upnp.availableDevices())
            entries << upnpEntry(type, renderer);
        break;
    case MVDeviceTypeRoku:
        for (const auto& player : m_upnp.availableRokuDevices())
            entries << upnpEntry(type, player);
        break;
    default:
        break;
    }
    return entries;
}

} // namespace mv
