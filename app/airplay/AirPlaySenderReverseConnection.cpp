/*
 * Turns a sender connection into the channel over which the receiver reports playback events, and
 * forwards those events to the delegate. For legacy receivers, setup sends a PTTH upgrade POST to
 * "/reverse", either at once, after pair-verify, or after full pairing; a 101 reply then marks the
 * connection set up. For AirPlay 2, setup ends after the base class setup. Each incoming request
 * is rate-limited, answered, then dispatched. "/event" property lists carry a state; "/command"
 * binary lists wrap a second list that becomes a state, progress or notification call.
 */
#include "airplay/AirPlaySenderReverseConnection.h"

#include "airplay/AirPlayPlist.h"

#include <QDateTime>

#include <cstdio>

AirPlaySenderReverseConnection::AirPlaySenderReverseConnection(const QString& hostAddress,
                                                               const QString& hostName, qint32 port,
                                                               const QString& deviceID,
                                                               std::unique_ptr<AirPlayTransport> transport)
    : AirPlaySenderConnection(hostAddress, hostName, port, deviceID, std::move(transport))
{}

AirPlaySenderReverseConnection::~AirPlaySenderReverseConnection() = default;

void AirPlaySenderReverseConnection::setup()
{
    // The public entry point always takes the immediate path, with no device verification.
    setupImmediately(true);
}

void AirPlaySenderReverseConnection::setupImmediately(bool immediately)
{
    AirPlaySenderConnection::setup();
    if (isAirPlay2())
        return; // the receiver sends the requests; the play connection sets the keys
    // Legacy: clearing the flag makes handleMessage() accept the coming 101 reply. Without
    // `immediately`, a stored secret leads to pair-verify, otherwise to full pairing; both end in
    // resumeWithCredentials() or pairingDidFinish(), which send the upgrade request.
    setSetuped(false);
    if (immediately) {
        setState(AirPlayConnectionStateWorking);
        setupReverseConnectionWithCredentials(QByteArray());
    } else if (hasAuthSecret()) {
        doPairVerify1();
    } else {
        startPairing();
    }
}

void AirPlaySenderReverseConnection::setupReverseConnectionWithCredentials(const QByteArray& authorization)
{
    QList<QPair<QByteArray, QByteArray>> headers{
        {"Upgrade", "PTTH/1.0"},
        {"Connection", "Upgrade"},
        {"Content-Length", "0"},
        {"X-Apple-Purpose", "event"},
    };
    // The Authorization header is added only for non-empty credentials; the immediate and
    // post-pairing paths send none.
    if (!authorization.isEmpty())
        headers.append({"Authorization", authorization});
    post("/reverse", QByteArray(), headers);
}

void AirPlaySenderReverseConnection::resumeWithCredentials(const QByteArray& authorization)
{
    setupReverseConnectionWithCredentials(authorization);
}

void AirPlaySenderReverseConnection::pairingDidFinish()
{
    setupReverseConnectionWithCredentials(QByteArray());
}

void AirPlaySenderReverseConnection::handleMessage(const AirPlayMessage& message)
{
    if (!message.isRequest) {
        // Only the first 101 reply counts; any other reply, or a 101 after setup, is dropped.
        if (isSetuped() || message.statusCode != 101)
            return;
        logLine(QStringLiteral("Successfully reversed media event connection"));
        // From here on the receiver sends requests (also the rest of this read).
        setSetuped(true);
        if (delegate())
            delegate()->reverseConnectionEstablished();
        return;
    }
    // A fixed window: it restarts on the first request or once kRequestWindowMs has passed, and
    // the count restarts with it. The request that pushes the count past kMaxRequestsPerWindow
    // fails the connection and gets no reply.
    if (!m_requestWindow.isValid() || m_requestWindow.hasExpired(kRequestWindowMs)) {
        m_requestWindow.start();
        m_requestsInWindow = 0;
    }
    if (++m_requestsInWindow > kMaxRequestsPerWindow) {
        fail(QStringLiteral("The receiver sent more than %1 events within %2 seconds")
                 .arg(kMaxRequestsPerWindow)
                 .arg(kRequestWindowMs / 1000));
        return;
    }
    // The answer goes out first: a delegate call may end this connection.
    reply(message);
    handleRequest(message);
}

void AirPlaySenderReverseConnection::handleRequest(const AirPlayMessage& message)
{
    // Requests other than POST are answered but otherwise ignored.
    if (message.method != "POST")
        return;
    if (message.uri.startsWith("/event")) {
        const QVariant parsed = AirPlayPlist::parse(message.body);
        if (parsed.typeId() != QMetaType::QVariantMap) {
            logLine(QStringLiteral("Error creating a property list: %1 bytes that are no dictionary")
                        .arg(message.body.size()));
            return;
        }
        const QVariantMap event = parsed.toMap();
        // A dictionary without "state" is dropped without a log line.
        if (event.contains("state"))
            reportState(event.value("state").toString(), event);
        return;
    }
    // A command needs a non-empty body and exactly the binary property list content type; anything
    // else is ignored.
    if (message.uri != "/command" || message.body.isEmpty() ||
        message.header("Content-Type") != "application/x-apple-binary-plist")
        return;
    const QVariant outer = AirPlayPlist::parse(message.body);
    if (outer.typeId() != QMetaType::QVariantMap) {
        logLine(QStringLiteral("Error parsing the property list: %1 bytes that are no dictionary")
                    .arg(message.body.size()));
        return;
    }
    // The event itself is a second property list, held as bytes under params → data of the outer
    // dictionary.
    const QVariant event =
        AirPlayPlist::parse(outer.toMap().value("params").toMap().value("data").toByteArray());
    if (event.typeId() != QMetaType::QVariantMap) {
        logLine(QStringLiteral("Error parsing the data property list: no dictionary"));
        return;
    }
    handleEvent(event.toMap());
}

void AirPlaySenderReverseConnection::handleEvent(const QVariantMap& event)
{
    // Only the type is printed, and it is printed before the delegate check, so events show up
    // even with no delegate.
    std::printf("Event data plist:\n%s\n", qPrintable(event.value("type").toString()));
    std::fflush(stdout);
    ZRAirPlaySenderConnectionDelegate* const owner = delegate();
    if (!owner)
        return;
    const QString type = event.value("type").toString();
    if (type == QLatin1String("playbackState")) {
        reportState(event.value("name").toString(), event);
    } else if (type == QLatin1String("playbackInfo")) {
        const QVariantMap info = event.value("info").toMap();
        // The duration call may destroy this connection; the weak token shows whether it still
        // exists before the position is reported.
        const std::weak_ptr<bool> alive = aliveToken();
        // value / timescale, reported only for a positive timescale.
        const auto seconds = [&info](const char* key) -> std::optional<double> {
            const QVariantMap time = info.value(key).toMap();
            if (!time.contains("value") || !time.contains("timescale"))
                return std::nullopt;
            const double timescale = time.value("timescale").toDouble();
            if (!(timescale > 0))
                return std::nullopt;
            return time.value("value").toDouble() / timescale;
        };
        // The duration first: it tells whose item the position is of.
        if (const std::optional<double> duration = seconds("duration")) {
            owner->playbackDurationDidChange(*duration);
            if (!alive.lock())
                return;
        }
        if (const std::optional<double> position = seconds("position"))
            owner->playbackPositionDidChange(*position);
    } else if (type == QLatin1String("notification")) {
        const QString name = event.value("name").toString();
        if (name == QLatin1String("itemRemoved")) {
            const QVariantMap item = event.value("item").toMap();
            // An itemRemoved notification without a uuid is ignored.
            if (item.contains("uuid"))
                owner->handleItemRemoved(item.value("uuid").toString());
        } else if (name == QLatin1String("itemPlayedToEnd")) {
            // Playing to the end is reported as a "stopped" state with reason "ended".
            owner->playbackStateDidChange(QStringLiteral("stopped"), {{"reason", "ended"}});
        }
    }
}

void AirPlaySenderReverseConnection::reportState(const QString& state, const QVariantMap& event)
{
    if (!delegate())
        return;
    QVariantMap userInfo;
    // Only "stopped" carries extra info: userExit as a bool, and reason copied unchanged. Other
    // states get an empty map.
    if (state == QLatin1String("stopped")) {
        if (event.contains("userExit"))
            userInfo.insert("userExit", event.value("userExit").toBool());
        if (event.contains("reason"))
            userInfo.insert("reason", event.value("reason"));
    }
    delegate()->playbackStateDidChange(state, userInfo);
}

void AirPlaySenderReverseConnection::reply(const AirPlayMessage& request)
{
    if (isAirPlay2()) {
        // AirPlay 2 replies are a fixed RTSP 200 that echoes the request's stream ID as an
        // integer; a missing or non-numeric header yields 0.
        const QByteArray text =
            "RTSP/1.0 200\r\nX-Apple-ProtocolVersion: 1\r\nContent-Length: 0\r\nUser-Agent: "
            "AirPlay/381.13\r\nX-Apple-HKP: 3\r\nX-Apple-StreamID: " +
            QByteArray::number(request.header("X-Apple-StreamID").trimmed().toInt()) + "\r\n\r\n";
        std::printf("\n\nCLIENT -> SERVER:\n\n%s", text.constData());
        std::fflush(stdout);
        sendData(text);
        return;
    }
    // Legacy replies are HTTP/1.1 200 OK with an empty body and the current UTC date.
    AirPlayMessage answer;
    answer.isRequest = false;
    answer.version = "HTTP/1.1";
    answer.statusCode = 200;
    answer.reason = "OK";
    answer.setHeader("Content-Length", "0");
    answer.setHeader("Date", dateAsString(QDateTime::currentDateTimeUtc()).toUtf8());
    sendData(answer.serialize());
}
