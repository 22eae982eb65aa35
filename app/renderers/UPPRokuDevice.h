#pragma once

#include "renderers/UPPBasicDevice.h"

// A Roku player found by discovery (deviceType containing "roku").
class UPPRokuDevice : public UPPBasicDevice
{
public:
    using UPPBasicDevice::UPPBasicDevice;
    ~UPPRokuDevice() override;

    static std::shared_ptr<UPPRokuDevice> deviceWithURN(const QString& urn, const QUrl& baseURL);

protected:
    const char* className() const override { return "UPPRokuDevice"; }
};
