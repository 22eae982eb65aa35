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
    static constexpr qint64 kMaxDescriptionSize = 1024 * 1024;

    UPPDeviceParser();
    // A parser over description bytes, for parseWithBaseURL.
    explicit UPPDeviceParser(QByteArray data);
    ~UPPDeviceParser();

    // GETs the description (http only, no redirects, 10 s, 1 MiB) and parses it with the URL as
    // base URL. The completion runs later on the main thread, never after the parser is gone.
    void parseURL(const QUrl& url, Completion completion);
    // Parses the bytes given at construction and calls the completion before returning.
    void parseWithBaseURL(const QUrl& baseURL, const Completion& completion) const;
    // The same as a plain function.
    static Devices parse(const QByteArray& data, const QUrl& baseURL, UPPError* error);

    int fetchesInFlight() const;

private:
    QByteArray m_data;
    std::unique_ptr<mv::UpnpHttpClient> m_client;
};
