#pragma once

#include <QString>

// One entry of a device description's iconList.
struct UPPDeviceIcon
{
    QString mimetype;
    int width = 0;
    int height = 0;
    int depth = 0;
    QString url; // as written in the description (often relative)
};
