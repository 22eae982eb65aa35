#include "airplay/AirPlaySenderReverseConnection.h"

AirPlaySenderReverseConnection::AirPlaySenderReverseConnection(const QString& hostAddress,
                                                               const QString& hostName, qint32 port,
                                                               const QString& deviceID,
                                                               std::unique_ptr<AirPlayTransport> transport)
    : AirPlaySenderConnection(hostAddress, hostName, port, deviceID, std::move(transport))
{}

AirPlaySenderReverseConnection::~AirPlaySenderReverseConnection() = default;

void AirPlaySenderReverseConnection::setup()
{
    setupImmediately(true);
}

void AirPlaySenderReverseConnection::setupImmediately(bool immediately)
{
    Q_UNUSED(immediately);
    AirPlaySenderConnection::setup();
}

void AirPlaySenderReverseConnection::setupReverseConnectionWithCredentials(const QByteArray& authorization)
{
    Q_UNUSED(authorization);
}

void AirPlaySenderReverseConnection::handleEvent(const QVariantMap& event)
{
    Q_UNUSED(event);
}

void AirPlaySenderReverseConnection::handleMessage(const AirPlayMessage& message)
{
    Q_UNUSED(message);
}

void AirPlaySenderReverseConnection::resumeWithCredentials(const QByteArray& authorization)
{
    Q_UNUSED(authorization);
}

void AirPlaySenderReverseConnection::pairingDidFinish() {}

void AirPlaySenderReverseConnection::handleRequest(const AirPlayMessage& message)
{
    Q_UNUSED(message);
}

void AirPlaySenderReverseConnection::reply(const AirPlayMessage& request)
{
    Q_UNUSED(request);
}

void AirPlaySenderReverseConnection::reportState(const QString& state, const QVariantMap& info)
{
    Q_UNUSED(state);
    Q_UNUSED(info);
}
