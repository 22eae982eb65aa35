#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

// One Chromecast found on the network: what its DNS-SD record says of it.
class OCDevice
{
public:
    OCDevice() = default;
    OCDevice(QString deviceID, QString friendlyName, QString modelName, QString ipAddress,
             quint16 servicePort)
        : m_deviceID(std::move(deviceID)), m_friendlyName(std::move(friendlyName)),
          m_modelName(std::move(modelName)), m_ipAddress(std::move(ipAddress)), m_servicePort(servicePort)
    {}

    QString deviceID() const { return m_deviceID; }         // TXT "id"
    QString friendlyName() const { return m_friendlyName; } // TXT "fn"
    QString modelName() const { return m_modelName; }       // TXT "md"
    QString ipAddress() const { return m_ipAddress; }       // dotted IPv4; empty when none was resolved
    quint16 servicePort() const { return m_servicePort; }   // normally 8009

    // Whether the device's address lies, under an interface's netmask, in the network of one of
    // this computer's IPv4 interface addresses (false without an address or without interfaces).
    bool isOnSameNetwork() const;

private:
    QString m_deviceID;
    QString m_friendlyName;
    QString m_modelName;
    QString m_ipAddress;
    quint16 m_servicePort = 0;
};

using OCDevicePtr = std::shared_ptr<const OCDevice>;
