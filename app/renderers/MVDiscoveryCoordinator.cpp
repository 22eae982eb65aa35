/*
 * Runs discovery for the controller. A search starts the AirPlay listener, the Chromecast scanner
 * and the UPnP registry, and arms a single-shot timer. The search ends when a device on the same
 * network turns up or when that timer expires. AirPlay and Chromecast callbacks are first carried
 * to the main thread by onMainThread; UPnP callbacks arrive as delegate calls. A removal that
 * matches the controller's selection, by address and port or by udn, goes to
 * handleTargetDeviceDisappeared. For a streaming DLNA target, that method records the link, so
 * checkDeviceFoundAgain can start a DlnaFoundAgainCheck when the renderer is found again. Weak
 * copies of m_alive let posted calls and check callbacks do nothing once the coordinator is gone.
 */
#include "renderers/MVDiscoveryCoordinator.h"

#include "base/Localizer.h"
#include "base/MVNotifications.h"
#include "core/AppDelegate.h"
#include "core/MVDeviceSender.h"
#include "core/SystemHooks.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPMediaRendererDevice.h"

#include <algorithm>
#include <cstdio>
#include <utility>

// A null registry means the shared instance. m_alive is the flag that deferred work holds weak
// copies of: it expires when the coordinator is destroyed.
MVDiscoveryCoordinator::MVDiscoveryCoordinator(AppDelegate& controller, UPPDiscovery* upnp)
    : m_controller(controller), m_upnp(upnp ? *upnp : UPPDiscovery::sharedInstance()),
      m_alive(std::make_shared<bool>(true))
{
    m_searchTimer.setSingleShot(true);
    QObject::connect(&m_searchTimer, &QTimer::timeout, [this] { searchTimerFired(); });
}

MVDiscoveryCoordinator::~MVDiscoveryCoordinator()
{
    // startBrowsingForExternalDevices registers this object with the registry, so it is
    // unregistered here even when no search was stopped.
    m_upnp.removeBrowserObserver(this);
    // Checks of renderers found again end with the program: none asks on, none stays behind.
    for (const DlnaFoundAgainCheck::Handle& check : std::exchange(m_foundAgainCheckHandles, {}))
        check.end();
}

// Returns true when the caller is already on the main thread and may go on. Otherwise it posts the
// call and returns false, so the caller returns at once; the posted call re-enters the same
// method, this time on the main thread. The copied `this` is used only if the coordinator still
// exists.
template <class Call> bool MVDiscoveryCoordinator::onMainThread(Call call)
{
    if (mv::MainQueue::isMainThread())
        return true;
    std::weak_ptr<bool> alive = m_alive;
    mv::MainQueue::post([alive, call] {
        if (!alive.expired())
            call();
    });
    return false;
}

void MVDiscoveryCoordinator::updateToolTip()
{
    if (m_controller.services().systemHooks)
        m_controller.services().systemHooks->updateMenuBarItemToolTip();
}

void MVDiscoveryCoordinator::startBrowsingForExternalDevices()
{
    m_controller.setLookingForDevices(true);
    updateToolTip();
    // Each search gets the full timeout from this call: 10000 ms by default, or the value from
    // setSearchTimeout.
    m_searchTimer.stop();
    m_searchTimer.start(m_searchTimeoutMs);

    // The listener of the previous search goes (a listener stops browsing when destroyed).
    m_airPlayListener = m_airPlayFactory ? m_airPlayFactory() : nullptr;
    // With no factory set, or one that returns null, AirPlay is not searched and the other
    // discoveries run alone.
    if (m_airPlayListener)
        m_airPlayListener->searchForAirPlayServices();

    if (m_chromecastScanner)
        m_chromecastScanner->startScan();

    m_upnp.addBrowserObserver(this);
    m_upnp.startBrowsingForServices(QString::fromLatin1(kUPnPSearchTarget));
}

void MVDiscoveryCoordinator::stopBrowsingForExternalDevices()
{
    m_controller.setLookingForDevices(false);
    if (m_airPlayListener)
        m_airPlayListener->stopSearchingForAirPlayServices();
    if (m_chromecastScanner)
        m_chromecastScanner->stopScan();
    m_upnp.removeBrowserObserver(this);
    m_upnp.stopBrowsingForServices();
}

// Browsing stops before the lists are cleared, so no callback refills them halfway. Every receiver
// then has to be announced afresh by its appear or find callback. The AirPlay list is cleared here
// without posting MVNotificationAirPlayServiceDidChange.
void MVDiscoveryCoordinator::restartDiscovery()
{
    stopBrowsingForExternalDevices();
    m_airPlayServices.clear();
    if (m_chromecastScanner)
        m_chromecastScanner->removeAllFoundDevices();
    m_upnp.forgetAllKnownDevices();
    startBrowsingForExternalDevices();
    mv::NotificationCenter::defaultCenter().post(MVNotificationDeviceDiscoveryRestarted, &m_controller);
}

// Touches only UPnP: the search timer, the looking-for-devices flag and the other discoveries stay
// as they are. The change is posted while the registry is empty, before devices come back.
void MVDiscoveryCoordinator::restartDlnaDevicesDiscovery()
{
    m_upnp.stopBrowsingForServices();
    m_upnp.forgetAllKnownDevices();
    mv::NotificationCenter::defaultCenter().post(MVNotificationDlnaDevicesDidChange, &m_controller);
    m_upnp.startBrowsingForServices(QString::fromLatin1(kUPnPSearchTarget));
}

std::optional<MVDiscoveredService> MVDiscoveryCoordinator::airPlayServiceWithIP(const QString& address,
                                                                                qint64 port) const
{
    // Exact match on address and port; the first matching entry wins. Two services at one address
    // with different ports are told apart here.
    for (const MVDiscoveredService& service : m_airPlayServices) {
        if (service.primaryIPv4Address == address && service.port == port)
            return service;
    }
    return std::nullopt;
}

// Called once a device counts as found. Stopping the timer keeps
// MVNotificationDeviceSearchTimerExpired from being posted for this search.
void MVDiscoveryCoordinator::didFoundDevice()
{
    if (m_controller.isLookingForDevices())
        m_controller.setLookingForDevices(false);
    m_searchTimer.stop();
    updateToolTip();
}

// Reached only when nothing stopped the timer: no AirPlay or Chromecast device on the same network
// and no UPnP device appeared in time.
void MVDiscoveryCoordinator::searchTimerFired()
{
    m_controller.setLookingForDevices(false);
    mv::NotificationCenter::defaultCenter().post(MVNotificationDeviceSearchTimerExpired);
    updateToolTip();
}

void MVDiscoveryCoordinator::airPlayServiceDidAppear(const MVDiscoveredService& service)
{
    if (!onMainThread([this, service] { airPlayServiceDidAppear(service); }))
        return;
    const auto known =
        std::find_if(m_airPlayServices.begin(), m_airPlayServices.end(),
                     [&service](const MVDiscoveredService& entry) { return entry.name == service.name; });
    // A replaced entry keeps its place in the list.
    if (known != m_airPlayServices.end())
        *known = service;
    else
        m_airPlayServices.append(service);
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayServiceDidChange);
    if (service.isOnSameNetwork)
        didFoundDevice();
}

void MVDiscoveryCoordinator::airPlayServiceDidDisappear(const MVDiscoveredService& service)
{
    if (!onMainThread([this, service] { airPlayServiceDidDisappear(service); }))
        return;
    // Removal needs name, address and port to match, while appear matches by name only. A
    // disappear that carries an address other than the listed one leaves the entry in place.
    m_airPlayServices.removeIf([&service](const MVDiscoveredService& entry) {
        return entry.name == service.name && entry.primaryIPv4Address == service.primaryIPv4Address &&
               entry.port == service.port;
    });
    mv::NotificationCenter::defaultCenter().post(MVNotificationAirPlayServiceDidChange);
    updateToolTip();
    // An empty address never matches, so a service that was never resolved cannot clear the
    // selection.
    if (m_controller.deviceType() == MVDeviceTypeAirPlay && !service.primaryIPv4Address.isEmpty() &&
        service.primaryIPv4Address == m_controller.deviceAddress() &&
        service.port == m_controller.devicePort())
        handleTargetDeviceDisappeared();
}

void MVDiscoveryCoordinator::deviceDidComeOnline(const MVDiscoveredService& device)
{
    if (!onMainThread([this, device] { deviceDidComeOnline(device); }))
        return;
    std::printf("%s: %s\n", "deviceDidComeOnline", qPrintable(device.name));
    if (device.isOnSameNetwork)
        didFoundDevice();
    mv::NotificationCenter::defaultCenter().post(MVNotificationChromecastDevicesDidChange);
}

void MVDiscoveryCoordinator::deviceDidGoOffline(const MVDiscoveredService& device)
{
    if (!onMainThread([this, device] { deviceDidGoOffline(device); }))
        return;
    std::printf("%s: %s, is network reachable: %d\n", "deviceDidGoOffline", qPrintable(device.name),
                (m_reachable ? m_reachable() : true) ? 1 : 0);
    updateToolTip();
    mv::NotificationCenter::defaultCenter().post(MVNotificationChromecastDevicesDidChange);
    // While a stream runs, a Chromecast that seems to go away keeps the selection and the stream.
    if (m_controller.deviceType() == MVDeviceTypeChromecast && !device.primaryIPv4Address.isEmpty() &&
        device.primaryIPv4Address == m_controller.deviceAddress() &&
        device.port == m_controller.devicePort() && !m_controller.isStreamingActive())
        handleTargetDeviceDisappeared();
}

void MVDiscoveryCoordinator::discoveryDidFindDevice(UPPDiscovery* discovery,
                                                    const std::shared_ptr<UPPBasicDevice>& device)
{
    Q_UNUSED(discovery);
    std::printf("%s: %s\n", "discoveryDidFindDevice", qPrintable(device->toString()));
    // Every UPnP device counts as found, with no same-network test as for AirPlay and Chromecast.
    didFoundDevice();
    mv::NotificationCenter::defaultCenter().post(MVNotificationDlnaDevicesDidChange);
    checkDeviceFoundAgain(device);
}

void MVDiscoveryCoordinator::rememberEndedSessionLink(const QString& udn, const QString& link)
{
    // Empty values are ignored. A pair already listed moves to the front instead of appearing
    // twice. With 16 pairs stored, a new one makes 17 and the oldest is dropped.
    if (udn.isEmpty() || link.isEmpty())
        return;
    m_endedSessionLinks.removeIf(
        [&](const EndedSessionLink& entry) { return entry.udn == udn && entry.link == link; });
    m_endedSessionLinks.prepend({udn, link});
    while (m_endedSessionLinks.size() > kMaxEndedSessionLinks)
        m_endedSessionLinks.removeLast();
}

void MVDiscoveryCoordinator::checkDeviceFoundAgain(const std::shared_ptr<UPPBasicDevice>& device)
{
    // Devices that are not UPPMediaRendererDevice, or that have no udn, are never checked.
    const auto renderer = std::dynamic_pointer_cast<UPPMediaRendererDevice>(device);
    if (!renderer || renderer->udn().isEmpty())
        return;
    const QString udn = renderer->udn();
    QStringList links;
    // Links are collected newest first, in list order.
    for (const EndedSessionLink& entry : std::as_const(m_endedSessionLinks)) {
        if (entry.udn == udn)
            links.append(entry.link);
    }
    if (links.isEmpty())
        return;
    // Asked once: the renderer found again later is left alone.
    m_endedSessionLinks.removeIf([&](const EndedSessionLink& entry) { return entry.udn == udn; });
    // Decremented by `done` when the check ends, unless the coordinator is already gone.
    ++m_foundAgainChecks;
    std::weak_ptr<bool> alive = m_alive;
    // A session that the user started on the renderer meanwhile is not disturbed.
    auto mayStop = [this, alive, udn] {
        return !alive.expired() && !(m_controller.isStreamingActive() && m_controller.udn() == udn);
    };
    // Only checks still under way are kept, so the destructor ends no more than those.
    std::erase_if(m_foundAgainCheckHandles,
                  [](const DlnaFoundAgainCheck::Handle& check) { return !check.isUnderWay(); });
    const auto done = [this, alive](DlnaFoundAgainCheck::Outcome) {
        if (!alive.expired())
            --m_foundAgainChecks;
    };
    m_foundAgainCheckHandles.push_back(
        DlnaFoundAgainCheck::run(renderer, links, m_foundAgainTimings, mayStop, done));
}

void MVDiscoveryCoordinator::discoveryDidRemoveDevice(UPPDiscovery* discovery,
                                                      const std::shared_ptr<UPPBasicDevice>& device)
{
    Q_UNUSED(discovery);
    std::printf("%s: %s\n", "discoveryDidRemoveDevice", qPrintable(device->toString()));
    updateToolTip();
    mv::NotificationCenter::defaultCenter().post(MVNotificationDlnaDevicesDidChange);
    const MVDeviceType type = m_controller.deviceType();
    // DLNA renderers and Roku players are both matched by udn; an empty udn never matches.
    if ((type == MVDeviceTypeDlna || type == MVDeviceTypeRoku) && !m_controller.udn().isEmpty() &&
        m_controller.udn() == device->udn())
        handleTargetDeviceDisappeared();
}

void MVDiscoveryCoordinator::handleTargetDeviceDisappeared()
{
    std::printf("Target device has disappeared.\n");
    // Type and udn are read before the selection is cleared, because the link record below needs
    // them.
    const MVDeviceType type = m_controller.deviceType();
    const QString udn = m_controller.udn();
    m_controller.setDeviceType(MVDeviceTypeNone);
    m_controller.setUdn(QString());
    m_controller.setDeviceAddress(QString());
    m_controller.setDevicePort(0);
    // Without a running stream the selection is cleared silently, with no alert.
    if (!m_controller.isStreamingActive())
        return;
    const auto sender = m_controller.deviceSender();
    // The name is read before stopPlayback. Without a sender the alert title gets an empty name.
    const QString name = sender ? sender->deviceFriendlyName() : QString();
    // The renderer may come back and play on from its buffer: what to stop then.
    if (type == MVDeviceTypeDlna && sender)
        rememberEndedSessionLink(udn, sender->link());
    m_controller.stopPlayback();
    // Raised from discovery's and the renderers' handlers: shown after they returned.
    m_controller.queueAlertWithTitle(
        Localizer::format(QStringLiteral("alert.deviceDisappeared.title"), {name}),
        Localizer::localizedStringForKey(QStringLiteral("alert.deviceDisappeared.info")),
        mv::AlertStyle::Warning);
}
