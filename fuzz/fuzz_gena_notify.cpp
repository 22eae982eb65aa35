// GENA NOTIFY requests as the event server checks them: the input's first line holds the
// headers ("Name: value" separated by '|'), the rest is the body (a property set, maybe gzip).
#include "net/HttpRequest.h"
#include "net/HttpResponse.h"
#include "renderers/UPPEventServer.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype end = input.indexOf('\n');
    const QByteArray headerLine = end < 0 ? QByteArray() : input.left(end);
    QList<mv::HttpRequest::Header> headers;
    for (const QByteArray& field : headerLine.split('|')) {
        const qsizetype colon = field.indexOf(':');
        if (colon > 0)
            headers.append({field.left(colon), field.mid(colon + 1).trimmed()});
    }
    mv::HttpRequest request("NOTIFY", "/Event", "HTTP/1.1", headers,
                            QHostAddress(QStringLiteral("127.0.0.1")), 1);
    request.setBody(end < 0 ? input : input.mid(end + 1));
    UPPEventNotification notification;
    bool ok = false;
    UPPEventServer::checkRequest(request, &notification, &ok);
    return 0;
}
