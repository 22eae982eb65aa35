#include "renderers/UPPRokuDevice.h"

UPPRokuDevice::~UPPRokuDevice() = default;

std::shared_ptr<UPPRokuDevice> UPPRokuDevice::deviceWithURN(const QString& urn, const QUrl& baseURL)
{
    return std::make_shared<UPPRokuDevice>(urn, baseURL);
}
