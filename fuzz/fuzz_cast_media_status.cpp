// MEDIA_STATUS payloads as the media controller reads them: positions and durations stay finite.
#include "renderers/OCMediaStatus.h"

#include <QJsonDocument>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    const auto status = OCMediaStatus::fromPayload(document.object());
    if (status && (!std::isfinite(status->streamPosition) || !std::isfinite(status->streamDuration)))
        std::abort();
    return 0;
}
