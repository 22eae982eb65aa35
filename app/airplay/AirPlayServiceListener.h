#pragma once

#include "airplay/AirPlayService.h"
#include "platform/DnsSdBrowser.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

// Told by the listener about receivers that appear (found, then again once resolved and whenever
// their TXT record changes) and disappear (gone, or found to be this computer itself).
class AirPlayServiceListenerDelegate
{
public:
    virtual ~AirPlayServiceListenerDelegate() = default;
    virtual void airPlayServiceDidAppear(const AirPlayService& service) { Q_UNUSED(service); }
    virtual void airPlayServiceDidDisappear(const AirPlayService& service) { Q_UNUSED(service); }
};

// Browses for AirPlay receivers ("_airplay._tcp") for one search and keeps their records: a found
// receiver becomes an AirPlayService at once; every batch of finds resolves every known receiver
// again (20 s time-out), and resolved receivers stay monitored, so that their addresses and TXT
// record follow the announcements. A receiver that turns out to be this computer (same name,
// one of its addresses) is dropped. Posts MVNotificationAirPlayServiceDidChange when browsing
// fails and when a removal concerns no known receiver; the delegate posts it for the others.
//
// Main thread only; destroying the listener stops browsing.
class AirPlayServiceListener : public QObject
{
    Q_OBJECT

public:
    static constexpr const char* kServiceType = "_airplay._tcp";
    static constexpr std::chrono::milliseconds kResolveTimeout{20000};

    // This computer as the self test sees it.
    struct HostIdentity
    {
        QString localizedName;
        QStringList addresses; // address texts without scope
    };
    using HostIdentityProvider = std::function<HostIdentity()>;

    explicit AirPlayServiceListener(AirPlayServiceListenerDelegate* delegate,
                                    QDBusConnection bus = QDBusConnection::systemBus(),
                                    QObject* parent = nullptr);
    ~AirPlayServiceListener() override;

    void searchForAirPlayServices();
    void stopSearchingForAirPlayServices();
    // Resolves every known receiver again, in list order.
    void resolveAirPlayServices();

    // The receivers found in this search, in the order found.
    const QList<std::shared_ptr<AirPlayService>>& discoveredAirPlayServices() const { return m_services; }
    // The record with the DNS-SD key; null when there is none.
    std::shared_ptr<AirPlayService> serviceWithKey(const QString& key) const;

    // The host's name and addresses (QSysInfo and QNetworkInterface unless set; tests set it).
    void setHostIdentityProvider(HostIdentityProvider provider) { m_hostIdentity = std::move(provider); }
    // The browser whose reports the listener follows (tests feed them).
    mv::DnsSdBrowser& browser() { return m_browser; }
    static HostIdentity currentHostIdentity();

private:
    void serviceFound(const mv::DnsSdService& service, bool moreComing);
    void serviceRemoved(const mv::DnsSdService& service);
    void serviceResolved(const mv::DnsSdService& service);
    void txtChanged(const mv::DnsSdService& service);
    void resolveFailed(const mv::DnsSdService& service, const QString& error);
    void browseFailed(const QString& error);
    qsizetype lastIndexOf(const QString& key) const;

    AirPlayServiceListenerDelegate* m_delegate;
    mv::DnsSdBrowser m_browser;
    QList<std::shared_ptr<AirPlayService>> m_services;
    HostIdentityProvider m_hostIdentity;
};
