#include "renderers/UPPBasicDevice.h"

UPPBasicDevice::UPPBasicDevice(QString deviceType, QUrl baseURL)
    : m_deviceType(std::move(deviceType)), m_baseURL(std::move(baseURL))
{}

UPPBasicDevice::~UPPBasicDevice() = default;

std::shared_ptr<UPPBasicDevice> UPPBasicDevice::deviceWithURN(const QString& urn, const QUrl& baseURL)
{
    return std::make_shared<UPPBasicDevice>(urn, baseURL);
}

QString UPPBasicDevice::ipAddress() const
{
    return m_baseURL.isEmpty() ? QString() : m_baseURL.host();
}

QString UPPBasicDevice::displayName() const
{
    if (!m_friendlyName.trimmed().isEmpty())
        return m_friendlyName;
    const QString address = ipAddress();
    return address.isEmpty() ? m_friendlyName : address;
}

QString UPPBasicDevice::usn() const
{
    return QStringLiteral("%1::%2").arg(m_udn, m_deviceType);
}

const UPPServiceDescription* UPPBasicDevice::serviceForType(const QString& text) const
{
    for (const UPPServiceDescription& service : m_services) {
        if (service.serviceType.contains(text))
            return &service;
    }
    return nullptr;
}

QString UPPBasicDevice::description() const
{
    return QStringLiteral("<%1: 0x%2, friendlyName: %3, udn: %4>")
        .arg(QString::fromLatin1(className()))
        .arg(reinterpret_cast<quintptr>(this), 0, 16)
        .arg(m_friendlyName, m_udn);
}

namespace {

QString orNull(const QString& value)
{
    return value.isNull() ? QStringLiteral("(null)") : value;
}

QString orNull(const QUrl& value)
{
    return value.isEmpty() ? QStringLiteral("(null)") : value.toString(QUrl::FullyEncoded);
}

} // namespace

QString UPPBasicDevice::toString() const
{
    return QStringLiteral("DMR: %1\n\tmanufacturer: %2\n\tmanufacturer URL: %3\n\tmodel description: %4\n\t"
                          "model name: %5\n\tmodel number: %6\n\tmodel URL: %7\n\tserial number: %8\n\t"
                          "IP address: %9")
        .arg(orNull(m_friendlyName), orNull(m_manufacturer), orNull(m_manufacturerURL),
             orNull(m_modelDescription), orNull(m_modelName), orNull(m_modelNumber), orNull(m_modelURL),
             orNull(m_serialNumber), ipAddress());
}
