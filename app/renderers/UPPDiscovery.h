#pragma once

#include "renderers/SSDPServiceBrowser.h"

#include <QList>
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
// address the announcement came from, and a byebye removes a device only when it comes from that
// device's own address. At most kMaxFetchesInFlight descriptions are fetched at once; further
// announcements wait in a short queue (beyond it they are dropped and the device is fetched at
// its next announcement).
class UPPDiscovery : public SSDPServiceBrowserDelegate
{
public:
    static constexpr int kMaxFetchesInFlight = 4;
    static constexpr int kMaxQueuedFetches = 32;
    static constexpr int kMaxDevices = 256;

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
    int pendingCount() const { return static_cast<int>(m_unparsedUUIDs.size()); }

private:
    struct Fetch
    {
        QString udn;
        QUrl location;
    };

    void parseService(const SSDPService& service);
    void startFetch(const Fetch& fetch);
    void fetchFinished(const QString& udn, quint64 generation,
                       const QList<std::shared_ptr<UPPBasicDevice>>& devices);
    void addDevice(const std::shared_ptr<UPPBasicDevice>& device);
    template <class Call> void informObservers(Call call);

    std::unique_ptr<SSDPServiceBrowser> m_browser;
    QList<std::shared_ptr<UPPMediaRendererDevice>> m_devices;
    QList<std::shared_ptr<UPPRokuDevice>> m_rokuDevices;
    QStringList m_unparsedUUIDs; // fetches under way or queued
    QList<Fetch> m_queue;
    int m_fetchesInFlight = 0;
    quint64 m_generation = 0;
    std::vector<UPPDiscoveryDelegate*> m_observers;
    std::unique_ptr<UPPDeviceParser> m_parser;
    std::function<void(SSDPServiceBrowser&)> m_configurator;
    std::function<QString()> m_preferredInterface;
    UPPEventSubscriptionManager* m_subscriptionManager = nullptr;
};
