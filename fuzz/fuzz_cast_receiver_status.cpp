// RECEIVER_STATUS payloads as the device manager reads them: the volume stays within 0 to 1 and
// the applications within their bound, whatever the JSON holds.
#include "renderers/OCMediaStatus.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    const OCReceiverStatus status = OCReceiverStatus::fromPayload(document.object());
    if (!(status.volumeLevel >= 0.0 && status.volumeLevel <= 1.0) ||
        status.applications.size() > OCReceiverStatus::kMaxApplications)
        std::abort();
    status.application(QStringLiteral("CC1AD845"));
    return 0;
}
