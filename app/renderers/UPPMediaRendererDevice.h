#pragma once

#include "renderers/UPPBasicDevice.h"

#include <memory>

class UPPAVTransportService;
class UPPConnectionManagerService;
class UPPRenderingControlService;

namespace mv {
class UpnpHttpClient;
}

// A UPnP MediaRenderer with its three control services. Main thread only.
class UPPMediaRendererDevice : public UPPBasicDevice
{
public:
    UPPMediaRendererDevice(QString deviceType, QUrl baseURL);
    ~UPPMediaRendererDevice() override;

    // nullptr when the URN or the base URL is missing.
    static std::shared_ptr<UPPMediaRendererDevice> mediaRendererWithURN(const QString& urn,
                                                                        const QUrl& baseURL);

    // Built on first use from the service whose type contains ":service:AVTransport:" (and so on),
    // its URLs resolved against the base URL. nullptr when the device lists no such service, or
    // when its control or event URL is not an http URL on the device's own host.
    std::shared_ptr<UPPAVTransportService> avTransportService();
    std::shared_ptr<UPPRenderingControlService> renderingControlService();
    std::shared_ptr<UPPConnectionManagerService> connectionManagerService();

    // The URL of a service path as written in the description, resolved against the base URL;
    // empty when it is not an http URL on the base URL's host (any port).
    QUrl resolvedServiceURL(const QString& path) const;

protected:
    const char* className() const override { return "UPPMediaRendererDevice"; }

private:
    template <class Service>
    std::shared_ptr<Service> makeService(const char* typeFragment, std::shared_ptr<Service>& slot);

    std::shared_ptr<mv::UpnpHttpClient> m_client;
    std::shared_ptr<UPPAVTransportService> m_avTransport;
    std::shared_ptr<UPPRenderingControlService> m_renderingControl;
    std::shared_ptr<UPPConnectionManagerService> m_connectionManager;
};
