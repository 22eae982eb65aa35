// SSDP datagrams (search replies and NOTIFY announcements) as the browser reads them.
#include "renderers/SSDPService.h"
#include "renderers/SSDPServiceBrowser.h"
#include "renderers/UPPDiscovery.h"

#include <QHostAddress>
#include <QStringDecoder>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 65507)
        return 0; // larger than any datagram
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(QByteArrayView(data, static_cast<qsizetype>(size)));
    if (decoder.hasError())
        return 0;
    const auto headers = SSDPServiceBrowser::parseHeadersFromMessage(text);
    const SSDPService service(headers, QHostAddress(QStringLiteral("127.0.0.1")));
    UPPDiscovery::udnForService(service);
    service.xmlLocation();
    service.description();
    return 0;
}
