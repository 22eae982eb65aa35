#pragma once

#include <QList>
#include <QString>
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

// One receiver as the controller selects it: AirPlay receivers and Chromecast devices by address
// and port, DLNA renderers and Roku players by their unique device name. The fields that do not
// apply to the type are empty or 0.
struct DeviceSelection
{
    MVDeviceType type = MVDeviceTypeNone;
    QString address;
    qint64 port = 0;
    QString udn;

    bool operator==(const DeviceSelection&) const = default;
};

// One receiver found by discovery, for the controller's choice when nothing is selected.
struct FoundDevice
{
    DeviceSelection selection;
    // Whether one of this computer's IPv4 networks holds the receiver's address (AirPlay and
    // Chromecast; DLNA and Roku receivers are taken without this test).
    bool onSameNetwork = false;
};

// Knows the receivers that discovery found and makes the concrete sender for one of them; the
// program fills it with the receivers' discovery and senders, tests with fakes.
class SenderFactory
{
public:
    virtual ~SenderFactory() = default;
    // The receivers of the type found so far, in the order they were found (AirPlay: the list of
    // discovered services; Chromecast: the scanner's devices; DLNA: the renderers; Roku: the
    // players). May be empty.
    virtual QList<FoundDevice> foundDevices(MVDeviceType type) const = 0;
    // A new sender for the selected receiver; null when that receiver is no longer listed (an
    // AirPlay receiver whose address or port changed, say) or when the type has no sender.
    virtual std::shared_ptr<MVDeviceSender> makeSender(const DeviceSelection& selection) = 0;
};

} // namespace mv
