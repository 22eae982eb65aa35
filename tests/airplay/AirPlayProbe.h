/*
 * Sends a GET for `path` through the base connection and records what comes back. ProbeConnection
 * keeps every reply, every URI handed to willSendRequest and whether pairing finished. When asked
 * to resume with credentials, it repeats the same request with an Authorization header.
 * ProbeDelegate answers password questions from a queue and records what it was offered, saved or
 * told.
 */
#pragma once

#include "airplay/AirPlaySenderConnection.h"

#include <QList>
#include <QStringList>

#include <optional>

// A connection that sends one GET and keeps the replies.
class ProbeConnection : public AirPlaySenderConnection
{
public:
    using AirPlaySenderConnection::AirPlaySenderConnection;
    QList<AirPlayMessage> replies;
    QByteArray path = "/info";
    QByteArray version = "HTTP/1.1";
    QList<QPair<QByteArray, QByteArray>> headers;
    bool numbered = false; // a "CSeq" on every request, as RTSP receivers want
    // Pre-incremented in willSendRequest, so the first numbered request carries CSeq 1.
    int sequence = 0;
    bool paired = false;
    QList<QByteArray> sentPaths;

    void request(const QByteArray& authorization = {})
    {
        // A copy, so the Authorization added for one retry never stays in `headers` for later
        // requests.
        QList<QPair<QByteArray, QByteArray>> all = headers;
        if (!authorization.isEmpty())
            all.append({"Authorization", authorization});
        prepareRequest("GET", path, QByteArray(), all, version);
    }

protected:
    void handleMessage(const AirPlayMessage& message) override { replies.append(message); }
    void resumeWithCredentials(const QByteArray& authorization) override { request(authorization); }
    QByteArray method() const override { return "GET"; }
    QByteArray uri() const override { return path; }
    QString connectionName() const override { return QStringLiteral("control"); }
    void pairingDidFinish() override { paired = true; }
    void willSendRequest(AirPlayMessage& message) override
    {
        sentPaths.append(message.uri);
        if (numbered)
            message.setHeader("CSeq", QByteArray::number(++sequence));
    }
};

struct ProbeDelegate : ZRAirPlaySenderConnectionDelegate
{
    QStringList passwords;
    QList<QStringList> offered;
    QStringList failures;
    QList<QByteArray> saved;
    QList<qint32> backOffs;
    void saveAuthenticationData(const QByteArray& secret) override { saved.append(secret); }
    void handleBackOffErrorWithRetryInterval(qint32 seconds) override { backOffs.append(seconds); }
    // Each call records the list it was given and uses up one queued password; with the queue
    // empty it declines with nullopt.
    std::optional<QString> passwordDistinctFromPrevious(const QStringList& previous) override
    {
        offered.append(previous);
        if (passwords.isEmpty())
            return std::nullopt;
        return passwords.takeFirst();
    }
    void connectionDidFail(AirPlaySenderConnection*, const QString& error) override
    {
        failures.append(error);
    }
};
