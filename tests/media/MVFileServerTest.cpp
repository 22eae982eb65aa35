#include "media/MVFileServer.h"

#include "base/MVNotifications.h"
#include "media/MVCaptureBuffer.h"
#include "media/MVMIMETypeAdditions.h"
#include "net/HttpStreamSource.h"
#include "platform/NotificationCenter.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/HttpTestClient.h"
#include "support/TestUtils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::chrono::milliseconds kWait = mv::test::scaled(30s);

using mv::test::httpRequest;
using mv::test::HttpTestConnection;
using mv::test::requestText;

// ---- Fixture ---------------------------------------------------------------------------------

QByteArray fileBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xff);
    return bytes;
}

class MVFileServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        m_server.setLoopbackOnly(true);
        ASSERT_TRUE(m_server.start()) << m_server.errorString().toStdString();
        ASSERT_NE(m_server.listeningPort(), 0);
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    quint16 port() const { return m_server.listeningPort(); }
    // The path of the mirroring stream of this test's session.
    QByteArray mirroringPath()
    {
        if (m_mirroringPath.isEmpty())
            m_mirroringPath = "/" + m_server.serveCaptureStream().toUtf8();
        return m_mirroringPath;
    }

    QTemporaryDir m_folder;
    MVFileServer m_server;
    QByteArray m_mirroringPath;
};

// ---- Registration and files ------------------------------------------------------------------

TEST_F(MVFileServerTest, RegisteredNamesAreUuidsWithTheExtensionAsWritten)
{
    const QRegularExpression uuid(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    const QString movie = writeFile(QStringLiteral("X.MKV"), "mkv");
    const QString first = m_server.serveFileAtPath(movie);
    const QString second =
        m_server.serveFileAtPath(movie, QStringLiteral("video/webm"), QStringLiteral("http://s/1.srt"));
    EXPECT_TRUE(uuid.match(first).hasMatch()) << first.toStdString();
    EXPECT_TRUE(first.endsWith(QLatin1String(".MKV")));
    EXPECT_EQ(first.size(), 36 + 4);
    EXPECT_NE(first, second);
    EXPECT_EQ(m_server.entryForName(first).mimeType, MVMIMETypeAdditions::zr_guessedMIMEType(movie));
    EXPECT_EQ(m_server.entryForName(second).mimeType, QStringLiteral("video/webm"));
    EXPECT_EQ(m_server.entryForName(second).forcedSubtitleURL, QStringLiteral("http://s/1.srt"));

    const QString bare = m_server.serveFileAtPath(writeFile(QStringLiteral("noextension"), "x"));
    EXPECT_TRUE(uuid.match(bare).hasMatch());
    EXPECT_EQ(bare.size(), 36);

    // Both names serve the file, with the type of their own registration.
    const auto reply = httpRequest(port(), "GET", "/" + second.toUtf8());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "mkv");
    EXPECT_EQ(reply->header("Content-Type"), "video/webm");
    EXPECT_EQ(httpRequest(port(), "GET", "/" + first.toUtf8())->header("Content-Type"),
              MVMIMETypeAdditions::zr_guessedMIMEType(movie).toUtf8());

    // A name no longer served is not found.
    EXPECT_TRUE(m_server.stopServingFile(second));
    EXPECT_FALSE(m_server.stopServingFile(second));
    EXPECT_EQ(httpRequest(port(), "GET", "/" + second.toUtf8())->status, 404);
}

TEST_F(MVFileServerTest, RangesOnGetAndHead)
{
    const QByteArray bytes = fileBytes(1000);
    const QByteArray name =
        "/" + m_server.serveFileAtPath(writeFile(QStringLiteral("a.mp4"), bytes)).toUtf8();
    struct Case
    {
        QByteArray range;
        int status;
        int first; // -1: no body
        int length;
        QByteArray contentRange;
    };
    const Case cases[] = {
        {"", 200, 0, 1000, ""},
        {"bytes=100-199", 206, 100, 100, "bytes 100-199/1000"},
        {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=900-", 206, 900, 100, "bytes 900-999/1000"},
        {"bytes=995-5000", 206, 995, 5, "bytes 995-999/1000"},
        {"bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
        {"bytes=0-999", 206, 0, 1000, "bytes 0-999/1000"},  // ends on the last byte
        {"bytes=0-1000", 206, 0, 1000, "bytes 0-999/1000"}, // one past it
        {"bytes=999-1000", 206, 999, 1, "bytes 999-999/1000"},
        {"bytes=1000-", 416, -1, 0, "bytes */1000"},
        {"bytes=5000-6000", 416, -1, 0, "bytes */1000"},
    };
    for (const Case& c : cases) {
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("HEAD")}) {
            SCOPED_TRACE((method + " " + c.range).toStdString());
            QList<QByteArray> headers;
            if (!c.range.isEmpty())
                headers << "Range: " + c.range;
            const auto reply = httpRequest(port(), method, name, headers);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
            EXPECT_EQ(reply->header("Content-Range"), c.contentRange);
            if (c.first < 0)
                continue;
            EXPECT_EQ(reply->header("Content-Length").toInt(), c.length);
            EXPECT_EQ(reply->header("Content-Type"), "video/mp4");
            if (method == "GET") {
                EXPECT_EQ(reply->body, bytes.mid(c.first, c.length));
            }
        }
    }
}

TEST_F(MVFileServerTest, OnlyRegisteredNamesAreReachable)
{
    const QString secretPath = writeFile(QStringLiteral("secret.txt"), "secret");
    const QByteArray name = m_server.serveFileAtPath(writeFile(QStringLiteral("a.mp4"), "movie")).toUtf8();
    QDir(m_folder.path()).mkdir(QStringLiteral("folder"));
    const QByteArray folder = m_server.serveFileAtPath(m_folder.filePath(QStringLiteral("folder"))).toUtf8();
    const QByteArray gone = m_server.serveFileAtPath(m_folder.filePath(QStringLiteral("gone.mp4"))).toUtf8();
    ASSERT_EQ(httpRequest(port(), "GET", "/" + name)->status, 200);

    const QByteArray targets[] = {
        "/",
        "/" + name.toLower(),          // names match exactly
        "/" + folder,                  // a registered directory
        "/" + gone,                    // a registered file that does not exist
        "/secret.txt",                 // a file beside a registered one
        QFile::encodeName(secretPath), // an absolute path
        "//" + name,                   // empty segments
        "/" + name + "/",
        "/x/../" + name, // traversal, plain and encoded
        "/%2e%2e/" + name,
        "/%2E%2E/%2e%2e/etc/passwd",
        "/../" + name,
        "/./" + name,
        "/%2F" + name, // an encoded separator
        "/" + name + "%00",
        "/mirroring//dummy.ts",
        "//mirroring/dummy.ts",
    };
    for (const QByteArray& target : targets) {
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("HEAD")}) {
            SCOPED_TRACE((method + " " + target).toStdString());
            const auto reply =
                httpRequest(port(), method, target, {"getcontentFeatures.dlna.org: 1", "Origin: x"});
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 404);
            EXPECT_FALSE(reply->hasHeader("contentFeatures.dlna.org"));
            EXPECT_FALSE(reply->body.contains("secret"));
        }
    }
    // Other methods are refused.
    EXPECT_EQ(httpRequest(port(), "POST", "/" + name)->status, 405);
}

TEST_F(MVFileServerTest, DlnaCaptionAndCorsHeadersOnRequest)
{
    const QByteArray fileFeatures =
        "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
    const QString path = writeFile(QStringLiteral("m.mkv"), fileBytes(321));
    const QByteArray plain =
        "/" + m_server.serveFileAtPath(path, QStringLiteral("video/x-matroska")).toUtf8();
    const QByteArray captioned =
        "/" + m_server.serveFileAtPath(path, {}, QStringLiteral("http://10.0.0.2:1234/subs.srt")).toUtf8();

    // HEAD without the DLNA question: type and length only.
    auto reply = httpRequest(port(), "HEAD", plain);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "video/x-matroska");
    EXPECT_EQ(reply->header("Content-Length"), "321");
    for (const QByteArray header : {"transferMode.dlna.org", "contentFeatures.dlna.org", "CaptionInfo.sec",
                                    "Access-Control-Allow-Origin"})
        EXPECT_FALSE(reply->hasHeader(header)) << header.constData();

    // HEAD and GET with it: the DLNA pair; the caption URL only to HEAD that asks, for a file that
    // has one; CORS only with Origin.
    struct Case
    {
        QByteArray method;
        QByteArray target;
        QList<QByteArray> headers;
        bool dlna;
        QByteArray caption;
        bool cors;
    };
    const Case cases[] = {
        {"HEAD", plain, {"getcontentFeatures.dlna.org: 1"}, true, "", false},
        {"GET", plain, {"getcontentFeatures.dlna.org: 1", "Range: bytes=0-9"}, true, "", false},
        {"HEAD", captioned, {"getCaptionInfo.sec: 1"}, false, "http://10.0.0.2:1234/subs.srt", false},
        {"HEAD", plain, {"getCaptionInfo.sec: 1"}, false, "", false},
        {"GET", captioned, {"Origin: http://tv"}, false, "", true},
        {"HEAD",
         captioned,
         {"Origin: http://tv", "getcontentFeatures.dlna.org: 1", "getCaptionInfo.sec: 1"},
         true,
         "http://10.0.0.2:1234/subs.srt",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.method + " " + c.headers.join(", ")).toStdString());
        reply = httpRequest(port(), c.method, c.target, c.headers);
        ASSERT_TRUE(reply);
        EXPECT_LT(reply->status, 300);
        EXPECT_EQ(reply->header("transferMode.dlna.org"), c.dlna ? "Streaming" : "");
        EXPECT_EQ(reply->header("contentFeatures.dlna.org"), c.dlna ? fileFeatures : "");
        EXPECT_EQ(reply->header("CaptionInfo.sec"), c.caption);
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), c.cors ? "*" : "");
    }
}

TEST_F(MVFileServerTest, EveryRequestButJpgIsAnnouncedWithThePeerAddress)
{
    // Deliver what earlier tests posted from connection threads (posts arrive in order).
    bool flushed = false;
    const mv::ObserverToken marker = mv::NotificationCenter::defaultCenter().addObserver(
        QStringLiteral("MVFileServerTestMarker"), nullptr, [&](const mv::Notification&) { flushed = true; });
    std::thread([] {
        mv::NotificationCenter::defaultCenter().post(QStringLiteral("MVFileServerTestMarker"));
    }).join();
    ASSERT_TRUE(mv::test::waitUntil([&] { return flushed; }));
    mv::test::spinEventLoop(200ms); // notices are gathered for some milliseconds first

    QList<mv::Notification> seen;
    const mv::ObserverToken token = mv::NotificationCenter::defaultCenter().addObserver(
        MVNotificationLocalServerDidReceiveRequest, &m_server,
        [&](const mv::Notification& notification) { seen.append(notification); });
    const QByteArray picture = m_server.serveFileAtPath(writeFile(QStringLiteral("p.JPG"), "jpeg")).toUtf8();

    // The picture is served but not announced; what follows is (found or not, any method).
    EXPECT_EQ(httpRequest(port(), "GET", "/" + picture)->status, 200);
    EXPECT_EQ(httpRequest(port(), "HEAD", "/unknown.JPG")->status, 404);
    EXPECT_EQ(mv::test::httpRequestFrom("127.0.0.2", port(), "GET", "/unknown.mp4")->status, 404);
    EXPECT_EQ(httpRequest(port(), "HEAD", mirroringPath())->status, 200);
    ASSERT_TRUE(mv::test::waitUntil([&] { return seen.size() >= 2; }));
    mv::test::spinEventLoop(50ms);
    ASSERT_EQ(seen.size(), 2);
    // Each tells whether the request was the receiver's: that of the host that has asked for a
    // served name (the picture) was, that of the other host was not.
    const struct
    {
        const char* peer;
        bool fromReceiver;
    } expected[] = {{"127.0.0.2", false}, {"127.0.0.1", true}};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(seen.at(i).object, &m_server);
        EXPECT_EQ(seen.at(i).userInfo.value(MVUserInfoKeyPeerAddress).toString(),
                  QString::fromLatin1(expected[i].peer));
        EXPECT_EQ(seen.at(i).userInfo.value(MVUserInfoKeyFromReceiver).toBool(), expected[i].fromReceiver);
    }
}

// ---- The mirroring stream --------------------------------------------------------------------

const QByteArray kCaptureFeatures = "DLNA.ORG_CI=1;DLNA.ORG_FLAGS=01300000000000000000000000000000";

// The capture stream as the server takes it, counted: readers opened and not yet stopped, and
// reads begun.
struct StreamCounts
{
    std::atomic<int> open{0};
    std::atomic<int> reads{0};
};

class CountedSource : public mv::HttpStreamSource
{
public:
    CountedSource(std::shared_ptr<mv::HttpStreamSource> inner, std::shared_ptr<StreamCounts> counts)
        : m_inner(std::move(inner)), m_counts(std::move(counts))
    {
        ++m_counts->open;
    }
    ~CountedSource() override { stop(); }
    ssize_t read(char* buffer, std::size_t capacity) override
    {
        ++m_counts->reads;
        return m_inner->read(buffer, capacity);
    }
    void stop() override
    {
        if (!m_stopped.exchange(true))
            --m_counts->open;
        m_inner->stop();
    }

private:
    std::shared_ptr<mv::HttpStreamSource> m_inner;
    std::shared_ptr<StreamCounts> m_counts;
    std::atomic<bool> m_stopped{false};
};

// Feeds the server's mirroring replies from `buffer`.
std::shared_ptr<StreamCounts> provideStream(MVFileServer& server,
                                            const std::shared_ptr<MVCaptureBuffer>& buffer)
{
    auto counts = std::make_shared<StreamCounts>();
    server.setCaptureStreamProvider(
        [buffer, counts] { return std::make_shared<CountedSource>(buffer->openReader(), counts); });
    return counts;
}

// The live screen goes only to whoever was handed the session's link: no fixed or earlier name
// reaches it.
TEST_F(MVFileServerTest, TheMirroringStreamIsServedOnlyUnderTheNameOfItsSession)
{
    m_server.setCaptureStreamProvider([] { return nullptr; });
    const QByteArray fixed = "/mirroring/dummy.ts";
    EXPECT_EQ(httpRequest(port(), "GET", fixed)->status, 404); // no session yet

    const QString first = m_server.serveCaptureStream();
    const QString second = m_server.serveCaptureStream();
    const QRegularExpression form(
        QStringLiteral("^mirroring/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.ts$"));
    EXPECT_TRUE(form.match(second).hasMatch()) << second.toStdString();
    EXPECT_NE(first, second);
    EXPECT_EQ(m_server.captureStreamName(), second);

    const struct
    {
        const char* what;
        QByteArray target;
        int status;
    } cases[] = {
        {"the session's name", "/" + second.toUtf8(), 200},
        {"a fixed name", fixed, 404},
        {"an earlier session's name", "/" + first.toUtf8(), 404},
        {"the folder", "/mirroring/", 404},
        {"the name in other case", "/" + second.toLower().toUtf8(), 404},
    };
    for (const auto& row : cases) {
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("HEAD")}) {
            SCOPED_TRACE(std::string(row.what) + " " + method.toStdString());
            const auto reply = httpRequest(port(), method, row.target);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, row.status);
        }
    }

    // Once the session ends its name is gone as well.
    m_server.stopServingCaptureStream();
    EXPECT_TRUE(m_server.captureStreamName().isEmpty());
    EXPECT_EQ(httpRequest(port(), "GET", "/" + second.toUtf8())->status, 404);
}

// A host that asked for a name it could only have been handed counts as a receiver (a link
// holder); one that asked for anything else does not. However many hosts hold the link, the
// device stays the device; and when the session ends its names and its receiver are gone.
TEST_F(MVFileServerTest, TheReceiverIsTheDeviceAndTheHoldersOfTheSessionsLinks)
{
    const QHostAddress device(QStringLiteral("127.0.0.1"));
    const QHostAddress mapped(QStringLiteral("::ffff:127.0.0.1"));
    const QHostAddress other(QStringLiteral("127.0.0.2"));
    mv::StreamReceiver& receiver = m_server.streamReceiver();
    const QString file = m_server.serveFileAtPath(writeFile(QStringLiteral("r.mp4"), "r"));
    const QByteArray name = "/" + file.toUtf8();
    const QByteArray mirroring = mirroringPath();
    EXPECT_EQ(httpRequest(port(), "HEAD", name)->status, 200);
    EXPECT_TRUE(receiver.isReceiver(device)); // no device named: a link holder like any other
    receiver.setDeviceAddress(device);
    EXPECT_TRUE(receiver.isDevice(mapped));

    for (const QByteArray& guess : {QByteArray("/mirroring/dummy.ts"), "/" + QByteArray(36, 'A') + ".mp4"})
        EXPECT_EQ(mv::test::httpRequestFrom("127.0.0.2", port(), "GET", guess)->status, 404);
    EXPECT_FALSE(receiver.isReceiver(other));
    EXPECT_EQ(mv::test::httpRequestFrom("127.0.0.2", port(), "HEAD", name)->status, 200);
    EXPECT_TRUE(receiver.isReceiver(other));
    EXPECT_FALSE(receiver.isDevice(other));

    // Nine more addresses ask for the link: the device is still the device.
    for (int i = 1; i <= 9; ++i) {
        const QByteArray source = QByteArray("127.0.1.") + QByteArray::number(i);
        EXPECT_EQ(
            mv::test::httpRequestFrom(source.constData(), port(), "HEAD", i % 2 ? name : mirroring)->status,
            200);
    }
    EXPECT_TRUE(receiver.isDevice(device));
    EXPECT_TRUE(receiver.isReceiver(device));
    EXPECT_TRUE(receiver.isReceiver(QHostAddress(QStringLiteral("127.0.1.9"))));
    EXPECT_FALSE(receiver.isReceiver(other)); // the oldest holder gave way

    // The session ends: nothing of it is served, and nobody is its receiver any more.
    const QString kept = m_server.serveFileAtPath(writeFile(QStringLiteral("k.mp4"), "k"));
    m_server.endSession({file});
    EXPECT_EQ(httpRequest(port(), "GET", name)->status, 404);
    EXPECT_EQ(httpRequest(port(), "GET", mirroring)->status, 404);
    EXPECT_EQ(httpRequest(port(), "GET", "/" + kept.toUtf8())->status, 200);
    EXPECT_FALSE(receiver.isReceiver(QHostAddress(QStringLiteral("127.0.1.9"))));
    EXPECT_FALSE(receiver.isDevice(device));
}

TEST_F(MVFileServerTest, MirroringStreamHeadersAndEmptyBodyWhenNothingIsRecorded)
{
    // No capture stream at all, then one where nothing was recorded: replies end at once.
    auto buffer = MVCaptureBuffer::create();
    m_server.setCaptureStreamProvider([] { return nullptr; });
    for (bool withBuffer : {false, true}) {
        if (withBuffer)
            provideStream(m_server, buffer);
        SCOPED_TRACE(withBuffer);
        auto reply = httpRequest(port(), "GET", mirroringPath(), {"getcontentFeatures.dlna.org: 1"});
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->complete);
        EXPECT_EQ(reply->body, QByteArray());
        EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(reply->header("Content-Type"), "video/vnd.dlna.mpeg-tts");
        EXPECT_EQ(reply->header("Cache-Control"), "no-store, no-cache, must-revalidate");
        EXPECT_EQ(reply->header("transferMode.dlna.org"), "Streaming");
        EXPECT_EQ(reply->header("contentFeatures.dlna.org"), kCaptureFeatures); // not the files' value
        EXPECT_FALSE(reply->hasHeader("Access-Control-Allow-Origin"));
    }

    // HEAD: always CORS, the DLNA pair only when asked for; no reader is opened.
    const auto counts = provideStream(m_server, buffer);
    buffer->reset();
    for (bool ask : {false, true}) {
        SCOPED_TRACE(ask);
        QList<QByteArray> headers;
        if (ask)
            headers << "getcontentFeatures.dlna.org: 1";
        const auto reply = httpRequest(port(), "HEAD", mirroringPath(), headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(reply->header("Content-Type"), "video/vnd.dlna.mpeg-tts");
        EXPECT_EQ(reply->header("Cache-Control"), "no-store, no-cache, must-revalidate");
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply->header("contentFeatures.dlna.org"), ask ? kCaptureFeatures : "");
        EXPECT_EQ(reply->header("transferMode.dlna.org"), ask ? "Streaming" : "");
    }
    EXPECT_EQ(counts->reads, 0);

    // The renderer was told another MPEG-TS type: both replies carry that one.
    m_server.setCaptureContentType("video/mp2t");
    m_server.setCaptureStreamProvider([] { return nullptr; });
    for (const QByteArray& method : {QByteArray("HEAD"), QByteArray("GET")}) {
        SCOPED_TRACE(method.constData());
        const auto reply = httpRequest(port(), method, mirroringPath());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("Content-Type"), "video/mp2t");
    }
}

// The bytes of the test recording at `offset`. Packet k (188 bytes) is 0x47, then k in eight
// 6-bit digits, then bytes that depend on k; 0x47 appears only at the start of a packet, so a
// reader's body shows where each of its parts starts in the recording.
char recordingByte(quint64 at)
{
    const quint64 packet = at / 188;
    const quint64 inPacket = at % 188;
    if (inPacket == 0)
        return char(0x47);
    if (inPacket <= 8)
        return char((packet >> (6 * (inPacket - 1))) & 0x3f);
    return char((packet + inPacket) % 0x47);
}

QByteArray recordingBytes(quint64 offset, qsizetype size)
{
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = recordingByte(offset + quint64(i));
    return bytes;
}

// Checks that `body` is the recording from its start to `total`, in order, with parts left out
// only where a later part starts at a packet boundary; answers the number of parts left out.
int checkRecordingWithGaps(const QByteArray& body, quint64 total)
{
    quint64 position = 0;
    int gaps = 0;
    for (qsizetype i = 0; i < body.size(); ++i, ++position) {
        if (body[i] == char(0x47)) {
            if (i + 9 > body.size()) {
                ADD_FAILURE() << "a packet start without its number at " << i;
                return -1;
            }
            quint64 packet = 0;
            for (int digit = 0; digit < 8; ++digit)
                packet |= quint64(quint8(body[i + 1 + digit]) & 0x3f) << (6 * digit);
            if (packet * 188 < position) {
                ADD_FAILURE() << "the body goes back at " << i;
                return -1;
            }
            gaps += packet * 188 > position ? 1 : 0;
            position = packet * 188;
        }
        if (body[i] != recordingByte(position)) {
            ADD_FAILURE() << "a wrong byte at " << i << " (recording position " << position << ")";
            return -1;
        }
    }
    EXPECT_EQ(position, total);
    return gaps;
}

TEST_F(MVFileServerTest, TwoClientsReadTheStreamWhileOneStalls)
{
    constexpr qsizetype kPiece = 64 * 1024;
    // Far more than the capture buffer and the sockets hold for a reader that takes nothing.
    constexpr quint64 kTotal = 2 * MVCaptureBuffer::kMaxBufferedBytes;
    auto buffer = MVCaptureBuffer::create();
    const auto counts = provideStream(m_server, buffer);
    buffer->reset();

    HttpTestConnection reader(port());
    HttpTestConnection staller(port());
    ASSERT_TRUE(reader.send(requestText("GET", mirroringPath())));
    ASSERT_TRUE(staller.send(requestText("GET", mirroringPath())));
    ASSERT_TRUE(mv::test::waitUntil([&] { return counts->open == 2; }));

    // The reader takes every piece as it comes and checks it; the producer waits for it, never
    // for the staller.
    std::atomic<quint64> received{0};
    auto readerResult = std::async(std::launch::async, [&] {
        const auto head = reader.readHead();
        if (!head || head->status != 200)
            return false;
        for (;;) {
            const auto piece = reader.readPiece(*head);
            if (!piece)
                return false;
            if (piece->isEmpty())
                return true;
            if (*piece != recordingBytes(received, piece->size()))
                return false;
            received += quint64(piece->size());
        }
    });
    for (quint64 offset = 0; offset < kTotal; offset += kPiece) {
        buffer->append(recordingBytes(offset, kPiece));
        const auto deadline = Clock::now() + kWait;
        while (received < offset + kPiece && Clock::now() < deadline)
            std::this_thread::sleep_for(100us);
        ASSERT_EQ(received, offset + kPiece);
    }
    EXPECT_LE(buffer->size(), MVCaptureBuffer::kMaxBufferedBytes);
    buffer->finish();

    ASSERT_EQ(readerResult.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(readerResult.get()); // everything, in order, then the end
    EXPECT_EQ(received, kTotal);

    // The staller got the start, then lost what the buffer no longer held, and goes on at packet
    // boundaries up to the end.
    const auto stalled = staller.readReply();
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(stalled->complete);
    ASSERT_LT(quint64(stalled->body.size()), kTotal);
    EXPECT_TRUE(stalled->body.startsWith(recordingBytes(0, 188)));
    EXPECT_GE(checkRecordingWithGaps(stalled->body, kTotal), 1);
    EXPECT_TRUE(mv::test::waitUntil([&] { return counts->open == 0; }));
}

TEST_F(MVFileServerTest, TheStreamEndsWhenTheRecordingStopsAndOnHttp10)
{
    auto buffer = MVCaptureBuffer::create();
    const auto counts = provideStream(m_server, buffer);
    for (const QByteArray& version : {QByteArray("HTTP/1.1"), QByteArray("HTTP/1.0")}) {
        SCOPED_TRACE(version.toStdString());
        buffer->reset();
        HttpTestConnection client(port());
        ASSERT_TRUE(client.send(requestText("GET", mirroringPath(), {}, {}, version)));
        const auto head = client.readHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Transfer-Encoding"), version == "HTTP/1.1" ? "chunked" : "");
        EXPECT_FALSE(head->hasHeader("Content-Length"));
        // Bytes appended in pieces arrive in order; the body ends once the recording stops.
        QByteArray body;
        for (int i = 0; i < 5; ++i) {
            buffer->append(recordingBytes(quint64(i) * 1000, 1000));
            while (body.size() < (i + 1) * 1000) {
                const auto piece = client.readPiece(*head);
                ASSERT_TRUE(piece && !piece->isEmpty());
                body += *piece;
            }
        }
        buffer->finish();
        const auto end = client.readPiece(*head);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, QByteArray());
        EXPECT_EQ(body, recordingBytes(0, 5000));
    }
    EXPECT_TRUE(mv::test::waitUntil([&] { return counts->open == 0; }));
}

// A name no longer served takes its transfers with it (a renderer that froze mid-film and came
// back must not go on playing what the program stopped): the transfer of a withdrawn file ends and
// its connection closes, as does a reply of the withdrawn mirroring stream that waits for the
// recording; another name's transfer goes on to its end.
TEST_F(MVFileServerTest, AWithdrawnNameEndsItsTransfers)
{
    // Far more than the sockets hold for a reader that takes nothing.
    constexpr qint64 kFilmSize = 64 * 1024 * 1024;
    const QString path = m_folder.filePath(QStringLiteral("film.mp4"));
    {
        QFile film(path);
        ASSERT_TRUE(film.open(QIODevice::WriteOnly));
        ASSERT_TRUE(film.resize(kFilmSize));
    }
    const QString withdrawn = m_server.serveFileAtPath(path);
    const QString kept = m_server.serveFileAtPath(path);
    auto buffer = MVCaptureBuffer::create();
    const auto counts = provideStream(m_server, buffer);
    buffer->reset();

    HttpTestConnection withdrawnReader(port());
    HttpTestConnection keptReader(port());
    HttpTestConnection mirroringReader(port());
    ASSERT_TRUE(withdrawnReader.send(requestText("GET", "/" + withdrawn.toUtf8())));
    ASSERT_TRUE(keptReader.send(requestText("GET", "/" + kept.toUtf8())));
    ASSERT_TRUE(mirroringReader.send(requestText("GET", mirroringPath())));
    std::optional<mv::test::HttpReply> keptHead;
    for (HttpTestConnection* reader : {&withdrawnReader, &keptReader, &mirroringReader}) {
        const auto head = reader->readHead();
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        if (reader == &keptReader)
            keptHead = head;
    }
    ASSERT_TRUE(mv::test::waitUntil([&] { return counts->reads == 1; })); // waits for the recording

    // The session ends ("Stopped serving"): the readers of its names see their connections end.
    const auto ended = Clock::now();
    m_server.endSession({withdrawn});
    EXPECT_TRUE(withdrawnReader.waitForClose(kWait));
    EXPECT_TRUE(mirroringReader.waitForClose(kWait));
    EXPECT_LT(Clock::now() - ended, mv::test::scaled(5s));
    EXPECT_TRUE(mv::test::waitUntil([&] { return counts->open == 0; }));

    qint64 received = 0;
    for (;;) {
        const auto piece = keptReader.readPiece(*keptHead);
        ASSERT_TRUE(piece);
        if (piece->isEmpty())
            break;
        received += piece->size();
    }
    EXPECT_EQ(received, kFilmSize);
}

// The port of a socket's own end (`peer`: of the other end), 0 when it has none.
quint16 socketPort(int fd, bool peer)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// The bytes that the server's end of the client's loopback connection `client` holds and the
// client has not acknowledged (the server runs in this process); -1 when that end is not found.
int serverHeldBytes(int client, quint16 serverPort)
{
    const quint16 clientPort = socketPort(client, false);
    for (const QString& entry : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        const int fd = entry.toInt();
        if (fd == client || socketPort(fd, false) != serverPort || socketPort(fd, true) != clientPort)
            continue;
        int bytes = 0;
        return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
    }
    return -1;
}

// A reader that stopped reading (a renderer frozen) while the server had megabytes under way to it:
// once the name is withdrawn its connection is reset, and nothing of what the server had queued
// reaches it when it reads again, only what its own socket already held. So also when the server
// had already handed the whole reply to its socket (the reply is over for the server, not for
// the reader, whom the socket would go on feeding).
TEST_F(MVFileServerTest, AWithdrawnNameResetsAReaderThatStoppedReading)
{
    const struct
    {
        const char* name;
        qint64 filmSize;
        int readerBuffer; // the reader's receive buffer; 0: the system's
        bool handedWhole; // whether the server hands the whole reply to its socket
    } rows[] = {
        {"far more than the sockets hold", 64 * 1024 * 1024, 0, false},
        {"handed whole to the socket", 256 * 1024, 16 * 1024, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QString path = m_folder.filePath(QStringLiteral("film.mkv"));
        {
            QFile film(path);
            ASSERT_TRUE(film.open(QIODevice::WriteOnly));
            ASSERT_TRUE(film.resize(row.filmSize));
        }
        const QString name = m_server.serveFileAtPath(path);

        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
        const timeval readLimit{mv::test::scaled(10s).count() / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
        if (row.readerBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &row.readerBuffer, sizeof row.readerBuffer);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port());
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        const QByteArray request = requestText("GET", "/" + name.toUtf8());
        ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), request.size());

        // Nothing is read: the reply fills the reader's socket and then the server's, and stops.
        int held = -1;
        ASSERT_TRUE(mv::test::waitUntil([&] {
            std::this_thread::sleep_for(50ms);
            int now = 0;
            ::ioctl(fd, FIONREAD, &now);
            return std::exchange(held, now) == now && now > 0;
        }));
        if (row.handedWhole) {
            // The head, then the body: all of it is either with the reader or in the server's socket.
            char start[4096];
            const ssize_t peeked = ::recv(fd, start, sizeof start, MSG_PEEK);
            const qsizetype headEnd =
                QByteArray(start, int(std::max<ssize_t>(peeked, 0))).indexOf("\r\n\r\n");
            ASSERT_GT(headEnd, 0);
            const qint64 reply = headEnd + 4 + row.filmSize;
            ASSERT_TRUE(mv::test::waitUntil([&] {
                int now = 0;
                ::ioctl(fd, FIONREAD, &now);
                return now + qint64(serverHeldBytes(fd, port())) == reply;
            })) << "the reply was not handed whole to the socket";
        }

        m_server.endSession({name});
        const auto state = [fd] {
            tcp_info info{};
            socklen_t length = sizeof info;
            ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
            return info.tcpi_state;
        };
        EXPECT_TRUE(mv::test::waitUntil([&] { return state() == TCP_CLOSE; }, 10s)) << "not reset";
        ::ioctl(fd, FIONREAD, &held);

        qint64 received = 0;
        int error = 0;
        for (;;) {
            char chunk[65536];
            const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                error = count < 0 ? errno : 0;
                break;
            }
            received += count;
        }
        EXPECT_EQ(error, ECONNRESET);
        EXPECT_LE(received, held);
        EXPECT_LT(received, row.filmSize);
    }
}

// A kept-alive reader that has every byte of its reply (none left unacknowledged) is done with the
// name: withdrawing the name leaves its connection alone, and its next request is answered there.
TEST_F(MVFileServerTest, AWithdrawnNameSparesAKeptAliveReaderThatHasItsWholeReply)
{
    constexpr qint64 kFilmSize = 4096;
    const QString path = m_folder.filePath(QStringLiteral("short.mkv"));
    {
        QFile film(path);
        ASSERT_TRUE(film.open(QIODevice::WriteOnly));
        ASSERT_TRUE(film.resize(kFilmSize));
    }
    const QString withdrawn = m_server.serveFileAtPath(path);
    const QString kept = m_server.serveFileAtPath(path);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    const timeval readLimit{mv::test::scaled(10s).count() / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port());
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    // One whole reply: its head, then a body of the film's size.
    const auto readReply = [fd](const QString& name, QByteArray* head) {
        const QByteArray request = requestText("GET", "/" + name.toUtf8());
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
            return false;
        QByteArray received;
        for (;;) {
            const qsizetype headEnd = received.indexOf("\r\n\r\n");
            if (headEnd > 0 && received.size() >= headEnd + 4 + kFilmSize) {
                *head = received.left(headEnd);
                return received.size() == headEnd + 4 + kFilmSize;
            }
            char chunk[8192];
            const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            received.append(chunk, count);
        }
    };
    QByteArray head;
    ASSERT_TRUE(readReply(withdrawn, &head));
    ASSERT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
    // The reply is over for the reader too once it has acknowledged every byte, and for the server
    // once it has seen the request complete (its thread may be a moment behind the bytes).
    ASSERT_TRUE(mv::test::waitUntil(
        [&] { return serverHeldBytes(fd, port()) == 0 && m_server.httpServer().requestsUnderWay() == 0; }));

    m_server.endSession({withdrawn});
    ASSERT_TRUE(readReply(kept, &head)) << "the kept-alive connection was ended";
    EXPECT_TRUE(head.startsWith("HTTP/1.1 200")) << head.toStdString();
}

TEST_F(MVFileServerTest, StopEndsAWaitingStreamReply)
{
    auto buffer = MVCaptureBuffer::create();
    const auto counts = provideStream(m_server, buffer);
    buffer->reset();
    HttpTestConnection client(port());
    ASSERT_TRUE(client.send(requestText("GET", mirroringPath())));
    const auto head = client.readHead();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    ASSERT_TRUE(mv::test::waitUntil([&] { return counts->reads == 1; })); // waits for bytes

    m_server.stop(); // returns once every connection thread has ended
    EXPECT_FALSE(m_server.isRunning());
    EXPECT_EQ(counts->open, 0);
    EXPECT_TRUE(client.waitForClose());
    EXPECT_FALSE(buffer->isFinished());

    // The server can be started again.
    ASSERT_TRUE(m_server.start());
    buffer->finish();
    EXPECT_EQ(httpRequest(port(), "GET", mirroringPath())->status, 200);
}

} // namespace
