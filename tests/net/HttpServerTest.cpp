#include "net/HttpServer.h"
#include "net/HttpStreamSource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/HttpTestClient.h"
#include "support/TestUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using mv::HttpRequest;
using mv::HttpResponse;
using mv::HttpServer;
using mv::test::HttpReply;
using mv::test::httpRequest;
using mv::test::HttpTestConnection;
using mv::test::requestText;

const std::chrono::milliseconds kWait = mv::test::scaled(30s);

// A producer fed by the test: read() blocks until bytes are written, the producer finishes or the
// server stops it.
class QueueSource : public mv::HttpStreamSource
{
public:
    ssize_t read(char* buffer, std::size_t capacity) override
    {
        std::unique_lock lock(m_mutex);
        ++m_blockedReaders;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_stopped || m_finished || !m_data.isEmpty(); });
        --m_blockedReaders;
        if (m_stopped)
            return kEnd;
        if (m_data.isEmpty())
            return kEnd;
        const auto count = std::min<qsizetype>(m_data.size(), static_cast<qsizetype>(capacity));
        std::memcpy(buffer, m_data.constData(), static_cast<std::size_t>(count));
        m_data.remove(0, count);
        m_changed.notify_all();
        return count;
    }

    void stop() override
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }

    void write(const QByteArray& bytes)
    {
        std::lock_guard lock(m_mutex);
        m_data += bytes;
        m_changed.notify_all();
    }

    void finish()
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_changed.notify_all();
    }

    // Waits until a reader has taken everything written and waits for more.
    bool waitUntilBlocked()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_blockedReaders > 0 && m_data.isEmpty(); });
    }

    bool waitUntilStopped(std::chrono::milliseconds within = kWait)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, within, [&] { return m_stopped; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    QByteArray m_data;
    int m_blockedReaders = 0;
    bool m_finished = false;
    bool m_stopped = false;
};

QByteArray patterned(qsizetype size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

class HttpServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_content = patterned(10000);
        QFile file(m_dir.filePath("file.bin"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(m_content), m_content.size());
        file.close();
        ASSERT_TRUE(QDir(m_dir.path()).mkdir("folder"));

        m_server.setLoopbackOnly(true);
        m_server.setHandler([this](const HttpRequest& request) { return handle(request); });
        m_server.setRequestObserver([this](const HttpRequest& request) {
            std::lock_guard lock(m_mutex);
            m_observed.append(request.target());
        });
        m_server.setReplyHook([](const HttpRequest& request, HttpResponse& response) {
            response.setHeader("X-Hook", QByteArray::number(response.status()));
            if (request.hasHeader("getcontentFeatures.dlna.org") &&
                !response.hasHeader("contentFeatures.dlna.org")) {
                response.setHeader("transferMode.dlna.org", "Streaming");
                response.setHeader("contentFeatures.dlna.org", "DLNA.ORG_OP=01");
            }
        });
        ASSERT_TRUE(m_server.start());
        ASSERT_NE(m_server.port(), 0);
    }

    HttpResponse handle(const HttpRequest& request)
    {
        {
            std::lock_guard lock(m_mutex);
            m_handled.append(request);
        }
        const QString path = request.path();
        if (path == "/file.bin")
            return HttpResponse::file(m_dir.filePath("file.bin"), "video/mp4");
        if (path == "/missing")
            return HttpResponse::file(m_dir.filePath("missing"), "video/mp4");
        if (path == "/folder")
            return HttpResponse::file(m_dir.filePath("folder"));
        if (path == "/data") {
            HttpResponse response = HttpResponse::data("hello world", "text/plain");
            response.setHeader("X-Extra", "extra");
            response.setHeader("contentFeatures.dlna.org", "DLNA.ORG_CI=1");
            return response;
        }
        if (path == "/stream") {
            std::lock_guard lock(m_mutex);
            if (!m_source)
                return HttpResponse::error(404);
            return HttpResponse::stream(m_source, "video/vnd.dlna.mpeg-tts");
        }
        if (path == "/declared")
            return HttpResponse::headersOnly(1234);
        if (path == "/declared-chunked")
            return HttpResponse::headersOnly();
        if (path == "/until-stop") {
            while (!m_server.isStopping())
                std::this_thread::sleep_for(10ms);
            return HttpResponse::error(503);
        }
        return HttpResponse::error(404);
    }

    qsizetype handledCount()
    {
        std::lock_guard lock(m_mutex);
        return m_handled.size();
    }

    HttpRequest lastHandled()
    {
        std::lock_guard lock(m_mutex);
        return m_handled.last();
    }

    std::shared_ptr<QueueSource> newSource()
    {
        std::lock_guard lock(m_mutex);
        m_source = std::make_shared<QueueSource>();
        return m_source;
    }

    QTemporaryDir m_dir;
    QByteArray m_content;
    HttpServer m_server{QStringLiteral("Test Server")};
    std::mutex m_mutex;
    QList<HttpRequest> m_handled;
    QList<QByteArray> m_observed;
    std::shared_ptr<QueueSource> m_source;
};

TEST_F(HttpServerTest, ServesFileRangesOnOneKeptAliveConnection)
{
    struct Case
    {
        const char* method;
        const char* range; // nullptr: no Range header
        int status;
        qsizetype first; // expected slice (for 200 and 206), -1 for none
        qsizetype last;
        const char* contentRange;
    };
    const Case cases[] = {
        {"GET", nullptr, 200, 0, 9999, nullptr},
        {"GET", "bytes=100-199", 206, 100, 199, "bytes 100-199/10000"},
        {"GET", "bytes=9990-", 206, 9990, 9999, "bytes 9990-9999/10000"},
        {"GET", "bytes=-10", 206, 9990, 9999, "bytes 9990-9999/10000"},
        {"GET", "bytes=0-20000", 206, 0, 9999, "bytes 0-9999/10000"},
        {"GET", "bytes=10000-", 416, -1, -1, "bytes */10000"},
        {"GET", "bytes=0-1,5-6", 200, 0, 9999, nullptr},
        {"GET", "bytes=junk", 200, 0, 9999, nullptr},
        {"HEAD", nullptr, 200, 0, 9999, nullptr},
        {"HEAD", "bytes=100-199", 206, 100, 199, "bytes 100-199/10000"},
        {"HEAD", "bytes=20000-", 416, -1, -1, "bytes */10000"},
        {"GET", "bytes=5000-5000", 206, 5000, 5000, "bytes 5000-5000/10000"},
    };
    HttpTestConnection connection(m_server.port());
    ASSERT_TRUE(connection.isConnected());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.range ? c.range : "(no range)"));
        QList<QByteArray> headers;
        if (c.range)
            headers.append(QByteArray("Range: ") + c.range);
        ASSERT_TRUE(connection.send(requestText(c.method, "/file.bin", headers)));
        const bool head = QByteArray(c.method) == "HEAD";
        const auto reply = connection.readReply(head);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->header("Content-Range"), c.contentRange ? QByteArray(c.contentRange) : QByteArray());
        EXPECT_EQ(reply->header("X-Hook"), QByteArray::number(c.status));
        if (c.first >= 0) {
            const QByteArray expected = m_content.mid(c.first, c.last - c.first + 1);
            EXPECT_EQ(reply->header("Content-Length"), QByteArray::number(expected.size()));
            EXPECT_EQ(reply->header("Content-Type"), "video/mp4");
            EXPECT_EQ(reply->header("Accept-Ranges"), "bytes");
            if (!head) {
                EXPECT_TRUE(reply->body == expected);
            }
        }
    }
}

TEST_F(HttpServerTest, AnswersMissingFilesAndFoldersWith404)
{
    for (const char* method : {"GET", "HEAD"}) {
        for (const char* target : {"/missing", "/folder", "/unknown"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            const auto reply = httpRequest(m_server.port(), method, target);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->status, 404);
            EXPECT_FALSE(reply->hasHeader("Accept-Ranges"));
        }
    }
}

TEST_F(HttpServerTest, DataRepliesCarryExtraHeadersAndTheHookSeesTheRequest)
{
    const auto reply = httpRequest(m_server.port(), "GET", "/data?x=1&y=a%20b",
                                   {"GETCONTENTFEATURES.DLNA.ORG: 1", "X-Custom: abc"});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello world");
    EXPECT_EQ(reply->header("Content-Type"), "text/plain");
    EXPECT_EQ(reply->header("X-Extra"), "extra");
    EXPECT_EQ(reply->header("X-Hook"), "200");
    // The hook keeps what the handler set and adds only what is missing.
    EXPECT_EQ(reply->header("contentFeatures.dlna.org"), "DLNA.ORG_CI=1");
    EXPECT_FALSE(reply->hasHeader("transferMode.dlna.org"));

    const HttpRequest seen = lastHandled();
    EXPECT_EQ(seen.method(), "GET");
    EXPECT_EQ(seen.path(), "/data");
    EXPECT_EQ(seen.rawQuery(), "x=1&y=a%20b");
    EXPECT_EQ(seen.query().queryItemValue("y", QUrl::FullyDecoded), "a b");
    EXPECT_EQ(seen.header("x-custom"), "abc");
    EXPECT_TRUE(seen.hasHeader("getcontentFeatures.dlna.org"));
    EXPECT_EQ(seen.peerAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_NE(seen.peerPort(), 0);
    EXPECT_EQ(seen.httpVersion(), "HTTP/1.1");

    EXPECT_EQ(seen.localAddress(), QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(seen.localPort(), m_server.port());

    // HEAD: the same headers and Content-Length, no body (the next reply on the connection
    // parses only if none was sent).
    HttpTestConnection connection(m_server.port());
    ASSERT_TRUE(connection.send(requestText("HEAD", "/data") + requestText("GET", "/data")));
    const auto head = connection.readReply(true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->header("Content-Length"), "11");
    EXPECT_EQ(head->header("X-Extra"), "extra");
    const auto get = connection.readReply();
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->body, "hello world");
    // Both requests of the kept-alive connection know its two ends.
    {
        std::lock_guard lock(m_mutex);
        ASSERT_GE(m_handled.size(), 2);
        const HttpRequest& first = m_handled.at(m_handled.size() - 2);
        const HttpRequest& second = m_handled.last();
        EXPECT_EQ(first.method(), "HEAD");
        for (const HttpRequest* request : {&first, &second}) {
            EXPECT_EQ(request->peerAddress(), QHostAddress(QHostAddress::LocalHost));
            EXPECT_EQ(request->localPort(), m_server.port());
        }
        EXPECT_EQ(first.peerPort(), second.peerPort());
        EXPECT_NE(first.peerPort(), seen.peerPort());
    }

    // The hook runs on file replies too and adds the DLNA pair there.
    const auto file = httpRequest(m_server.port(), "HEAD", "/file.bin", {"getcontentFeatures.dlna.org: 1"});
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->header("contentFeatures.dlna.org"), "DLNA.ORG_OP=01");
    EXPECT_EQ(file->header("transferMode.dlna.org"), "Streaming");
}

TEST_F(HttpServerTest, HeadRepliesDeclareTheBodyTheyOmit)
{
    HttpTestConnection connection(m_server.port());
    ASSERT_TRUE(connection.send(requestText("HEAD", "/declared") + requestText("GET", "/data")));
    const auto declared = connection.readReply(true);
    ASSERT_TRUE(declared.has_value());
    EXPECT_EQ(declared->status, 200);
    EXPECT_EQ(declared->header("Content-Length"), "1234");
    const auto next = connection.readReply();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "hello world");

    // A body of unknown length is declared chunked, its producer is never read, and the
    // connection ends after the headers.
    auto source = newSource();
    for (const char* target : {"/declared-chunked", "/stream"}) {
        SCOPED_TRACE(target);
        HttpTestConnection single(m_server.port());
        ASSERT_TRUE(single.send(requestText("HEAD", target)));
        const auto reply = single.readReply(true);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->chunked);
        EXPECT_FALSE(reply->hasHeader("Content-Length"));
        EXPECT_TRUE(single.waitForClose());
    }
    EXPECT_TRUE(source->waitUntilStopped());
}

TEST_F(HttpServerTest, ServesLargeRequestHeadsWithinTheBoundAndRefusesLargerOnes)
{
    // Receivers send heads well under 1 KiB; several KiB (long cookies) are still served.
    const auto large = httpRequest(m_server.port(), "GET", "/data", {"Cookie: " + QByteArray(6 * 1024, 'c')});
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->status, 200);
    EXPECT_EQ(large->body, "hello world");
    // A head beyond the bound is refused before any handler sees it.
    const qsizetype handled = [&] {
        std::lock_guard lock(m_mutex);
        return m_handled.size();
    }();
    const auto huge = httpRequest(m_server.port(), "GET", "/data", {"Cookie: " + QByteArray(20 * 1024, 'c')});
    if (huge.has_value()) {
        EXPECT_EQ(huge->status, 431);
    }
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_handled.size(), handled);
}

TEST_F(HttpServerTest, RefusesOtherMethodsAndUnsafePathsBeforeTheHandler)
{
    const auto post = httpRequest(m_server.port(), "POST", "/data", {}, "x=1");
    ASSERT_TRUE(post.has_value());
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->header("Allow"), "GET, HEAD");

    const char* unsafe[] = {"/../file.bin",       "/%2e%2e/file.bin", "/x/%2E%2E/file.bin", "/./file.bin",
                            "/folder%2Ffile",     "/folder%5cfile",   "/file.bin%00",       "/%zz",
                            "/folder/../file.bin"};
    for (const char* target : unsafe) {
        SCOPED_TRACE(target);
        const auto reply = httpRequest(m_server.port(), "GET", target);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 404);
    }
    EXPECT_EQ(handledCount(), 0);
    // Observers hear of refused requests too.
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_observed.size(), 1 + static_cast<qsizetype>(std::size(unsafe)));
    EXPECT_EQ(m_observed.first(), "/data");
}

// A request line in absolute form (which HTTP/1.1 servers must take) is served as its path and
// query; the path is checked like any other.
TEST_F(HttpServerTest, ServesAbsoluteFormTargetsAsTheirPath)
{
    const QByteArray origin = "http://127.0.0.1:" + QByteArray::number(m_server.port());
    struct Case
    {
        QByteArray target;
        int status;
        const char* path; // as the handler sees it; nullptr: the handler is not reached
        const char* query;
    } const cases[] = {
        {origin + "/file.bin", 200, "/file.bin", ""},
        {"http://renderer.local/data?x=1&y=2", 200, "/data", "x=1&y=2"},
        {origin + "/folder/../file.bin", 404, nullptr, nullptr},
        {origin, 404, "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.toStdString());
        const qsizetype before = handledCount();
        const auto reply = httpRequest(m_server.port(), "GET", c.target);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
        if (!c.path) {
            EXPECT_EQ(handledCount(), before);
            continue;
        }
        ASSERT_EQ(handledCount(), before + 1);
        const HttpRequest seen = lastHandled();
        EXPECT_EQ(seen.path(), QString::fromUtf8(c.path));
        EXPECT_EQ(seen.rawQuery(), QByteArray(c.query));
        EXPECT_EQ(seen.target(), c.target);
    }
    const auto file = httpRequest(m_server.port(), "GET", origin + "/file.bin");
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->body == m_content);
}

TEST_F(HttpServerTest, StreamDeliversDataWrittenLaterAndEndsWithTheProducer)
{
    auto source = newSource();
    auto client = std::async(std::launch::async,
                             [port = m_server.port()] { return httpRequest(port, "GET", "/stream"); });
    ASSERT_TRUE(source->waitUntilBlocked());
    source->write("first ");
    ASSERT_TRUE(source->waitUntilBlocked());
    source->write("second ");
    ASSERT_TRUE(source->waitUntilBlocked());
    source->write("third");
    source->finish();
    ASSERT_EQ(client.wait_for(kWait), std::future_status::ready);
    const auto reply = client.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->chunked);
    EXPECT_EQ(reply->body, "first second third");
    EXPECT_EQ(reply->header("Content-Type"), "video/vnd.dlna.mpeg-tts");
    EXPECT_TRUE(source->waitUntilStopped()); // released when the reply is done
}

TEST_F(HttpServerTest, StreamToAnHttp10ClientEndsWithTheConnection)
{
    auto source = newSource();
    auto client = std::async(std::launch::async, [port = m_server.port()] {
        HttpTestConnection connection(port);
        connection.send(requestText("GET", "/stream", {}, {}, "HTTP/1.0"));
        return connection.readReply();
    });
    ASSERT_TRUE(source->waitUntilBlocked());
    source->write(patterned(200000));
    source->finish();
    ASSERT_EQ(client.wait_for(kWait), std::future_status::ready);
    const auto reply = client.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->chunked);
    EXPECT_FALSE(reply->hasHeader("Content-Length"));
    EXPECT_TRUE(reply->body == patterned(200000));
}

TEST_F(HttpServerTest, StreamWhoseClientLeftReleasesItsProducer)
{
    auto source = newSource();
    {
        HttpTestConnection connection(m_server.port());
        ASSERT_TRUE(connection.send(requestText("GET", "/stream")));
        ASSERT_TRUE(source->waitUntilBlocked());
        source->write("first");
        const auto head = connection.readHead();
        ASSERT_TRUE(head.has_value());
        ASSERT_TRUE(connection.readPiece(*head).has_value());
        ASSERT_TRUE(source->waitUntilBlocked());
    }
    // The server learns of the departure when it sends the next bytes, and then lets go.
    bool stopped = false;
    for (int i = 0; i < 100 && !stopped; ++i) {
        source->write(patterned(16 * 1024));
        stopped = source->waitUntilStopped(100ms);
    }
    EXPECT_TRUE(stopped);
    const auto reply = httpRequest(m_server.port(), "GET", "/data");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "hello world");
}

TEST_F(HttpServerTest, StopEndsABlockedStreamAndJoinsPromptly)
{
    auto source = newSource();
    auto client = std::async(std::launch::async, [port = m_server.port()] {
        HttpTestConnection connection(port);
        connection.send(requestText("GET", "/stream"));
        connection.readReply();
        return connection.waitForClose();
    });
    ASSERT_TRUE(source->waitUntilBlocked());
    // A handler that waits for the stop holds its connection until then.
    HttpTestConnection waiting(m_server.port());
    ASSERT_TRUE(waiting.send(requestText("GET", "/until-stop")));
    ASSERT_TRUE(mv::test::waitUntil([&] { return handledCount() >= 2; }, 30s));
    ASSERT_EQ(handledCount(), 2);
    // An idle kept-alive connection must not hold the stop up either.
    HttpTestConnection idle(m_server.port());
    ASSERT_TRUE(idle.send(requestText("GET", "/data")));
    ASSERT_TRUE(idle.readReply().has_value());

    auto stopping = std::async(std::launch::async, [this] { m_server.stop(); });
    ASSERT_EQ(stopping.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(m_server.isRunning());
    EXPECT_EQ(m_server.port(), 0);
    ASSERT_EQ(client.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(client.get());
    EXPECT_TRUE(idle.waitForClose());
    EXPECT_TRUE(waiting.waitForClose());

    // The server can be started again.
    ASSERT_TRUE(m_server.start());
    const auto reply = httpRequest(m_server.port(), "GET", "/data");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
}

TEST(HttpServer, NotifyBodyIsReceivedAndCapped)
{
    HttpServer server(QStringLiteral("Event Server"));
    server.setLoopbackOnly(true);
    server.setAllowedMethods({"NOTIFY"});
    server.setMaxBodySize(1024);
    std::mutex mutex;
    QList<QByteArray> bodies;
    server.setHandler([&](const HttpRequest& request) {
        std::lock_guard lock(mutex);
        bodies.append(request.body());
        return HttpResponse::data({});
    });
    ASSERT_TRUE(server.start());

    const QByteArray body = "<e:propertyset>" + QByteArray(1000, 'x');
    const auto accepted = httpRequest(server.port(), "NOTIFY", "/Event", {"SID: uuid:1"}, body.left(1024));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->status, 200);

    const auto get = httpRequest(server.port(), "GET", "/Event");
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->header("Allow"), "NOTIFY");

    const auto declaredTooLarge = httpRequest(server.port(), "NOTIFY", "/Event", {}, QByteArray(1025, 'y'));
    ASSERT_TRUE(declaredTooLarge.has_value());
    EXPECT_EQ(declaredTooLarge->status, 413);

    // A chunked body gives no length up front: the cap applies as it arrives.
    HttpTestConnection connection(server.port());
    const QByteArray piece(700, 'z');
    const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    ASSERT_TRUE(connection.send(requestText("NOTIFY", "/Event", {"Transfer-Encoding: chunked"}) + chunk +
                                chunk + "0\r\n\r\n"));
    const auto streamedTooLarge = connection.readReply();
    ASSERT_TRUE(streamedTooLarge.has_value());
    EXPECT_EQ(streamedTooLarge->status, 413);

    std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.first(), body.left(1024));
}

TEST_F(HttpServerTest, RefusesATargetHoldingARawNul)
{
    HttpTestConnection connection(m_server.port());
    static const char raw[] = "GET /file.bin\0.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(connection.send(QByteArray(raw, sizeof raw - 1)));
    const auto reply = connection.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(handledCount(), 0);

    // Escaped and query-carrying targets are still read whole.
    const auto plain = httpRequest(m_server.port(), "GET", "/file%2Ebin?x=1");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status, 200);
}

// Sends a kept-alive GET of `target` on the connected socket fd and answers the status of the
// reply (0: none within `wait`). The whole reply is read, so that the connection can ask again.
int keptAliveGet(int fd, const QByteArray& target, std::chrono::seconds wait)
{
    const QByteArray request = requestText("GET", target, {"Connection: keep-alive"});
    if (fd < 0 || ::send(fd, request.constData(), request.size(), MSG_NOSIGNAL) != request.size())
        return 0;
    const timeval timeout{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    QByteArray received;
    qsizetype headEnd = -1;
    qsizetype length = 0;
    while (headEnd < 0 || received.size() < headEnd + 4 + length) {
        char buffer[1024];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        received.append(buffer, count);
        if (headEnd < 0 && (headEnd = received.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = received.left(headEnd + 2).toLower();
            const qsizetype field = head.indexOf("\r\ncontent-length:");
            if (field >= 0) {
                const qsizetype start = field + 17;
                length = head.mid(start, head.indexOf("\r\n", start) - start).trimmed().toLongLong();
            }
        }
    }
    return received.startsWith("HTTP/1.") && received.size() > 12 ? received.mid(9, 3).toInt() : 0;
}

// A connection from 127.0.0.2, a second peer address on this machine (IPv6 may be off).
class SecondAddressConnection
{
public:
    explicit SecondAddressConnection(quint16 port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                          ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~SecondAddressConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Sends a GET of `target` and answers the status of the reply (0: none within 10 s). The
    // connection stays open, and keeps its slot, until the object goes.
    int get(const QByteArray& target) { return keptAliveGet(m_fd, target, 10s); }

private:
    int m_fd;
};

TEST(HttpServer, SharesConnectionSlotsFairlyAndAnswers503WhenFull)
{
    HttpServer server(QStringLiteral("Shared Server"));
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    server.setConnectionLimit(6);
    server.setPerAddressLimit(4);
    ASSERT_TRUE(server.start());

    // The server takes a slot when it accepts a connection, and several threads accept: of
    // connections opened at once, any may be the one beyond the limit. So each connection here
    // is answered before the next one opens, and all stay open.
    //
    // One address holds all it may with kept-alive connections: its next one is told 503, not
    // reset.
    std::vector<std::unique_ptr<HttpTestConnection>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<HttpTestConnection>(server.port()));
        ASSERT_TRUE(held.back()->send(requestText("GET", "/")));
        const auto reply = held.back()->readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
    }
    const auto refused = httpRequest(server.port(), "GET", "/");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->header("Connection"), "close");

    // Another address is still served, up to the limit of all connections.
    SecondAddressConnection first(server.port());
    EXPECT_EQ(first.get("/"), 200);
    SecondAddressConnection second(server.port());
    EXPECT_EQ(second.get("/"), 200);
    SecondAddressConnection third(server.port());
    EXPECT_EQ(third.get("/"), 503);

    // The held connections are served as usual.
    ASSERT_TRUE(held.front()->send(requestText("GET", "/")));
    const auto served = held.front()->readReply();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
}

TEST(HttpServer, ManyClientsOfOneAddressAreAnsweredNeverReset)
{
    HttpServer server(QStringLiteral("Busy Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    ASSERT_TRUE(server.start());

    // All connect first, then all ask: each gets a reply, 200 within the address's share.
    constexpr int kClients = HttpServer::kDefaultConnectionLimit;
    std::vector<std::unique_ptr<HttpTestConnection>> clients;
    for (int i = 0; i < kClients; ++i)
        clients.push_back(std::make_unique<HttpTestConnection>(server.port()));
    int served = 0;
    int refused = 0;
    for (auto& client : clients) {
        ASSERT_TRUE(client->send(requestText("GET", "/")));
        const auto reply = client->readReply();
        ASSERT_TRUE(reply.has_value());
        served += reply->status == 200;
        refused += reply->status == 503;
    }
    EXPECT_EQ(served, int(HttpServer::kDefaultPerAddressLimit));
    EXPECT_EQ(refused, kClients - served);
}

// Replies that wait (a handler that blocks, a stream whose producer has nothing yet) hold no
// polling thread: with three times as many of them as the server has polling threads at most,
// other clients are still served, and each waiting reply completes once it can.
TEST(HttpServer, WaitingRepliesDoNotHoldUpOtherClients)
{
    constexpr int kWaiting = 12;
    for (const bool mayBlock : {true, false}) {
        SCOPED_TRACE(mayBlock ? "handler may block" : "quick handler");
        HttpServer server(QStringLiteral("Waiting Server"));
        server.setLoopbackOnly(true);
        server.setHandlerMayBlock(mayBlock);
        std::mutex mutex;
        std::condition_variable changed;
        int blocked = 0;
        bool released = false;
        std::map<int, std::shared_ptr<QueueSource>> sources; // by the stream's number
        server.setHandler([&](const HttpRequest& request) {
            std::unique_lock lock(mutex);
            if (request.path() == "/wait") {
                ++blocked;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
                return HttpResponse::data("released");
            }
            if (request.path() == "/stream") {
                auto& source = sources[request.query().queryItemValue("n").toInt()];
                source = std::make_shared<QueueSource>();
                changed.notify_all();
                return HttpResponse::stream(source);
            }
            return HttpResponse::data("ok");
        });
        ASSERT_TRUE(server.start());

        std::vector<std::unique_ptr<HttpTestConnection>> streams;
        std::vector<std::unique_ptr<HttpTestConnection>> waits;
        for (int i = 0; i < kWaiting; ++i) {
            streams.push_back(std::make_unique<HttpTestConnection>(server.port()));
            ASSERT_TRUE(streams.back()->send(requestText("GET", "/stream?n=" + QByteArray::number(i))));
            if (mayBlock) {
                waits.push_back(std::make_unique<HttpTestConnection>(server.port()));
                ASSERT_TRUE(waits.back()->send(requestText("GET", "/wait")));
            }
        }
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kWait, [&] {
                return int(sources.size()) == kWaiting && blocked == int(waits.size());
            }));
        }
        for (const auto& [number, source] : sources)
            ASSERT_TRUE(source->waitUntilBlocked());

        for (int i = 0; i < 8; ++i) {
            const auto reply = httpRequest(server.port(), "GET", "/other");
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->body, "ok");
        }
        for (int i = 0; i < kWaiting; ++i) {
            sources[i]->write("piece " + QByteArray::number(i));
            sources[i]->finish();
        }
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        for (int i = 0; i < kWaiting; ++i) {
            const auto reply = streams[std::size_t(i)]->readReply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->body, "piece " + QByteArray::number(i));
        }
        for (const auto& wait : waits) {
            const auto reply = wait->readReply();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->body, "released");
        }
    }
}

// A connection from another address of the loopback network ("127.0.0.N") to a server listening
// on 127.0.0.1: each address is a host of its own to the server.
class HostConnection
{
public:
    HostConnection(const char* from, quint16 port, int receiveBuffer = 0)
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (m_fd >= 0 && (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                          ::connect(m_fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~HostConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    bool send(const QByteArray& bytes)
    {
        return m_fd >= 0 && ::send(m_fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
    }
    // Sends a kept-alive GET of `target` and answers the status of the reply (0: none within the
    // wait). The connection stays open, and keeps its slot, until the object goes.
    int get(const QByteArray& target)
    {
        return keptAliveGet(m_fd, target, std::chrono::duration_cast<std::chrono::seconds>(kWait));
    }
    // Whether the server has closed the connection, looked at without a request (a request keeps
    // the connection busy for a moment after its reply, which would change whose connection gives
    // way next). A connection gives way before the one that takes its slot is answered.
    bool closedByServer() const
    {
        pollfd polled{m_fd, POLLIN | POLLRDHUP, 0};
        if (m_fd < 0 || ::poll(&polled, 1, 0) < 0)
            return true;
        if (polled.revents & (POLLRDHUP | POLLHUP | POLLERR))
            return true;
        char byte = 0;
        return (polled.revents & POLLIN) && ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    }

private:
    int m_fd;
};

// Hosts other than the receiver fill every slot with idle kept-alive connections and open far
// more: the receiver is still served at once, as often as it asks, and the others keep the share
// they are allowed.
TEST(HttpServer, TheReceiverIsServedWhileOtherHostsFillEverySlot)
{
    HttpServer server(QStringLiteral("Receiver Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    server.setConnectionLimit(8);
    server.setPerAddressLimit(4);
    server.setReceiverReserve(2);
    // Nothing is cut off for being late here: only the room kept for the receiver lets it in.
    server.setRequestHeadTimeout(600);
    server.setKeepAliveTimeout(600);
    // Two receivers (a second device, or the same one from another address).
    const QHostAddress receiver(QStringLiteral("127.0.0.9"));
    const QHostAddress secondReceiver(QStringLiteral("127.0.0.8"));
    server.setReceiverCheck(
        [&](const QHostAddress& peer) { return peer == receiver || peer == secondReceiver; });
    ASSERT_TRUE(server.start());

    // Each connection is answered before the next opens, so that the order of acceptance is known.
    std::vector<std::unique_ptr<HostConnection>> held;
    auto open = [&](const char* from) {
        held.push_back(std::make_unique<HostConnection>(from, server.port()));
        return held.back()->get("/");
    };
    struct Step
    {
        const char* what;
        const char* from;
        int status;
    } const steps[] = {
        {"first host, its share", "127.0.0.2", 200},
        {"first host, its share", "127.0.0.2", 200},
        {"first host, its share", "127.0.0.2", 200},
        {"first host, its share", "127.0.0.2", 200},
        {"second host, up to the limit less the reserve", "127.0.0.3", 200},
        {"second host, up to the limit less the reserve", "127.0.0.3", 200},
        {"second host, into the reserve", "127.0.0.3", 503},
        {"third host, into the reserve", "127.0.0.4", 503},
        {"the receiver, in the reserve", "127.0.0.9", 200},
        {"the receiver, in the reserve", "127.0.0.9", 200},
        {"the receiver, an idle connection of another host gives way", "127.0.0.9", 200},
        {"the receiver, another gives way", "127.0.0.9", 200},
        {"the receiver, beyond its own share", "127.0.0.9", 503},
        {"another host, with every slot taken", "127.0.0.5", 503},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what) + " from " + step.from);
        EXPECT_EQ(open(step.from), step.status);
    }

    // A flood from many hosts beyond all the connections kept open is closed as it comes, rather
    // than left in the listen queue in front of the receiver.
    std::vector<std::unique_ptr<HostConnection>> flood;
    for (int host = 10; host < 40; ++host) {
        const QByteArray from = "127.0.0." + QByteArray::number(host);
        for (int i = 0; i < 4; ++i)
            flood.push_back(std::make_unique<HostConnection>(from.constData(), server.port()));
    }
    HostConnection second("127.0.0.8", server.port());
    EXPECT_EQ(second.get("/"), 200);
}

// A host other than the receiver that stops reading a reply loses its connection after the
// shorter idle time-out of others; the receiver keeps its own, also on a connection it opened
// before it was known as the receiver.
TEST(HttpServer, OtherHostsThatStopReadingLoseTheirConnection)
{
    HttpServer server(QStringLiteral("Stall Server"));
    server.setLoopbackOnly(true);
    std::mutex mutex;
    std::map<QString, std::shared_ptr<QueueSource>> sources; // by peer address
    std::condition_variable changed;
    server.setHandler([&](const HttpRequest& request) {
        if (request.path() == "/quick")
            return HttpResponse::data("ok");
        auto source = std::make_shared<QueueSource>();
        source->write(patterned(8 * 1024 * 1024));
        std::lock_guard lock(mutex);
        sources[request.peerAddress().toString()] = source;
        changed.notify_all();
        return HttpResponse::stream(source);
    });
    const QHostAddress receiver(QStringLiteral("127.0.0.9"));
    std::atomic<bool> known{false};
    server.setReceiverCheck([&](const QHostAddress& peer) { return known && peer == receiver; });
    server.setOtherPeerIdleTimeout(1);
    ASSERT_TRUE(server.start());

    // Small receive buffers: the server soon cannot send more.
    HostConnection other("127.0.0.2", server.port(), 4096);
    HostConnection theReceiver("127.0.0.9", server.port(), 4096);
    ASSERT_EQ(theReceiver.get("/quick"), 200); // not yet known as the receiver
    known = true;
    // The receiver stops reading first: were its time-out the shorter one, it would end first.
    ASSERT_TRUE(theReceiver.send(requestText("GET", "/stream")));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return sources.size() == 1; }));
    }
    ASSERT_TRUE(other.send(requestText("GET", "/stream")));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return sources.size() == 2; }));
    }
    EXPECT_TRUE(sources.at(QStringLiteral("127.0.0.2"))->waitUntilStopped());
    EXPECT_FALSE(sources.at(QStringLiteral("127.0.0.9"))->waitUntilStopped(0ms));
}

// The device streamed to is served whatever other hosts do, those that hold a stream's link
// among them: they go beyond the share of hosts that are not receivers, up to a bound that keeps
// room for the device (sharing it fairly among themselves), and give way to the device's new
// connections; the device's own connections never give way.
TEST(HttpServer, TheDeviceIsServedWhateverLinkHoldersDo)
{
    HttpServer server(QStringLiteral("Device Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    // Other hosts may hold 8, all hosts but the device 10 (the device's half of the reserve).
    server.setConnectionLimit(12);
    server.setPerAddressLimit(4);
    server.setReceiverReserve(4);
    server.setRequestHeadTimeout(600);
    server.setKeepAliveTimeout(600);
    const QHostAddress device(QStringLiteral("127.0.0.9"));
    server.setDeviceCheck([&](const QHostAddress& peer) { return peer == device; });
    // Holders of the link: the device and four more addresses.
    server.setReceiverCheck([&](const QHostAddress& peer) {
        return peer == device ||
               (peer.toIPv4Address() >= QHostAddress(QStringLiteral("127.0.0.2")).toIPv4Address() &&
                peer.toIPv4Address() <= QHostAddress(QStringLiteral("127.0.0.5")).toIPv4Address());
    });
    ASSERT_TRUE(server.start());

    std::vector<std::unique_ptr<HostConnection>> held;
    std::vector<HostConnection*> deviceConnections;
    std::vector<HostConnection*> othersConnections; // the first two addresses' of other hosts
    auto open = [&](const char* from) {
        held.push_back(std::make_unique<HostConnection>(from, server.port()));
        if (QByteArray(from) == "127.0.0.9")
            deviceConnections.push_back(held.back().get());
        if (QByteArray(from) == "127.0.0.20" || QByteArray(from) == "127.0.0.21")
            othersConnections.push_back(held.back().get());
        return held.back()->get("/");
    };
    struct Step
    {
        const char* what;
        const char* from;
        int count;
        int served;          // of `count` connections, the first `served` are answered 200, the rest 503
        int othersKept = -1; // then, of the other hosts' 8 connections, those still served (-1: not checked)
    } const steps[] = {
        {"other hosts, their share", "127.0.0.20", 4, 4},
        {"other hosts, their share", "127.0.0.21", 4, 4},
        {"other hosts, beyond their share", "127.0.0.22", 1, 0},
        {"a link holder, into the free slots beyond the other hosts' share", "127.0.0.2", 2, 2, 8},
        {"a link holder, in place of idle other hosts at the bound", "127.0.0.2", 2, 2, 6},
        {"a link holder, in place of idle other hosts", "127.0.0.3", 4, 4},
        // At the bound of all but the device (10): .2 and .3 hold 4 each.
        {"a link holder, in place of the last idle other hosts, then of a holder with two more", "127.0.0.4",
         4, 3, 0},
        {"a link holder, in place of holders with two more, until none holds two more", "127.0.0.5", 4, 2},
        {"the device, in its reserve, then in place of idle link holders", "127.0.0.9", 4, 4},
        {"a link holder, with the device holding its slots and the holders even", "127.0.0.5", 2, 0},
        {"another host, with every slot taken", "127.0.0.23", 1, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.what) + " from " + step.from);
        for (int i = 0; i < step.count; ++i)
            EXPECT_EQ(open(step.from), i < step.served ? 200 : 503) << "connection " << i;
        if (step.othersKept >= 0) {
            EXPECT_EQ(std::count_if(othersConnections.begin(), othersConnections.end(),
                                    [](HostConnection* connection) { return !connection->closedByServer(); }),
                      step.othersKept);
        }
    }
    // None of the device's connections gave way.
    ASSERT_EQ(deviceConnections.size(), 4u);
    for (HostConnection* connection : deviceConnections)
        EXPECT_EQ(connection->get("/"), 200);
}

// When the device needs room while other hosts still hold idle connections beside link holders
// that hold more, the other hosts' connections give way first; a link holder's only once they are
// gone.
TEST(HttpServer, TheDeviceTakesOtherHostsIdleSlotsBeforeLinkHolders)
{
    HttpServer server(QStringLiteral("Order Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    // Other hosts may hold 8, all hosts but the device 10.
    server.setConnectionLimit(12);
    server.setPerAddressLimit(4);
    server.setReceiverReserve(4);
    server.setRequestHeadTimeout(600);
    server.setKeepAliveTimeout(600);
    const QHostAddress device(QStringLiteral("127.0.0.9"));
    const QHostAddress firstHolder(QStringLiteral("127.0.0.2"));
    const QHostAddress secondHolder(QStringLiteral("127.0.0.3"));
    server.setDeviceCheck([&](const QHostAddress& peer) { return peer == device; });
    server.setReceiverCheck([&](const QHostAddress& peer) {
        return peer == device || peer == firstHolder || peer == secondHolder;
    });
    ASSERT_TRUE(server.start());

    auto openAll = [&](const char* from, int count) {
        std::vector<std::unique_ptr<HostConnection>> opened;
        for (int i = 0; i < count; ++i) {
            opened.push_back(std::make_unique<HostConnection>(from, server.port()));
            EXPECT_EQ(opened.back()->get("/"), 200) << from << ", connection " << i;
        }
        return opened;
    };
    auto stillServed = [](const std::vector<std::unique_ptr<HostConnection>>& connections) {
        return std::count_if(connections.begin(), connections.end(),
                             [](const auto& connection) { return connection->get("/") == 200; });
    };
    const auto others = openAll("127.0.0.20", 2);
    const auto holders = openAll("127.0.0.2", 4);
    const auto moreHolders = openAll("127.0.0.3", 4);
    // Two in the device's reserve, two in place of the other host's idle connections.
    const auto deviceConnections = openAll("127.0.0.9", 4);
    EXPECT_EQ(stillServed(others), 0);
    EXPECT_EQ(stillServed(holders), 4);
    EXPECT_EQ(stillServed(moreHolders), 4);
}

// A connection of the device counts as the device's once the device is known, also one opened
// before and idle since; a peer that stops holding the link loses its standing.
TEST(HttpServer, AConnectionsStandingFollowsItsPeer)
{
    HttpServer server(QStringLiteral("Standing Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    // Other hosts may hold 2, all hosts but the device 3.
    server.setConnectionLimit(4);
    server.setPerAddressLimit(4);
    server.setReceiverReserve(2);
    server.setRequestHeadTimeout(600);
    server.setKeepAliveTimeout(600);
    const QHostAddress device(QStringLiteral("127.0.0.9"));
    const QHostAddress holder(QStringLiteral("127.0.0.2"));
    std::atomic<bool> deviceKnown{false};
    std::atomic<bool> holderHoldsLink{true};
    server.setDeviceCheck([&](const QHostAddress& peer) { return deviceKnown && peer == device; });
    server.setReceiverCheck([&](const QHostAddress& peer) {
        return (deviceKnown && peer == device) || (holderHoldsLink && peer == holder);
    });
    ASSERT_TRUE(server.start());

    HostConnection early("127.0.0.9", server.port());
    ASSERT_EQ(early.get("/"), 200); // a host like any other so far
    deviceKnown = true;

    // The link holder fills what all but the device may hold; the device's early connection, idle
    // and counted as another host's until now, is not the one that gives way.
    std::vector<std::unique_ptr<HostConnection>> holders;
    for (int expected : {200, 200, 200, 503}) {
        holders.push_back(std::make_unique<HostConnection>("127.0.0.2", server.port()));
        EXPECT_EQ(holders.back()->get("/"), expected);
    }
    EXPECT_EQ(early.get("/"), 200);

    // The holder's connections count as other hosts' from their next request: two fit their share.
    holderHoldsLink = false;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(holders[std::size_t(i)]->get("/"), i < 2 ? 200 : 503) << "connection " << i;
}

// A request whose body never comes is cut off like a late head, and frees its slot; until then it
// waits for its peer like an idle connection, and gives way to the device.
TEST(HttpServer, RequestBodiesThatNeverComeAreCutOff)
{
    const QByteArray bodyless = "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
    {
        HttpServer server(QStringLiteral("Body Server"));
        server.setLoopbackOnly(true);
        server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
        server.setConnectionLimit(2);
        server.setRequestHeadTimeout(1);
        ASSERT_TRUE(server.start());
        // Two served, the third answered 503.
        std::vector<std::unique_ptr<HttpTestConnection>> waiting;
        for (int i = 0; i < 3; ++i) {
            waiting.push_back(std::make_unique<HttpTestConnection>(server.port()));
            ASSERT_TRUE(waiting.back()->send(bodyless));
        }
        for (const auto& connection : waiting)
            EXPECT_TRUE(connection->waitForClose(mv::test::scaled(10s)));
        EXPECT_TRUE(mv::test::waitUntil(
            [&] {
                const auto reply = httpRequest(server.port(), "GET", "/");
                return reply && reply->status == 200;
            },
            mv::test::scaled(10s)));
    }
    {
        HttpServer server(QStringLiteral("Body Server"));
        server.setLoopbackOnly(true);
        server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
        server.setConnectionLimit(3);
        server.setPerAddressLimit(2);
        server.setReceiverReserve(1);
        server.setRequestHeadTimeout(600);
        const QHostAddress device(QStringLiteral("127.0.0.9"));
        server.setReceiverCheck([&](const QHostAddress& peer) { return peer == device; });
        ASSERT_TRUE(server.start());
        HostConnection first("127.0.0.2", server.port());
        HostConnection second("127.0.0.2", server.port());
        ASSERT_TRUE(first.send(bodyless));
        ASSERT_TRUE(second.send(bodyless));
        HostConnection deviceFirst("127.0.0.9", server.port());
        EXPECT_EQ(deviceFirst.get("/"), 200);
        HostConnection deviceSecond("127.0.0.9", server.port());
        EXPECT_EQ(deviceSecond.get("/"), 200);
    }
}

// A kept-alive connection has the keep-alive time-out for its next request, not the shorter time
// a new connection has for its first one.
TEST(HttpServer, KeptAliveConnectionsWaitTheKeepAliveTimeOut)
{
    HttpServer server(QStringLiteral("Keep-Alive Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    server.setRequestHeadTimeout(1);
    server.setKeepAliveTimeout(static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(kWait).count()));
    ASSERT_TRUE(server.start());
    HttpTestConnection connection(server.port());
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first request" : "after a pause beyond the head time-out");
        if (i > 0)
            std::this_thread::sleep_for(2500ms); // the client's pause, not a condition
        ASSERT_TRUE(connection.send(requestText("GET", "/")));
        const auto reply = connection.readReply();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
    }
}

TEST(HttpServer, CutsOffRequestHeadsThatTrickleInAndIdleKeptAliveConnections)
{
    HttpServer server(QStringLiteral("Deadline Server"));
    server.setLoopbackOnly(true);
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    server.setRequestHeadTimeout(1);
    server.setKeepAliveTimeout(2);
    ASSERT_TRUE(server.start());

    // One header line every 300 ms keeps the connection busy, but never completes the head.
    HttpTestConnection slow(server.port());
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
        slow.send("X-Slow: " + QByteArray::number(i) + "\r\n");
        closed = slow.waitForClose(300ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // A kept-alive connection is served, then closed when it stays idle.
    HttpTestConnection idle(server.port());
    ASSERT_TRUE(idle.send(requestText("GET", "/")));
    const auto reply = idle.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(idle.waitForClose(10s));
}

TEST(HttpServer, ListensOnTheBoundIpv4AddressAndRefusesAnyOther)
{
    HttpServer server(QStringLiteral("Bound Server"));
    server.setHandler([](const HttpRequest&) { return HttpResponse::data("ok"); });
    server.setBindAddress(QHostAddress(QHostAddress::LocalHost));
    ASSERT_TRUE(server.start());
    const auto reply = httpRequest(server.port(), "GET", "/");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
    server.stop();

    // An address it cannot bind to alone is refused, rather than listening on every interface.
    server.setBindAddress(QHostAddress(QHostAddress::LocalHostIPv6));
    EXPECT_FALSE(server.start());
    EXPECT_FALSE(server.isRunning());
    EXPECT_FALSE(server.errorString().isEmpty());
}

TEST(HttpServer, ListensOnAllInterfacesAndReportsIpv4Peers)
{
    HttpServer server(QStringLiteral("Any Server"));
    QHostAddress peer;
    std::mutex mutex;
    server.setHandler([&](const HttpRequest& request) {
        std::lock_guard lock(mutex);
        peer = request.peerAddress();
        return HttpResponse::data("ok");
    });
    ASSERT_TRUE(server.start());
    ASSERT_NE(server.port(), 0);
    const auto reply = httpRequest(server.port(), "GET", "/");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "ok");
    std::lock_guard lock(mutex);
    EXPECT_EQ(peer, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(peer.protocol(), QAbstractSocket::IPv4Protocol);
}

} // namespace
