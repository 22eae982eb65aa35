// Links a receiver reports (a DLNA transport or track URI, a Cast contentId) as they are matched
// against ours: any text, however encoded, is searched within bounds, and one that holds our name
// as we wrote it is always ours.
#include "net/StreamLinkNames.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const QString ours =
        QStringLiteral("http://192.0.2.1:8080/0F8FAD5B-D9CB-469F-A165-70867728950E/a.m3u8");
    static const QStringList names = mv::StreamLinkNames::namesIn(ours);
    const QString reported =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)).left(4096);
    mv::StreamLinkNames::isNetworkLink(reported);
    mv::StreamLinkNames::carriesAny(reported, names);
    if (!mv::StreamLinkNames::carriesAny(reported + ours, names))
        std::abort();
    return 0;
}
