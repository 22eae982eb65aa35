/*
 * Treats a device as a Samsung television when any of three of its description fields contains
 * "Samsung", in any case.
 */
#include "renderers/UPPBasicDeviceAdditions.h"

#include "renderers/UPPBasicDevice.h"

bool UPPBasicDeviceAdditions::isSamsungTV(const UPPBasicDevice& device)
{
    for (const QString* text : {&device.manufacturer(), &device.friendlyName(), &device.modelDescription()}) {
        if (text->contains(QLatin1String("Samsung"), Qt::CaseInsensitive))
            return true;
    }
    return false;
}
