/*
 * Decides whether the device's IPv4 address shares a network with any address of this computer's
 * interfaces, testing each address under its own mask; an empty device address gives false.
 */
#include "renderers/OCDevice.h"

#include "base/MVNetworkUtils.h"

bool OCDevice::isOnSameNetwork() const
{
    if (m_ipAddress.isEmpty())
        return false;
    const quint32 device = MVNetworkUtils::convertToBinaryIPv4Address(m_ipAddress);
    const auto interfaces = MVNetworkUtils::allHostNetworkInterfaces();
    for (auto it = interfaces.begin(); it != interfaces.end(); ++it) {
        for (const auto& address : it.value()) {
            if (MVNetworkUtils::areFromSameNetworkWithMask(address.mask, address.address, device))
                return true;
        }
    }
    return false;
}
