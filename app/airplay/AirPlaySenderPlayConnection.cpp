#include "airplay/AirPlaySenderPlayConnection.h"

AirPlaySenderPlayConnection::AirPlaySenderPlayConnection(const QString& hostAddress, const QString& hostName,
                                                         qint32 port, const QString& deviceID,
                                                         std::unique_ptr<AirPlayTransport> transport)
    : AirPlaySenderConnection(hostAddress, hostName, port, deviceID, std::move(transport))
{}

AirPlaySenderPlayConnection::~AirPlaySenderPlayConnection() = default;

void AirPlaySenderPlayConnection::play(const QString& link, double position, double duration,
                                       bool immediately)
{
    Q_UNUSED(immediately);
    m_link = link;
    m_startPositionInSeconds = position;
    m_duration = duration;
    m_relativeStartPosition = duration > 0 ? position / duration : 0;
}

void AirPlaySenderPlayConnection::pause(bool paused)
{
    Q_UNUSED(paused);
}

void AirPlaySenderPlayConnection::stop() {}

void AirPlaySenderPlayConnection::stopAndClose()
{
    stop();
    close();
}

void AirPlaySenderPlayConnection::seek(double seconds)
{
    Q_UNUSED(seconds);
}

void AirPlaySenderPlayConnection::getPlaybackInfo() {}

void AirPlaySenderPlayConnection::getCurrentPlaybackPosition() {}

void AirPlaySenderPlayConnection::getServerInfo() {}

void AirPlaySenderPlayConnection::parseData(const QByteArray& body)
{
    Q_UNUSED(body);
}

void AirPlaySenderPlayConnection::parsePropertyList(const QByteArray& body)
{
    Q_UNUSED(body);
}

qint64 AirPlaySenderPlayConnection::ticksFromSeconds(double seconds)
{
    return static_cast<qint64>(seconds * static_cast<double>(kTimescale));
}

QVariantMap AirPlaySenderPlayConnection::rationalTime(double seconds)
{
    return {{"epoch", 0}, {"flags", 1}, {"timescale", kTimescale}, {"value", ticksFromSeconds(seconds)}};
}

QString AirPlaySenderPlayConnection::clientUUID()
{
    return {};
}

void AirPlaySenderPlayConnection::handleMessage(const AirPlayMessage& message)
{
    Q_UNUSED(message);
}

void AirPlaySenderPlayConnection::resumeWithCredentials(const QByteArray& authorization)
{
    Q_UNUSED(authorization);
}

void AirPlaySenderPlayConnection::pairingDidFinish() {}

QByteArray AirPlaySenderPlayConnection::method() const
{
    return "POST";
}

QByteArray AirPlaySenderPlayConnection::uri() const
{
    return "/play";
}
