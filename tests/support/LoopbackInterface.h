#pragma once

#include "base/MVNetworkUtils.h"

#include <QString>

#include <net/if.h>
#include <sys/socket.h>

namespace mv::test {

// Makes 127.0.0.1 (as the interface `name`) the only interface the code under test sees, so that
// the URLs it hands over name the loopback address where the test's receivers listen. Undo with
// MVNetworkUtils::setInterfaceTableProvider({}).
inline void useLoopbackInterfaceOnly(const QString& name)
{
    MVNetworkUtils::setInterfaceTableProvider([name] {
        return MVNetworkUtils::InterfaceTable{{name, IFF_UP | IFF_RUNNING | IFF_MULTICAST, AF_INET,
                                               QStringLiteral("127.0.0.1"), QStringLiteral("255.0.0.0")}};
    });
}

} // namespace mv::test
