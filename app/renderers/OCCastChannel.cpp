#include "renderers/OCCastChannel.h"

#include "renderers/OCCastMessages.h"
#include "renderers/OCCastProtocol.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace {

// A closing socket that has not flushed by then is cut off.
constexpr int kCloseGraceMs = 2000;

} // namespace

OCCastChannel::OCCastChannel()
    : m_decoder(OCCastProtocol::kMaxFrameLength), m_connectTimeoutMs(OCCastProtocol::kConnectTimeoutMs),
      m_heartbeatIntervalMs(OCCastProtocol::kHeartbeatIntervalMs)
{
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        fail(OCError::make(OCError::Timeout,
                           QStringLiteral("The device did not answer the connection in time.")));
    });
    connect(&m_pingTimer, &QTimer::timeout, this, [this] {
        send(OCCastMessage::make(QLatin1String(OCCastProtocol::kSenderId),
                                 QLatin1String(OCCastProtocol::kReceiverId),
                                 QLatin1String(OCCastProtocol::kNamespaceHeartbeat), OCCastMessages::ping()));
    });
    m_silenceTimer.setSingleShot(true);
    connect(&m_silenceTimer, &QTimer::timeout, this, [this] {
        fail(OCError::make(OCError::DeviceLost, QStringLiteral("The device stopped answering.")));
    });
}

OCCastChannel::~OCCastChannel()
{
    close();
}

void OCCastChannel::open(const QString& host, quint16 port)
{
    if (m_socket)
        return;
    auto* socket = new QSslSocket;
    m_socket = socket;
    // Cast devices present self-signed certificates: there is no chain to verify.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    connect(socket, &QSslSocket::encrypted, this, &OCCastChannel::socketEncrypted);
    connect(socket, &QSslSocket::readyRead, this, &OCCastChannel::socketReadyRead);
    connect(socket, &QSslSocket::disconnected, this, [this] {
        fail(OCError::make(OCError::ConnectFailed, QStringLiteral("The device closed the connection.")));
    });
    connect(socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        fail(OCError::make(OCError::ConnectFailed,
                           m_socket ? m_socket->errorString() : QStringLiteral("Connection error.")));
    });
    m_connectTimer.start(m_connectTimeoutMs);
    socket->connectToHostEncrypted(host, port);
}

void OCCastChannel::socketEncrypted()
{
    m_connectTimer.stop();
    m_open = true;
    m_pingTimer.start(m_heartbeatIntervalMs);
    resetSilenceTimer();
    if (onOpen)
        onOpen();
}

void OCCastChannel::resetSilenceTimer()
{
    m_silenceTimer.start(m_heartbeatIntervalMs * OCCastProtocol::kHeartbeatLossPeriods);
}

void OCCastChannel::socketReadyRead()
{
    if (!m_socket)
        return;
    const QPointer<OCCastChannel> alive(this);
    const auto messages = m_decoder.feed(m_socket->readAll());
    if (!messages.empty())
        resetSilenceTimer();
    for (const OCCastMessage& message : messages) {
        if (!alive || !m_open)
            return;
        if (message.nameSpace == QLatin1String(OCCastProtocol::kNamespaceHeartbeat)) {
            if (message.type() == QLatin1String(OCCastProtocol::kPing))
                send(OCCastMessage::make(message.destinationId, message.sourceId, message.nameSpace,
                                         OCCastMessages::pong()));
            continue;
        }
        if (onMessage)
            onMessage(message);
    }
    if (alive && m_decoder.hasFailed())
        fail(OCError::make(OCError::Protocol,
                           QStringLiteral("The device sent a bad frame: %1.").arg(m_decoder.error())));
}

void OCCastChannel::send(const OCCastMessage& message)
{
    if (m_socket && m_open)
        m_socket->write(message.encode());
}

void OCCastChannel::fail(const OCError& error)
{
    if (!m_socket)
        return;
    QSslSocket* socket = m_socket;
    releaseSocket();
    socket->abort();
    socket->deleteLater();
    if (onClosed)
        onClosed(error);
}

void OCCastChannel::close()
{
    if (!m_socket)
        return;
    QSslSocket* socket = m_socket;
    releaseSocket();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // The socket writes what is queued, then closes and deletes itself.
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

void OCCastChannel::releaseSocket()
{
    m_connectTimer.stop();
    m_pingTimer.stop();
    m_silenceTimer.stop();
    m_open = false;
    if (m_socket)
        m_socket->disconnect(this);
    m_socket = nullptr;
}
