#include "renderers/UpnpHttpClient.h"

#include "support/TestUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A host on 127.0.0.1 that answers one request with an endless chunked body, as fast as the
// client takes it; it stops when the client has stopped reading for two seconds or closed.
class EndlessBodyHost
{
public:
    EndlessBodyHost()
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
    ~EndlessBodyHost()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    qint64 sent() const { return m_sent.load(); }
    bool done() const { return m_done.load(); }

private:
    void serve()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        if (fd < 0) {
            m_done = true;
            return;
        }
        char request[4096];
        [[maybe_unused]] const ssize_t ignored = ::recv(fd, request, sizeof request, 0);
        timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
        const QByteArray piece(64 * 1024, 'x');
        const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
        // Bounded so that a client that reads everything ends the test too.
        while (m_sent < kCeiling) {
            const ssize_t count = ::send(fd, out.constData(), out.size(), MSG_NOSIGNAL);
            if (count <= 0)
                break;
            m_sent += count;
            out = chunk;
        }
        ::close(fd);
        m_done = true;
    }

    static constexpr qint64 kCeiling = 4LL * 1024 * 1024 * 1024;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<qint64> m_sent{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(UpnpHttpClient, StopsReadingAnEndlessBodyAtTheLimit)
{
    EndlessBodyHost host;
    auto client = std::make_unique<mv::UpnpHttpClient>();
    mv::UpnpHttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/description.xml").arg(host.port()));
    request.timeoutMs = 10000;
    request.maxResponseSize = 1024 * 1024;
    std::optional<mv::UpnpHttpResponse> answer;
    client->send(request, [&](const mv::UpnpHttpResponse& response) { answer = response; });
    ASSERT_TRUE(mv::test::waitUntil([&] { return answer.has_value(); }, 20s));
    EXPECT_EQ(answer->error.kind, UPPError::TooLarge);
    EXPECT_TRUE(answer->body.isEmpty());

    // Nothing reads on behind the answer: the host is stopped by a closed or stalled connection
    // after little more than the limit plus the socket buffers.
    ASSERT_TRUE(mv::test::waitUntil([&] { return host.done(); }, 30s));
    EXPECT_LT(host.sent(), 64LL * 1024 * 1024);
    EXPECT_EQ(client->pendingCount(), 0);
}

} // namespace
