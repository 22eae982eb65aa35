#include "renderers/OCCastChannel.h"

#include "net/SendsInFlight.h"
#include "renderers/OCCastMessages.h"
#include "renderers/OCCastProtocol.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QNetworkProxy>
#include <QPromise>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThreadPool>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// A closing socket that has not flushed by then is cut off.
constexpr int kCloseGraceMs = 2000;
// Read at a time, so that a second's share of frames is not overrun by much.
constexpr qint64 kReadPieceSize = 16 * 1024;

// The first use of TLS loads its backend plugin and the TLS library and sets up its ciphers: tens
// of milliseconds of work, far longer on a loaded machine. Done once, on a thread of its own (the
// global pool may be taken by long media jobs, and the connection waits for this), in a pool that
// the application owns and waits for when it ends.
QFuture<void> tlsBackendLoaded()
{
    static const QFuture<void> loaded = [] {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        QFuture<void> future = promise->future();
        auto* pool = new QThreadPool(QCoreApplication::instance());
        pool->setMaxThreadCount(1);
        pool->start([promise] {
            QSslSocket::supportsSsl();
            QSslConfiguration::defaultConfiguration();
            QSslConfiguration::supportedCiphers();
            promise->finish();
        });
        return future;
    }();
    return loaded;
}

} // namespace

void OCCastChannel::prepareTls()
{
    tlsBackendLoaded();
}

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
    m_resumeReadingTimer.setSingleShot(true);
    connect(&m_resumeReadingTimer, &QTimer::timeout, this, &OCCastChannel::socketReadyRead);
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
    // Receivers are on the local network: never through a system proxy, whose lookup (libproxy, on
    // a thread of its own) the connecting thread would wait for, however busy the machine.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Cast devices present self-signed certificates: there is no chain to verify.
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // What is not read yet stays with the device (TCP slows it) rather than in our memory.
    socket->setReadBufferSize(2 * (OCCastProtocol::kMaxFrameLength + 4));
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
    const QFuture<void> tls = tlsBackendLoaded();
    if (tls.isFinished()) {
        socket->connectToHostEncrypted(host, port);
        return;
    }
    // The connection starts once the TLS backend is loaded, off the event loop; the connect
    // time-out runs meanwhile. The watcher goes with the socket.
    auto* watcher = new QFutureWatcher<void>(socket);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, socket, host, port] {
        if (m_socket == socket)
            socket->connectToHostEncrypted(host, port);
    });
    watcher->setFuture(tls);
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

bool OCCastChannel::takeFrameAllowance()
{
    if (!m_rateWindow.isValid() || m_rateWindow.elapsed() >= 1000) {
        // Only seconds that follow each other count as a row.
        const bool saturated = m_rateWindow.isValid() && m_rateWindow.elapsed() < 2000 &&
                               m_framesInWindow >= OCCastProtocol::kMaxFramesPerSecond;
        m_saturatedWindows = saturated ? m_saturatedWindows + 1 : 0;
        m_rateWindow.start();
        m_framesInWindow = 0;
    }
    return m_framesInWindow < OCCastProtocol::kMaxFramesPerSecond;
}

void OCCastChannel::socketReadyRead()
{
    if (!m_socket || m_resumeReadingTimer.isActive())
        return;
    const QPointer<OCCastChannel> alive(this);
    // The bytes of the second's share of frames at most; the rest waits in the socket.
    while (m_socket && m_open && m_socket->bytesAvailable() > 0) {
        if (!takeFrameAllowance()) {
            if (m_saturatedWindows >= OCCastProtocol::kFloodSeconds - 1) {
                fail(OCError::make(OCError::Misbehaving,
                                   QStringLiteral("The device sent more messages than a Chromecast does.")));
                return;
            }
            m_resumeReadingTimer.start(int(std::max<qint64>(1, 1000 - m_rateWindow.elapsed())));
            return;
        }
        const auto messages = m_decoder.feed(m_socket->read(kReadPieceSize));
        if (!messages.empty())
            resetSilenceTimer();
        for (const OCCastMessage& message : messages) {
            if (!alive || !m_open)
                return;
            ++m_framesInWindow;
            if (message.nameSpace == QLatin1String(OCCastProtocol::kNamespaceHeartbeat)) {
                if (message.type() == QLatin1String(OCCastProtocol::kPing))
                    send(OCCastMessage::make(message.destinationId, message.sourceId, message.nameSpace,
                                             OCCastMessages::pong()));
                continue;
            }
            if (onMessage)
                onMessage(message);
        }
        if (!alive)
            return;
        if (m_decoder.hasFailed()) {
            fail(OCError::make(OCError::Protocol,
                               QStringLiteral("The device sent a bad frame: %1.").arg(m_decoder.error())));
            return;
        }
    }
}

void OCCastChannel::send(const OCCastMessage& message)
{
    if (m_socket && m_open) {
        m_socket->write(message.encode());
        mv::SendsInFlight::instance().track(m_socket);
    }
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

void OCCastChannel::close(std::function<void()> closed)
{
    if (!m_socket) {
        if (closed)
            closed();
        return;
    }
    QSslSocket* socket = m_socket;
    releaseSocket();
    // It may outlive the channel while it closes: the application holds it, and a socket still
    // closing when the application goes, goes with it. Once the application is going, nothing
    // runs a later deletion any more: the socket goes at once.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) {
        socket->abort();
        delete socket;
        if (closed)
            closed();
        return;
    }
    if (socket->thread() == application->thread())
        socket->setParent(application);
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        if (closed)
            closed();
        return;
    }
    // Told once, whichever way the socket ends.
    auto once = std::make_shared<std::function<void()>>(std::move(closed));
    const auto tell = [once] {
        if (const std::function<void()> closed = std::exchange(*once, {}))
            closed();
    };
    // The socket writes what is queued, then closes and deletes itself.
    connect(socket, &QSslSocket::disconnected, socket, tell);
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseGraceMs, socket, [socket, tell] {
        socket->abort();
        socket->deleteLater();
        tell();
    });
    socket->disconnectFromHost();
}

void OCCastChannel::releaseSocket()
{
    m_resumeReadingTimer.stop();
    m_rateWindow.invalidate();
    m_framesInWindow = 0;
    m_saturatedWindows = 0;
    m_connectTimer.stop();
    m_pingTimer.stop();
    m_silenceTimer.stop();
    m_open = false;
    if (m_socket)
        m_socket->disconnect(this);
    m_socket = nullptr;
}
