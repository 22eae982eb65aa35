/*
 * Runs the fake Cast device script as a child process and turns its standard output into a list of
 * JSON events. readOutput keeps unfinished bytes until a newline arrives, and keeps each complete
 * line that parses as a JSON object. Every query (received, mediaStatusRequests) scans that list
 * from the start. start must be called first: it hooks readOutput to the output signal, launches
 * the script, inside a network namespace when one is given, and waits for the "listening" event to
 * learn the port. The waiting helpers call readOutput on each check, and command sends one compact
 * JSON line to the script's input.
 */
#include "ChromecastFakeReceiver.h"

#include "support/PeerNetwork.h"
#include "support/TestUtils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>

namespace mv::test {

ChromecastFakeReceiver::~ChromecastFakeReceiver()
{
    // A process that never started or has already ended is left alone; a running one is killed,
    // with a bounded, scaled wait for it to finish.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(mv::test::scaledMs(5000));
    }
}

QString ChromecastFakeReceiver::fakesDir()
{
    return QDir(sourceDir()).filePath(QStringLiteral("tests/fakes"));
}

QString ChromecastFakeReceiver::missingPrerequisite()
{
    // The interpreter path is fixed, so a python3 found elsewhere on PATH does not count.
    if (!QFileInfo::exists(pythonProgram()))
        return QStringLiteral("Debian's python3 is not installed");
    QProcess check;
    check.start(pythonProgram(), {QStringLiteral("-c"), QStringLiteral("import cryptography")});
    // A timeout and a failed import are both reported as the module missing.
    if (!check.waitForFinished(mv::test::scaledMs(20000)) || check.exitCode() != 0)
        return QStringLiteral("python3-cryptography is not installed");
    return {};
}

bool peerIsMissingInCI(const QString& missing)
{
    // An empty string means nothing is missing, so the result is false then, whatever peersMustRun
    // returns.
    return !missing.isEmpty() && peersMustRun();
}

bool ChromecastFakeReceiver::start(const QStringList& arguments, const QString& host,
                                   const QString& networkNamespace)
{
    // Connected before the process starts so that no early output is missed.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    // Only standard output is parsed into events; the script's standard error goes straight to the
    // test's own.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList command{pythonProgram(), QDir(fakesDir()).filePath(QStringLiteral("fake_cast_receiver.py")),
                        QStringLiteral("--host"), host};
    command += arguments;
    if (!networkNamespace.isEmpty())
        command = QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                              networkNamespace} +
                  command;
    const QString program = command.takeFirst();
    m_process.start(program, command);
    if (!waitFor(
            [](const QJsonObject& event) {
                return event.value(QStringLiteral("event")) == QLatin1String("listening");
            },
            30000))
        return false;
    // The port comes from the listening event, and the last one wins if there are several; a
    // missing port reads as 0, which makes start return false.
    for (const QJsonObject& event : m_events)
        if (event.value(QStringLiteral("event")) == QLatin1String("listening"))
            m_port = quint16(event.value(QStringLiteral("port")).toInt());
    return m_port != 0;
}

void ChromecastFakeReceiver::readOutput()
{
    // A read can end in the middle of a line, so bytes build up in m_pending and only lines ending
    // in a newline are parsed; the rest waits for the next read.
    m_pending.append(m_process.readAllStandardOutput());
    qsizetype newline;
    while ((newline = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(newline);
        m_pending.remove(0, newline + 1);
        const QJsonDocument document = QJsonDocument::fromJson(line);
        // Lines that are not JSON objects, such as stray text or arrays, are dropped.
        if (document.isObject())
            m_events.append(document.object());
    }
}

QList<QJsonObject> ChromecastFakeReceiver::received(const QString& type) const
{
    QList<QJsonObject> payloads;
    for (const QJsonObject& event : m_events) {
        if (event.value(QStringLiteral("event")) != QLatin1String("received"))
            continue;
        const QJsonObject payload = event.value(QStringLiteral("payload")).toObject();
        // An empty type matches every received payload.
        if (type.isEmpty() || payload.value(QStringLiteral("type")).toString() == type)
            payloads.append(payload);
    }
    return payloads;
}

int ChromecastFakeReceiver::mediaStatusRequests() const
{
    int count = 0;
    // Counts GET_STATUS only on namespaces ending in ".media"; a GET_STATUS on any other namespace
    // is not counted.
    for (const QJsonObject& event : m_events)
        if (event.value(QStringLiteral("event")) == QLatin1String("received") &&
            event.value(QStringLiteral("ns")).toString().endsWith(QLatin1String(".media")) &&
            event.value(QStringLiteral("payload")).toObject().value(QStringLiteral("type")) ==
                QLatin1String("GET_STATUS"))
            ++count;
    return count;
}

bool ChromecastFakeReceiver::waitFor(const std::function<bool(const QJsonObject& event)>& predicate,
                                     int timeoutMs)
{
    return waitUntil(
        [&] {
            // Parsing on each check gathers output even when the signal has not been delivered
            // yet; the predicate also sees events from before the call.
            readOutput();
            for (const QJsonObject& event : m_events)
                if (predicate(event))
                    return true;
            return false;
        },
        std::chrono::milliseconds(timeoutMs));
}

bool ChromecastFakeReceiver::waitForReceived(const QString& type, int count, int timeoutMs)
{
    return waitUntil(
        [&] {
            readOutput();
            // The count includes payloads received before the call, so callers pass the total they
            // want, e.g. the earlier size plus one.
            return received(type).size() >= count;
        },
        std::chrono::milliseconds(timeoutMs));
}

bool ChromecastFakeReceiver::waitForReceivedWithoutEventLoop(const QString& type, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    const qint64 deadline = scaledMs(timeoutMs);
    for (;;) {
        readOutput();
        if (!received(type).isEmpty())
            return true;
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0)
            return false;
        // Blocks on the pipe for the time left instead of running the event loop; any output or
        // the deadline wakes it, and the lines are parsed and checked again.
        m_process.waitForReadyRead(int(left));
    }
}

void ChromecastFakeReceiver::command(const QJsonObject& command)
{
    m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace mv::test
