/*
 * Answers reachability from QNetworkInformation, loading a backend that offers reachability on
 * first use if none is loaded. No backend, Unknown or Online give true; Disconnected, Local and
 * Site give false.
 */
#include "platform/Reachability.h"

namespace mv {

bool Reachability::isInternetReachable()
{
    QNetworkInformation* information = QNetworkInformation::instance();
    if (!information &&
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        information = QNetworkInformation::instance();
    if (!information)
        return true;
    return isInternetReachable(information->reachability());
}

bool Reachability::isInternetReachable(QNetworkInformation::Reachability state)
{
    switch (state) {
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        return false;
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Online:
        return true;
    }
    // Any value outside the listed ones also counts as reachable.
    return true;
}

} // namespace mv
