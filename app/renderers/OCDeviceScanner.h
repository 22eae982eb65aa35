#pragma once

#include "platform/DnsSdBrowser.h"
#include "renderers/MVDiscoveryCoordinator.h"
#include "renderers/OCDevice.h"

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// Hears of Chromecasts coming and going; called on the main thread.
class OCDeviceScannerListener
{
public:
    virtual ~OCDeviceScannerListener() = default;
    virtual void deviceDidComeOnline(const OCDevicePtr& device) { (void)device; }
    virtual void deviceDidGoOffline(const OCDevicePtr& device) { (void)device; }
};

// Finds Chromecasts: browses "_googlecast._tcp" through the Avahi daemon (mv::DnsSdBrowser),
// resolves each service and lists it once resolved, with its TXT "fn" (friendly name), "md"
// (model) and "id", the first IPv4 address (none: listed with an empty address) and the port.
// A service that goes away is removed and reported offline. The list keeps the order found;
// stopping keeps it, removeAllFoundDevices() empties it without callbacks.
//
// Main thread only (the browser reports there).
class OCDeviceScanner : public QObject, public MVChromecastScanner
{
    Q_OBJECT
public:
    static constexpr const char* kServiceType = "_googlecast._tcp";

    explicit OCDeviceScanner(QDBusConnection bus = QDBusConnection::systemBus());
    ~OCDeviceScanner() override;

    // A listener is kept once, however often it is added.
    void addListener(OCDeviceScannerListener* listener);
    void removeListener(OCDeviceScannerListener* listener);

    void startScan() override;
    void stopScan() override;
    void removeAllFoundDevices() override;
    QList<OCDevicePtr> devices() const;
    // The listed device at that address and port; null when none.
    OCDevicePtr deviceWithAddress(const QString& address, quint16 port) const;

    // The browser's reports (public so that tests can feed them).
    void serviceResolved(const mv::DnsSdService& service);
    void serviceRemoved(const mv::DnsSdService& service);

    // The device a resolved service describes.
    static OCDevicePtr deviceFromService(const mv::DnsSdService& service);
    // The device as the discovery coordinator and the sender factory list it.
    static MVDiscoveredService discoveredService(const OCDevice& device);

private:
    struct Entry
    {
        QString key;
        OCDevicePtr device;
    };

    QDBusConnection m_bus;
    std::unique_ptr<mv::DnsSdBrowser> m_browser;
    QList<OCDeviceScannerListener*> m_listeners;
    QList<Entry> m_entries;
};
