#pragma once

class UPPBasicDevice;

// What the senders and playlists ask of a discovered device beyond its description.
class UPPBasicDeviceAdditions
{
public:
    UPPBasicDeviceAdditions() = delete;

    // A Samsung television: its manufacturer, friendly name or model description contains
    // "Samsung" in any case. Such renderers get the stream started at the resume point instead
    // of a seek, and are asked before an HLS seek.
    static bool isSamsungTV(const UPPBasicDevice& device);
};
