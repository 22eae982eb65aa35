#include "renderers/UpnpHttpClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <algorithm>

#include "platform/MainQueue.h"

namespace mv {

namespace {

// What QtNetwork may read ahead of us per reply. Unbounded, its HTTP thread reads a peer's endless
// body as fast as the peer sends it, also after abort(), into memory.
constexpr qint64 kReadBufferSize = 64 * 1024;

} // namespace

QByteArray UpnpHttpResponse::header(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return {};
}

bool UpnpHttpResponse::hasHeader(const QByteArray& name) const
{
    for (const auto& header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

struct UpnpHttpClient::Pending
{
    QNetworkReply* reply = nullptr;
    QTimer timer;
    QTimer connectTimer;
    QByteArray body;
    qint64 maxSize = 0;
    UPPError forcedError; // time-out or size limit, decided by us
    Completion completion;
};

namespace {

UPPError errorForReply(QNetworkReply::NetworkError code, const QString& text)
{
    switch (code) {
    case QNetworkReply::NoError:
        return {};
    case QNetworkReply::TimeoutError:
        return UPPError::make(UPPError::Timeout, -1, text);
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
        // ENETUNREACH, ENETDOWN and EADDRNOTAVAIL on connect end up here.
        return UPPError::make(UPPError::NetworkUnreachable, UPPError::kNetworkUnreachableCode, text);
    default:
        return UPPError::make(UPPError::Transport, static_cast<int>(code), text);
    }
}

} // namespace

UpnpHttpClient::UpnpHttpClient() : m_manager(std::make_unique<QNetworkAccessManager>())
{
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

UpnpHttpClient::~UpnpHttpClient()
{
    abortAll();
    qDeleteAll(m_finished);
}

int UpnpHttpClient::pendingCount() const
{
    return static_cast<int>(m_pending.size());
}

void UpnpHttpClient::abortAll()
{
    const auto pending = m_pending;
    m_pending.clear();
    for (Pending* entry : pending) {
        entry->timer.stop();
        entry->connectTimer.stop();
        entry->reply->disconnect();
        entry->reply->abort();
        entry->reply->deleteLater();
        delete entry;
    }
}

void UpnpHttpClient::send(const UpnpHttpRequest& request, Completion completion)
{
    if (!completion)
        completion = [](const UpnpHttpResponse&) {};
    if (!request.url.isValid() || request.url.scheme() != QLatin1String("http") ||
        request.url.host().isEmpty()) {
        UpnpHttpResponse response;
        response.error = UPPError::make(UPPError::Transport, -1,
                                        QStringLiteral("Refused URL: %1").arg(request.url.toString()));
        // Never call back from inside send(); the client may be gone by then, so keep it weak.
        auto* manager = m_manager.get();
        QPointer<QNetworkAccessManager> guard(manager);
        MainQueue::post([guard, completion, response] {
            if (guard)
                completion(response);
        });
        return;
    }

    QNetworkRequest networkRequest(request.url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    for (const auto& header : request.headers)
        networkRequest.setRawHeader(header.first, header.second);

    QNetworkReply* reply = nullptr;
    if (request.method == "GET" && request.body.isEmpty())
        reply = m_manager->get(networkRequest);
    else
        reply = m_manager->sendCustomRequest(networkRequest, request.method, request.body);
    reply->setReadBufferSize(kReadBufferSize);

    auto* entry = new Pending;
    entry->reply = reply;
    entry->maxSize = request.maxResponseSize;
    entry->completion = std::move(completion);
    m_pending.append(entry);

    entry->timer.setSingleShot(true);
    QObject::connect(&entry->timer, &QTimer::timeout, reply, [entry] {
        entry->forcedError = UPPError::make(UPPError::Timeout, -1, QStringLiteral("The request timed out."));
        entry->reply->abort();
    });
    entry->timer.start(std::max(1, request.timeoutMs));
    if (request.connectTimeoutMs > 0 && request.connectTimeoutMs < request.timeoutMs) {
        entry->connectTimer.setSingleShot(true);
        QObject::connect(&entry->connectTimer, &QTimer::timeout, reply, [entry] {
            entry->forcedError = UPPError::make(
                UPPError::Timeout, -1, QStringLiteral("The host did not take the connection in time."));
            entry->reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::requestSent, &entry->connectTimer, &QTimer::stop);
        entry->connectTimer.start(request.connectTimeoutMs);
    }

    QObject::connect(reply, &QNetworkReply::readyRead, reply, [entry] {
        entry->body += entry->reply->readAll();
        if (entry->body.size() > entry->maxSize && !entry->forcedError) {
            entry->forcedError =
                UPPError::make(UPPError::TooLarge, -1,
                               QStringLiteral("The answer is larger than %1 bytes.").arg(entry->maxSize));
            entry->reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, entry] {
        UpnpHttpResponse response;
        if (!entry->forcedError)
            entry->body += entry->reply->readAll();
        const QVariant status = entry->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (entry->forcedError) {
            response.error = entry->forcedError;
        } else if (status.isValid()) {
            response.status = status.toInt();
            response.headers = entry->reply->rawHeaderPairs();
            response.body = entry->body;
            if (response.body.size() > entry->maxSize) {
                response.body.clear();
                response.error =
                    UPPError::make(UPPError::TooLarge, -1, QStringLiteral("The answer is too large."));
            }
        } else {
            response.error = errorForReply(entry->reply->error(), entry->reply->errorString());
            if (!response.error)
                response.error = UPPError::make(UPPError::Transport, -1, entry->reply->errorString());
        }
        finish(entry->reply, std::move(response));
    });
}

void UpnpHttpClient::releaseFinished()
{
    qDeleteAll(m_finished);
    m_finished.clear();
}

void UpnpHttpClient::finish(QNetworkReply* reply, UpnpHttpResponse response)
{
    Pending* entry = nullptr;
    for (Pending* candidate : m_pending) {
        if (candidate->reply == reply)
            entry = candidate;
    }
    if (!entry)
        return;
    m_pending.removeOne(entry);
    entry->timer.stop();
    entry->connectTimer.stop();
    reply->disconnect();
    reply->deleteLater();
    Completion completion = std::move(entry->completion);
    // This may run inside a signal of the entry's own timer: free it later, or with the client.
    m_finished.append(entry);
    QPointer<QNetworkAccessManager> guard(m_manager.get());
    MainQueue::post([this, guard] {
        if (guard)
            releaseFinished();
    });
    completion(response);
}

} // namespace mv
