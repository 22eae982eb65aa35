#pragma once

#include "renderers/SSDPServiceBrowser.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

class UPPBasicDevice;
class UPPDeviceParser;
class UPPDiscovery;
class UPPEventSubscriptionManager;
class UPPMediaRendererDevice;
class UPPRokuDevice;

// Observer of the registry; called on the main thread.
class UPPDiscoveryDelegate
{
public:
    virtual ~UPPDiscoveryDelegate() = default;
    virtual void discoveryDidFindDevice(UPPDiscovery* discovery,
                                        const std::shared_ptr<UPPBasicDevice>& device)
    {
        Q_UNUSED(discovery);
        Q_UNUSED(device);
    }
    virtual void discoveryDidRemoveDevice(UPPDiscovery* discovery,
                                          const std::shared_ptr<UPPBasicDevice>& device)
    {
        Q_UNUSED(discovery);
        Q_UNUSED(device);
    }
};

// The registry of UPnP media renderers and Roku players: it runs the SSDP search, fetches the
// description of every device it does not know yet, keeps renderers and Roku players, and tells
// its observers of arrivals and departures. Main thread only.
//
// Only what a device says about itself is believed: a description is fetched only from the
// address the announcement came from, its root device must carry the announced UDN, a UDN already
// registered is never taken over by another description, and a byebye removes a device only when
// it comes from that device's own address.
//
// Fetches are shared out fairly among the announcing addresses: at most kMaxFetchesInFlight at
// once and kMaxFetchesPerSource of them for one address; further announcements wait in a short
// queue per address (beyond it they are dropped and the device is fetched at its next
// announcement), and the queues are served in turn. So an address that floods announcements of
// hosts that never answer delays only itself. One description adds at most
// UPPDeviceParser::kMaxDevicesPerDescription devices, one address at most kMaxDevicesPerHost, and
// all together at most kMaxDevices, which never keeps out the first device of an address.
class UPPDiscovery : public SSDPServiceBrowserDelegate
{
public:
    static constexpr int kMaxFetchesInFlight = 4;
    static constexpr int kMaxFetchesPerSource = 2;
    static constexpr int kMaxQueuedPerSource = 8;
    static constexpr int kMaxQueuedSources = 64;
    static constexpr int kMaxDevices = 256;
    static constexpr int kMaxDevicesPerHost = 8;

    // The one registry of the run.
    static UPPDiscovery& sharedInstance();

    UPPDiscovery();
    ~UPPDiscovery() override;
    UPPDiscovery(const UPPDiscovery&) = delete;
    UPPDiscovery& operator=(const UPPDiscovery&) = delete;

    // Reads the "PreferredNetworkInterface" setting and starts the search for the target (and
    // for Roku players).
    void startBrowsingForServices(const QString& target);
    // Stops the search and drops the browser. Fetches under way still add their devices.
    void stopBrowsingForServices();
    // Empties both lists and the pending list, silently. Fetches under way are forgotten.
    void forgetAllKnownDevices();

    // Snapshots, in the order the devices were added.
    QList<std::shared_ptr<UPPMediaRendererDevice>> availableDevices() const;
    QList<std::shared_ptr<UPPRokuDevice>> availableRokuDevices() const;

    // The observer set; an observer must remove itself before it is destroyed.
    void addBrowserObserver(UPPDiscoveryDelegate* observer);
    void removeBrowserObserver(UPPDiscoveryDelegate* observer);

    // The UDN of a USN: the part before the first "::", or the whole USN.
    static QString udnForService(const SSDPService& service);
    bool deviceKnown(const QString& udn) const;

    void ssdpBrowserDidFindService(SSDPServiceBrowser* browser, const SSDPService& service) override;
    void ssdpBrowserDidRemoveService(SSDPServiceBrowser* browser, const SSDPService& service) override;
    void ssdpBrowserDidNotStartBrowsingForServices(SSDPServiceBrowser* browser,
                                                   const QString& error) override;

    // Test seams: a function that configures every new browser, the subscription manager told of
    // departures (default: the shared one), and the preferred interface instead of the setting.
    void setBrowserConfigurator(std::function<void(SSDPServiceBrowser&)> configurator);
    void setEventSubscriptionManager(UPPEventSubscriptionManager* manager)
    {
        m_subscriptionManager = manager;
    }
    void setPreferredInterfaceProvider(std::function<QString()> provider);
    SSDPServiceBrowser* browser() const { return m_browser.get(); }
    int pendingCount() const { return static_cast<int>(m_pending.size()); }

private:
    struct Fetch
    {
        QString udn;
        QUrl location;
        QString source; // the announcing address
    };

    void parseService(const SSDPService& service);
    void startFetch(const Fetch& fetch);
    void startQueuedFetches();
    void fetchFinished(const Fetch& fetch, quint64 generation,
                       const QList<std::shared_ptr<UPPBasicDevice>>& devices);
    void addDevice(const std::shared_ptr<UPPBasicDevice>& device);
    bool isRegistered(const QString& udn) const;
    bool isPending(const QString& udn, const QString& source) const;
    int devicesOfHost(const QString& host) const;
    template <class Call> void informObservers(Call call);

    std::unique_ptr<SSDPServiceBrowser> m_browser;
    QList<std::shared_ptr<UPPMediaRendererDevice>> m_devices;
    QList<std::shared_ptr<UPPRokuDevice>> m_rokuDevices;
    QList<Fetch> m_pending;               // fetches under way or queued
    QMap<QString, QList<Fetch>> m_queues; // per announcing address
    QStringList m_queueOrder;             // addresses with a queue, the next to serve first
    QMap<QString, int> m_fetchesPerSource;
    int m_fetchesInFlight = 0;
    quint64 m_generation = 0;
    std::vector<UPPDiscoveryDelegate*> m_observers;
    std::unique_ptr<UPPDeviceParser> m_parser;
    std::function<void(SSDPServiceBrowser&)> m_configurator;
    std::function<QString()> m_preferredInterface;
    UPPEventSubscriptionManager* m_subscriptionManager = nullptr;
};
