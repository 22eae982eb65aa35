// Device descriptions, with and without the announced UDN to check against.
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDeviceParser.h"

#include <QUrl>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray description(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QUrl base(QStringLiteral("http://127.0.0.1:49152/description.xml"));
    UPPError error;
    // With no announced UDN given, every device this parse yields has its string and USN built.
    for (const auto& device : UPPDeviceParser::parse(description, base, &error)) {
        device->toString();
        device->usn();
    }
    // Here "uuid:fuzz" is passed as the announced UDN to check against; the same error object is
    // reused, and the devices returned must not outnumber kMaxDevicesPerDescription.
    const auto announced = UPPDeviceParser::parse(description, base, &error, QStringLiteral("uuid:fuzz"));
    if (announced.size() > UPPDeviceParser::kMaxDevicesPerDescription)
        std::abort();
    return 0;
}
