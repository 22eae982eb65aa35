#pragma once

// The fake AirPlay receiver (tests/fakes/fake_airplay_receiver.py; its command line and record
// format are described at the top of that file) as a child process of a test.

#include "support/TestUtils.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class FakeAirPlayReceiver
{
public:
    // Python with the cryptography module, which the fake needs.
    static bool available()
    {
        return QProcess::execute("/usr/bin/python3", {"-c", "import cryptography"}) == 0;
    }

    // Starts the fake with the arguments (and, with a --mode, a record file); an empty answer on
    // success, else what went wrong.
    QString start(const QStringList& arguments)
    {
        QStringList all =
            QStringList{mv::test::sourceDir() + "/tests/fakes/fake_airplay_receiver.py"} + arguments;
        if (arguments.contains("--mode"))
            all << "--record" << recordPath();
        m_process.start("/usr/bin/python3", all);
        if (!m_process.waitForStarted(mv::test::scaledMs(5000)))
            return "python3 did not start";
        if (!mv::test::waitUntil([this] { return m_process.canReadLine(); }, std::chrono::seconds(20)))
            return "no port: " + QString::fromUtf8(m_process.readAllStandardError());
        const QByteArray line = m_process.readLine().trimmed();
        m_port = line.mid(5).toInt();
        return line.startsWith("PORT ") ? QString() : QString::fromUtf8(line);
    }
    ~FakeAirPlayReceiver()
    {
        m_process.kill();
        m_process.waitForFinished(mv::test::scaledMs(2000));
    }
    int port() const { return m_port; }
    QString recordPath() const { return m_folder.filePath("record.jsonl"); }

    // Every record so far, in order.
    QList<QJsonObject> records() const
    {
        QList<QJsonObject> all;
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return all;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.trimmed().isEmpty())
                all.append(QJsonDocument::fromJson(line).object());
        }
        return all;
    }
    // The records of one kind ("request", "fetch", "pushed", "reply", "closed", ...).
    QList<QJsonObject> records(const QString& event) const
    {
        QList<QJsonObject> chosen;
        for (const QJsonObject& record : records()) {
            if (record.value("event").toString() == event)
                chosen.append(record);
        }
        return chosen;
    }
    // "METHOD uri" of the requests on the control connections, pairing left out.
    QStringList requestLines() const
    {
        QStringList lines;
        for (const QJsonObject& request : records("request")) {
            const QString uri = request.value("uri").toString();
            if (!uri.startsWith("/pair-"))
                lines.append(request.value("method").toString() + ' ' + uri);
        }
        return lines;
    }
    // Waits until a record satisfies the condition; false on the time-out.
    bool waitForRecord(const std::function<bool(const QJsonObject&)>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return mv::test::waitUntil(
            [&] {
                for (const QJsonObject& record : records()) {
                    if (condition(record))
                        return true;
                }
                return false;
            },
            timeout);
    }
    bool waitForEvent(const QString& event,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const
    {
        return waitForRecord([&](const QJsonObject& record) { return record.value("event") == event; },
                             timeout);
    }
    // A command on the fake's standard input ({"cmd": "state", "name": "paused"}, ...).
    void command(const QJsonObject& order)
    {
        m_process.write(QJsonDocument(order).toJson(QJsonDocument::Compact) + '\n');
        m_process.waitForBytesWritten(mv::test::scaledMs(2000));
    }

private:
    QTemporaryDir m_folder;
    QProcess m_process;
    int m_port = 0;
};
