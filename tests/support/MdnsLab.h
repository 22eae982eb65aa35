#pragma once

// A two-namespace mDNS network with its own buses and Avahi daemons (tests/fakes/mdns_lab.py),
// for tests of DNS-SD browsing against real daemons. Nothing leaves the machine: the daemons
// speak only on the veth link between the namespaces.

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

namespace mv::test {

class MdnsLab
{
public:
    // Why the lab cannot run here; empty when it can.
    static QString missingPrerequisite()
    {
        if (::geteuid() != 0)
            return QStringLiteral("needs root to make network namespaces");
        for (const char* program : {"ip", "dbus-daemon", "dbus-send", "avahi-daemon", "python3"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(program));
        }
        return {};
    }

    // tag: a few letters that tell this test's namespaces and links apart; subnet: "10.97.0".
    MdnsLab(const QString& tag, const QString& subnet) : m_tag(tag), m_subnet(subnet) {}
    ~MdnsLab()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel(); // the lab tears itself down when its input closes
        if (!m_process.waitForFinished(mv::test::scaledMs(15000))) {
            m_process.kill();
            m_process.waitForFinished(mv::test::scaledMs(2000));
        }
    }
    MdnsLab(const MdnsLab&) = delete;
    MdnsLab& operator=(const MdnsLab&) = delete;

    // Builds the network and starts the daemons; empty on success, else what failed.
    QString start()
    {
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString script = sourceDir() + QStringLiteral("/tests/fakes/mdns_lab.py");
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setReadChannel(QProcess::StandardOutput);
        m_process.start(QStringLiteral("python3"),
                        {script, QStringLiteral("lab"), QStringLiteral("--tag"), m_tag,
                         QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--subnet"), m_subnet});
        if (!m_process.waitForStarted(mv::test::scaledMs(5000)))
            return QStringLiteral("python3 did not start: %1").arg(m_process.errorString());
        const bool answered =
            waitUntil([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                      std::chrono::seconds(60));
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        if (!answered || !line.startsWith(QStringLiteral("READY ")))
            return QStringLiteral("the lab did not start: %1 %2")
                .arg(line, QString::fromUtf8(m_process.readAllStandardError()));
        for (const QString& field : line.mid(6).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const qsizetype equals = field.indexOf(QLatin1Char('='));
            if (equals > 0)
                m_fields.insert(field.left(equals), field.mid(equals + 1));
        }
        return {};
    }

    // Waits until the client's Avahi daemon has seen and resolved the service `name` of `type`
    // ("_googlecast._tcp") over the link: publishing returns before the peer's daemon has probed
    // and announced the name, which takes seconds on a loaded machine. Empty when it has, else
    // what the last browse showed.
    QString waitForService(const QString& type, const QString& name,
                           std::chrono::seconds timeout = std::chrono::seconds(90)) const
    {
        QString last;
        const bool seen = waitUntil(
            [&] {
                QProcess browse;
                QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
                environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), value("client_bus"));
                browse.setProcessEnvironment(environment);
                browse.setProcessChannelMode(QProcess::MergedChannels);
                browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rpt"), type});
                if (!browse.waitForFinished(mv::test::scaledMs(20000))) {
                    browse.kill();
                    browse.waitForFinished(mv::test::scaledMs(2000));
                }
                last = QString::fromUtf8(browse.readAll());
                for (const QString& line : last.split(QLatin1Char('\n'))) {
                    const QStringList fields = line.split(QLatin1Char(';'));
                    if (fields.size() > 7 && fields[0] == QLatin1String("=") && fields[3] == name)
                        return true;
                }
                return false;
            },
            timeout);
        return seen ? QString()
                    : QStringLiteral("%1 was not resolved in the client namespace: %2").arg(name, last);
    }

    // client_ns, peer_ns, client_if, peer_if, client_address, peer_address, client_bus, peer_bus.
    QString value(const char* name) const { return m_fields.value(QString::fromLatin1(name)); }
    QString folder() const { return m_dir.path(); }

private:
    QString m_tag;
    QString m_subnet;
    QTemporaryDir m_dir;
    QProcess m_process;
    QHash<QString, QString> m_fields;
};

} // namespace mv::test
