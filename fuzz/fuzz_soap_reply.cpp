// SOAP action replies (and faults); the first byte picks the HTTP status.
#include "renderers/UPPBasicService.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int status = data[0] < 128 ? 200 : 500;
    const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    UPPError error;
    UPPBasicService::parseResponse(QStringLiteral("GetPositionInfo"), status, body, &error);
    return 0;
}
