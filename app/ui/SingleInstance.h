#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;

namespace mv {

// Keeps Mirvane to one running instance per user. The first instance listens on a local socket
// that only the user can reach; a later launch hands its file arguments to it and ends, and the
// running instance shows its popover and adds the files.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // `serverName`: the socket's name (tests pass their own); empty: the per-user default.
    explicit SingleInstance(const QString& serverName = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // The per-user socket: in $XDG_RUNTIME_DIR when set, else a name with the user id.
    static QString defaultServerName();

    // Hands the paths to a running instance and answers true, or, when none runs, starts
    // listening and answers false. Paths are made absolute first.
    bool handOverOrListen(const QStringList& paths);
    bool isListening() const;

    // The largest message a running instance reads.
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;

signals:
    // Another launch asked this instance to show itself, with its paths (possibly none).
    void activationRequested(const QStringList& paths);

private:
    bool handOver(const QStringList& paths);
    bool listen();
    void acceptConnections();

    QString m_serverName;
    QLocalServer* m_server = nullptr;
};

} // namespace mv
