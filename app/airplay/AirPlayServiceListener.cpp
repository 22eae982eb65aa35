/*
 * Keeps the list of AirPlay receivers found by one DNS-SD browse and tells the delegate about each
 * change. The constructor routes the browser's six signals to the private handlers. serviceFound
 * appends a record, and after the last find of a batch every known record is resolved again.
 * serviceResolved and txtChanged update the newest record with the same key, while serviceRemoved
 * and the self test take records out. Records are shared pointers, so a record taken out of the
 * list stays alive for the delegate call that follows.
 */
#include "airplay/AirPlayServiceListener.h"

#include "base/MVNotifications.h"
#include "core/SenderFactory.h"
#include "platform/NotificationCenter.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QSysInfo>

#include <cstdio>

namespace {

void logLine(const QString& text)
{
    std::printf("[AirPlay] %s\n", qPrintable(text));
    std::fflush(stdout);
}

void postDidChange()
{
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayServiceDidChange);
}

} // namespace

AirPlayServiceListener::AirPlayServiceListener(AirPlayServiceListenerDelegate* delegate, QDBusConnection bus,
                                               QObject* parent)
    : QObject(parent), m_delegate(delegate), m_browser(QString::fromLatin1(kServiceType), std::move(bus)),
      m_hostIdentity(&AirPlayServiceListener::currentHostIdentity)
{
    connect(&m_browser, &mv::DnsSdBrowser::serviceFound, this, &AirPlayServiceListener::serviceFound);
    connect(&m_browser, &mv::DnsSdBrowser::serviceRemoved, this, &AirPlayServiceListener::serviceRemoved);
    connect(&m_browser, &mv::DnsSdBrowser::serviceResolved, this, &AirPlayServiceListener::serviceResolved);
    connect(&m_browser, &mv::DnsSdBrowser::txtChanged, this, &AirPlayServiceListener::txtChanged);
    connect(&m_browser, &mv::DnsSdBrowser::resolveFailed, this, &AirPlayServiceListener::resolveFailed);
    connect(&m_browser, &mv::DnsSdBrowser::browseFailed, this, &AirPlayServiceListener::browseFailed);
}

AirPlayServiceListener::~AirPlayServiceListener()
{
    m_browser.stop();
}

void AirPlayServiceListener::searchForAirPlayServices()
{
    m_browser.start();
}

void AirPlayServiceListener::stopSearchingForAirPlayServices()
{
    m_browser.stop();
}

void AirPlayServiceListener::resolveAirPlayServices()
{
    // Every record is resolved again, including those already resolved; std::as_const keeps the
    // loop from detaching the list.
    for (const std::shared_ptr<AirPlayService>& service : std::as_const(m_services))
        m_browser.resolve(service->key(), kResolveTimeout);
}

std::shared_ptr<AirPlayService> AirPlayServiceListener::serviceWithKey(const QString& key) const
{
    const qsizetype index = lastIndexOf(key);
    return index < 0 ? nullptr : m_services[index];
}

qsizetype AirPlayServiceListener::lastIndexOf(const QString& key) const
{
    // Searching from the end means that, when the same key was found twice, the newest record is
    // the one returned and updated.
    for (qsizetype i = m_services.size() - 1; i >= 0; --i) {
        if (m_services[i]->key() == key)
            return i;
    }
    return -1;
}

AirPlayServiceListener::HostIdentity AirPlayServiceListener::currentHostIdentity()
{
    HostIdentity identity;
    identity.localizedName = QSysInfo::machineHostName();
    for (QHostAddress address : QNetworkInterface::allAddresses()) {
        // The scope is cleared so these texts match the addresses that setResolution stored, which
        // are stripped the same way.
        address.setScopeId(QString());
        identity.addresses.append(address.toString());
    }
    return identity;
}

void AirPlayServiceListener::serviceFound(const mv::DnsSdService& service, bool moreComing)
{
    logLine(QStringLiteral("serviceFound: %1").arg(service.name));
    // A record is appended for every find, even for a key already listed; lastIndexOf then picks
    // the newest one.
    auto record = std::make_shared<AirPlayService>(service);
    m_services.append(record);
    // Resolution waits for the end of a batch, so each batch resolves the list only once.
    if (!moreComing)
        resolveAirPlayServices();
    // The delegate hears of the receiver before it is resolved, when it has no addresses yet and
    // port 0.
    if (m_delegate)
        m_delegate->airPlayServiceDidAppear(*record);
}

void AirPlayServiceListener::serviceRemoved(const mv::DnsSdService& service)
{
    logLine(QStringLiteral("serviceRemoved: %1").arg(service.name));
    const qsizetype index = lastIndexOf(service.key);
    // An unknown key reaches no delegate, so the change notification is posted here instead.
    if (index < 0) {
        postDidChange();
        return;
    }
    // takeAt removes only the newest record with this key; the local shared pointer keeps it alive
    // during the delegate call.
    const std::shared_ptr<AirPlayService> record = m_services.takeAt(index);
    if (m_delegate)
        m_delegate->airPlayServiceDidDisappear(*record);
}

void AirPlayServiceListener::txtChanged(const mv::DnsSdService& service)
{
    const std::shared_ptr<AirPlayService> record = serviceWithKey(service.key);
    // A TXT change for an unknown key is ignored.
    if (!record)
        return;
    record->updateFromTXTRecord(service.txt);
    logLine(QStringLiteral("AirPlay service description:\n%1").arg(record->description()));
    // The record changed (a password turned on, say): it is announced again, so that the list
    // and the sender made next read what the receiver says now.
    if (m_delegate)
        m_delegate->airPlayServiceDidAppear(*record);
}

void AirPlayServiceListener::serviceResolved(const mv::DnsSdService& service)
{
    const qsizetype index = lastIndexOf(service.key);
    if (index < 0)
        return;
    const std::shared_ptr<AirPlayService> record = m_services[index];
    record->setResolution(service);
    logLine(QStringLiteral("Resolved AirPlay service:\n%1").arg(record->description()));

    // This computer's own receiver is no target.
    const HostIdentity host = m_hostIdentity ? m_hostIdentity() : HostIdentity();
    bool isThisHost = false;
    // Both tests must hold: a non-empty host name equal to the receiver's name, and at least one
    // receiver address among the host's. With no provider the identity is empty, so no receiver
    // counts as this host.
    if (!host.localizedName.isEmpty() && host.localizedName == record->name()) {
        for (const AirPlayAddress& address : record->ipAddresses())
            isThisHost = isThisHost || host.addresses.contains(address.address);
    }
    if (isThisHost) {
        // Resolution is stopped and the record removed before the delegate hears that it
        // disappeared; the local shared pointer keeps the record alive for that call.
        m_browser.stopResolving(record->key());
        m_services.removeAt(index);
        if (m_delegate)
            m_delegate->airPlayServiceDidDisappear(*record);
        return;
    }
    if (m_delegate)
        m_delegate->airPlayServiceDidAppear(*record);
}

void AirPlayServiceListener::resolveFailed(const mv::DnsSdService& service, const QString& error)
{
    // A failed resolution is only logged; the record stays listed with what it had.
    logLine(QStringLiteral("resolveFailed: %1 (error: %2).").arg(service.name, error));
}

void AirPlayServiceListener::browseFailed(const QString& error)
{
    logLine(QStringLiteral("browseFailed: %1").arg(error));
    // The discovery failure is posted with the device type and error text, then the change
    // notification; the records found so far stay in the list.
    mv::NotificationCenter::defaultCenter().post(
        MVNotificationDeviceDiscoveryFailed, nullptr,
        {{MVUserInfoKeyDeviceType, qint64(MVDeviceTypeAirPlay)}, {MVUserInfoKeyError, error}});
    postDidChange();
}
