// A Roku player's description as discovery reads it, and the launch it leads to: the names the
// player gives itself end up in the query of the launch, which must stay one query.
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPRokuDevice.h"

#include <QUrl>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray description(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QUrl base(QStringLiteral("http://127.0.0.1:8060/"));
    UPPError error;
    for (const auto& device : UPPDeviceParser::parse(description, base, &error)) {
        const auto roku = std::dynamic_pointer_cast<UPPRokuDevice>(device);
        if (!roku)
            continue;
        const QString command = UPPRokuDevice::launchCommand(QStringLiteral("http://127.0.0.1:1/x.mp4"),
                                                             {{QStringLiteral("title"), roku->friendlyName()},
                                                              {QStringLiteral("artist"), roku->modelName()},
                                                              {QStringLiteral("album"), roku->modelNumber()}},
                                                             QStringLiteral("mp3"), false);
        if (command.contains(u'#') || command.contains(u' ') || command.count(u'?') != 1)
            std::abort();
        UPPRokuDevice::commandURL(base, command);
    }
    return 0;
}
