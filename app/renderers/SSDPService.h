#pragma once

#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

// One SSDP search reply or announcement, built from its header table (names in lower case).
class SSDPService
{
public:
    SSDPService() = default;
    // `sourceAddress` is the address the datagram came from.
    explicit SSDPService(const QMap<QString, QString>& headers, const QHostAddress& sourceAddress = {});

    // "location": the URL of the device description; empty when missing or not a URL.
    const QUrl& xmlLocation() const { return m_xmlLocation; }
    // "st" (search replies), else "nt" (announcements).
    const QString& serviceType() const { return m_serviceType; }
    // "usn".
    const QString& uniqueServiceName() const { return m_uniqueServiceName; }
    // "server".
    const QString& server() const { return m_server; }
    // The first decimal number in "cache-control" (1800 for "max-age=1800"); absent without the
    // header or without a digit in it.
    std::optional<int> cacheControlTime() const { return m_cacheControlTime; }
    // "bootid.upnp.org" and "configid.upnp.org": a device's boot and configuration counters, which
    // change when it restarts or its description changes; empty when missing.
    const QString& bootId() const { return m_bootId; }
    const QString& configId() const { return m_configId; }
    // The datagram's sender.
    const QHostAddress& sourceAddress() const { return m_sourceAddress; }

    // "SSDPService<usn>".
    QString description() const;

private:
    QUrl m_xmlLocation;
    QString m_serviceType;
    QString m_uniqueServiceName;
    QString m_server;
    std::optional<int> m_cacheControlTime;
    QString m_bootId;
    QString m_configId;
    QHostAddress m_sourceAddress;
};
