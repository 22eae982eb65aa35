/*
 * Checks that one SingleInstance listens on a local socket and that a later one hands its paths to
 * it instead of listening. handOverOrListen returns false for the instance that becomes the
 * listener and true for one that handed over, and the listener emits activationRequested with the
 * paths. Relative paths from the launch arrive absolute against the current directory. Requests
 * that are not JSON, carry an unknown command, are too long, or hold relative or non-string paths
 * are dropped by the listener. The send helper writes raw bytes from a thread while the test
 * thread's event loop runs, so the server can read them.
 */
#include "ui/SingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/TestUtils.h"

namespace {

// Sends raw bytes as another process would, from a thread, while this thread's event loop lets
// the server read.
void send(const QString& name, const QByteArray& message)
{
    // Atomic because the client thread writes it and the test thread reads it while waiting.
    std::atomic<bool> done{false};
    std::thread client([&] {
        QLocalSocket socket;
        socket.connectToServer(name);
        // If the connection fails, nothing is sent and the thread just ends; the test then fails
        // at its own wait on activations.
        if (socket.waitForConnected(mv::test::scaledMs(5000))) {
            socket.write(message);
            socket.disconnectFromServer();
            // With bytes still pending, disconnectFromServer leaves the socket closing until they
            // are written. Waiting for the disconnect gets the message out before the socket is
            // destroyed at the end of the thread.
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(mv::test::scaledMs(10000));
        }
        done = true;
    });
    // Joining only after done is set keeps join from blocking the event loop the server needs to
    // read.
    mv::test::waitUntil([&] { return done.load(); });
    client.join();
}

TEST(SingleInstance, ALaterLaunchHandsItsPathsToTheRunningOne)
{
    QTemporaryDir dir;
    // The socket name is a path inside a fresh temporary folder, so separate runs cannot meet on
    // the same name.
    const QString name = dir.filePath("instance.socket");
    mv::SingleInstance running(name);
    // No one listens on the name yet, so this instance becomes the listener and returns false.
    ASSERT_FALSE(running.handOverOrListen({}));
    ASSERT_TRUE(running.isListening());
    std::vector<QStringList> activations;
    QObject::connect(&running, &mv::SingleInstance::activationRequested,
                     [&](const QStringList& paths) { activations.push_back(paths); });

    mv::SingleInstance second(name);
    // The listener already holds the name, so this one sends its paths, returns true and does not
    // listen.
    EXPECT_TRUE(second.handOverOrListen({"/films/a b.mkv", "relative.mp3"}));
    EXPECT_FALSE(second.isListening());
    ASSERT_TRUE(mv::test::waitUntil([&] { return activations.size() == 1; }));
    // relative.mp3 comes back resolved against the current directory, while the absolute path
    // keeps its space unchanged.
    EXPECT_EQ(activations[0],
              QStringList({"/films/a b.mkv", QDir::current().absoluteFilePath("relative.mp3")}));

    // A launch without paths only asks to be shown.
    mv::SingleInstance third(name);
    // Even with no paths, a request still goes out, and the listener emits it as an empty list.
    EXPECT_TRUE(third.handOverOrListen({}));
    ASSERT_TRUE(mv::test::waitUntil([&] { return activations.size() == 2; }));
    EXPECT_TRUE(activations[1].isEmpty());
}

TEST(SingleInstance, MalformedRequestsAreIgnored)
{
    QTemporaryDir dir;
    const QString name = dir.filePath("instance.socket");
    mv::SingleInstance running(name);
    ASSERT_FALSE(running.handOverOrListen({}));
    std::vector<QStringList> activations;
    QObject::connect(&running, &mv::SingleInstance::activationRequested,
                     [&](const QStringList& paths) { activations.push_back(paths); });

    // Each of these three must be ignored, which is why exactly one activation is expected after
    // the fourth send below. They are text that is not JSON, an unknown command, and a message 10
    // bytes over kMaxMessageBytes.
    send(name, "not json");
    send(name, R"({"command":"quit"})");
    send(name, QByteArray(mv::SingleInstance::kMaxMessageBytes + 10, ' '));
    // Relative paths in a well-formed request are dropped; the request still shows the popover.
    send(name, R"({"command":"activate","paths":["../etc/x.mkv","/ok.mkv",3]})");
    ASSERT_TRUE(mv::test::waitUntil([&] { return activations.size() == 1; }));
    EXPECT_EQ(activations[0], QStringList{"/ok.mkv"});
}

} // namespace
