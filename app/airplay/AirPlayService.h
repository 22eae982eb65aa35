#pragma once

#include "base/MVNetworkUtils.h"
#include "platform/DnsSdBrowser.h"

#include <QList>
#include <QMap>
#include <QString>

// One resolved address of an AirPlay receiver.
struct AirPlayAddress
{
    QString address; // IPv4 dotted or IPv6 text, without brackets or scope
    quint16 port = 0;
    QString type; // "ipv4" or "ipv6"

    bool operator==(const AirPlayAddress&) const = default;
};

// What an AirPlay receiver announces over DNS-SD ("_airplay._tcp"): its addresses, device
// identifier, model, feature mask, protection flags and protocol generation. A plain record; the
// listener fills it from the resolution and the TXT record.
class AirPlayService
{
public:
    // Feature bits of the TXT "features" mask.
    enum Feature : int
    {
        FeatureVideo = 0,
        FeaturePhoto = 1,
        FeatureVideoFairPlay = 2,
        FeatureVideoVolumeControl = 3,
        FeatureVideoHLS = 4,
        FeatureSlideshow = 5,
        FeatureScreenMirroring = 7,
        FeatureScreenRotation = 8,
        FeatureAudio = 9,
        FeatureAudioPacketRedundancy = 11,
        FeatureFairPlaySecureAuth = 12,
        FeaturePhotoCaching = 13,
        FeatureFairPlayAuthentication = 14,
        FeatureMFiAuthentication = 26,
        FeatureLegacyPairing = 27,
        FeatureCoreUtilsPairingAndEncryption = 38,
        FeatureHKPairingAndAccessControl = 46,
        FeatureAirPlayVideoV2 = 49,
        FeatureUnifiedPairSetupAndMFi = 51,
    };

    // The record of a DNS-SD service, named after it; nothing resolved yet.
    explicit AirPlayService(const mv::DnsSdService& service);

    QString key() const { return m_key; } // the DNS-SD key: the listener finds the record by it
    QString name() const { return m_name; }
    void setName(const QString& name) { m_name = name; }
    QString hostName() const { return m_hostName; }
    void setHostName(const QString& hostName) { m_hostName = hostName; }
    quint16 port() const { return m_port; } // the DNS-SD service port; 0 until resolved
    const QList<AirPlayAddress>& ipAddresses() const { return m_ipAddresses; }

    QString macAddress() const { return m_macAddress; } // TXT "deviceid"
    QString model() const { return m_model; }
    QString manufacturer() const { return m_manufacturer; }
    QString serverVersion() const { return m_serverVersion; }
    quint64 features() const { return m_features; }
    qint32 protocolVersion() const { return m_protocolVersion; }
    bool supportsAirPlay2() const { return m_supportsAirPlay2; }
    bool isPasswordProtected() const { return m_passwordProtected; }
    bool isPasscodeProtected() const { return m_passcodeProtected; }
    bool isDeviceVerificationEnabled() const { return m_deviceVerificationEnabled; }

    // Takes the addresses of the latest resolution: the list follows the receiver when it moves
    // (an address it no longer has is dropped).
    void setResolution(const mv::DnsSdService& service);
    // Reads the TXT record; absent keys leave their property as it was.
    void updateFromTXTRecord(const mv::DnsSdTxtRecord& txt);

    // The first IPv4 address; empty when there is none.
    QString primaryIPv4Address() const;
    // One of the receiver's IPv4 addresses is on one of this host's IPv4 networks.
    bool isOnSameNetwork() const;
    // The same against the given networks (interface name -> its IPv4 addresses and masks).
    bool isOnSameNetwork(const QMap<QString, QList<MVIPv4InterfaceAddress>>& hostNetworks) const;
    // The largest video height the receiver is taken to play.
    qint32 maximumSupportedResolution() const;
    bool isMacBuiltInAirPlayReceiver() const;
    // A multi-line text for the log.
    QString description() const;

    bool hasFeature(Feature feature) const { return (m_features >> feature) & 1; }
    bool isVideoSupported() const { return hasFeature(FeatureVideo); }
    bool isVideoHLSSupported() const { return hasFeature(FeatureVideoHLS); }
    bool isScreenMirroringSupported() const { return hasFeature(FeatureScreenMirroring); }
    bool isAudioSupported() const { return hasFeature(FeatureAudio); }
    bool supportsLegacyPairing() const { return hasFeature(FeatureLegacyPairing); }
    bool supportsHKPairingAndAccessControl() const { return hasFeature(FeatureHKPairingAndAccessControl); }
    bool supportsAirPlayVideoV2() const { return hasFeature(FeatureAirPlayVideoV2); }

    // Text readings of TXT values, as the receivers write them.
    static quint32 scanHex32(const QString& text);     // leading "0x" accepted, stops at a non-hex digit
    static quint64 parseFeatures(const QString& text); // "low" or "low,high"
    static bool boolValue(const QString& text);        // "YES", "true", "1", ...

private:
    QString m_key;
    QString m_name;
    QString m_hostName;
    quint16 m_port = 0;
    QList<AirPlayAddress> m_ipAddresses;
    QString m_macAddress;
    QString m_model;
    QString m_manufacturer;
    QString m_serverVersion;
    quint64 m_features = 0;
    qint32 m_protocolVersion = 1;
    bool m_supportsAirPlay2 = false;
    bool m_passwordProtected = false;
    bool m_passcodeProtected = false;
    bool m_deviceVerificationEnabled = false;
};
