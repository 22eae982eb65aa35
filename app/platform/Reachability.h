#pragma once

#include <QNetworkInformation>

namespace mv {

// Whether the internet looks reachable, after the system's network information (NetworkManager
// through QNetworkInformation). Without a backend, or while the state is unknown, the answer is
// yes: only a known "offline" or "local network only" answers no.
class Reachability
{
public:
    static bool isInternetReachable();
    // The answer for a state that the backend reports.
    static bool isInternetReachable(QNetworkInformation::Reachability state);
};

} // namespace mv
