#pragma once

#include <QtGlobal>

#include <memory>

class MVDeviceSender;

// Device-type codes of the selection and of every sender.
enum MVDeviceType : qint64
{
    MVDeviceTypeAirPlay = 0,
    MVDeviceTypeChromecast = 1,
    MVDeviceTypeDlna = 2,
    MVDeviceTypeRoku = 3,
    MVDeviceTypeNone = 4,
};

namespace mv {

// Makes the concrete sender for a device type; the program fills it with the receivers' senders,
// tests with fakes.
class SenderFactory
{
public:
    virtual ~SenderFactory() = default;
    // Null when there is no sender for the type.
    virtual std::shared_ptr<MVDeviceSender> makeSender(MVDeviceType type) = 0;
};

} // namespace mv
