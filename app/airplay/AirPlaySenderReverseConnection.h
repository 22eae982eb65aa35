#pragma once

#include "airplay/AirPlaySenderConnection.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QVariantMap>

// The channel on which the receiver reports playback changes: it, not we, sends the requests.
//
// Legacy: connects to the receiver's AirPlay port (pairing first when it needs verification),
// POSTs "/reverse" with the upgrade to "PTTH/1.0"; after the "101" reply the receiver posts
// "/event…" requests. AirPlay 2: connects to the event port the first SETUP named, encrypted with
// the events keys from the start, and receives "POST /command" requests. Every request becomes a
// delegate call and gets a fixed 200 reply. A receiver that sends more than kMaxRequestsPerWindow
// requests within kRequestWindowMs is flooding: the channel fails.
class AirPlaySenderReverseConnection : public AirPlaySenderConnection
{
public:
    // A receiver reports a few changes a second. The transport's byte bound catches a flood only
    // as fast as this computer takes the requests in; the count does not depend on that.
    static constexpr int kMaxRequestsPerWindow = 1000;
    static constexpr int kRequestWindowMs = 10000;

    AirPlaySenderReverseConnection(const QString& hostAddress, const QString& hostName, qint32 port,
                                   const QString& deviceID,
                                   std::unique_ptr<AirPlayTransport> transport = nullptr);
    ~AirPlaySenderReverseConnection() override;

    // setupImmediately(true).
    void setup() override;
    // Connects. AirPlay 2: waits for requests. Legacy: `immediately` (no device verification)
    // sends the upgrade at once, else pairs (or verifies with the stored secret) first.
    void setupImmediately(bool immediately);
    // The legacy upgrade request, with an Authorization value when given.
    void setupReverseConnectionWithCredentials(const QByteArray& authorization);

    // One event of the AirPlay 2 channel (the decoded "data" of a POST /command) → delegate calls.
    void handleEvent(const QVariantMap& event);

protected:
    void handleMessage(const AirPlayMessage& message) override;
    void resumeWithCredentials(const QByteArray& authorization) override;
    void pairingDidFinish() override;
    bool isResponseReceived() const override { return !isSetuped(); }
    QByteArray uri() const override { return "/reverse"; }
    QString connectionName() const override { return QStringLiteral("reverse"); }
    QString stepName() const override
    {
        return state() == AirPlayConnectionStateWorking && !isSetuped() ? QStringLiteral("POST /reverse")
                                                                        : AirPlaySenderConnection::stepName();
    }

private:
    void handleRequest(const AirPlayMessage& message);
    void reply(const AirPlayMessage& request);
    void reportState(const QString& state, const QVariantMap& info);

    QElapsedTimer m_requestWindow;
    int m_requestsInWindow = 0;
};
