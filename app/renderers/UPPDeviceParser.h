#pragma once

#include "renderers/UPPError.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <functional>
#include <memory>

class UPPBasicDevice;

namespace mv {
class UpnpHttpClient;
}

// Fetches and reads UPnP device descriptions: every MediaRenderer element (the root device or an
// embedded one) becomes a UPPMediaRendererDevice, every element whose type contains "roku" (and is
// not a MediaServer) a UPPRokuDevice; other devices are skipped. Main thread only.
class UPPDeviceParser
{
public:
    using Devices = QList<std::shared_ptr<UPPBasicDevice>>;
    // Either devices (not empty) or an error.
    using Completion = std::function<void(const Devices& devices, const UPPError& error)>;

    static constexpr int kFetchTimeoutMs = 10000;
    // A host that does not take the connection this soon is given up.
    static constexpr int kConnectTimeoutMs = 3000;
    static constexpr qint64 kMaxDescriptionSize = 1024 * 1024;
    // The devices one description may add (the root device and a few embedded ones).
    static constexpr int kMaxDevicesPerDescription = 4;
    // How deep in the root device's lists of embedded devices, and among how many devices, the
    // announced one is looked for.
    static constexpr int kMaxEmbeddingDepth = 4;
    static constexpr int kMaxDevicesSearched = 64;

    UPPDeviceParser();
    // A parser over description bytes, for parseWithBaseURL.
    explicit UPPDeviceParser(QByteArray data);
    ~UPPDeviceParser();

    // GETs the description (http only, no redirects, 3 s to connect, timeoutMs in all, 1 MiB) and
    // parses it with the URL as base URL. The completion runs later on the main thread, never
    // after the parser is gone. With an announced UDN (the UDN of the USN that led here, compared
    // without regard to case), at most kMaxDevicesPerDescription devices are read: the device of
    // that UDN (the root device or one embedded in it) and the devices embedded in it, or, when
    // no device carries it, the devices of the whole description.
    void parseURL(const QUrl& url, Completion completion, const QString& announcedUdn = {},
                  int timeoutMs = kFetchTimeoutMs);
    // Parses the bytes given at construction and calls the completion before returning.
    void parseWithBaseURL(const QUrl& baseURL, const Completion& completion,
                          const QString& announcedUdn = {}) const;
    // The same as a plain function.
    static Devices parse(const QByteArray& data, const QUrl& baseURL, UPPError* error,
                         const QString& announcedUdn = {});

    int fetchesInFlight() const;

private:
    QByteArray m_data;
    std::unique_ptr<mv::UpnpHttpClient> m_client;
};
