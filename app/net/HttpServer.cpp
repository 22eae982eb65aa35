#include "net/HttpServer.h"

#include "net/ByteRange.h"
#include "net/HttpStreamSource.h"

#include <QFile>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace mv {

namespace {

constexpr std::size_t kStreamBlockSize = 64 * 1024;
constexpr std::size_t kDiscardAllowance = 64 * 1024;

struct StreamContext;

} // namespace

// What the connection threads share with the server while it runs: a copy of the configuration,
// made at start, and the stream sources that may be blocked in read().
struct HttpServer::Runtime
{
    QByteArray tag; // "[name] "
    Handler handler;
    ReplyHook replyHook;
    RequestObserver observer;
    QList<QByteArray> methods;
    std::size_t maxBodySize = 0;

    std::mutex mutex;
    bool stopped = false;
    std::unordered_set<StreamContext*> streams;

    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)))
    {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        std::printf("%s%s\n", tag.constData(), text);
        std::fflush(stdout);
    }
};

namespace {

using Runtime = HttpServer::Runtime;

struct StreamContext
{
    Runtime* runtime;
    std::shared_ptr<HttpStreamSource> source;
};

// One request on a connection, from its first line until it is answered.
struct RequestState
{
    QByteArray target;
    std::optional<HttpRequest> request;
    QByteArray body;
    std::size_t bodyReceived = 0;
    bool bodyTooLarge = false;
    bool observed = false;
    bool answered = false;
};

// ---- Request details -------------------------------------------------------------------------

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* headers = static_cast<QList<HttpRequest::Header>*>(cls);
    headers->append({QByteArray(key), QByteArray(value ? value : "")});
    return MHD_YES;
}

HttpRequest makeRequest(MHD_Connection* connection, const char* method, const QByteArray& target,
                        const char* version)
{
    QList<HttpRequest::Header> headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &headers);
    QHostAddress peer;
    quint16 peerPort = 0;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info && info->client_addr) {
        const sockaddr* address = info->client_addr;
        peer = QHostAddress(address);
        if (address->sa_family == AF_INET)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        else if (address->sa_family == AF_INET6)
            peerPort = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    }
    return HttpRequest(QByteArray(method), target, QByteArray(version), std::move(headers), peer, peerPort);
}

void observe(Runtime* runtime, RequestState* state)
{
    if (state->observed || !runtime->observer)
        return;
    state->observed = true;
    try {
        runtime->observer(*state->request);
    } catch (const std::exception& error) {
        runtime->log("The request observer failed: %s", error.what());
    }
}

// ---- Bodies produced by callbacks ------------------------------------------------------------

ssize_t readStream(void* cls, uint64_t, char* buffer, size_t capacity)
{
    auto* context = static_cast<StreamContext*>(cls);
    const ssize_t count = context->source->read(buffer, capacity);
    if (count > 0)
        return std::min<ssize_t>(count, static_cast<ssize_t>(capacity));
    if (count == HttpStreamSource::kEnd)
        return MHD_CONTENT_READER_END_OF_STREAM;
    return MHD_CONTENT_READER_END_WITH_ERROR;
}

void freeStream(void* cls)
{
    auto* context = static_cast<StreamContext*>(cls);
    {
        std::lock_guard lock(context->runtime->mutex);
        context->runtime->streams.erase(context);
    }
    context->source->stop();
    delete context;
}

// The body of a headers-only reply: nothing (a declared length then breaks off the connection).
ssize_t readNothing(void*, uint64_t, char*, size_t)
{
    return MHD_CONTENT_READER_END_OF_STREAM;
}

// ---- Sending a reply -------------------------------------------------------------------------

// An open file chosen for a reply, closed unless handed to libmicrohttpd.
struct OpenFile
{
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    ~OpenFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opens the file of a file reply and applies the request's Range header. A file that cannot be
// served turns the reply into 404, an unsatisfiable range into 416.
void prepareFile(Runtime* runtime, const HttpRequest& request, HttpResponse& response, OpenFile& file)
{
    const QByteArray path = QFile::encodeName(response.filePath());
    const int fd = path.isEmpty() ? -1 : ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    struct stat info
    {
    };
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd < 0 && errno != ENOENT)
            runtime->log("Could not open %s: %s", path.constData(), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        response = HttpResponse::error(404);
        return;
    }
    file.fd = fd;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    file.offset = 0;
    file.length = size;
    response.setHeader("Accept-Ranges", "bytes");
    const bool rangeApplies = response.status() == 200 && (request.method() == "GET" || request.isHead()) &&
                              request.hasHeader("Range");
    if (!rangeApplies)
        return;
    const ByteRange::Selection selection = ByteRange::select(request.header("Range"), size);
    switch (selection.outcome) {
    case ByteRange::Outcome::Whole:
        break;
    case ByteRange::Outcome::Partial:
        file.offset = selection.first;
        file.length = selection.length();
        response.setStatus(206);
        response.setHeader("Content-Range", ByteRange::contentRange(selection, size));
        break;
    case ByteRange::Outcome::Unsatisfiable: {
        ::close(file.fd);
        file.fd = -1;
        HttpResponse refusal = HttpResponse::error(416);
        refusal.setHeader("Content-Range", ByteRange::unsatisfiedContentRange(size));
        for (const HttpResponse::Header& header : response.headers()) {
            if (header.first.compare("Content-Type", Qt::CaseInsensitive) != 0 &&
                !refusal.hasHeader(header.first))
                refusal.setHeader(header.first, header.second);
        }
        response = refusal;
        break;
    }
    }
}

MHD_Response* createResponse(Runtime* runtime, const HttpResponse& response, OpenFile& file)
{
    switch (response.kind()) {
    case HttpResponse::Kind::Data:
        return MHD_create_response_from_buffer(static_cast<size_t>(response.body().size()),
                                               const_cast<char*>(response.body().constData()),
                                               MHD_RESPMEM_MUST_COPY);
    case HttpResponse::Kind::File: {
        if (file.length == 0)
            return MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        MHD_Response* result = MHD_create_response_from_fd_at_offset64(file.length, file.fd, file.offset);
        if (result)
            file.fd = -1; // libmicrohttpd closes it
        return result;
    }
    case HttpResponse::Kind::Stream: {
        if (!response.streamSource())
            return MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
        auto* context = new StreamContext{runtime, response.streamSource()};
        MHD_Response* result = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockSize,
                                                                 &readStream, context, &freeStream);
        if (!result) {
            context->source->stop();
            delete context;
            return nullptr;
        }
        bool stopped = false;
        {
            std::lock_guard lock(runtime->mutex);
            stopped = runtime->stopped;
            if (!stopped)
                runtime->streams.insert(context);
        }
        if (stopped)
            context->source->stop();
        return result;
    }
    case HttpResponse::Kind::HeadersOnly: {
        const std::uint64_t size = response.declaredLength() < 0
                                       ? MHD_SIZE_UNKNOWN
                                       : static_cast<std::uint64_t>(response.declaredLength());
        return MHD_create_response_from_callback(size, 4096, &readNothing, nullptr, nullptr);
    }
    }
    return nullptr;
}

MHD_Result send(Runtime* runtime, MHD_Connection* connection, RequestState* state, HttpResponse response,
                bool applyHook)
{
    const HttpRequest& request = *state->request;
    OpenFile file;
    if (response.kind() == HttpResponse::Kind::File)
        prepareFile(runtime, request, response, file);
    if (applyHook && runtime->replyHook) {
        try {
            runtime->replyHook(request, response);
        } catch (const std::exception& error) {
            runtime->log("The reply hook failed: %s", error.what());
        }
    }

    MHD_Response* reply = createResponse(runtime, response, file);
    if (!reply) {
        runtime->log("Could not create the reply to %s %s.", request.method().constData(),
                     request.target().constData());
        return MHD_NO;
    }
    const bool unknownLength =
        response.kind() == HttpResponse::Kind::Stream ||
        (response.kind() == HttpResponse::Kind::HeadersOnly && response.declaredLength() < 0);
    if (unknownLength && request.isHead() && request.httpVersion() == MHD_HTTP_VERSION_1_1) {
        // libmicrohttpd 0.9.75 sends the closing "0" chunk even in reply to HEAD; ending the
        // connection keeps those bytes from being read as the start of the next reply.
        response.setHeader("Connection", "close");
    }
    for (const HttpResponse::Header& header : response.headers()) {
        if (header.first.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            header.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            runtime->log("Ignored the reply header %s: the server sets it.", header.first.constData());
            continue;
        }
        if (MHD_add_response_header(reply, header.first.constData(), header.second.constData()) != MHD_YES)
            runtime->log("Could not add the reply header %s.", header.first.constData());
    }
    state->answered = true;
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status()), reply);
    MHD_destroy_response(reply);
    return queued;
}

MHD_Result refuse(Runtime* runtime, MHD_Connection* connection, RequestState* state, int status)
{
    observe(runtime, state);
    HttpResponse response = HttpResponse::error(status);
    if (status == 405)
        response.setHeader("Allow", runtime->methods.join(", "));
    return send(runtime, connection, state, std::move(response), false);
}

// ---- libmicrohttpd callbacks -----------------------------------------------------------------

void* onRequestLine(void*, const char* uri, MHD_Connection*)
{
    auto* state = new RequestState;
    state->target = QByteArray(uri ? uri : "");
    return state;
}

void onCompleted(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode)
{
    delete static_cast<RequestState*>(*reqCls);
    *reqCls = nullptr;
}

void onLibraryLog(void* cls, const char* format, va_list arguments)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
    static_cast<Runtime*>(cls)->log("%s", text);
}

MHD_Result onAccess(void* cls, MHD_Connection* connection, const char* url, const char* method,
                    const char* version, const char* uploadData, size_t* uploadDataSize, void** reqCls)
{
    auto* runtime = static_cast<Runtime*>(cls);
    auto* state = static_cast<RequestState*>(*reqCls);
    if (!state) {
        state = new RequestState;
        state->target = QByteArray(url ? url : "");
        *reqCls = state;
    }
    if (state->answered) {
        *uploadDataSize = 0;
        return MHD_YES;
    }

    if (!state->request) {
        // The headers are in: refuse what the server does not take before any body is read.
        state->request = makeRequest(connection, method, state->target, version);
        const HttpRequest& request = *state->request;
        if (!runtime->methods.contains(request.method()))
            return refuse(runtime, connection, state, 405);
        if (request.path().isEmpty())
            return refuse(runtime, connection, state, 404);
        if (request.hasHeader("Content-Length")) {
            bool ok = false;
            const qulonglong length = request.header("Content-Length").trimmed().toULongLong(&ok);
            if (ok && length > runtime->maxBodySize)
                return refuse(runtime, connection, state, 413);
        }
        return MHD_YES;
    }

    if (*uploadDataSize > 0) {
        const std::size_t received = *uploadDataSize;
        *uploadDataSize = 0;
        state->bodyReceived += received;
        if (!state->bodyTooLarge && state->bodyReceived > runtime->maxBodySize) {
            state->bodyTooLarge = true;
            state->body = QByteArray();
        }
        if (!state->bodyTooLarge) {
            state->body.append(uploadData, static_cast<qsizetype>(received));
        } else if (state->bodyReceived > runtime->maxBodySize * 4 + kDiscardAllowance) {
            // libmicrohttpd cannot answer in the middle of a body: the excess of a body without a
            // declared length is read and dropped, and 413 sent at its end; a body far beyond the
            // limit closes the connection instead.
            runtime->log("Closed a connection whose request body exceeded the limit of %zu bytes.",
                         runtime->maxBodySize);
            return MHD_NO;
        }
        return MHD_YES;
    }

    if (state->bodyTooLarge)
        return refuse(runtime, connection, state, 413);
    state->request->setBody(std::move(state->body));
    observe(runtime, state);
    HttpResponse response = HttpResponse::error(404);
    if (runtime->handler) {
        try {
            response = runtime->handler(*state->request);
        } catch (const std::exception& error) {
            runtime->log("The handler failed on %s %s: %s", state->request->method().constData(),
                         state->request->target().constData(), error.what());
            response = HttpResponse::error(500);
        }
    }
    return send(runtime, connection, state, std::move(response), true);
}

} // namespace

HttpServer::HttpServer(QString name) : m_name(std::move(name)) {}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void HttpServer::setReplyHook(ReplyHook hook)
{
    m_replyHook = std::move(hook);
}

void HttpServer::setRequestObserver(RequestObserver observer)
{
    m_observer = std::move(observer);
}

void HttpServer::setAllowedMethods(QList<QByteArray> methods)
{
    m_methods = std::move(methods);
}

void HttpServer::setMaxBodySize(std::size_t bytes)
{
    m_maxBodySize = bytes;
}

void HttpServer::setLoopbackOnly(bool loopbackOnly)
{
    m_loopbackOnly = loopbackOnly;
}

void HttpServer::setBindAddress(const QHostAddress& address)
{
    m_bindAddress = address;
}

void HttpServer::setIdleTimeout(unsigned seconds)
{
    m_idleTimeout = seconds;
}

void HttpServer::setConnectionLimit(unsigned connections)
{
    m_connectionLimit = connections;
}

bool HttpServer::start(quint16 port)
{
    if (m_daemon)
        return true;
    auto runtime = std::make_unique<Runtime>();
    runtime->tag = "[" + m_name.toUtf8() + "] ";
    runtime->handler = m_handler;
    runtime->replyHook = m_replyHook;
    runtime->observer = m_observer;
    runtime->methods = m_methods;
    runtime->maxBodySize = m_maxBodySize;
    m_stopping = false;

    const unsigned baseFlags =
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
    auto startDaemon = [&](unsigned flags, const sockaddr* address) {
        Runtime* shared = runtime.get();
        if (address) {
            return MHD_start_daemon(flags, port, nullptr, nullptr, &onAccess, shared,
                                    MHD_OPTION_EXTERNAL_LOGGER, &onLibraryLog, shared,
                                    MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, shared,
                                    MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, shared,
                                    MHD_OPTION_CONNECTION_TIMEOUT, m_idleTimeout, MHD_OPTION_CONNECTION_LIMIT,
                                    m_connectionLimit, MHD_OPTION_SOCK_ADDR, address, MHD_OPTION_END);
        }
        return MHD_start_daemon(flags, port, nullptr, nullptr, &onAccess, shared, MHD_OPTION_EXTERNAL_LOGGER,
                                &onLibraryLog, shared, MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, shared,
                                MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, shared,
                                MHD_OPTION_CONNECTION_TIMEOUT, m_idleTimeout, MHD_OPTION_CONNECTION_LIMIT,
                                m_connectionLimit, MHD_OPTION_END);
    };

    MHD_Daemon* daemon = nullptr;
    bool isIPv4 = false;
    const quint32 bindAddress = m_bindAddress.toIPv4Address(&isIPv4);
    if (!m_bindAddress.isNull() && !isIPv4) {
        // Listening on every interface instead would widen what the owner asked for.
        m_errorString = QStringLiteral("The %1 can listen only on an IPv4 address, not on %2.")
                            .arg(m_name, m_bindAddress.toString());
        runtime->log("Cannot listen on %s: not an IPv4 address.", qPrintable(m_bindAddress.toString()));
        return false;
    }
    if (m_loopbackOnly || isIPv4) {
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_port = htons(port);
        loopback.sin_addr.s_addr = htonl(isIPv4 ? bindAddress : INADDR_LOOPBACK);
        daemon = startDaemon(baseFlags, reinterpret_cast<const sockaddr*>(&loopback));
    } else {
        daemon = startDaemon(baseFlags | MHD_USE_DUAL_STACK, nullptr);
        if (!daemon) {
            runtime->log("Could not listen on IPv6 and IPv4; trying IPv4 only.");
            daemon = startDaemon(baseFlags, nullptr);
        }
    }
    if (!daemon) {
        m_errorString = QStringLiteral("The %1 could not listen on port %2.").arg(m_name).arg(port);
        runtime->log("Could not listen on port %u.", static_cast<unsigned>(port));
        return false;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    m_port = info ? info->port : port;
    m_daemon = daemon;
    m_runtime = std::move(runtime);
    m_errorString.clear();
    m_runtime->log("Listening on port %u%s%s.", static_cast<unsigned>(m_port),
                   isIPv4 ? " of " : (m_loopbackOnly ? " (loopback only)" : ""),
                   isIPv4 ? m_bindAddress.toString().toUtf8().constData() : "");
    return true;
}

void HttpServer::stop()
{
    if (!m_daemon)
        return;
    m_stopping = true;
    {
        // Wake every blocked producer, and have the ones made from now on end at once.
        std::lock_guard lock(m_runtime->mutex);
        m_runtime->stopped = true;
        for (StreamContext* context : m_runtime->streams)
            context->source->stop();
    }
    // Closes the listening socket and every connection and joins their threads.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_runtime->log("Stopped.");
    m_runtime.reset();
    m_port = 0;
    m_stopping = false;
}

} // namespace mv
