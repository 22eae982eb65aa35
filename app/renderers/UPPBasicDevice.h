#pragma once

#include "renderers/UPPDeviceIcon.h"
#include "renderers/UPPServiceDescription.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <memory>

// One UPnP device found on the network, with the fields of its description. Absent fields are
// null strings or empty URLs. Base of the renderer and Roku player classes. Main thread only.
class UPPBasicDevice
{
public:
    UPPBasicDevice(QString deviceType, QUrl baseURL);
    virtual ~UPPBasicDevice();

    // A new device of this class with its type and the URL its description came from.
    static std::shared_ptr<UPPBasicDevice> deviceWithURN(const QString& urn, const QUrl& baseURL);
    // A new device of the given class (this one, UPPMediaRendererDevice or UPPRokuDevice) with the
    // properties of a dictionary made by dictionaryRepresentation().
    template <class Device = UPPBasicDevice>
    static std::shared_ptr<Device> deviceFromDictionaryRepresentation(const QVariantMap& dictionary);

    // The fourteen properties under their names ("deviceType", "xmlLocation", "baseURL",
    // "friendlyName", "manufacturer", "manufacturerURL", "modelDescription", "modelName",
    // "modelNumber", "modelURL", "serialNumber", "udn", "iconList", "services"): texts and URLs as
    // strings, icons and services as lists of dictionaries under their fields' names. An absent
    // property has no entry; an empty text that the description gave is kept.
    QVariantMap dictionaryRepresentation() const;
    // Sets every property from such a dictionary; one without an entry (or with an entry of
    // another kind) becomes absent.
    void readDictionaryRepresentation(const QVariantMap& dictionary);

    const QString& deviceType() const { return m_deviceType; }
    const QUrl& xmlLocation() const { return m_xmlLocation; }
    const QUrl& baseURL() const { return m_baseURL; }
    const QString& friendlyName() const { return m_friendlyName; }
    const QString& manufacturer() const { return m_manufacturer; }
    const QUrl& manufacturerURL() const { return m_manufacturerURL; }
    const QString& modelDescription() const { return m_modelDescription; }
    const QString& modelName() const { return m_modelName; }
    const QString& modelNumber() const { return m_modelNumber; }
    const QUrl& modelURL() const { return m_modelURL; }
    const QString& serialNumber() const { return m_serialNumber; }
    const QString& udn() const { return m_udn; }
    const QList<UPPDeviceIcon>& iconList() const { return m_iconList; }
    const QList<UPPServiceDescription>& services() const { return m_services; }

    void setXmlLocation(const QUrl& url) { m_xmlLocation = url; }
    void setFriendlyName(const QString& value) { m_friendlyName = value; }
    void setManufacturer(const QString& value) { m_manufacturer = value; }
    void setManufacturerURL(const QUrl& value) { m_manufacturerURL = value; }
    void setModelDescription(const QString& value) { m_modelDescription = value; }
    void setModelName(const QString& value) { m_modelName = value; }
    void setModelNumber(const QString& value) { m_modelNumber = value; }
    void setModelURL(const QUrl& value) { m_modelURL = value; }
    void setSerialNumber(const QString& value) { m_serialNumber = value; }
    void setUdn(const QString& value) { m_udn = value; }
    void setIconList(const QList<UPPDeviceIcon>& value) { m_iconList = value; }
    void setServices(const QList<UPPServiceDescription>& value) { m_services = value; }

    // The host of baseURL; empty without a base URL.
    QString ipAddress() const;
    // The name to show the user: the friendly name, or the address when the description gives no
    // name (an empty or blank one).
    QString displayName() const;
    // "<udn>::<deviceType>".
    QString usn() const;
    // The first service whose type contains the text; nullptr when none does.
    const UPPServiceDescription* serviceForType(const QString& text) const;
    // "<ClassName: 0x..., friendlyName: ..., udn: ...>".
    QString description() const;
    // The multi-line log summary of the device.
    QString toString() const;

protected:
    virtual const char* className() const { return "UPPBasicDevice"; }

private:
    QString m_deviceType;
    QUrl m_xmlLocation;
    QUrl m_baseURL;
    QString m_friendlyName;
    QString m_manufacturer;
    QUrl m_manufacturerURL;
    QString m_modelDescription;
    QString m_modelName;
    QString m_modelNumber;
    QUrl m_modelURL;
    QString m_serialNumber;
    QString m_udn;
    QList<UPPDeviceIcon> m_iconList;
    QList<UPPServiceDescription> m_services;
};
