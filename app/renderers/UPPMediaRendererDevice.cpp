/*
 * Builds a renderer's AVTransport, RenderingControl and ConnectionManager services on first
 * request, each from its entry in the description. The control and event URLs are resolved against
 * the base URL and must stay on the device's own host. All three services share one HTTP client
 * that the device creates lazily.
 */
#include "renderers/UPPMediaRendererDevice.h"

#include "renderers/UPPAVTransportService.h"
#include "renderers/UPPConnectionManagerService.h"
#include "renderers/UPPRenderingControlService.h"
#include "renderers/UpnpHttpClient.h"

#include <cstdio>

UPPMediaRendererDevice::UPPMediaRendererDevice(QString deviceType, QUrl baseURL)
    : UPPBasicDevice(std::move(deviceType), std::move(baseURL))
{}

UPPMediaRendererDevice::~UPPMediaRendererDevice() = default;

std::shared_ptr<UPPMediaRendererDevice> UPPMediaRendererDevice::mediaRendererWithURN(const QString& urn,
                                                                                     const QUrl& baseURL)
{
    // Both parts are needed because every service URL is later resolved against the base URL.
    if (urn.isEmpty() || baseURL.isEmpty())
        return nullptr;
    return std::make_shared<UPPMediaRendererDevice>(urn, baseURL);
}

QUrl UPPMediaRendererDevice::resolvedServiceURL(const QString& path) const
{
    // A relative path such as "/ctl/AVT" takes the base URL's scheme, host and port. An absolute
    // URL is kept as written and then checked below.
    const QUrl url = baseURL().resolved(QUrl(path));
    // Control and events go only to the host that described itself, never to a third one. Any
    // port of that host is the device's own: many televisions answer control on a second port.
    if (url.scheme() != QLatin1String("http") || url.host().isEmpty() || url.host() != baseURL().host())
        return {};
    return url;
}

// Returns the cached service when one exists. Otherwise it looks up the description, validates
// both URLs and builds and caches the service.
template <class Service>
std::shared_ptr<Service> UPPMediaRendererDevice::makeService(const char* typeFragment,
                                                             std::shared_ptr<Service>& slot)
{
    if (slot)
        return slot;
    const UPPServiceDescription* description = serviceForType(QString::fromLatin1(typeFragment));
    if (!description)
        return nullptr;
    const QUrl control = resolvedServiceURL(description->controlURL);
    const QUrl events = resolvedServiceURL(description->eventSubURL);
    // A refused service is not cached, so each later call looks it up again and prints the warning
    // again.
    if (control.isEmpty() || events.isEmpty()) {
        std::printf("[DLNA] %s of %s names a URL outside the device; not used.\n", typeFragment,
                    qPrintable(friendlyName()));
        return nullptr;
    }
    // Created once and handed to every service this device builds, so their requests go through
    // one client.
    if (!m_client)
        m_client = std::make_shared<mv::UpnpHttpClient>();
    // The service's identifier joins the device's UDN and the service type with "::".
    slot = std::make_shared<Service>(description->serviceType, control, events,
                                     QStringLiteral("%1::%2").arg(udn(), description->serviceType), m_client);
    return slot;
}

std::shared_ptr<UPPAVTransportService> UPPMediaRendererDevice::avTransportService()
{
    return makeService(":service:AVTransport:", m_avTransport);
}

std::shared_ptr<UPPRenderingControlService> UPPMediaRendererDevice::renderingControlService()
{
    return makeService(":service:RenderingControl:", m_renderingControl);
}

std::shared_ptr<UPPConnectionManagerService> UPPMediaRendererDevice::connectionManagerService()
{
    return makeService(":service:ConnectionManager:", m_connectionManager);
}
