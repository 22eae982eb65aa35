#include "renderers/UPPDiscovery.h"

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPDeviceParser.h"
#include "renderers/UPPEventSubscriptionManager.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"

#include "base/MVUserDefaults.h"

#include <QHostAddress>

#include <algorithm>
#include <cstdio>

UPPDiscovery& UPPDiscovery::sharedInstance()
{
    static UPPDiscovery* instance = new UPPDiscovery; // lives for the whole run
    return *instance;
}

UPPDiscovery::UPPDiscovery() = default;

UPPDiscovery::~UPPDiscovery()
{
    if (m_browser)
        m_browser->setDelegate(nullptr);
}

void UPPDiscovery::setBrowserConfigurator(std::function<void(SSDPServiceBrowser&)> configurator)
{
    m_configurator = std::move(configurator);
}

void UPPDiscovery::setPreferredInterfaceProvider(std::function<QString()> provider)
{
    m_preferredInterface = std::move(provider);
}

void UPPDiscovery::startBrowsingForServices(const QString& target)
{
    const QString preferred =
        m_preferredInterface ? m_preferredInterface() : MVUserDefaults::preferredNetworkInterface();
    if (!m_browser) {
        m_browser = std::make_unique<SSDPServiceBrowser>();
        m_browser->setDelegate(this);
        if (m_configurator)
            m_configurator(*m_browser);
    }
    m_browser->setNetworkInterface(preferred);
    m_browser->startBrowsingForServiceTypes(target);
}

void UPPDiscovery::stopBrowsingForServices()
{
    if (!m_browser)
        return;
    m_browser->stopBrowsingForServices();
    m_browser->setDelegate(nullptr);
    // Reports already posted by the browser check for it, so it can go now.
    m_browser.reset();
}

void UPPDiscovery::forgetAllKnownDevices()
{
    m_devices.clear();
    m_rokuDevices.clear();
    m_pending.clear();
    m_queues.clear();
    m_queueOrder.clear();
    // Fetches under way belong to the old network: their answers are dropped.
    ++m_generation;
}

QList<std::shared_ptr<UPPMediaRendererDevice>> UPPDiscovery::availableDevices() const
{
    return m_devices;
}

QList<std::shared_ptr<UPPRokuDevice>> UPPDiscovery::availableRokuDevices() const
{
    return m_rokuDevices;
}

void UPPDiscovery::addBrowserObserver(UPPDiscoveryDelegate* observer)
{
    if (observer && std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
        m_observers.push_back(observer);
}

void UPPDiscovery::removeBrowserObserver(UPPDiscoveryDelegate* observer)
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
}

template <class Call> void UPPDiscovery::informObservers(Call call)
{
    const auto observers = m_observers;
    for (UPPDiscoveryDelegate* observer : observers) {
        // An observer removed by an earlier one is not called any more.
        if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
            call(observer);
    }
}

QString UPPDiscovery::udnForService(const SSDPService& service)
{
    const QString& usn = service.uniqueServiceName();
    const qsizetype separator = usn.indexOf(QLatin1String("::"));
    return separator < 0 ? usn : usn.left(separator);
}

bool UPPDiscovery::deviceKnown(const QString& udn) const
{
    for (const Fetch& fetch : m_pending) {
        if (fetch.udn == udn)
            return true;
    }
    return isRegistered(udn);
}

bool UPPDiscovery::isRegistered(const QString& udn) const
{
    for (const auto& device : m_devices) {
        if (device->udn() == udn)
            return true;
    }
    for (const auto& device : m_rokuDevices) {
        if (device->udn() == udn)
            return true;
    }
    return false;
}

bool UPPDiscovery::isPending(const QString& udn, const QString& source) const
{
    for (const Fetch& fetch : m_pending) {
        if (fetch.udn == udn && fetch.source == source)
            return true;
    }
    return false;
}

int UPPDiscovery::devicesOfHost(const QString& host) const
{
    const QHostAddress address(host);
    int count = 0;
    for (const auto& device : m_devices)
        count += QHostAddress(device->ipAddress()) == address;
    for (const auto& device : m_rokuDevices)
        count += QHostAddress(device->ipAddress()) == address;
    return count;
}

void UPPDiscovery::ssdpBrowserDidFindService(SSDPServiceBrowser* browser, const SSDPService& service)
{
    Q_UNUSED(browser);
    const QString udn = udnForService(service);
    // A fetch pending for another address does not hold this one up: whichever description
    // proves the UDN first registers it.
    if (udn.isEmpty() || isRegistered(udn) || isPending(udn, service.sourceAddress().toString()))
        return;
    parseService(service);
}

void UPPDiscovery::parseService(const SSDPService& service)
{
    const QString udn = udnForService(service);
    const QUrl location = service.xmlLocation();
    if (udn.isEmpty() || location.isEmpty())
        return;
    // A description is fetched only from the host that announced it, over plain HTTP.
    if (location.scheme() != QLatin1String("http") ||
        QHostAddress(location.host()) != service.sourceAddress()) {
        std::printf("[UPnP] Ignoring %s: its location %s is not on the announcing host %s.\n",
                    qPrintable(udn), qPrintable(location.toString()),
                    qPrintable(service.sourceAddress().toString()));
        return;
    }
    const QString source = service.sourceAddress().toString();
    const int ofHost = devicesOfHost(source);
    if (ofHost >= kMaxDevicesPerHost ||
        (ofHost > 0 && m_devices.size() + m_rokuDevices.size() >= kMaxDevices))
        return;
    const Fetch fetch{udn, location, source};
    if (m_fetchesInFlight < kMaxFetchesInFlight && m_fetchesPerSource.value(source) < kMaxFetchesPerSource &&
        !m_queues.contains(source)) {
        m_pending.append(fetch);
        startFetch(fetch);
        return;
    }
    QList<Fetch>& queue = m_queues[source];
    if (queue.size() >= kMaxQueuedPerSource ||
        (queue.isEmpty() && m_queueOrder.size() >= kMaxQueuedSources)) {
        if (queue.isEmpty())
            m_queues.remove(source);
        return; // fetched at its next announcement
    }
    if (queue.isEmpty())
        m_queueOrder.append(source);
    queue.append(fetch);
    m_pending.append(fetch);
}

void UPPDiscovery::startFetch(const Fetch& fetch)
{
    if (!m_parser)
        m_parser = std::make_unique<UPPDeviceParser>();
    ++m_fetchesInFlight;
    ++m_fetchesPerSource[fetch.source];
    const quint64 generation = m_generation;
    m_parser->parseURL(
        fetch.location,
        [this, fetch, generation](const UPPDeviceParser::Devices& devices, const UPPError& error) {
            // A failed fetch leaves no trace (the next announcement tries again); a device that
            // claims another identity is worth a line.
            if (error.code == UPPDeviceParser::kNotAnnouncedCode)
                std::printf("[UPnP] Ignoring %s from %s: %s\n", qPrintable(fetch.udn),
                            qPrintable(fetch.source), qPrintable(error.description));
            fetchFinished(fetch, generation, devices);
        },
        fetch.udn);
}

// Starts queued fetches while there is room, one address after the other.
void UPPDiscovery::startQueuedFetches()
{
    qsizetype tried = 0;
    while (m_fetchesInFlight < kMaxFetchesInFlight && !m_queueOrder.isEmpty() &&
           tried < m_queueOrder.size()) {
        const QString source = m_queueOrder.takeFirst();
        QList<Fetch>& queue = m_queues[source];
        if (m_fetchesPerSource.value(source) >= kMaxFetchesPerSource) {
            m_queueOrder.append(source); // its turn comes when one of its fetches ends
            ++tried;
            continue;
        }
        tried = 0;
        const Fetch fetch = queue.takeFirst();
        if (queue.isEmpty())
            m_queues.remove(source);
        else
            m_queueOrder.append(source);
        startFetch(fetch);
    }
}

void UPPDiscovery::fetchFinished(const Fetch& fetch, quint64 generation,
                                 const QList<std::shared_ptr<UPPBasicDevice>>& devices)
{
    --m_fetchesInFlight;
    if (--m_fetchesPerSource[fetch.source] <= 0)
        m_fetchesPerSource.remove(fetch.source);
    if (generation == m_generation) {
        for (qsizetype i = 0; i < m_pending.size(); ++i) {
            if (m_pending.at(i).udn == fetch.udn && m_pending.at(i).source == fetch.source) {
                m_pending.removeAt(i);
                break;
            }
        }
        for (const auto& device : devices)
            addDevice(device);
    }
    startQueuedFetches();
}

void UPPDiscovery::addDevice(const std::shared_ptr<UPPBasicDevice>& device)
{
    // A UDN belongs to the host that proved it first; a device beyond the host's share or beyond
    // the registry's size (for a host already listed) is dropped.
    if (!device || device->udn().isEmpty() || isRegistered(device->udn()))
        return;
    const int ofHost = devicesOfHost(device->ipAddress());
    if (ofHost >= kMaxDevicesPerHost ||
        (ofHost > 0 && m_devices.size() + m_rokuDevices.size() >= kMaxDevices))
        return;
    if (auto roku = std::dynamic_pointer_cast<UPPRokuDevice>(device))
        m_rokuDevices.append(roku);
    else if (auto renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(device))
        m_devices.append(renderer);
    else
        return;
    informObservers(
        [this, &device](UPPDiscoveryDelegate* observer) { observer->discoveryDidFindDevice(this, device); });
}

void UPPDiscovery::ssdpBrowserDidRemoveService(SSDPServiceBrowser* browser, const SSDPService& service)
{
    Q_UNUSED(browser);
    const QString udn = udnForService(service);
    if (udn.isEmpty())
        return;
    // Only the device itself may say goodbye.
    const auto fromDevice = [&service](const UPPBasicDevice& device) {
        return QHostAddress(device.ipAddress()) == service.sourceAddress();
    };

    QList<std::shared_ptr<UPPBasicDevice>> removed;
    for (qsizetype i = 0; i < m_devices.size();) {
        const auto device = m_devices.at(i);
        if (device->udn() == udn && fromDevice(*device)) {
            UPPEventSubscriptionManager& manager =
                m_subscriptionManager ? *m_subscriptionManager : UPPEventSubscriptionManager::sharedManager();
            manager.removeSubscriptionsForServices(device->services(), device->udn());
            m_devices.removeAt(i);
            removed.append(device);
        } else {
            ++i;
        }
    }
    for (qsizetype i = 0; i < m_rokuDevices.size();) {
        const auto device = m_rokuDevices.at(i);
        if (device->udn() == udn && fromDevice(*device)) {
            m_rokuDevices.removeAt(i);
            removed.append(device);
        } else {
            ++i;
        }
    }
    for (const auto& device : removed)
        informObservers([this, &device](UPPDiscoveryDelegate* observer) {
            observer->discoveryDidRemoveDevice(this, device);
        });
}

void UPPDiscovery::ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser* browser,
                                                             const QString& error)
{
    Q_UNUSED(browser);
    std::printf("Could not start browsing for services: %s\n", qPrintable(error));
}
