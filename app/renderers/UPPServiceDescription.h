#pragma once

#include <QString>

// One entry of a device description's serviceList, its texts as written.
struct UPPServiceDescription
{
    QString serviceType;
    QString serviceId;
    QString descriptionURL; // SCPDURL
    QString controlURL;
    QString eventSubURL;
};
