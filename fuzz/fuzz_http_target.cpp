// Request targets: decoding, splitting and resolving under a folder never leaves the folder.
#include "net/HttpPaths.h"
#include "net/HttpRequest.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray target(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The target takes two routes: the request's own path extraction here, and the HttpPaths
    // helpers called directly below.
    const mv::HttpRequest request("GET", target, "HTTP/1.1", {});
    const QString path = request.path();
    // Only a target that both decodes and splits into segments reaches this check; its segments
    // are joined again with '/' before resolving.
    if (const auto decoded = mv::HttpPaths::decode(target)) {
        if (const auto segments = mv::HttpPaths::segments(*decoded)) {
            const QString root = QStringLiteral("/srv/mirvane-fuzz");
            const QString resolved = mv::HttpPaths::resolveUnder(root, segments->join(QLatin1Char('/')));
            // An empty result counts as refusal; any other result outside the root aborts, which
            // the fuzzer reports as a crash.
            if (!resolved.isEmpty() && !mv::HttpPaths::isInside(root, resolved))
                std::abort();
        }
    }
    // The same containment check, now on the path the request itself produced.
    const QString resolved = mv::HttpPaths::resolveUnder(QStringLiteral("/srv/mirvane-fuzz"), path);
    if (!resolved.isEmpty() && !mv::HttpPaths::isInside(QStringLiteral("/srv/mirvane-fuzz"), resolved))
        std::abort();
    return 0;
}
