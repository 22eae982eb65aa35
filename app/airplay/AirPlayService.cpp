/*
 * Turns the DNS-SD announcement of one AirPlay receiver into a record. The constructor keeps the
 * key, name and host name. setResolution replaces the address list, and updateFromTXTRecord reads
 * the TXT keys through the text readers scanHex32, parseFeatures, boolValue and intValue. The
 * other methods only read that state: the first IPv4 address, a network match against the host's
 * interfaces, a resolution guess and a log text. A record can be resolved and read again any
 * number of times, and each reading overwrites only the fields it reads.
 */
#include "airplay/AirPlayService.h"

#include "base/MVNetworkUtils.h"

#include <QHostAddress>
#include <QStringList>

#include <algorithm>

namespace {

// A null text prints as "(null)", while an empty but non-null text prints as nothing.
QString orNull(const QString& text)
{
    return text.isNull() ? QStringLiteral("(null)") : text;
}

// Integer reading of a text: leading white space, an optional sign, then decimal digits.
qint32 intValue(const QString& text)
{
    const QString trimmed = text.trimmed();
    // end scans past an optional sign and then digits, so only the leading number is read: "
    // 42px" trims to "42px", end stops at 2 and the result is 42.
    qsizetype end = 0;
    if (end < trimmed.size() && (trimmed[end] == QLatin1Char('-') || trimmed[end] == QLatin1Char('+')))
        ++end;
    // end < 11 caps the read at 11 characters, sign included, which is enough to pass the 32-bit
    // range yet fits in qint64: "99999999999" reads as that value and clamps to INT32_MAX.
    while (end < trimmed.size() && trimmed[end].isDigit() && end < 11)
        ++end;
    bool ok = false;
    const qint64 value = trimmed.left(end).toLongLong(&ok);
    // A text with no digits, such as "-" or "abc", fails to convert and reads as 0.
    if (!ok)
        return 0;
    return static_cast<qint32>(std::clamp<qint64>(value, INT32_MIN, INT32_MAX));
}

} // namespace

AirPlayService::AirPlayService(const mv::DnsSdService& service)
    : m_key(service.key), m_name(service.name), m_hostName(service.hostName)
{}

void AirPlayService::setResolution(const mv::DnsSdService& service)
{
    // The list is built anew and then replaces the old one, so an address missing from this
    // resolution is dropped; every record carries the service port.
    m_hostName = service.hostName;
    m_port = service.port;
    QList<AirPlayAddress> addresses;
    for (QHostAddress address : service.addresses) {
        AirPlayAddress record;
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            record.type = QStringLiteral("ipv4");
        } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
            record.type = QStringLiteral("ipv6");
            // The scope is cleared so the text compares equal to the host addresses, which the
            // listener strips the same way.
            address.setScopeId(QString());
        } else {
            // Addresses of any other protocol are skipped.
            continue;
        }
        record.address = address.toString();
        record.port = service.port;
        if (!record.address.isEmpty())
            addresses.append(record);
    }
    m_ipAddresses = addresses;
}

quint32 AirPlayService::scanHex32(const QString& text)
{
    // Hex digits are read in any case after an optional "0x" or "0X", up to the first non-hex
    // character: "0x1aZ" reads as 0x1A, which is 26; text with no hex digit reads as 0.
    QString rest = text.trimmed();
    if (rest.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        rest = rest.mid(2);
    quint64 value = 0;
    bool any = false;
    for (const QChar c : rest) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
        if (digit < 0)
            break;
        any = true;
        value = value * 16 + static_cast<quint64>(digit);
        // value is 64-bit, so the check sees the ninth digit before anything wraps: "100000000"
        // passes 0xFFFFFFFF and returns it.
        if (value > 0xFFFFFFFFull)
            return 0xFFFFFFFFu; // an overflowing number reads as the largest one
    }
    return any ? static_cast<quint32>(value) : 0;
}

quint64 AirPlayService::parseFeatures(const QString& text)
{
    // Exactly one comma means the low and high halves: "0x5A7FFFF7,0x1E" gives 0x1E << 32 |
    // 0x5A7FFFF7. Any other text goes to scanHex32 whole, which stops at the first comma, so
    // "1,2,3" reads as 1.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() == 2)
        return (static_cast<quint64>(scanHex32(parts[1])) << 32) | scanHex32(parts[0]);
    return scanHex32(text);
}

bool AirPlayService::boolValue(const QString& text)
{
    // Leading white space, one sign and all leading zeros are skipped, and then the first
    // remaining character decides: "YES", "true", "-1" and "007" are true, while "0", "000" and
    // "no" are false, because either nothing is left or the character is not Y, T or 1 to 9.
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-')))
        ++i;
    while (i < text.size() && text[i] == QLatin1Char('0'))
        ++i;
    if (i >= text.size())
        return false;
    const QChar c = text[i];
    return c == QLatin1Char('Y') || c == QLatin1Char('y') || c == QLatin1Char('T') || c == QLatin1Char('t') ||
           (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
}

void AirPlayService::updateFromTXTRecord(const mv::DnsSdTxtRecord& txt)
{
    // Each key is tested with has() first, so a key the record lacks leaves its field unchanged,
    // while a key that is present but empty still overwrites it.
    const auto text = [&txt](const char* key) { return QString::fromUtf8(txt.value(QByteArray(key))); };
    const auto has = [&txt](const char* key) { return txt.contains(QByteArray(key)); };
    if (has("deviceid"))
        m_macAddress = text("deviceid");
    if (has("model"))
        m_model = text("model");
    if (has("manufacturer"))
        m_manufacturer = text("manufacturer");
    if (has("features"))
        m_features = parseFeatures(text("features"));
    if (has("srcvers"))
        m_serverVersion = text("srcvers");
    if (has("pw"))
        m_passwordProtected = boolValue(text("pw"));
    if (has("pin"))
        m_passcodeProtected = boolValue(text("pin"));
    if (has("flags")) {
        // The flags replace what "pw" and "pin" said.
        const quint32 flags = scanHex32(text("flags"));
        // Bit 9 gives device verification, bit 3 the passcode and bit 7 the password. A clear bit
        // sets its field to false even when "pw" or "pin" said yes, because these lines run after
        // those readings.
        m_deviceVerificationEnabled = flags & (1u << 9);
        m_passcodeProtected = flags & (1u << 3);
        m_passwordProtected = flags & (1u << 7);
    }
    if (has("vv"))
        m_protocolVersion = intValue(text("vv"));
    // Any one of these keys turns AirPlay 2 on; nothing here turns it off again.
    if (has("gid") || has("igl") || has("gcgl"))
        m_supportsAirPlay2 = true;
}

QString AirPlayService::primaryIPv4Address() const
{
    for (const AirPlayAddress& record : m_ipAddresses) {
        if (record.type == QLatin1String("ipv4"))
            return record.address;
    }
    return {};
}

bool AirPlayService::isOnSameNetwork() const
{
    return isOnSameNetwork(MVNetworkUtils::allHostNetworkInterfaces());
}

bool AirPlayService::isOnSameNetwork(const QMap<QString, QList<MVIPv4InterfaceAddress>>& interfaces) const
{
    // Only IPv4 records are tested, each against every address of every interface, and the first
    // match ends the search; with no IPv4 record or no interface the answer is false.
    for (const AirPlayAddress& record : m_ipAddresses) {
        if (record.type != QLatin1String("ipv4"))
            continue;
        const quint32 address = MVNetworkUtils::convertToBinaryIPv4Address(record.address);
        for (const QList<MVIPv4InterfaceAddress>& entries : interfaces) {
            for (const MVIPv4InterfaceAddress& entry : entries) {
                if (MVNetworkUtils::areFromSameNetworkWithMask(entry.mask, entry.address, address))
                    return true;
            }
        }
    }
    return false;
}

qint32 AirPlayService::maximumSupportedResolution() const
{
    // The tests run in order and the first match wins, so the model decides before the name:
    // "AppleTV6,2" gives 2160 and any other model with that prefix gives 1080.
    if (m_model.startsWith(QLatin1String("AppleTV")))
        return m_model == QLatin1String("AppleTV6,2") ? 2160 : 1080;
    if (m_name.startsWith(QLatin1String("EZCast")))
        return m_name == QLatin1String("EZCast4K") ? 2160 : 1080;
    if (m_manufacturer == QLatin1String("Roku"))
        return 2160;
    if (m_name.startsWith(QLatin1String("Samsung Q900 Series")) ||
        m_name.startsWith(QLatin1String("75SM9900")) || m_name.startsWith(QLatin1String("OLED88Z9")) ||
        m_name.contains(QLatin1String("NANO99")))
        return 4320;
    return 1080;
}

bool AirPlayService::isMacBuiltInAirPlayReceiver() const
{
    // A receiver with no model never counts; the prefix test ignores case, so "mac" or "imac" in
    // any case counts.
    if (m_model.isNull())
        return false;
    const QString lower = m_model.toLower();
    return lower.startsWith(QLatin1String("mac")) || lower.startsWith(QLatin1String("imac"));
}

QString AirPlayService::description() const
{
    QString addresses;
    for (const AirPlayAddress& record : m_ipAddresses)
        addresses += QStringLiteral("\t\t%1:%2\n").arg(record.address).arg(record.port);
    const auto hex = [](quint64 value) {
        return QStringLiteral("0x") + QString::number(value, 16).toUpper();
    };
    QString features = hex(m_features & 0xFFFFFFFFull);
    // The high 32 bits are appended only when they are non-zero, in the same "low,high" form that
    // parseFeatures reads: 0x1E5A7FFFF7 prints as "0x5A7FFFF7,0x1E".
    if (m_features > 0xFFFFFFFFull)
        features += QLatin1Char(',') + hex(m_features >> 32);
    const auto bit = [this](Feature feature) { return QString::number(hasFeature(feature) ? 1 : 0); };
    QString text =
        QStringLiteral("%1:\n\tMAC address: %2\n\tmodel: %3\n\tmanufacturer: %4\n\tserver version: %5\n"
                       "\thost name: %6\n\tIP addresses:\n%7\tFeatures: %8\n")
            .arg(orNull(m_name), orNull(m_macAddress), orNull(m_model), orNull(m_manufacturer),
                 orNull(m_serverVersion), orNull(m_hostName), addresses, features);
    // Only the features in this table are printed, one line each with 1 or 0 from hasFeature.
    const QList<QPair<const char*, Feature>> labels = {
        {"video v1", FeatureVideo},
        {"photo", FeaturePhoto},
        {"FairPlay DRM", FeatureVideoFairPlay},
        {"volume control", FeatureVideoVolumeControl},
        {"HLS", FeatureVideoHLS},
        {"slideshow", FeatureSlideshow},
        {"mirroring", FeatureScreenMirroring},
        {"audio", FeatureAudio},
        {"FPSAPv2pt5_AES_GCM", FeatureFairPlaySecureAuth},
        {"FairPlay auth", FeatureFairPlayAuthentication},
        {"MFi auth", FeatureMFiAuthentication},
        {"Legacy pairing", FeatureLegacyPairing},
        {"HK pairing", FeatureHKPairingAndAccessControl},
        {"video v2", FeatureAirPlayVideoV2},
        {"UnifiedPairSetupAndMFi", FeatureUnifiedPairSetupAndMFi},
    };
    for (const auto& [label, feature] : labels)
        text += QStringLiteral("\t\t%1: %2\n").arg(QString::fromLatin1(label), bit(feature));
    text += QStringLiteral(
                "\tPassword protected: %1\n\tPasscode protected: %2\n\tDevice verification enabled: %3\n"
                "\tProtocol version: %4\n\tMax. supported resolution (approx.): %5\n")
                .arg(m_passwordProtected ? 1 : 0)
                .arg(m_passcodeProtected ? 1 : 0)
                .arg(m_deviceVerificationEnabled ? 1 : 0)
                .arg(m_protocolVersion)
                .arg(maximumSupportedResolution());
    return text;
}
