/*
 * Drives the play channel to an AirPlay receiver. A legacy receiver gets a POST /play, whose body
 * is text parameters below protocol version 2 and a binary property list from version 2 on. An
 * AirPlay 2 receiver first goes through pair-verify or pair-setup, then an RTSP chain: session
 * SETUP, RECORD, GET /info, stream SETUP, insertPlayQueueItem and setRate 1, where handleMessage
 * sends each step when the previous reply arrives. The state records the last request sent, and it
 * decides how the next reply is read, which method and URI digest authentication signs, and which
 * step a failure names. Progress replies become position, duration and playing-state calls on the
 * delegate, with the alive token checked after each call.
 */
#include "airplay/AirPlaySenderPlayConnection.h"

#include "airplay/AirPlayPlist.h"
#include "base/CocoaAdditions.h"
#include "base/MVNetworkUtils.h"
#include "base/MVStringAdditions.h"
#include "base/MVUserDefaults.h"

#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Every RTSP head built in this file carries this User-Agent.
constexpr const char* kUserAgent = "AirPlay/381.13";

// Numbers on the wire are written with a point whatever the user's locale.
QByteArray fixed5(double value)
{
    return QByteArray::number(value, 'f', 5);
}

// The number at the start of a text ("123.4\n" → 123.4, "12.5 s" → 12.5, "1e3x" → 1000), read
// with a point; 0 when there is none. One pass over at most kMaxNumberLength characters: a
// receiver's value can be megabytes long.
double leadingNumber(const QByteArray& text)
{
    // Characters past this cap are never examined, so a longer run of digits is cut at 64
    // characters.
    constexpr qsizetype kMaxNumberLength = 64;
    qsizetype start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    const QByteArrayView rest = QByteArrayView(text).sliced(start);
    const QByteArrayView head = rest.first(std::min(rest.size(), kMaxNumberLength));
    const auto digit = [&head](qsizetype i) { return i < head.size() && head[i] >= '0' && head[i] <= '9'; };
    qsizetype i = 0;
    if (i < head.size() && (head[i] == '+' || head[i] == '-'))
        ++i;
    qsizetype digits = 0;
    for (; digit(i); ++i)
        ++digits;
    // A point adds only the digits after it: "5." reads as 5, and "." alone has no digits and
    // gives 0.
    if (i < head.size() && head[i] == '.')
        for (++i; digit(i); ++i)
            ++digits;
    if (digits == 0)
        return 0;
    qsizetype end = i;
    // An exponent counts only when digits follow it: "2e+" reads as 2 and "2e+3" as 2000.
    if (i < head.size() && (head[i] == 'e' || head[i] == 'E')) {
        qsizetype j = i + 1;
        if (j < head.size() && (head[j] == '+' || head[j] == '-'))
            ++j;
        if (digit(j)) {
            while (digit(j))
                ++j;
            end = j;
        }
    }
    bool ok = false;
    const double value = head.first(end).toByteArray().toDouble(&ok);
    return ok ? value : 0;
}

// A progress value of a property list: text is read as its number, numbers as they are.
double progressNumber(const QVariant& value)
{
    // Text is scanned for its leading number, and a Bool gives 1 or 0. Dates, data, lists and maps
    // give 0.
    switch (value.typeId()) {
    case QMetaType::QString:
        return leadingNumber(value.toString().toUtf8());
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Bool:
        return value.toDouble();
    default:
        return 0;
    }
}

// The head is echoed to stdout with each Authorization line replaced. The trailing "\r" keeps the
// replaced line ending like the others.
void printRequest(const QByteArray& text, const QVariantMap& body)
{
    // Credentials stay out of the log.
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (line.startsWith("Authorization:"))
            line = "Authorization: (hidden)\r";
    }
    QString dictionary;
    for (auto it = body.cbegin(); it != body.cend(); ++it)
        dictionary += QStringLiteral("    %1 = %2;\n").arg(it.key(), it.value().toString());
    std::printf("\n\nCLIENT -> SERVER:\n\n%s\n%s\n", lines.join('\n').constData(), qPrintable(dictionary));
    std::fflush(stdout);
}

} // namespace

AirPlaySenderPlayConnection::AirPlaySenderPlayConnection(const QString& hostAddress, const QString& hostName,
                                                         qint32 port, const QString& deviceID,
                                                         std::unique_ptr<AirPlayTransport> transport)
    : AirPlaySenderConnection(hostAddress, hostName, port, deviceID, std::move(transport))
{}

AirPlaySenderPlayConnection::~AirPlaySenderPlayConnection() = default;

void AirPlaySenderPlayConnection::play(const QString& link, double position, double duration,
                                       bool immediately)
{
    m_link = link;
    m_startPositionInSeconds = position;
    m_duration = duration;
    // The start position is sent as a fraction of the duration: 30 s of 120 s gives 0.25. A zero
    // duration gives 0, the start.
    m_relativeStartPosition = duration != 0 ? position / duration : 0;
    // A new item UUID is made for each play. removePlayQueueItem and seek name this UUID, so they
    // only ever reach the latest item.
    m_itemUUID = CocoaAdditions::uuidString();
    m_setupAttempts = 0;
    m_wasReadyToPlay = false;
    m_playRequested = false;

    // A legacy receiver told to start at once skips pairing. The state becomes Working, so
    // stepName names the POST and resumeWithCredentials repeats it after a 401.
    if (!isAirPlay2() && immediately) {
        setState(AirPlayConnectionStateWorking);
        playWithCredentials(QByteArray());
        return;
    }
    // With a stored secret, the receiver is only verified, not paired again. AirPlay 2 uses the
    // HomeKit-style M1 and legacy its own verify.
    if (hasAuthSecret()) {
        if (isAirPlay2())
            pairVerifyM1();
        else
            doPairVerify1();
        return;
    }
    if (isAirPlay2() && isPasswordProtected()) {
        // A cancel leaves the connection in PairingCancelled. A given password is recorded first,
        // so the next question asked of the delegate can avoid it.
        requestCredentials([this](const std::optional<QString>& password) {
            if (!password) {
                setState(AirPlayConnectionStatePairingCancelled);
                return;
            }
            addPreviouslyUsedPassword(*password);
            pairSetupWithPin(*password);
        });
        return;
    }
    startPairing();
}

void AirPlaySenderPlayConnection::pairingDidFinish()
{
    // Both paths start without an Authorization header. A 401 comes back through
    // resumeWithCredentials.
    if (isAirPlay2())
        doSetup1WithCredentials(QByteArray());
    else
        playWithCredentials(QByteArray());
}

void AirPlaySenderPlayConnection::resumeWithCredentials(const QByteArray& authorization)
{
    // The state picks the request to repeat with credentials: the session SETUP while in Setup1,
    // otherwise the play POST.
    if (state() == AirPlayConnectionStateSetup1)
        doSetup1WithCredentials(authorization);
    else
        playWithCredentials(authorization);
}

void AirPlaySenderPlayConnection::playWithCredentials(const QByteArray& authorization)
{
    QByteArray body;
    QByteArray type;
    // Example legacy body: "Content-Location: <link>\nStart-Position: 0.25000\n".
    if (protocolVersion() < 2) {
        body = "Content-Location: " + m_link.toUtf8() +
               "\nStart-Position: " + fixed5(m_relativeStartPosition) + "\n";
        type = "text/parameters";
    } else {
        body = AirPlayPlist::toBinary(
            QVariantMap{{"Content-Location", m_link}, {"Start-Position", m_relativeStartPosition}});
        type = "application/x-apple-binary-plist";
    }
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", type}};
    headers.append({"Content-Length", QByteArray::number(body.size())});
    if (!authorization.isEmpty())
        headers.append({"Authorization", authorization});
    m_playRequested = true;
    post("/play", body, headers);
}

void AirPlaySenderPlayConnection::sendRtsp(const QByteArray& head, const QByteArray& body,
                                           const QVariantMap& logged)
{
    // Heads built in this file go straight to sendData, so the bytes sent are exactly the text
    // each builder wrote.
    printRequest(head, logged);
    sendData(head + body);
}

void AirPlaySenderPlayConnection::doSetup1WithCredentials(const QByteArray& authorization)
{
    // Empty credentials mean a fresh attempt, which gets a new 19-digit session ID and UUID and
    // counts toward kMaxSetupAttempts. A retry with credentials keeps the ID, so the URI it signs
    // stays the same.
    if (authorization.isEmpty()) {
        m_sessionID = MVStringAdditions::randomStringWithNumberOfDigits(19);
        m_sessionUUID = CocoaAdditions::uuidString().toLower();
        m_currentURI = QLatin1Char('/') + m_sessionID;
        ++m_setupAttempts;
    }
    setState(AirPlayConnectionStateSetup1);
    const QVariantMap dictionary{
        {"sessionUUID", m_sessionUUID},
        {"timingProtocol", "None"},
        {"name", clientName().isEmpty() ? QStringLiteral("Mirvane") : clientName()},
    };
    const QByteArray body = AirPlayPlist::toBinary(dictionary);
    QByteArray head = "SETUP /" + m_sessionID.toUtf8() +
                      " RTSP/1.0\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nContent-Type: application/x-apple-binary-plist\r\nUser-Agent: " + kUserAgent +
                      "\r\nX-Apple-HKP: 3\r\nX-Apple-StreamID: 1\r\n";
    // Without credentials a single CRLF ends the head. Otherwise the Authorization line comes
    // first, then the blank line.
    head += authorization.isEmpty() ? QByteArray("\r\n") : "Authorization: " + authorization + "\r\n\r\n";
    sendRtsp(head, body, dictionary);
}

void AirPlaySenderPlayConnection::doRecord()
{
    setState(AirPlayConnectionStateRecord);
    const QByteArray head = "RECORD /" + m_sessionID.toUtf8() +
                            " RTSP/1.0\r\nContent-Length: 0\r\nUser-Agent: " + kUserAgent +
                            "\r\nX-Apple-HKP: 3\r\nX-Apple-StreamID: 1\r\n\r\n";
    sendRtsp(head, QByteArray(), {});
}

void AirPlaySenderPlayConnection::getServerInfo()
{
    // A legacy receiver is asked GET /server-info, and the state is left as it was.
    if (!isAirPlay2()) {
        get("/server-info");
        return;
    }
    setState(AirPlayConnectionStateInfo);
    const QVariantMap dictionary{{"qualifier", QVariantList{"txtAirPlay"}}};
    const QByteArray body = AirPlayPlist::toBinary(dictionary);
    const QByteArray head =
        "GET /info RTSP/1.0\r\nX-Apple-ProtocolVersion: 1\r\nContent-Length: " +
        QByteArray::number(body.size()) +
        "\r\nContent-Type: application/x-apple-binary-plist\r\nUser-Agent: " + kUserAgent +
        "\r\nX-Apple-HKP: 3\r\n\r\n";
    sendRtsp(head, body, dictionary);
}

void AirPlaySenderPlayConnection::doSetup2()
{
    setState(AirPlayConnectionStateSetup2);
    // clientUUID() supplies the MAC address when there is one, otherwise the stored client UUID.
    const QVariantMap stream{
        {"clientTypeUUID", kClientTypeUUID},
        {"clientUUID", clientUUID()},
        {"controlType", "1"},
        {"type", "130"},
    };
    const QVariantMap dictionary{{"streams", QVariantList{stream}}};
    const QByteArray body = AirPlayPlist::toBinary(dictionary);
    const QByteArray head =
        "SETUP /" + m_sessionID.toUtf8() + " RTSP/1.0\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nContent-Type: application/x-apple-binary-plist\r\nUser-Agent: " + kUserAgent +
        "\r\nX-Apple-HKP: 3\r\nX-Apple-StreamID: 1\r\n\r\n";
    sendRtsp(head, body, dictionary);
}

void AirPlaySenderPlayConnection::postCommandWithDictionary(const QVariantMap& command)
{
    // Commands go over the encrypted channel only: before it stands they would reach the receiver
    // in the clear, in the middle of the session setup.
    if (!isEncrypted()) {
        logLine(QStringLiteral("Command %1 dropped: the channel is not set up")
                    .arg(command.value("type").toString()));
        return;
    }
    // The command is encoded as a binary property list, and those bytes become the "data" value
    // inside a second binary property list.
    const QByteArray body = AirPlayPlist::toBinary(QVariantMap{
        {"params", QVariantMap{{"data", AirPlayPlist::toBinary(command)}}},
    });
    const QByteArray head =
        "POST /command RTSP/1.0\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nContent-Type: application/x-apple-binary-plist\r\nUser-Agent: " + kUserAgent +
        "\r\nX-Apple-HKP: 3\r\nX-Apple-StreamID: " + QByteArray::number(m_streamID) + "\r\n\r\n";
    sendData(head + body);
}

void AirPlaySenderPlayConnection::playQueueItem()
{
    setState(AirPlayConnectionStatePlayQueueItem);
    // uri() answers "/command" from here on, so digest authentication signs the command path.
    m_currentURI = QStringLiteral("/command");
    const QVariantMap item{
        {"Content-Location", m_link},
        {"Start-Position", rationalTime(m_duration != 0 ? m_startPositionInSeconds : 0)},
        {"clientBundleID", kClientBundleID},
        {"referenceRestrictions", "3"},
        {"uuid", m_itemUUID},
    };
    const QVariantMap metadata{
        {"Album", ""}, {"Artist", ""}, {"Title", "HH"}, {"TotalTrackCount", ""}, {"TrackNumber", ""},
    };
    m_playRequested = true;
    postCommandWithDictionary({{"type", "insertPlayQueueItem"}, {"item", item}, {"metadata", metadata}});
}

void AirPlaySenderPlayConnection::setRate(qint32 rate)
{
    postCommandWithDictionary({{"type", "setRate"}, {"rate", QString::number(rate)}});
}

void AirPlaySenderPlayConnection::removePlayQueueItem()
{
    // Before the first play there is no item to remove, and nothing is sent.
    if (m_itemUUID.isEmpty())
        return;
    postCommandWithDictionary({{"type", "removePlayQueueItem"}, {"item", QVariantMap{{"uuid", m_itemUUID}}}});
}

void AirPlaySenderPlayConnection::pause(bool paused)
{
    if (isAirPlay2())
        setRate(paused ? 0 : 1);
    else
        post(paused ? "/rate?value=0" : "/rate?value=1");
}

void AirPlaySenderPlayConnection::stop()
{
    // On AirPlay 2, stopping is two commands, rate 0 and then removal of the item. Both are
    // dropped when the channel is not encrypted.
    if (isAirPlay2()) {
        setRate(0);
        removePlayQueueItem();
    } else {
        post("/stop");
    }
}

void AirPlaySenderPlayConnection::stopAndClose()
{
    stop();
    // The transport closes right after the stop is written, without waiting for its answer.
    close();
}

void AirPlaySenderPlayConnection::stopAndCloseWhenAnswered()
{
    stop();
    // Unlike stopAndClose, this waits until every request written so far, the stop included, has
    // its reply.
    closeWhenAnswered();
}

void AirPlaySenderPlayConnection::seek(double seconds)
{
    // This records how many replies answer requests sent before the seek: with 7 arrived and 2
    // awaited it is 9. handleMessage drops progress answers while repliesArrived() is at most that
    // count.
    m_lastReplyBeforeSeek = repliesArrived() + awaitedReplies();
    if (!isAirPlay2()) {
        post("/scrub?position=" + fixed5(seconds));
        return;
    }
    postCommandWithDictionary({
        {"kind", "request"},
        {"type", "seek"},
        {"item", QVariantMap{{"uuid", m_itemUUID}}},
        {"time", rationalTime(seconds)},
    });
}

void AirPlaySenderPlayConnection::getPlaybackInfo()
{
    if (isAirPlay2())
        postCommandWithDictionary({{"kind", "request"}, {"type", "playbackInfo"}});
    else
        get("/playback-info");
}

void AirPlaySenderPlayConnection::getCurrentPlaybackPosition()
{
    // An AirPlay 2 connection sends nothing here.
    if (!isAirPlay2())
        get("/scrub");
}

qint64 AirPlaySenderPlayConnection::ticksFromSeconds(double seconds)
{
    // The product is truncated toward zero, so a fraction of a tick is lost.
    return static_cast<qint64>(seconds * static_cast<double>(kTimescale));
}

QVariantMap AirPlaySenderPlayConnection::rationalTime(double seconds)
{
    return {
        {"epoch", qint32(0)},
        {"flags", qint32(1)},
        {"timescale", qint64(kTimescale)},
        {"value", ticksFromSeconds(seconds)},
    };
}

QString AirPlaySenderPlayConnection::clientUUID()
{
    // Preferring the MAC address gives this computer the same client UUID every time. The stored
    // setting is the fallback.
    const QString address = MVNetworkUtils::macAddress(false);
    return address.isEmpty() ? MVUserDefaults::airPlayClientUUID() : address;
}

QString AirPlaySenderPlayConnection::stepName() const
{
    switch (state()) {
    case AirPlayConnectionStateWorking:
        // On AirPlay 2 the Working state names no request, so the generic state name is used.
        return isAirPlay2() ? AirPlaySenderConnection::stepName() : QStringLiteral("POST /play");
    case AirPlayConnectionStateSetup1:
        return QStringLiteral("the session SETUP");
    case AirPlayConnectionStateSetup2:
        return QStringLiteral("the stream SETUP");
    case AirPlayConnectionStateRecord:
        return QStringLiteral("RECORD");
    case AirPlayConnectionStateInfo:
        return QStringLiteral("GET /info");
    case AirPlayConnectionStatePlayQueueItem:
        return QStringLiteral("the play queue item (POST /command)");
    case AirPlayConnectionStatePlaying:
        return QStringLiteral("the rate 1 command (POST /command)");
    default:
        return AirPlaySenderConnection::stepName();
    }
}

QByteArray AirPlaySenderPlayConnection::method() const
{
    // method() and uri() are the request a 401 is answered for. A legacy connection always reports
    // POST /play.
    if (!isAirPlay2())
        return "POST";
    switch (state()) {
    case AirPlayConnectionStateSetup1:
    case AirPlayConnectionStateSetup2:
        return "SETUP";
    case AirPlayConnectionStateRecord:
        return "RECORD";
    case AirPlayConnectionStateInfo:
        return "GET";
    default:
        return "POST";
    }
}

QByteArray AirPlaySenderPlayConnection::uri() const
{
    return isAirPlay2() ? m_currentURI.toUtf8() : QByteArray("/play");
}

void AirPlaySenderPlayConnection::parseData(const QByteArray& body)
{
    ZRAirPlaySenderConnectionDelegate* const owner = delegate();
    // Without a delegate there is no one to tell, so the body is not parsed.
    if (!owner)
        return;
    const std::weak_ptr<bool> alive = aliveToken();
    const QList<QByteArray> lines = body.split('\n');
    // The duration first, whatever the order of the lines: it tells whose item the position is of.
    for (const QByteArray& wanted : {QByteArray("duration"), QByteArray("position")}) {
        for (const QByteArray& raw : lines) {
            const QByteArray line = raw.trimmed();
            // "position: 12.5": the value after the colon, with or without a space before it.
            const qsizetype colon = line.indexOf(':');
            // The key must match exactly after trimming: "Position: 3" is skipped.
            if (colon < 0 || line.left(colon).trimmed() != wanted)
                continue;
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (value.isEmpty())
                continue;
            if (wanted == "position")
                owner->playbackPositionDidChange(leadingNumber(value));
            else
                owner->playbackDurationDidChange(leadingNumber(value));
            // A delegate call may destroy this connection, and parsing stops at once when it did.
            if (!alive.lock())
                return;
        }
    }
}

void AirPlaySenderPlayConnection::parsePropertyList(const QByteArray& body)
{
    const QVariant parsed = AirPlayPlist::parse(body);
    // A reply that is not a dictionary is read again as text parameters.
    if (parsed.typeId() != QMetaType::QVariantMap) {
        logLine(QStringLiteral("Error creating a property list: not a dictionary"));
        parseData(body);
        return;
    }
    const QVariantMap progress = parsed.toMap();
    ZRAirPlaySenderConnectionDelegate* const owner = delegate();
    // An empty dictionary means the item is gone, but only from a receiver that reports progress
    // as a property list and only after it once said readyToPlay. Earlier empty reports are not
    // taken as stops.
    if (sendsProgressAsPropertyList() && progress.isEmpty() && m_wasReadyToPlay) {
        // The item is gone: the receiver has stopped playing it.
        if (owner)
            owner->playbackStateDidChange(QStringLiteral("stopped"), {});
        return;
    }
    if (progress.contains("readyToPlay"))
        m_wasReadyToPlay = true;
    if (!owner)
        return;
    const std::weak_ptr<bool> alive = aliveToken();
    // The duration, then the position: the position tells whose item the report describes (the
    // receiver may still describe the item it played before ours), and so whose the rate is.
    if (progress.contains("duration")) {
        owner->playbackDurationDidChange(progressNumber(progress.value("duration")));
        if (!alive.lock())
            return;
    }
    if (progress.contains("position")) {
        owner->playbackPositionDidChange(progressNumber(progress.value("position")));
        if (!alive.lock())
            return;
    }
    if (progress.contains("rate")) {
        // The rate is truncated to an integer: 1.0 is playing, while 0.5 becomes 0 and reads as
        // paused, as does 2.
        const bool playing = static_cast<qint64>(progress.value("rate").toDouble()) == 1;
        owner->playbackStateDidChange(playing ? QStringLiteral("playing") : QStringLiteral("paused"), {});
    }
}

void AirPlaySenderPlayConnection::handleMessage(const AirPlayMessage& message)
{
    // Requests from the receiver take no action on the play channel.
    if (message.isRequest)
        return;
    if (message.statusCode == 401) {
        handleAuthenticationFailureResponse(message);
        return;
    }
    if (message.statusCode == 400) {
        if (delegate())
            delegate()->handleBadRequestResponse();
        return;
    }
    // Over the encrypted channel the replies come here directly: a refused session setup ends
    // the stream as it does before encryption.
    if (message.statusCode == 453) {
        if (delegate())
            delegate()->handleNotEnoughBandwidthResponse();
        return;
    }
    if (message.statusCode == 403) {
        if (delegate())
            delegate()->handleForbiddenResponse();
        return;
    }
    // Once the stream is set up, a non-200 reply is ignored and the connection stays open.
    if (message.statusCode != 200) {
        // Until the receiver takes the stream, every request is a step of the set-up: a reply
        // that does not move it on ends it (waiting would leave the stream connecting for ever).
        if (!isSetuped())
            fail(QStringLiteral("The receiver answered %1 with \"%2 %3\"")
                     .arg(stepName())
                     .arg(message.statusCode)
                     .arg(QString::fromLatin1(message.reason.left(64))));
        return;
    }

    const std::weak_ptr<bool> alive = aliveToken();
    // The first 200 in Working (legacy, after POST /play) or Playing (AirPlay 2, after rate 1)
    // marks the stream as taken. From then on, failed replies no longer end the connection.
    if (!isSetuped() &&
        (state() == AirPlayConnectionStateWorking || state() == AirPlayConnectionStatePlaying)) {
        setSetuped(true);
        logLine(QStringLiteral("Play request succeeded"));
        if (delegate())
            delegate()->playConnectionEstablished();
        if (!alive.lock())
            return;
    }

    bool sentNext = false;
    if (!message.body.isEmpty()) {
        const QByteArray type = message.header("Content-Type");
        const bool progress = type == "text/parameters" || type == "text/x-apple-plist+xml";
        // Only text-parameter and XML progress replies are filtered by the seek mark. Binary
        // property lists always go on.
        if (progress && repliesArrived() <= m_lastReplyBeforeSeek) {
            // Asked before our last seek, it tells where the receiver was before it: a position
            // there is no sign that the receiver did not take the seek.
            logLine(QStringLiteral("A progress answer to a question asked before our seek; dropped."));
        } else if (type == "text/parameters") {
            parseData(message.body);
        } else if (type == "text/x-apple-plist+xml") {
            parsePropertyList(message.body);
        } else if (type == "application/x-apple-binary-plist") {
            handleBinaryPropertyList(message, &sentNext);
        }
        if (!alive.lock())
            return;
    }
    // The binary plist handler already sent the next step or failed, so the state switch must not
    // act a second time.
    if (sentNext)
        return;

    switch (state()) {
    // Reaching here in Setup1 means the reply had no usable eventPort: no property list, one that
    // could not be read, or one without the key.
    case AirPlayConnectionStateSetup1:
        // Without an event port the receiver cannot report playback: a new session is asked for,
        // a bounded number of times.
        if (m_setupAttempts >= kMaxSetupAttempts) {
            fail(QStringLiteral("The receiver answered the session setup %1 times without an event port")
                     .arg(m_setupAttempts));
            return;
        }
        logLine(QStringLiteral("The session setup was answered without an event port; setting up again."));
        doSetup1WithCredentials(QByteArray());
        break;
    case AirPlayConnectionStateRecord:
        // RECORD accepted: the next step asks the receiver's /info.
        getServerInfo();
        break;
    case AirPlayConnectionStateInfo:
    case AirPlayConnectionStateSetup2:
        fail(QStringLiteral("The receiver answered %1 without a property list that can be read")
                 .arg(stepName()));
        break;
    case AirPlayConnectionStatePlayQueueItem:
        // The state moves before setRate, so the reply to rate 1 is read as Playing, and its 200
        // marks the stream set up.
        setState(AirPlayConnectionStatePlaying);
        setRate(1);
        break;
    default:
        break;
    }
}

void AirPlaySenderPlayConnection::handleBinaryPropertyList(const AirPlayMessage& message, bool* sentNext)
{
    const qint64 current = state();
    // Only these three steps read a binary reply. In any other state the reply is skipped and
    // sentNext stays false.
    if (current != AirPlayConnectionStateSetup1 && current != AirPlayConnectionStateInfo &&
        current != AirPlayConnectionStateSetup2)
        return; // playback state arrives on the event channel
    const QVariant parsed = AirPlayPlist::parse(message.body);
    // sentNext stays false, so handleMessage's state switch treats the reply as missing: Setup1
    // sets up again, while Info and Setup2 fail.
    if (!parsed.isValid()) {
        logLine(QStringLiteral("Error parsing the property list: %1 bytes that are none")
                    .arg(message.body.size()));
        return;
    }
    // A property list that is not a dictionary converts to an empty map. In Setup1 that leads to
    // the retry without an event port.
    const QVariantMap reply = parsed.toMap();
    if (current == AirPlayConnectionStateSetup1) {
        if (!reply.contains("eventPort"))
            return;
        bool isNumber = false;
        const qint64 eventPort = reply.value("eventPort").toLongLong(&isNumber);
        // "abc", 0 and 70000 are all refused. sentNext is set so the state switch adds no second
        // action to the failure.
        if (!isNumber || eventPort < 1 || eventPort > 65535) {
            fail(QStringLiteral("The receiver answered %1 with the event port \"%2\", which is no TCP port")
                     .arg(stepName(), reply.value("eventPort").toString().left(32)));
            *sentNext = true;
            return;
        }
        const std::weak_ptr<bool> alive = aliveToken();
        // The delegate opens the event connection at that port, and it may end this connection
        // meanwhile, hence the alive check.
        AirPlaySenderConnection* const events =
            delegate() ? delegate()->establishEventConnectionAtPort(qint32(eventPort)) : nullptr;
        if (!alive.lock())
            return;
        // With no event connection from the delegate, RECORD is still sent.
        if (events) {
            events->setSetuped(true);
            // The event channel shares the secret of this connection's pair-verify and derives its
            // own keys from it. If they cannot be derived, this connection fails.
            events->setAccessorySharedKey(accessorySharedKey());
            if (!events->setEventsCiphers()) {
                fail(QStringLiteral("The event channel keys could not be derived"));
                return;
            }
        }
        *sentNext = true;
        doRecord();
    } else if (current == AirPlayConnectionStateInfo) {
        *sentNext = true;
        doSetup2();
    } else {
        const QVariantList streams = reply.value("streams").toList();
        // The stream ID comes from the first stream of the reply. When it is missing, the previous
        // m_streamID stays.
        if (!streams.isEmpty() && streams.first().toMap().contains("streamID"))
            m_streamID = streams.first().toMap().value("streamID").toInt();
        *sentNext = true;
        playQueueItem();
    }
}
