#pragma once

#include "core/DiscoveryInterface.h"
#include "renderers/DlnaFoundAgainCheck.h"
#include "renderers/UPPDiscovery.h"

#include <QList>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppDelegate;

// A receiver found over Bonjour (an AirPlay service or a Chromecast), as the coordinator sees it.
struct MVDiscoveredService
{
    QString name;
    QString primaryIPv4Address; // empty when none was resolved
    qint64 port = 0;
    bool isOnSameNetwork = false; // one of the host's IPv4 networks holds its address
    // AirPlay: the receiver asks for a password, or for the code it shows.
    bool passwordProtected = false;
    bool passcodeProtected = false;
};

// The Bonjour listener of one AirPlay search; a new one is made for every search, and the old one
// is destroyed then (it stops browsing when destroyed).
class MVAirPlayServiceListener
{
public:
    virtual ~MVAirPlayServiceListener() = default;
    virtual void searchForAirPlayServices() = 0;
    virtual void stopSearchingForAirPlayServices() = 0;
};

// The Chromecast scanner, made once for the run.
class MVChromecastScanner
{
public:
    virtual ~MVChromecastScanner() = default;
    virtual void startScan() = 0;
    virtual void stopScan() = 0;
    virtual void removeAllFoundDevices() = 0;
};

// The controller's discovery of every receiver kind: starts, stops and restarts the AirPlay
// listener, the Chromecast scanner and the UPnP registry, keeps the search timer that ends the
// search for devices, announces changes, and forgets the selected receiver when it disappears
// (stopping the stream with an alert when it was streaming to it).
//
// A DLNA renderer lost during a session may play on from its buffer when it comes back: the
// coordinator keeps the link of every session that ended so (the newest kMaxEndedSessionLinks), and
// a renderer found again with such links is asked what it plays and told to stop when that is one
// of them (DlnaFoundAgainCheck), unless a new session runs on it. Only DLNA renderers are asked
// here: what a Roku player or an AirPlay receiver reports of its playback does not name the link,
// and a Chromecast's session ends with its sender's connection, not with its Bonjour listing (the
// sender has it checked once reachable again: CastFoundAgainCheck).
//
// The coordinator keeps the list of AirPlay services (added and removed by the listener's appear
// and disappear calls) and posts MVNotificationAirPlayServiceDidChange when it changes. A service
// appears when found and again once resolved: an appear call for a name already listed (Bonjour
// names are unique within the service type) replaces that entry.
//
// Main thread only. The appear and disappear calls may come from any thread: they are carried to
// the main thread before anything else happens.
class MVDiscoveryCoordinator : public mv::DiscoveryInterface, public UPPDiscoveryDelegate
{
public:
    static constexpr const char* kUPnPSearchTarget = "urn:schemas-upnp-org:device:MediaRenderer:1";
    static constexpr int kSearchTimeoutMs = 10000;
    static constexpr int kMaxEndedSessionLinks = 16;

    using AirPlayListenerFactory = std::function<std::unique_ptr<MVAirPlayServiceListener>()>;

    explicit MVDiscoveryCoordinator(AppDelegate& controller, UPPDiscovery* upnp = nullptr);
    ~MVDiscoveryCoordinator() override;
    MVDiscoveryCoordinator(const MVDiscoveryCoordinator&) = delete;
    MVDiscoveryCoordinator& operator=(const MVDiscoveryCoordinator&) = delete;

    // The AirPlay and Chromecast discoveries; without them only UPnP runs.
    void setAirPlayListenerFactory(AirPlayListenerFactory factory) { m_airPlayFactory = std::move(factory); }
    void setChromecastScanner(MVChromecastScanner* scanner) { m_chromecastScanner = scanner; }
    // Whether the internet is reachable (only logged); true when not set.
    void setReachability(std::function<bool()> reachable) { m_reachable = std::move(reachable); }
    // Test seams.
    void setSearchTimeout(int milliseconds) { m_searchTimeoutMs = milliseconds; }
    void setFoundAgainTimings(const DlnaFoundAgainCheck::Timings& timings) { m_foundAgainTimings = timings; }

    // mv::DiscoveryInterface
    void startBrowsingForExternalDevices() override;
    void stopBrowsingForExternalDevices() override;
    void restartDiscovery() override;
    void restartDlnaDevicesDiscovery() override;
    void handleTargetDeviceDisappeared() override;

    const QList<MVDiscoveredService>& discoveredAirPlayServices() const { return m_airPlayServices; }
    std::optional<MVDiscoveredService> airPlayServiceWithIP(const QString& address, qint64 port) const;
    bool hasSearchTimer() const { return m_searchTimer.isActive(); }

    // From the AirPlay listener.
    void airPlayServiceDidAppear(const MVDiscoveredService& service);
    void airPlayServiceDidDisappear(const MVDiscoveredService& service);
    // From the Chromecast scanner.
    void deviceDidComeOnline(const MVDiscoveredService& device);
    void deviceDidGoOffline(const MVDiscoveredService& device);
    // From the UPnP registry.
    void discoveryDidFindDevice(UPPDiscovery* discovery,
                                const std::shared_ptr<UPPBasicDevice>& device) override;
    void discoveryDidRemoveDevice(UPPDiscovery* discovery,
                                  const std::shared_ptr<UPPBasicDevice>& device) override;

    void searchTimerFired();
    void didFoundDevice();

    // The checks of renderers found again that are under way.
    int foundAgainChecksRunning() const { return m_foundAgainChecks; }

private:
    struct EndedSessionLink
    {
        QString udn;
        QString link;
    };
    void rememberEndedSessionLink(const QString& udn, const QString& link);
    // Asks a renderer found again what it plays, when sessions ended on it while it was lost.
    void checkDeviceFoundAgain(const std::shared_ptr<UPPBasicDevice>& device);
    void updateToolTip();
    template <class Call> bool onMainThread(Call call);

    AppDelegate& m_controller;
    UPPDiscovery& m_upnp;
    AirPlayListenerFactory m_airPlayFactory;
    std::unique_ptr<MVAirPlayServiceListener> m_airPlayListener;
    MVChromecastScanner* m_chromecastScanner = nullptr;
    std::function<bool()> m_reachable;
    QList<MVDiscoveredService> m_airPlayServices;
    QTimer m_searchTimer;
    int m_searchTimeoutMs = kSearchTimeoutMs;
    QList<EndedSessionLink> m_endedSessionLinks; // newest first
    DlnaFoundAgainCheck::Timings m_foundAgainTimings;
    int m_foundAgainChecks = 0;
    std::vector<DlnaFoundAgainCheck::Handle> m_foundAgainCheckHandles; // those that may hold anything
    std::shared_ptr<bool> m_alive;
};
