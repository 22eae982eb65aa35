/*
 * Keeps one running instance per socket name. handOverOrListen first tries to connect to an
 * existing server: when the peer runs as this user, it writes one compact JSON object with a
 * command and absolute paths, then disconnects. When nothing answers, it listens instead. The
 * server checks each client's user id and collects its bytes until the client disconnects. It then
 * parses the request and emits activationRequested with the absolute string paths it holds.
 */
#include "ui/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kConnectTimeoutMs = 2000;
constexpr int kWriteTimeoutMs = 5000;
constexpr int kReadTimeoutMs = 5000;
const QString kCommand = QStringLiteral("activate");

// Whether the process at the other end of a connected local socket runs as this user.
bool peerIsThisUser(const QLocalSocket& socket)
{
    // SO_PEERCRED fills in the peer process's credentials. A socket that has no descriptor, or a
    // failing getsockopt, counts as another user.
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    const qintptr descriptor = socket.socketDescriptor();
    return descriptor >= 0 &&
           ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
           credentials.uid == ::getuid();
}

} // namespace

namespace mv {

SingleInstance::SingleInstance(const QString& serverName, QObject* parent)
    : QObject(parent), m_serverName(serverName.isEmpty() ? defaultServerName() : serverName)
{}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultServerName()
{
    // The runtime directory is used only when it is an absolute path to an existing directory.
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + QStringLiteral("/us.tessaly.mirvane.socket");
    // Without a runtime directory, the user id in the name keeps the sockets of different users
    // apart.
    return QStringLiteral("us.tessaly.mirvane-%1").arg(::getuid());
}

bool SingleInstance::handOverOrListen(const QStringList& paths)
{
    if (handOver(paths))
        return true;
    // A failed listen may mean that another instance began listening in the meantime, so the
    // hand-over is tried once more. A successful listen returns false: this process is now the
    // running instance.
    return !listen() && handOver(paths);
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

bool SingleInstance::handOver(const QStringList& paths)
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    // No server, or no answer within two seconds, means no instance is running.
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    if (!peerIsThisUser(socket)) {
        std::printf("[Single Instance] %s belongs to another user; not handing anything over.\n",
                    m_serverName.toUtf8().constData());
        return false;
    }
    QJsonArray files;
    for (const QString& path : paths)
        files.append(QFileInfo(path).absoluteFilePath());
    const QByteArray message =
        QJsonDocument(QJsonObject{{QStringLiteral("command"), kCommand}, {QStringLiteral("paths"), files}})
            .toJson(QJsonDocument::Compact);
    if (message.size() > kMaxMessageBytes) {
        std::printf("[Single Instance] Too many paths to hand over; only showing the running instance.\n");
        // A message without paths is small, so the retry always fits and still brings the running
        // instance forward.
        return handOver({});
    }
    socket.write(message);
    // The receiver parses only on disconnect, so closing the connection is what marks the end of
    // the message.
    socket.disconnectFromServer(); // flushes, then closes: the end of the message
    // When the socket is still connected, waiting for the disconnect confirms that the bytes were
    // taken. A timeout counts as failure.
    if (socket.state() != QLocalSocket::UnconnectedState && !socket.waitForDisconnected(kWriteTimeoutMs)) {
        std::printf("[Single Instance] The running instance did not take the request.\n");
        return false;
    }
    return true;
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_serverName)) {
        // A socket left behind by an instance that ended without closing it.
        QLocalServer::removeServer(m_serverName);
        if (!m_server->listen(m_serverName)) {
            std::printf("[Single Instance] Cannot listen on %s: %s\n", m_serverName.toUtf8().constData(),
                        m_server->errorString().toUtf8().constData());
            delete m_server;
            m_server = nullptr;
            return false;
        }
    }
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

void SingleInstance::acceptConnections()
{
    // Drains every pending connection, since a single newConnection signal can stand for several
    // clients.
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        if (!peerIsThisUser(*socket)) {
            std::printf("[Single Instance] Refused a connection from another user.\n");
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // The buffer is shared by the readyRead and disconnected handlers, and lives as long as
        // either of them does.
        auto buffer = std::make_shared<QByteArray>();
        QPointer<QLocalSocket> guard(socket);
        // A client that neither finishes nor closes is dropped.
        QTimer::singleShot(kReadTimeoutMs, socket, [guard] {
            if (guard)
                guard->abort();
        });
        connect(socket, &QLocalSocket::readyRead, this, [socket, buffer] {
            buffer->append(socket->readAll());
            // Once more than 1 MiB has arrived, the bytes are discarded and the connection
            // aborted. The disconnect handler then finds an empty buffer and does nothing.
            if (buffer->size() > kMaxMessageBytes) {
                std::printf("[Single Instance] A request was too large and was dropped.\n");
                buffer->clear();
                socket->abort();
            }
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
            // Picks up bytes that arrived after the last readyRead.
            if (socket->bytesAvailable() > 0)
                buffer->append(socket->readAll());
            if (buffer->isEmpty())
                return;
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(*buffer, &error);
            // A document that is not an object yields an empty object, so its command check fails
            // and it is logged as malformed.
            const QJsonObject object = document.object();
            if (error.error != QJsonParseError::NoError ||
                object.value(QStringLiteral("command")) != kCommand) {
                std::printf("[Single Instance] Ignored a malformed request.\n");
                return;
            }
            QStringList paths;
            // Entries that are not strings, or not absolute paths, are dropped, and the rest keep
            // their order.
            for (const QJsonValue& value : object.value(QStringLiteral("paths")).toArray())
                if (value.isString() && QDir::isAbsolutePath(value.toString()))
                    paths << value.toString();
            emit activationRequested(paths);
        });
    }
}

} // namespace mv
