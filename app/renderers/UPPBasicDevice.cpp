/*
 * Holds one discovered device's description fields and converts them to and from a QVariantMap
 * under fixed keys, so a device can be stored and rebuilt. Writing leaves out absent fields;
 * reading resets every field and treats a missing or wrongly typed entry as absent. The local
 * helpers keep null and empty texts apart: a null text is skipped, while an empty one is written
 * and read back as empty. The class also builds the names shown to users and in logs, and finds a
 * service by part of its type.
 */
#include "renderers/UPPBasicDevice.h"

#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"
#include "renderers/UpnpHttpClient.h"

UPPBasicDevice::UPPBasicDevice(QString deviceType, QUrl baseURL)
    : m_deviceType(std::move(deviceType)), m_baseURL(std::move(baseURL))
{}

UPPBasicDevice::~UPPBasicDevice() = default;

std::shared_ptr<UPPBasicDevice> UPPBasicDevice::deviceWithURN(const QString& urn, const QUrl& baseURL)
{
    // Only the type and base URL are set; every other field stays null or empty until the parser
    // or a setter fills it.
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
    // With neither a name nor an address, the stored friendly name comes back as it is, which may
    // be null, empty or blank.
    return address.isEmpty() ? m_friendlyName : address;
}

QString UPPBasicDevice::usn() const
{
    // Both parts are used as stored, so a device without a UDN gives "::" followed by its type.
    return QStringLiteral("%1::%2").arg(m_udn, m_deviceType);
}

const UPPServiceDescription* UPPBasicDevice::serviceForType(const QString& text) const
{
    for (const UPPServiceDescription& service : m_services) {
        // A substring match in list order, so "AVTransport" finds the first service of that kind
        // whatever its version. The returned pointer points into m_services and holds only until
        // that list is replaced or the device is destroyed.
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
    // Shows "(null)" for a missing field and nothing for one the description gave empty.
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

namespace {

// The keys are shared by writing and reading; a dictionary stored under an old key loses that
// field when read after a rename.
const QString kDeviceType = QStringLiteral("deviceType");
const QString kXmlLocation = QStringLiteral("xmlLocation");
const QString kBaseURL = QStringLiteral("baseURL");
const QString kFriendlyName = QStringLiteral("friendlyName");
const QString kManufacturer = QStringLiteral("manufacturer");
const QString kManufacturerURL = QStringLiteral("manufacturerURL");
const QString kModelDescription = QStringLiteral("modelDescription");
const QString kModelName = QStringLiteral("modelName");
const QString kModelNumber = QStringLiteral("modelNumber");
const QString kModelURL = QStringLiteral("modelURL");
const QString kSerialNumber = QStringLiteral("serialNumber");
const QString kUdn = QStringLiteral("udn");
const QString kIconList = QStringLiteral("iconList");
const QString kServices = QStringLiteral("services");

void insertText(QVariantMap& dictionary, const QString& key, const QString& value)
{
    // Skipping only null strings means an absent text reads back null, while an empty one is kept.
    if (!value.isNull())
        dictionary.insert(key, value);
}

void insertURL(QVariantMap& dictionary, const QString& key, const QUrl& value)
{
    if (!value.isEmpty())
        dictionary.insert(key, value.toString(QUrl::FullyEncoded));
}

// A text entry; a null string when there is none, or when it is not a text.
QString textValue(const QVariantMap& dictionary, const QString& key)
{
    const QVariant value = dictionary.value(key);
    // Only a string counts; a number or list under the key is treated as absent, not converted.
    if (value.typeId() != QMetaType::QString)
        return QString();
    QString text = value.toString();
    if (text.isNull())
        text = QLatin1String(""); // present but empty
    return text;
}

QUrl urlValue(const QVariantMap& dictionary, const QString& key)
{
    const QString text = textValue(dictionary, key);
    // An absent entry and an empty one both give an empty QUrl, matching insertURL, which never
    // writes an empty URL.
    return text.isEmpty() ? QUrl() : QUrl(text);
}

QList<QVariantMap> mapsValue(const QVariantMap& dictionary, const QString& key)
{
    QList<QVariantMap> maps;
    const QVariant value = dictionary.value(key);
    // Anything but a list gives no maps, and entries that are not maps are dropped one by one, so
    // the well-formed entries of a partly damaged list survive.
    if (value.typeId() != QMetaType::QVariantList)
        return maps;
    for (const QVariant& entry : value.toList()) {
        if (entry.typeId() == QMetaType::QVariantMap)
            maps.append(entry.toMap());
    }
    return maps;
}

} // namespace

QVariantMap UPPBasicDevice::dictionaryRepresentation() const
{
    QVariantMap dictionary;
    insertText(dictionary, kDeviceType, m_deviceType);
    insertURL(dictionary, kXmlLocation, m_xmlLocation);
    insertURL(dictionary, kBaseURL, m_baseURL);
    insertText(dictionary, kFriendlyName, m_friendlyName);
    insertText(dictionary, kManufacturer, m_manufacturer);
    insertURL(dictionary, kManufacturerURL, m_manufacturerURL);
    insertText(dictionary, kModelDescription, m_modelDescription);
    insertText(dictionary, kModelName, m_modelName);
    insertText(dictionary, kModelNumber, m_modelNumber);
    insertURL(dictionary, kModelURL, m_modelURL);
    insertText(dictionary, kSerialNumber, m_serialNumber);
    insertText(dictionary, kUdn, m_udn);
    // Empty lists are not written, so an empty list and an absent one both read back empty.
    if (!m_iconList.isEmpty()) {
        QVariantList icons;
        for (const UPPDeviceIcon& icon : m_iconList) {
            QVariantMap entry;
            insertText(entry, QStringLiteral("mimetype"), icon.mimetype);
            // Numbers are always written, zero included; only the two texts are skipped when null.
            entry.insert(QStringLiteral("width"), icon.width);
            entry.insert(QStringLiteral("height"), icon.height);
            entry.insert(QStringLiteral("depth"), icon.depth);
            insertText(entry, QStringLiteral("url"), icon.url);
            icons.append(entry);
        }
        dictionary.insert(kIconList, icons);
    }
    if (!m_services.isEmpty()) {
        QVariantList services;
        for (const UPPServiceDescription& service : m_services) {
            QVariantMap entry;
            insertText(entry, QStringLiteral("serviceType"), service.serviceType);
            insertText(entry, QStringLiteral("serviceId"), service.serviceId);
            insertText(entry, QStringLiteral("descriptionURL"), service.descriptionURL);
            insertText(entry, QStringLiteral("controlURL"), service.controlURL);
            insertText(entry, QStringLiteral("eventSubURL"), service.eventSubURL);
            services.append(entry);
        }
        dictionary.insert(kServices, services);
    }
    return dictionary;
}

void UPPBasicDevice::readDictionaryRepresentation(const QVariantMap& dictionary)
{
    m_deviceType = textValue(dictionary, kDeviceType);
    m_xmlLocation = urlValue(dictionary, kXmlLocation);
    m_baseURL = urlValue(dictionary, kBaseURL);
    m_friendlyName = textValue(dictionary, kFriendlyName);
    m_manufacturer = textValue(dictionary, kManufacturer);
    m_manufacturerURL = urlValue(dictionary, kManufacturerURL);
    m_modelDescription = textValue(dictionary, kModelDescription);
    m_modelName = textValue(dictionary, kModelName);
    m_modelNumber = textValue(dictionary, kModelNumber);
    m_modelURL = urlValue(dictionary, kModelURL);
    m_serialNumber = textValue(dictionary, kSerialNumber);
    m_udn = textValue(dictionary, kUdn);
    // The lists are cleared first, so a dictionary without icons or services leaves them empty
    // rather than keeping earlier entries.
    m_iconList.clear();
    for (const QVariantMap& entry : mapsValue(dictionary, kIconList)) {
        UPPDeviceIcon icon;
        icon.mimetype = textValue(entry, QStringLiteral("mimetype"));
        // toInt gives 0 for a missing or non-numeric entry, the same as the UPPDeviceIcon
        // defaults.
        icon.width = entry.value(QStringLiteral("width")).toInt();
        icon.height = entry.value(QStringLiteral("height")).toInt();
        icon.depth = entry.value(QStringLiteral("depth")).toInt();
        icon.url = textValue(entry, QStringLiteral("url"));
        m_iconList.append(icon);
    }
    m_services.clear();
    for (const QVariantMap& entry : mapsValue(dictionary, kServices)) {
        UPPServiceDescription service;
        service.serviceType = textValue(entry, QStringLiteral("serviceType"));
        service.serviceId = textValue(entry, QStringLiteral("serviceId"));
        service.descriptionURL = textValue(entry, QStringLiteral("descriptionURL"));
        service.controlURL = textValue(entry, QStringLiteral("controlURL"));
        service.eventSubURL = textValue(entry, QStringLiteral("eventSubURL"));
        m_services.append(service);
    }
}

template <class Device>
std::shared_ptr<Device> UPPBasicDevice::deviceFromDictionaryRepresentation(const QVariantMap& dictionary)
{
    // The null type and empty URL are placeholders that readDictionaryRepresentation overwrites;
    // each Device class needs a (QString, QUrl) constructor.
    auto device = std::make_shared<Device>(QString(), QUrl());
    device->readDictionaryRepresentation(dictionary);
    return device;
}

// The template body is in this file, so other files can use only these three Device classes;
// another class needs its own instantiation line here.
template std::shared_ptr<UPPBasicDevice>
UPPBasicDevice::deviceFromDictionaryRepresentation<UPPBasicDevice>(const QVariantMap&);
template std::shared_ptr<UPPMediaRendererDevice>
UPPBasicDevice::deviceFromDictionaryRepresentation<UPPMediaRendererDevice>(const QVariantMap&);
template std::shared_ptr<UPPRokuDevice>
UPPBasicDevice::deviceFromDictionaryRepresentation<UPPRokuDevice>(const QVariantMap&);
