#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "renderers/UPPError.h"

#include <functional>
#include <memory>

namespace mv {
class UpnpHttpClient;
}

// One service of a device as the control layer uses it: its type, its control and event URLs
// (resolved against the description's URL) and the SOAP actions sent to it. Main thread only.
class UPPBasicService
{
public:
    using Arguments = QList<QPair<QString, QString>>;
    // The out arguments of the answer by name, or the error.
    using ResponseCompletion = std::function<void(const QVariantMap& response, const UPPError& error)>;
    // Success or the error.
    using ActionCompletion = std::function<void(bool success, const UPPError& error)>;

    static constexpr int kActionTimeoutMs = 5000;
    static constexpr qint64 kMaxResponseSize = 256 * 1024;

    UPPBasicService(QString serviceType, QUrl controlURL, QUrl eventSubscriptionURL,
                    QString uniqueServiceName, std::shared_ptr<mv::UpnpHttpClient> client);
    virtual ~UPPBasicService();

    const QString& serviceType() const { return m_serviceType; }
    const QUrl& controlURL() const { return m_controlURL; }
    const QUrl& eventSubscriptionURL() const { return m_eventSubscriptionURL; }
    // "<device UDN>::<service type>".
    const QString& uniqueServiceName() const { return m_uniqueServiceName; }

    // Sends the action with the arguments in their order; the completion runs once on the main
    // thread (never when the service is gone).
    void sendAction(const QString& action, const Arguments& arguments, ResponseCompletion completion);
    void sendAction(const QString& action, const Arguments& arguments, ActionCompletion completion);

    // The SOAP envelope of an action.
    static QByteArray envelope(const QString& serviceType, const QString& action, const Arguments& arguments);
    // Escapes an argument value: an ampersand that does not begin "&lt;", "&gt;", "&apos;",
    // "&quot;" or "&amp;" becomes "&amp;", then <, >, ' and " become entities. Entity references
    // already present are not escaped again.
    static QString escapeArgument(const QString& value);
    // Reads an answer: the out arguments of "<action>Response" for status 2xx, else the UPnP
    // fault (errorCode, errorDescription) or the status.
    static QVariantMap parseResponse(const QString& action, int status, const QByteArray& body,
                                     UPPError* error);

private:
    QString m_serviceType;
    QUrl m_controlURL;
    QUrl m_eventSubscriptionURL;
    QString m_uniqueServiceName;
    std::shared_ptr<mv::UpnpHttpClient> m_client;
    std::shared_ptr<bool> m_alive;
};
