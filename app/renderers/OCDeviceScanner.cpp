/*
 * Turns DNS-SD records of Cast devices into a list of OCDevice entries keyed by the service key,
 * and tells listeners when a device first appears or goes away. startScan() creates the browser
 * once and wires its signals. Each found service is resolved, and both a resolution and a TXT
 * change go through serviceResolved(), which either replaces the device of a known key in place or
 * appends a new entry and announces it. serviceRemoved() takes the entry out and reports it
 * offline. Listeners are called from a copy of the list, and only those still registered, so a
 * callback may remove itself or another listener.
 */
#include "renderers/OCDeviceScanner.h"

#include "base/MVNotifications.h"
#include "core/SenderFactory.h"
#include "platform/NotificationCenter.h"
#include "renderers/OCCastChannel.h"

#include <QHostAddress>

#include <cstdio>

OCDeviceScanner::OCDeviceScanner(QDBusConnection bus) : m_bus(std::move(bus)) {}

OCDeviceScanner::~OCDeviceScanner() = default;

void OCDeviceScanner::addListener(OCDeviceScannerListener* listener)
{
    // Null and already-registered listeners are ignored, so each listener hears an event at most
    // once.
    if (listener && !m_listeners.contains(listener))
        m_listeners.append(listener);
}

void OCDeviceScanner::removeListener(OCDeviceScannerListener* listener)
{
    m_listeners.removeAll(listener);
}

void OCDeviceScanner::startScan()
{
    // A device found is soon connected to: its TLS is ready by then.
    OCCastChannel::prepareTls();
    // The browser and its connections are made on the first start only; a stopScan() and a later
    // startScan() reuse them, so no signal is connected twice.
    if (!m_browser) {
        m_browser = std::make_unique<mv::DnsSdBrowser>(QLatin1String(kServiceType), m_bus);
        connect(m_browser.get(), &mv::DnsSdBrowser::serviceFound, this,
                [this](const mv::DnsSdService& service, bool) { m_browser->resolve(service.key); });
        connect(m_browser.get(), &mv::DnsSdBrowser::serviceResolved, this, &OCDeviceScanner::serviceResolved);
        // A TXT change re-enters serviceResolved(), which for a known key only swaps in the newer
        // device and announces nothing.
        connect(m_browser.get(), &mv::DnsSdBrowser::txtChanged, this, &OCDeviceScanner::serviceResolved);
        connect(m_browser.get(), &mv::DnsSdBrowser::serviceRemoved, this, &OCDeviceScanner::serviceRemoved);
        // A browse failure is logged and posted as a discovery-failed notification for the
        // Chromecast device type; no listener hears of it.
        connect(m_browser.get(), &mv::DnsSdBrowser::browseFailed, this, [](const QString& error) {
            std::printf("[Chromecast] Searching for devices failed: %s\n", qPrintable(error));
            std::fflush(stdout);
            mv::NotificationCenter::defaultCenter().post(
                MVNotificationDeviceDiscoveryFailed, nullptr,
                {{MVUserInfoKeyDeviceType, qint64(MVDeviceTypeChromecast)}, {MVUserInfoKeyError, error}});
        });
    }
    m_browser->start();
}

void OCDeviceScanner::stopScan()
{
    if (m_browser)
        m_browser->stop();
}

void OCDeviceScanner::removeAllFoundDevices()
{
    m_entries.clear();
}

QList<OCDevicePtr> OCDeviceScanner::devices() const
{
    QList<OCDevicePtr> devices;
    for (const Entry& entry : m_entries)
        devices.append(entry.device);
    return devices;
}

OCDevicePtr OCDeviceScanner::deviceWithAddress(const QString& address, quint16 port) const
{
    // An empty address matches nothing, so a device listed without an IPv4 address is never
    // returned here.
    if (address.isEmpty())
        return nullptr;
    for (const Entry& entry : m_entries)
        if (entry.device->ipAddress() == address && entry.device->servicePort() == port)
            return entry.device;
    return nullptr;
}

OCDevicePtr OCDeviceScanner::deviceFromService(const mv::DnsSdService& service)
{
    QString ipv4;
    // Only the first IPv4 address is taken; a service with IPv6 addresses alone keeps an empty
    // address.
    for (const QHostAddress& address : service.addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            ipv4 = address.toString();
            break;
        }
    }
    const auto text = [&service](const char* key) {
        return QString::fromUtf8(service.txt.value(QByteArray(key)));
    };
    QString name = text("fn");
    // A missing or empty "fn" falls back to the service's advertised instance name.
    if (name.isEmpty())
        name = service.name;
    return std::make_shared<OCDevice>(text("id"), name, text("md"), ipv4, service.port);
}

MVDiscoveredService OCDeviceScanner::discoveredService(const OCDevice& device)
{
    MVDiscoveredService service;
    service.name = device.friendlyName();
    service.primaryIPv4Address = device.ipAddress();
    service.port = device.servicePort();
    service.isOnSameNetwork = device.isOnSameNetwork();
    return service;
}

void OCDeviceScanner::serviceResolved(const mv::DnsSdService& service)
{
    // An unresolved record carries no usable address or port, so it is not listed.
    if (!service.resolved)
        return;
    const OCDevicePtr device = deviceFromService(service);
    for (Entry& entry : m_entries) {
        if (entry.key == service.key) {
            entry.device = device; // the record changed: the newer data, no second announcement
            return;
        }
    }
    m_entries.append(Entry{service.key, device});
    std::printf("[Chromecast] Found %s (%s) at %s:%u.\n", qPrintable(device->friendlyName()),
                qPrintable(device->modelName()), qPrintable(device->ipAddress()),
                unsigned(device->servicePort()));
    std::fflush(stdout);
    // The copy keeps the loop valid when a listener adds or removes listeners during its callback;
    // the contains() check skips any removed meanwhile.
    const auto listeners = m_listeners;
    for (OCDeviceScannerListener* listener : listeners)
        if (m_listeners.contains(listener))
            listener->deviceDidComeOnline(device);
}

void OCDeviceScanner::serviceRemoved(const mv::DnsSdService& service)
{
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].key != service.key)
            continue;
        const OCDevicePtr device = m_entries.takeAt(i).device;
        const auto listeners = m_listeners;
        for (OCDeviceScannerListener* listener : listeners)
            if (m_listeners.contains(listener))
                listener->deviceDidGoOffline(device);
        return;
    }
}
