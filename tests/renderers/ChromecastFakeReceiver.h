#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace mv::test {

// The fake Cast device (tests/fakes/fake_cast_receiver.py, Debian's Python) as a child process:
// its events (JSON lines on its standard output) are gathered as they come; commands go to its
// standard input. Killed when the object goes.
class ChromecastFakeReceiver
{
public:
    ChromecastFakeReceiver() = default;
    ~ChromecastFakeReceiver();
    ChromecastFakeReceiver(const ChromecastFakeReceiver&) = delete;
    ChromecastFakeReceiver& operator=(const ChromecastFakeReceiver&) = delete;

    // Why the fake cannot run here (no Debian Python with python3-cryptography); empty when it can.
    static QString missingPrerequisite();
    static QString pythonProgram() { return QStringLiteral("/usr/bin/python3"); }
    static QString fakesDir();

    // Starts it with the extra arguments and waits until it listens; false when it did not. With a
    // network namespace it runs there ("ip netns exec"), listening on host.
    bool start(const QStringList& arguments = {}, const QString& host = QStringLiteral("127.0.0.1"),
               const QString& networkNamespace = {});
    quint16 port() const { return m_port; }

    // Every event so far, in order.
    const QList<QJsonObject>& events() const { return m_events; }
    // The payloads the fake received, in order (optionally of one "type").
    QList<QJsonObject> received(const QString& type = {}) const;
    // Runs the event loop until an event satisfies the predicate (checked over all events so far).
    bool waitFor(const std::function<bool(const QJsonObject& event)>& predicate, int timeoutMs = 60000);
    bool waitForReceived(const QString& type, int count = 1, int timeoutMs = 60000);
    // How many media status requests (GET_STATUS in the media namespace) the fake received so far.
    int mediaStatusRequests() const;
    // The same without running the event loop (it waits on the fake's output alone): what the
    // program had not sent by the call never goes out meanwhile.
    bool waitForReceivedWithoutEventLoop(const QString& type, int timeoutMs);
    void command(const QJsonObject& command);

private:
    void readOutput();

    QProcess m_process;
    QByteArray m_pending;
    QList<QJsonObject> m_events;
    quint16 m_port = 0;
};

// A peer that is missing fails the test when CI=true and skips it otherwise.
bool peerIsMissingInCI(const QString& missing);

} // namespace mv::test

#define MV_REQUIRE_PEER(missing)                                                                             \
    do {                                                                                                     \
        const QString mvMissingPeer = (missing);                                                             \
        if (!mvMissingPeer.isEmpty()) {                                                                      \
            if (mv::test::peerIsMissingInCI(mvMissingPeer))                                                  \
                FAIL() << "peer missing with CI=true: " << mvMissingPeer.toStdString();                      \
            GTEST_SKIP() << mvMissingPeer.toStdString();                                                     \
        }                                                                                                    \
    } while (false)
