/*
 * Builds one SSDP result from a header table whose names are already in lower case: "location" is
 * kept only when it parses in strict mode and has a scheme, the service type is "st" or else "nt",
 * the boot and configuration IDs are trimmed and cut to 32 characters, and the cache time is the
 * first run of digits in "cache-control".
 */
#include "renderers/SSDPService.h"

SSDPService::SSDPService(const QMap<QString, QString>& headers, const QHostAddress& sourceAddress)
    : m_sourceAddress(sourceAddress)
{
    const QString location = headers.value(QStringLiteral("location"));
    if (!location.isEmpty()) {
        const QUrl url(location, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty())
            m_xmlLocation = url;
    }
    m_serviceType = headers.value(QStringLiteral("st"));
    if (m_serviceType.isEmpty())
        m_serviceType = headers.value(QStringLiteral("nt"));
    m_uniqueServiceName = headers.value(QStringLiteral("usn"));
    m_server = headers.value(QStringLiteral("server"));
    m_bootId = headers.value(QStringLiteral("bootid.upnp.org")).trimmed().left(32);
    m_configId = headers.value(QStringLiteral("configid.upnp.org")).trimmed().left(32);

    if (headers.contains(QStringLiteral("cache-control"))) {
        const QString value = headers.value(QStringLiteral("cache-control"));
        qsizetype start = 0;
        // Skips to the first digit and reads at most nine, so the number always fits an int:
        // "max-age=1800" gives start at '1' and reads "1800", while "no-cache" has no digit and
        // leaves the time absent.
        while (start < value.size() && !(value.at(start) >= u'0' && value.at(start) <= u'9'))
            ++start;
        qsizetype end = start;
        while (end < value.size() && value.at(end) >= u'0' && value.at(end) <= u'9' && end - start < 9)
            ++end;
        if (end > start)
            m_cacheControlTime = value.mid(start, end - start).toInt();
    }
}

QString SSDPService::description() const
{
    return QStringLiteral("SSDPService<%1>").arg(m_uniqueServiceName);
}
