/*
 * Sends SOAP actions to a service's control URL and reads the answers. sendAction builds the
 * envelope with escaped arguments and posts it through the HTTP client with a timeout and a size
 * cap. parseResponse then turns the reply into the answer's out arguments or an error. A flag that
 * only the service owns lets a late reply detect that the service is gone and drop its completion.
 * The ActionCompletion overload wraps the response form and reports only success.
 */
#include "renderers/UPPBasicService.h"

#include "renderers/UpnpHttpClient.h"

#include <pugixml.hpp>

#include <cstring>

namespace {

const char* localName(const pugi::xml_node& node)
{
    const char* name = node.name();
    // The namespace prefix is dropped, so "u:PlayResponse" matches "PlayResponse" whatever prefix
    // the renderer chose.
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

pugi::xml_node findByLocalName(const pugi::xml_node& root, const QByteArray& name)
{
    // Searches the whole subtree depth first and returns the first element with that local name,
    // or a null node.
    return root.find_node([&name](const pugi::xml_node& node) {
        return node.type() == pugi::node_element && name == localName(node);
    });
}

QString nodeText(const pugi::xml_node& node)
{
    return QString::fromUtf8(node.text().get());
}

} // namespace

UPPBasicService::UPPBasicService(QString serviceType, QUrl controlURL, QUrl eventSubscriptionURL,
                                 QString uniqueServiceName, std::shared_ptr<mv::UpnpHttpClient> client)
    : m_serviceType(std::move(serviceType)), m_controlURL(std::move(controlURL)),
      m_eventSubscriptionURL(std::move(eventSubscriptionURL)),
      m_uniqueServiceName(std::move(uniqueServiceName)),
      m_client(client ? std::move(client) : std::make_shared<mv::UpnpHttpClient>()),
      m_alive(std::make_shared<bool>(true))
{}

UPPBasicService::~UPPBasicService() = default;

QString UPPBasicService::escapeArgument(const QString& value)
{
    static const QLatin1String kEntities[] = {QLatin1String("&lt;"), QLatin1String("&gt;"),
                                              QLatin1String("&apos;"), QLatin1String("&quot;"),
                                              QLatin1String("&amp;")};
    QString out;
    out.reserve(value.size() + 16);
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == u'&') {
            bool entity = false;
            for (const QLatin1String& candidate : kEntities) {
                // An ampersand that begins one of the five entities is copied as it is, so "&amp;"
                // stays "&amp;" while "R&B" becomes "R&amp;B"; "&#38;" is not in the list and
                // becomes "&amp;#38;".
                if (QStringView(value).mid(i).startsWith(candidate))
                    entity = true;
            }
            out += entity ? QStringLiteral("&") : QStringLiteral("&amp;");
        } else if (c == u'<') {
            out += QStringLiteral("&lt;");
        } else if (c == u'>') {
            out += QStringLiteral("&gt;");
        } else if (c == u'\'') {
            out += QStringLiteral("&apos;");
        } else if (c == u'"') {
            out += QStringLiteral("&quot;");
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray UPPBasicService::envelope(const QString& serviceType, const QString& action,
                                     const Arguments& arguments)
{
    QString body = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                  "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                                  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                                  "<s:Body><u:%1 xmlns:u=\"%2\">")
                       .arg(action, escapeArgument(serviceType));
    for (const auto& argument : arguments)
        body += QStringLiteral("<%1>%2</%1>").arg(argument.first, escapeArgument(argument.second));
    body += QStringLiteral("</u:%1></s:Body></s:Envelope>\r\n").arg(action);
    return body.toUtf8();
}

QVariantMap UPPBasicService::parseResponse(const QString& action, int status, const QByteArray& body,
                                           UPPError* error)
{
    QVariantMap response;
    *error = {};
    pugi::xml_document document;
    // An empty or oversized body never reaches the parser; with a 2xx status that becomes a Parse
    // error.
    const bool parsed =
        !body.isEmpty() && body.size() <= kMaxResponseSize &&
        document.load_buffer(body.constData(), static_cast<size_t>(body.size()), pugi::parse_default);
    if (status >= 200 && status < 300) {
        const pugi::xml_node answer =
            parsed ? findByLocalName(document, (action + QStringLiteral("Response")).toUtf8())
                   : pugi::xml_node();
        if (!answer) {
            *error =
                UPPError::make(UPPError::Parse, -1,
                               QStringLiteral("The answer to %1 could not be read.").arg(action), status);
            return response;
        }
        for (const pugi::xml_node& child : answer.children()) {
            if (child.type() == pugi::node_element)
                response.insert(QString::fromUtf8(localName(child)), nodeText(child));
        }
        return response;
    }
    // Outside 2xx, a body with an errorCode is reported as a UPnP fault; otherwise only the HTTP
    // status is reported.
    const pugi::xml_node code = parsed ? findByLocalName(document, "errorCode") : pugi::xml_node();
    if (code) {
        bool ok = false;
        // A code that is not a number is reported as -1, but the message still quotes its text.
        // For example, code 718 with "Invalid InstanceID" gives "Play failed with UPnP error 718
        // Invalid InstanceID".
        const int value = nodeText(code).trimmed().toInt(&ok);
        const QString description = nodeText(findByLocalName(document, "errorDescription"));
        *error = UPPError::make(UPPError::UPnP, ok ? value : -1,
                                QStringLiteral("%1 failed with UPnP error %2 %3")
                                    .arg(action, nodeText(code).trimmed(), description)
                                    .trimmed(),
                                status);
    } else {
        *error =
            UPPError::make(UPPError::HttpStatus, status,
                           QStringLiteral("%1 failed with HTTP status %2.").arg(action).arg(status), status);
    }
    return response;
}

void UPPBasicService::sendAction(const QString& action, const Arguments& arguments,
                                 ResponseCompletion completion)
{
    mv::UpnpHttpRequest request;
    request.method = "POST";
    request.url = m_controlURL;
    request.timeoutMs = kActionTimeoutMs;
    request.maxResponseSize = kMaxResponseSize;
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPACTION", QStringLiteral("\"%1#%2\"").arg(m_serviceType, action).toUtf8()}};
    request.body = envelope(m_serviceType, action, arguments);
    // Capturing only a weak pointer lets a reply that arrives after destruction return without
    // calling the completion.
    std::weak_ptr<bool> alive = m_alive;
    m_client->send(request, [alive, action, completion](const mv::UpnpHttpResponse& reply) {
        if (alive.expired() || !completion)
            return;
        if (reply.error) {
            // A client error is passed on as it is, with an empty response.
            completion({}, reply.error);
            return;
        }
        UPPError error;
        const QVariantMap response = parseResponse(action, reply.status, reply.body, &error);
        completion(response, error);
    });
}

void UPPBasicService::sendAction(const QString& action, const Arguments& arguments,
                                 ActionCompletion completion)
{
    sendAction(action, arguments, ResponseCompletion([completion](const QVariantMap&, const UPPError& error) {
                   if (completion)
                       completion(!error, error);
               }));
}
