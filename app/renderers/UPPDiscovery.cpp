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
    m_unparsedUUIDs.clear();
    m_queue.clear();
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
    if (m_unparsedUUIDs.contains(udn))
        return true;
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

void UPPDiscovery::ssdpBrowserDidFindService(SSDPServiceBrowser* browser, const SSDPService& service)
{
    Q_UNUSED(browser);
    const QString udn = udnForService(service);
    if (udn.isEmpty() || deviceKnown(udn))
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
    if (m_devices.size() + m_rokuDevices.size() >= kMaxDevices)
        return;
    if (m_fetchesInFlight >= kMaxFetchesInFlight) {
        if (m_queue.size() >= kMaxQueuedFetches)
            return; // fetched at its next announcement
        m_unparsedUUIDs.append(udn);
        m_queue.append({udn, location});
        return;
    }
    m_unparsedUUIDs.append(udn);
    startFetch({udn, location});
}

void UPPDiscovery::startFetch(const Fetch& fetch)
{
    if (!m_parser)
        m_parser = std::make_unique<UPPDeviceParser>();
    ++m_fetchesInFlight;
    const quint64 generation = m_generation;
    const QString udn = fetch.udn;
    m_parser->parseURL(fetch.location, [this, udn, generation](const UPPDeviceParser::Devices& devices,
                                                               const UPPError& error) {
        Q_UNUSED(error); // a failed fetch leaves no trace; the next announcement tries again
        fetchFinished(udn, generation, devices);
    });
}

void UPPDiscovery::fetchFinished(const QString& udn, quint64 generation,
                                 const QList<std::shared_ptr<UPPBasicDevice>>& devices)
{
    --m_fetchesInFlight;
    if (generation == m_generation) {
        m_unparsedUUIDs.removeOne(udn);
        for (const auto& device : devices)
            addDevice(device);
    }
    while (m_fetchesInFlight < kMaxFetchesInFlight && !m_queue.isEmpty())
        startFetch(m_queue.takeFirst());
}

void UPPDiscovery::addDevice(const std::shared_ptr<UPPBasicDevice>& device)
{
    if (!device || deviceKnown(device->udn()))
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
