#include "platform/Reachability.h"

#include <QNetworkInformation>

namespace mv {

bool Reachability::isInternetReachable()
{
    QNetworkInformation* information = QNetworkInformation::instance();
    if (!information &&
        QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        information = QNetworkInformation::instance();
    if (!information)
        return true;
    switch (information->reachability()) {
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
        return false;
    case QNetworkInformation::Reachability::Unknown:
    case QNetworkInformation::Reachability::Online:
        return true;
    }
    return true;
}

} // namespace mv
