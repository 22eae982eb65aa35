/*
 * Tests the HTTP client used to reach UPnP devices and its incremental reply parser. Hosts are
 * real loopback sockets served on a background thread: LoopbackHost accepts one connection, reads
 * the request and hands the socket to an answer function, while EndlessBodyHost and ScriptedHost
 * build on it to stream endless or slow replies, counting bytes sent and noting when the client
 * closes. Client tests send one request, wait on the event loop for its callback, then check the
 * error kind, the time taken, the pending count and that the connection was closed. Parser tests
 * feed each canned reply whole and byte by byte and expect the same state.
 */
#include "renderers/UpnpHttpClient.h"
#include "renderers/UpnpHttpReplyParser.h"

#include "support/TestUtils.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Answers the first connection to 127.0.0.1 at a port the system picks: reads the request, then
// hands the connection to `answer` on a thread of its own, and closes it when that returns.
class LoopbackHost
{
public:
    // Binds port 0 on loopback so the system picks one, reads it back with getsockname, and starts
    // the thread only after m_port is set.
    explicit LoopbackHost(std::function<void(int fd)> answer) : m_answer(std::move(answer))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(m_listener, 4);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The listener is shut down before the join: serve may still be blocked in accept when no
    // client came, and the join waits for it.
    ~LoopbackHost()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    bool done() const { return m_done.load(); }

private:
    void serve()
    {
        // Serves one connection only; whether accept succeeds or fails, done is set afterwards.
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd >= 0) {
            char request[4096];
            // The request is read once, up to 4096 bytes, and thrown away.
            [[maybe_unused]] const ssize_t ignored = ::recv(fd, request, sizeof request, 0);
            m_answer(fd);
            ::close(fd);
        }
        // Set only after the answer has returned and the socket is closed, so done means the host
        // has stopped sending.
        m_done = true;
    }

    std::function<void(int fd)> m_answer;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// A host that answers with an endless chunked body, as fast as the client takes it; it stops when
// the client has stopped reading for two seconds or closed.
class EndlessBodyHost
{
public:
    quint16 port() const { return m_host.port(); }
    qint64 sent() const { return m_sent.load(); }
    bool done() const { return m_host.done(); }

private:
    void answer(int fd)
    {
        // With a 2 s send timeout, a client that stops reading makes send fail, which ends the
        // loop; MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
        const QByteArray piece(64 * 1024, 'x');
        // 64 KiB is 0x10000, so every chunk starts with the size line "10000".
        const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        // Bounded so that a client that reads everything ends the test too.
        while (m_sent < kCeiling) {
            const ssize_t count = ::send(fd, out.constData(), out.size(), MSG_NOSIGNAL);
            if (count <= 0)
                break;
            m_sent += count;
            out = chunk;
        }
    }

    // 4 GiB, far beyond anything the client should take.
    static constexpr qint64 kCeiling = 4LL * 1024 * 1024 * 1024;
    std::atomic<qint64> m_sent{0};
    LoopbackHost m_host{[this](int fd) { answer(fd); }}; // last: its thread ends before the rest goes
};

TEST(UpnpHttpClient, StopsReadingAnEndlessBodyAtTheLimit)
{
    EndlessBodyHost host;
    auto client = std::make_unique<mv::UpnpHttpClient>();
    mv::UpnpHttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/description.xml").arg(host.port()));
    request.timeoutMs = 10000;
    // The limit is 1 MiB, so the client must give up long before the host's ceiling.
    request.maxResponseSize = 1024 * 1024;
    std::optional<mv::UpnpHttpResponse> answer;
    client->send(request, [&](const mv::UpnpHttpResponse& response) { answer = response; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return answer.has_value(); }, 20s));
    EXPECT_EQ(answer->error.kind, UPPError::TooLarge);
    EXPECT_TRUE(answer->body.isEmpty());

    // Nothing reads on behind the answer: the host is stopped by a closed or stalled connection
    // after little more than the limit plus the socket buffers.
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.done(); }, 30s));
    // 64 MiB leaves room for the 1 MiB limit plus socket buffers; more would mean the client kept
    // reading after answering.
    EXPECT_LT(host.sent(), 64LL * 1024 * 1024);
    EXPECT_EQ(client->pendingCount(), 0);
}

// ---- The reply parser

using Parser = mv::UpnpHttpReplyParser;

// Every reply fed whole, then one byte at a time: the same outcome.
TEST(UpnpHttpReplyParser, RepliesWholeOrByteByByte)
{
    struct Case
    {
        const char* name;
        QByteArray bytes;
        bool closes; // the peer closes after the bytes
        Parser::State state;
        int status;
        QByteArray body;
        bool head = false;
    };
    // One header line longer than kMaxHeadBytes that never ends.
    const QByteArray longHead = "HTTP/1.1 200 OK\r\nX: " + QByteArray(Parser::kMaxHeadBytes, 'a');
    QByteArray manyHeaders = "HTTP/1.1 200 OK\r\n";
    // The loop runs to kMaxHeaders inclusive, giving one header over the limit.
    for (int i = 0; i <= Parser::kMaxHeaders; ++i)
        manyHeaders += "X-" + QByteArray::number(i) + ": 1\r\n";
    // The parser is built with a 64-byte limit, so a declared length of 65, a chunk size of
    // fffffffffff and a 65-byte body read to the close are TooLarge. Bytes past Content-Length are
    // ignored, a 100 Continue is skipped for the 403 after it, and a reply to HEAD is complete
    // without its 99 bytes.
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, Parser::State::Complete,
         200, "hello"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\n2\r\nlo\r\n0\r\nT: 1\r\n\r\n",
         false, Parser::State::Complete, 200, "hello"},
        {"to the end of the connection", "HTTP/1.0 200 OK\nServer: x\n\nhello", true, Parser::State::Complete,
         200, "hello"},
        {"interim reply first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", false,
         Parser::State::Complete, 403, ""},
        {"folded header", "HTTP/1.1 204 No Content\r\nX: a\r\n b\r\n\r\n", false, Parser::State::Complete,
         204, ""},
        {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", false, Parser::State::Complete,
         200, "", true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", true, Parser::State::Invalid, 0,
         ""},
        {"endless head", longHead, false, Parser::State::Invalid, 0, ""},
        {"too many headers", manyHeaders + "\r\n", false, Parser::State::Invalid, 0, ""},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, Parser::State::Invalid, 0, ""},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, Parser::State::Invalid, 0, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
         Parser::State::Invalid, 0, ""},
        {"declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", false,
         Parser::State::TooLarge, 0, ""},
        {"chunk over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n",
         false, Parser::State::TooLarge, 0, ""},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
         Parser::State::Invalid, 0, ""},
        {"body to the end over the limit", "HTTP/1.1 200 OK\r\n\r\n" + QByteArray(65, 'x'), false,
         Parser::State::TooLarge, 0, ""},
    };
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", whole"));
            Parser parser(64, c.head);
            if (byteByByte) {
                // Feeding stops once the state leaves NeedMore, so bytes after a finished reply,
                // such as EXTRA, are not fed.
                for (qsizetype i = 0; i < c.bytes.size() && parser.state() == Parser::State::NeedMore; ++i)
                    parser.feed(c.bytes.mid(i, 1));
            } else {
                parser.feed(c.bytes);
            }
            // A close ends a body read to the end of the connection and makes a reply cut short
            // invalid.
            if (c.closes)
                parser.connectionClosed();
            ASSERT_EQ(parser.state(), c.state) << parser.error().toStdString();
            if (c.state != Parser::State::Complete)
                continue;
            EXPECT_EQ(parser.status(), c.status);
            EXPECT_EQ(parser.body(), c.body);
        }
    }
}

// ---- Misbehaving hosts

// A host on 127.0.0.1 that answers one request with `head` and then `piece` every `interval`
// (forever), and notes when the client closed the connection.
class ScriptedHost
{
public:
    ScriptedHost(QByteArray head, QByteArray piece, std::chrono::milliseconds interval)
        : m_head(std::move(head)), m_piece(std::move(piece)), m_interval(interval)
    {}
    // The flag is set in the destructor's body, which runs before members are destroyed, so the
    // answer loop sees it within one interval and m_host's destructor can join.
    ~ScriptedHost() { m_stop = true; }
    quint16 port() const { return m_host.port(); }
    bool closedByClient() const { return m_closed.load(); }
    qint64 sent() const { return m_sent.load(); }

private:
    void answer(int fd)
    {
        // The head goes out first, then the piece on every later turn.
        QByteArray out = m_head;
        while (!m_stop) {
            if (!out.isEmpty()) {
                // MSG_DONTWAIT keeps a full buffer from blocking the loop; the send is just
                // skipped until the next turn, so stop and close are still checked.
                const ssize_t count = ::send(fd, out.constData(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (count > 0)
                    m_sent += count;
            }
            // The client's close shows as readable with nothing to read (or an error).
            pollfd watch{fd, POLLIN, 0};
            // The poll doubles as the pause between pieces: it waits up to one interval.
            if (::poll(&watch, 1, int(m_interval.count())) > 0) {
                char byte;
                if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                    m_closed = true;
                    break;
                }
            }
            out = m_piece;
        }
    }

    QByteArray m_head;
    QByteArray m_piece;
    std::chrono::milliseconds m_interval;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::atomic<qint64> m_sent{0};
    LoopbackHost m_host{[this](int fd) { answer(fd); }}; // last: its thread ends before the rest goes
};

// Each misbehaviour ends the request with an error within its bound, and the connection is closed
// by us at once: the host sees the close long before its own patience ends.
TEST(UpnpHttpClient, MisbehavingHostsAreCutOffAndTheirConnectionsClosed)
{
    struct Case
    {
        const char* name;
        QByteArray head;
        QByteArray piece;
        std::chrono::milliseconds interval;
        UPPError::Kind kind;
        int withinMs;
    };
    // With a 1500 ms timeout and a 64 KiB limit: a fast endless head gives Transport, a header
    // growing one byte per 100 ms gives Timeout, a 100 MB declared length and endless 0x400-byte
    // chunks give TooLarge, and a promised body that never comes gives Timeout.
    const Case cases[] = {
        {"an endless head, fast", "HTTP/1.1 200 OK\r\n", QByteArray(1000, 'x'), 1ms, UPPError::Transport,
         2000},
        {"an endless head, one byte at a time", "HTTP/1.1 200 OK\r\nX: ", "y", 100ms, UPPError::Timeout,
         3000},
        {"a declared body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n",
         QByteArray(1000, 'x'), 1ms, UPPError::TooLarge, 2000},
        {"an endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "400\r\n" + QByteArray(1024, 'z') + "\r\n", 1ms, UPPError::TooLarge, 3000},
        {"a body that never comes",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
         {},
         100ms,
         UPPError::Timeout,
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost host(c.head, c.piece, c.interval);
        mv::UpnpHttpClient client;
        mv::UpnpHttpRequest request;
        request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/query/media-player").arg(host.port()));
        request.timeoutMs = 1500;
        request.maxResponseSize = 64 * 1024;
        std::optional<mv::UpnpHttpResponse> answer;
        QElapsedTimer clock;
        clock.start();
        client.send(request, [&](const mv::UpnpHttpResponse& response) { answer = response; });
        ASSERT_TRUE(mv::test::waitUntil([&] { return answer.has_value(); }, 10s));
        // Each bound leaves slack over the 1500 ms timeout for the cases that must wait it out.
        EXPECT_LT(clock.elapsed(), c.withinMs);
        EXPECT_EQ(answer->error.kind, c.kind) << answer->error.description.toStdString();
        EXPECT_EQ(client.pendingCount(), 0);
        ASSERT_TRUE(mv::test::waitUntil([&] { return host.closedByClient(); }, 2s))
            << "the connection stays open";
        // 16 MiB caps what the host got out before the client cut it off.
        EXPECT_LT(host.sent(), 16LL * 1024 * 1024);
    }
}

TEST(UpnpHttpClient, AbortClosesTheConnectionAndCallsNothing)
{
    // The header line never ends, so the request stays pending until it is aborted.
    ScriptedHost host("HTTP/1.1 200 OK\r\nX: ", "y", 50ms);
    mv::UpnpHttpClient client;
    mv::UpnpHttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(host.port()));
    bool called = false;
    client.send(request, [&](const mv::UpnpHttpResponse&) { called = true; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.sent() > 0; }, 5s));
    client.abortAll();
    EXPECT_EQ(client.pendingCount(), 0);
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.closedByClient(); }, 2s));
    // The spin gives a late callback time to show before checking that none came.
    mv::test::spinEventLoop(200ms);
    EXPECT_FALSE(called);
}

TEST(UpnpHttpClient, RequestLinesCannotBeBrokenByHeaderValues)
{
    mv::UpnpHttpRequest request;
    request.method = "SUBSCRIBE";
    request.url = QUrl(QStringLiteral("http://10.0.0.2:8080/event?x=1"));
    // The SID value carries CRLF and a made-up header.
    request.headers = {{"HOST", "10.0.0.2:8080"}, {"SID", "uuid:1\r\nEvil: yes"}};
    const QByteArray bytes = mv::UpnpHttpClient::requestBytes(request);
    // The request line keeps the path and query; the given HOST comes first, and the CRLF in the
    // SID must not start a line of its own.
    EXPECT_TRUE(bytes.startsWith("SUBSCRIBE /event?x=1 HTTP/1.1\r\nHOST: 10.0.0.2:8080\r\n"))
        << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("\r\nEvil")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("Host: ")) << "the given HOST replaces the made one";
    // Every request ends with Connection: close and the blank line after the headers.
    EXPECT_TRUE(bytes.endsWith("Connection: close\r\n\r\n"));
}

} // namespace
