#pragma once

#include "support/TestUtils.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace mv::test {

// A screen saver as the desktop runs it: Inhibit(application, reason) hands out a fresh cookie,
// UnInhibit(cookie) takes it back; an unknown cookie is an error. It answers on a thread of its
// own, as a separate process would, while the test's thread waits for its replies.
class FakeScreenSaver : public QDBusVirtualObject
{
public:
    FakeScreenSaver()
    {
        m_thread.start();
        moveToThread(&m_thread);
    }
    ~FakeScreenSaver() override
    {
        m_thread.quit();
        m_thread.wait();
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.ScreenSaver"))
            return false;
        std::lock_guard lock(mutex);
        QDBusConnection bus = connection;
        if (message.member() == QLatin1String("Inhibit") && message.signature() == QLatin1String("ss")) {
            const uint cookie = ++m_lastCookie;
            held[cookie] = message.arguments().at(1).toString();
            applications << message.arguments().at(0).toString();
            bus.send(message.createReply(QVariant::fromValue(cookie)));
            return true;
        }
        if (message.member() == QLatin1String("UnInhibit") && message.signature() == QLatin1String("u")) {
            const uint cookie = message.arguments().at(0).toUInt();
            if (held.erase(cookie) == 0) {
                bus.send(message.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown cookie")));
                return true;
            }
            ++releases;
            bus.send(message.createReply());
            return true;
        }
        return false;
    }

    QString introspect(const QString&) const override { return {}; }

    size_t heldCount()
    {
        std::lock_guard lock(mutex);
        return held.size();
    }

    // Read by the test while the service waits (between calls).
    std::mutex mutex;
    std::map<uint, QString> held;
    QStringList applications;
    int releases = 0;

private:
    QThread m_thread;
    uint m_lastCookie = 0;
};

// A session bus of the test's own (a dbus-daemon it starts), so that nothing reaches the
// desktop's screen saver.
class PrivateBus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        ASSERT_FALSE(daemon.isEmpty()) << "dbus-daemon is missing (package dbus)";
        QStringList arguments{"--session"};
        if (m_systemBusLimits) {
            // The session bus's policy, with the one limit of the system bus that a burst of calls
            // meets: a connection may wait for 128 answers at most (dbus-daemon's own default,
            // which the system bus keeps; the session bus raises it).
            ASSERT_TRUE(m_configFolder.isValid());
            QFile config(m_configFolder.filePath(QStringLiteral("bus.conf")));
            ASSERT_TRUE(config.open(QIODevice::WriteOnly));
            config.write(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_replies_per_connection">128</limit>
</busconfig>
)");
            config.close();
            arguments = QStringList{QStringLiteral("--config-file=") + config.fileName()};
        }
        m_daemon.start(daemon, arguments + QStringList{"--nofork", "--print-address"});
        ASSERT_TRUE(m_daemon.waitForStarted(mv::test::scaledMs(5000)));
        ASSERT_TRUE(mv::test::waitUntil([this] { return m_daemon.canReadLine(); }, std::chrono::seconds(10)));
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        ASSERT_FALSE(m_address.isEmpty());
    }

    void TearDown() override
    {
        for (const QString& name : m_names)
            QDBusConnection::disconnectFromBus(name);
        m_daemon.terminate();
        m_daemon.waitForFinished(mv::test::scaledMs(5000));
    }

    QDBusConnection connect(const QString& name)
    {
        const QString unique = name + QString::number(reinterpret_cast<quintptr>(this));
        m_names << unique;
        return QDBusConnection::connectToBus(m_address, unique);
    }

    // Puts a screen saver on the bus under its well-known name.
    bool startScreenSaver(QDBusConnection& bus, FakeScreenSaver& saver)
    {
        return bus.registerVirtualObject(QStringLiteral("/org/freedesktop/ScreenSaver"), &saver) &&
               bus.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    }

    QProcess m_daemon;
    QString m_address;
    QStringList m_names;
    bool m_systemBusLimits = false; // set before SetUp()
    QTemporaryDir m_configFolder;
};

} // namespace mv::test
