// An AirPlay receiver's TXT record in DNS wire form, read into the service record.
#include "airplay/AirPlayService.h"
#include "platform/DnsSdBrowser.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray wire(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    mv::DnsSdService announced;
    announced.name = QStringLiteral("Receiver");
    announced.type = QStringLiteral("_airplay._tcp");
    announced.domain = QStringLiteral("local");
    // The wire bytes take the same two browser steps discovery uses, splitting the record into
    // items and then parsing those into the TXT map, so the service gets what a real announcement
    // would give it.
    announced.txt = mv::DnsSdBrowser::parseTxtItems(mv::DnsSdBrowser::txtItemsFromWire(wire));
    AirPlayService service(announced);
    // The record is applied once more after construction; the readings below are only run on the
    // parsed values, their results are not checked.
    service.updateFromTXTRecord(announced.txt);
    service.maximumSupportedResolution();
    service.isMacBuiltInAirPlayReceiver();
    service.description();
    return 0;
}
