#include "renderers/UPPDeviceParser.h"

#include "renderers/UPPBasicDevice.h"
#include "renderers/UPPMediaRendererDevice.h"
#include "renderers/UPPRokuDevice.h"
#include "renderers/UpnpHttpClient.h"

#include <pugixml.hpp>

namespace {

// The text of the named child element; a null string when there is no such child.
QString childText(const pugi::xml_node& node, const char* name)
{
    const pugi::xml_node child = node.child(name);
    if (!child)
        return QString();
    QString text = QString::fromUtf8(child.text().get());
    if (text.isNull())
        text = QLatin1String(""); // present but empty
    return text;
}

QString nonEmptyOrNull(const QString& text)
{
    return text.isEmpty() ? QString() : text;
}

int childNumber(const pugi::xml_node& node, const char* name)
{
    return childText(node, name).trimmed().toInt();
}

void parseElement(const pugi::xml_node& element, UPPBasicDevice& device)
{
    device.setFriendlyName(childText(element, "friendlyName"));
    device.setManufacturer(nonEmptyOrNull(childText(element, "manufacturer")));
    device.setModelDescription(nonEmptyOrNull(childText(element, "modelDescription")));
    device.setModelName(childText(element, "modelName"));
    device.setModelNumber(nonEmptyOrNull(childText(element, "modelNumber")));
    device.setSerialNumber(nonEmptyOrNull(childText(element, "serialNumber")));
    device.setUdn(childText(element, "UDN"));
    const QString manufacturerURL = childText(element, "manufacturerURL");
    if (!manufacturerURL.isEmpty())
        device.setManufacturerURL(QUrl(manufacturerURL));
    const QString modelURL = childText(element, "modelURL");
    if (!modelURL.isEmpty())
        device.setModelURL(QUrl(modelURL));
}

void parseIcons(const pugi::xml_node& iconList, UPPBasicDevice& device)
{
    QList<UPPDeviceIcon> icons;
    for (const pugi::xml_node& element : iconList.children()) {
        if (element.type() != pugi::node_element)
            continue;
        UPPDeviceIcon icon;
        icon.mimetype = childText(element, "mimetype");
        icon.width = childNumber(element, "width");
        icon.height = childNumber(element, "height");
        icon.depth = childNumber(element, "depth");
        icon.url = childText(element, "url");
        icons.append(icon);
    }
    if (!icons.isEmpty())
        device.setIconList(icons);
}

void parseServices(const pugi::xml_node& serviceList, UPPBasicDevice& device)
{
    QList<UPPServiceDescription> services;
    for (const pugi::xml_node& element : serviceList.children()) {
        if (element.type() != pugi::node_element)
            continue;
        // All five elements must be present.
        if (!element.child("serviceType") || !element.child("serviceId") || !element.child("SCPDURL") ||
            !element.child("controlURL") || !element.child("eventSubURL"))
            continue;
        UPPServiceDescription service;
        service.serviceType = childText(element, "serviceType");
        service.serviceId = childText(element, "serviceId");
        service.descriptionURL = childText(element, "SCPDURL");
        service.controlURL = childText(element, "controlURL");
        service.eventSubURL = childText(element, "eventSubURL");
        services.append(service);
    }
    if (!services.isEmpty())
        device.setServices(services);
}

// Whether a device element is the device that was announced: its UDN is the USN's, whatever the
// case of its letters. A Roku player announces "uuid:roku:ecp:<serial number>" instead, which its
// serial number must match.
bool isAnnouncedDevice(const pugi::xml_node& device, const QString& announcedUdn)
{
    if (childText(device, "UDN").trimmed().compare(announcedUdn.trimmed(), Qt::CaseInsensitive) == 0)
        return true;
    static const QString rokuPrefix = QStringLiteral("uuid:roku:ecp:");
    if (!announcedUdn.startsWith(rokuPrefix, Qt::CaseInsensitive) || announcedUdn.size() == rokuPrefix.size())
        return false;
    return childText(device, "serialNumber")
                   .trimmed()
                   .compare(announcedUdn.mid(rokuPrefix.size()).trimmed(), Qt::CaseInsensitive) == 0 &&
           childText(device, "deviceType").contains(QLatin1String("roku"));
}

// The announced device among the root device and the devices embedded in it (the "device"
// children of a "deviceList", at most kMaxEmbeddingDepth lists deep and kMaxDevicesSearched
// devices in all, the root first and then level by level); a null node when none is.
pugi::xml_node announcedDevice(const pugi::xml_node& root, const QString& announcedUdn)
{
    QList<pugi::xml_node> level = {root};
    int searched = 0;
    for (int depth = 0; depth <= UPPDeviceParser::kMaxEmbeddingDepth && !level.isEmpty(); ++depth) {
        QList<pugi::xml_node> next;
        for (const pugi::xml_node& device : std::as_const(level)) {
            if (++searched > UPPDeviceParser::kMaxDevicesSearched)
                return {};
            if (isAnnouncedDevice(device, announcedUdn))
                return device;
            const auto full = [&] { return searched + next.size() >= UPPDeviceParser::kMaxDevicesSearched; };
            for (pugi::xml_node list = device.child("deviceList"); list && !full();
                 list = list.next_sibling("deviceList")) {
                for (pugi::xml_node embedded = list.child("device"); embedded && !full();
                     embedded = embedded.next_sibling("device"))
                    next.append(embedded);
            }
        }
        level = std::move(next);
    }
    return {};
}

} // namespace

UPPDeviceParser::UPPDeviceParser() = default;

UPPDeviceParser::UPPDeviceParser(QByteArray data) : m_data(std::move(data)) {}

UPPDeviceParser::~UPPDeviceParser() = default;

int UPPDeviceParser::fetchesInFlight() const
{
    return m_client ? m_client->pendingCount() : 0;
}

UPPDeviceParser::Devices UPPDeviceParser::parse(const QByteArray& data, const QUrl& baseURL, UPPError* error,
                                                const QString& announcedUdn)
{
    *error = {};
    Devices devices;
    if (data.isEmpty()) {
        *error = UPPError::make(UPPError::Parse, UPPError::kNoDataCode, QStringLiteral("No data to parse"));
        return devices;
    }
    if (data.size() > kMaxDescriptionSize) {
        *error = UPPError::make(UPPError::TooLarge, -1, QStringLiteral("The description is too large."));
        return devices;
    }
    // pugixml expands no DTD entities: the default options leave any DOCTYPE unread.
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(data.constData(), static_cast<size_t>(data.size()), pugi::parse_default);
    if (!result) {
        *error = UPPError::make(UPPError::Parse, static_cast<int>(result.status),
                                QStringLiteral("The description is not XML: %1").arg(result.description()));
        return devices;
    }
    pugi::xpath_node_set elements = document.select_nodes("//*[name()='device']");
    if (!announcedUdn.isEmpty() && !elements.empty()) {
        // The first device in document order is the outermost: the root device. The device that
        // was announced, the root or one embedded in it (a search reply names the embedded device
        // it found), is read with its embedded devices. A description that carries the announced
        // UDN nowhere is read whole: its devices are added under the UDNs they carry, each only
        // while no other host holds it.
        if (const pugi::xml_node announced = announcedDevice(elements.first().node(), announcedUdn))
            elements = announced.select_nodes("descendant-or-self::*[name()='device']");
    }
    for (const pugi::xpath_node& entry : elements) {
        if (!announcedUdn.isEmpty() && devices.size() >= kMaxDevicesPerDescription)
            break;
        const pugi::xml_node element = entry.node();
        const QString deviceType = childText(element, "deviceType");
        if (deviceType.isEmpty())
            continue;
        std::shared_ptr<UPPBasicDevice> device;
        if (deviceType.contains(QLatin1String(":MediaRenderer:")))
            device = UPPMediaRendererDevice::mediaRendererWithURN(deviceType, baseURL);
        else if (deviceType.contains(QLatin1String(":MediaServer:")))
            continue;
        else if (deviceType.contains(QLatin1String("roku")))
            device = UPPRokuDevice::deviceWithURN(deviceType, baseURL);
        if (!device)
            continue;
        parseElement(element, *device);
        if (const pugi::xml_node icons = element.child("iconList"))
            parseIcons(icons, *device);
        if (const pugi::xml_node services = element.child("serviceList"))
            parseServices(services, *device);
        devices.append(device);
    }
    if (devices.isEmpty())
        *error = UPPError::make(UPPError::Parse, UPPError::kNoDeviceCode,
                                QStringLiteral("No device element found in XML data"));
    return devices;
}

void UPPDeviceParser::parseWithBaseURL(const QUrl& baseURL, const Completion& completion,
                                       const QString& announcedUdn) const
{
    if (!completion)
        return;
    UPPError error;
    const Devices devices = parse(m_data, baseURL, &error, announcedUdn);
    completion(error ? Devices() : devices, error);
}

void UPPDeviceParser::parseURL(const QUrl& url, Completion completion, const QString& announcedUdn,
                               int timeoutMs)
{
    if (!completion)
        return;
    if (!m_client)
        m_client = std::make_unique<mv::UpnpHttpClient>();
    mv::UpnpHttpRequest request;
    request.url = url;
    request.timeoutMs = timeoutMs;
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.maxResponseSize = kMaxDescriptionSize;
    // One request per host: no connection is kept open to hosts that may never be heard of again.
    request.headers.append(mv::UpnpHttpRequest::Header("Connection", "close"));
    m_client->send(request, [url, completion, announcedUdn](const mv::UpnpHttpResponse& response) {
        if (response.error) {
            completion({}, response.error);
            return;
        }
        if (response.status < 200 || response.status > 299) {
            completion(
                {}, UPPError::make(UPPError::HttpStatus, response.status,
                                   QStringLiteral("The description answered status %1.").arg(response.status),
                                   response.status));
            return;
        }
        UPPDeviceParser(response.body).parseWithBaseURL(url, completion, announcedUdn);
    });
}
