#include "net/HttpServer.h"

#include "net/ByteRange.h"
#include "net/ConnectionAdmission.h"
#include "net/HttpStreamSource.h"

#include <QFile>
#include <QHostAddress>
#include <QThreadPool>

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace mv {

namespace {

constexpr std::size_t kStreamBlockSize = 64 * 1024;
// A stream's pump reads ahead of the client by at most this much.
constexpr qsizetype kStreamReadAhead = 256 * 1024;
// Idle worker threads stay this long for the next request.
constexpr int kWorkerExpiryMs = 60 * 1000;
// Threads that poll the connections: one per core the process may run on, two to this many.
constexpr unsigned kMaxPollingThreads = 4;
constexpr std::size_t kDiscardAllowance = 64 * 1024;
// Each connection's memory for its request head and the head of its reply: a request head larger
// than about half of it is refused. libmicrohttpd clears all of it after every request of a
// kept-alive connection, so it is kept to what requests need.
constexpr std::size_t kConnectionMemory = 16 * 1024;
// Refusals are logged at most this often (a flood must not flood the log as well).
constexpr auto kRefusalLogInterval = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

struct StreamContext;

using Standing = ConnectionAdmission::Standing;
using ConnectionId = ConnectionAdmission::Id;

// One open connection, from its acceptance until it is closed.
struct ConnectionSlot
{
    ConnectionId id = 0; // never used twice in a run
    int fd = -1;
    // The peer's address and holder as connections are counted by (IPv4-mapped ones as plain
    // IPv4), worked out before the runtime's lock is taken.
    ConnectionAdmission::PeerKeys keys;
    // Both ends of the connection, read once when it is accepted (a request of a kept-alive
    // connection makes no system call for them).
    QHostAddress peerAddress;
    quint16 peerPort = 0;
    QHostAddress localAddress;
    quint16 localPort = 0;
    // The peer's standing and whether the connection is served (not answered 503), as the
    // runtime's admission holds them, for reading without the lock: judged as the connection is
    // accepted and again as each request head arrives; a served connection may give way to another
    // (the device's, or a link holder's), and a refused one be served after all once its peer has
    // become a receiver. Changed under the runtime's lock only.
    std::atomic<Standing> standing{Standing::Other};
    std::atomic<bool> admitted{false};
    // The path of the request being answered (empty between requests), under the runtime's lock.
    QString requestPath;
    // The path of the last reply that was handed whole to the socket, until the next request is
    // answered: the socket may still hold megabytes of it for a peer that reads slowly. Under the
    // runtime's lock.
    QString sentPath;
    // The time by which the next complete request head, or the body of the request, must be in
    // (kNoDeadline while a request is served); set by the connection's polling thread without the
    // runtime's lock.
    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> deadline{kNoDeadline};
    bool cutOff = false;
    // Whether the connection's idle time-out was shortened (set by its polling thread).
    bool idleLimited = false;
};

} // namespace

// What the polling and worker threads share with the server while it runs: a copy of the
// configuration, made at start, the worker threads and the stream sources that may be blocked in
// read().
struct HttpServer::Runtime
{
    QByteArray tag; // "[name] "
    Handler handler;
    ReplyHook replyHook;
    RequestObserver observer;
    QList<QByteArray> methods;
    std::size_t maxBodySize = 0;
    bool handlerMayBlock = true;

    unsigned connectionLimit = 0;
    unsigned perAddressLimit = 0;
    // Connections kept open at once (served or waiting to be told 503), in all and per address;
    // beyond them a connection from a host other than a receiver is closed as it is accepted.
    unsigned acceptLimit = 0;
    unsigned perAddressAcceptLimit = 0;
    ReceiverCheck receiverCheck;
    DeviceCheck deviceCheck;
    // The idle time after which a connection is closed, and that of another host's connection (a
    // reply it does not read).
    unsigned idleTimeout = 0;
    unsigned otherIdleTimeout = 0;
    std::chrono::seconds headTimeout{0};
    std::chrono::seconds keepAliveTimeout{0};

    std::mutex mutex;
    bool stopped = false;
    std::unordered_set<StreamContext*> streams;
    // Open connections, and those kept open per peer address, under the mutex.
    std::unordered_map<ConnectionId, ConnectionSlot*> connections;
    std::unordered_map<ConnectionAdmission::Key, unsigned, ConnectionAdmission::KeyHash> acceptedPerAddress;
    ConnectionId lastConnectionId = 0;
    // Which connections are served (made at start), under the mutex.
    std::unique_ptr<ConnectionAdmission> admission;
    unsigned refusedSinceLog = 0;
    unsigned cutOffSinceLog = 0;
    unsigned closedSinceLog = 0;
    unsigned gaveWaySinceLog = 0;
    Clock::time_point lastRefusalLog{};

    // Closes connections whose request head is late.
    std::thread watchdog;
    std::condition_variable watchdogWake;

    // Run the handlers and the stream pumps, off the polling threads; idle ones are kept for the
    // next request. Jobs are taken only until the server stops.
    QThreadPool workers;
    std::mutex jobsMutex;
    bool acceptingJobs = true;

    // Whether `peer` passes the owner's check (without one, no peer does).
    bool passes(const std::function<bool(const QHostAddress&)>& check, const char* what,
                const QHostAddress& peer) const
    {
        if (!check || peer.isNull())
            return false;
        try {
            return check(peer);
        } catch (const std::exception& error) {
            log("The %s check failed: %s", what, error.what());
            return false;
        }
    }

    // Whether `peer` is the device streamed to (without a device check: any receiver).
    bool isDevice(const QHostAddress& peer) const
    {
        return deviceCheck ? passes(deviceCheck, "device", peer) : passes(receiverCheck, "receiver", peer);
    }

    // The standing of `peer`, by the owner's checks. Never called under the runtime's lock.
    Standing standingOf(const QHostAddress& peer) const
    {
        if (isDevice(peer))
            return Standing::Device;
        if (deviceCheck && passes(receiverCheck, "receiver", peer))
            return Standing::LinkHolder;
        return Standing::Other;
    }

    bool runLater(std::function<void()> job)
    {
        std::lock_guard lock(jobsMutex);
        if (!acceptingJobs)
            return false;
        workers.start(std::move(job));
        return true;
    }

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

// A stream reply. Its pump, a worker of its own, reads the source ahead of the client; the
// connection is suspended while the client has taken everything read so far, and resumed by the
// pump when more comes (or the body ends). The polling thread never waits for the source.
struct StreamContext
{
    Runtime* runtime = nullptr;
    std::shared_ptr<HttpStreamSource> source;
    MHD_Connection* connection = nullptr; // set when the reply is queued
    QString requestPath;                  // the path of the request it answers

    std::mutex mutex;
    std::condition_variable changed;
    QByteArray pending; // read by the pump, not yet sent from `sent` on
    qsizetype sent = 0;
    bool pumping = false;
    bool ended = false;
    bool failed = false;
    bool waiting = false; // the connection is suspended until the pump has more
    bool halted = false;  // the reply is gone or the server stops

    // Ends the pump (a blocked read() returns).
    void halt()
    {
        {
            std::lock_guard lock(mutex);
            halted = true;
        }
        changed.notify_all();
        source->stop();
    }
};

// What libmicrohttpd holds as the stream's closure: the pump holds the context as well.
using StreamHandle = std::shared_ptr<StreamContext>;

// A reply made off the polling thread, queued once the connection is resumed.
struct PreparedReply
{
    MHD_Response* reply = nullptr; // null: the connection is closed
    unsigned status = 0;
    StreamContext* stream = nullptr;
};

// One request on a connection, from its first line until it is answered.
struct RequestState
{
    QByteArray target;
    // Where libmicrohttpd keeps the target in its buffer of the request line (see hasRawNul).
    const char* rawTarget = nullptr;
    std::optional<HttpRequest> request;
    QByteArray body;
    std::size_t bodyReceived = 0;
    bool bodyTooLarge = false;
    bool observed = false;
    bool answered = false;
    // The handler runs on a worker, which leaves the reply in `prepared` and resumes the connection.
    bool deferred = false;
    PreparedReply prepared;
};

// ---- Request details -------------------------------------------------------------------------

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* headers = static_cast<QList<HttpRequest::Header>*>(cls);
    headers->append({QByteArray(key), QByteArray(value ? value : "")});
    return MHD_YES;
}

quint16 portOf(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return 0;
}

// Reads both ends of a new connection into its slot.
void readEnds(MHD_Connection* connection, ConnectionSlot* slot)
{
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        info && info->client_addr) {
        slot->peerAddress = QHostAddress(info->client_addr);
        slot->peerPort = portOf(info->client_addr);
    }
    if (slot->fd >= 0) {
        sockaddr_storage local{};
        socklen_t length = sizeof(local);
        if (getsockname(slot->fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            slot->localAddress = QHostAddress(reinterpret_cast<const sockaddr*>(&local));
            slot->localPort = portOf(reinterpret_cast<const sockaddr*>(&local));
        }
    }
}

// The common methods and versions are shared constants rather than a copy per request.
QByteArray sharedName(const char* name)
{
    if (!name)
        return {};
    for (const QByteArray& known :
         {QByteArrayLiteral("GET"), QByteArrayLiteral("HEAD"), QByteArrayLiteral(MHD_HTTP_VERSION_1_1),
          QByteArrayLiteral(MHD_HTTP_VERSION_1_0)}) {
        if (known == name)
            return known;
    }
    return QByteArray(name);
}

HttpRequest makeRequest(MHD_Connection* connection, const ConnectionSlot* slot, const char* method,
                        const QByteArray& target, const char* version)
{
    QList<HttpRequest::Header> headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &headers);
    ConnectionSlot ends;
    if (!slot) {
        readEnds(connection, &ends);
        slot = &ends;
    }
    HttpRequest request(sharedName(method), target, sharedName(version), std::move(headers),
                        slot->peerAddress, slot->peerPort);
    if (!slot->localAddress.isNull())
        request.setLocalAddress(slot->localAddress, slot->localPort);
    return request;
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

// Reads the source ahead of the client until the body ends or the reply is halted, and resumes
// the connection when it waits for what was read.
void pump(const StreamHandle& context)
{
    std::vector<char> block(kStreamBlockSize);
    for (;;) {
        {
            std::unique_lock lock(context->mutex);
            context->changed.wait(lock, [&] {
                return context->halted || context->pending.size() - context->sent < kStreamReadAhead;
            });
            if (context->halted)
                break;
        }
        const ssize_t count = context->source->read(block.data(), block.size());
        std::unique_lock lock(context->mutex);
        if (count > 0) {
            context->pending.append(block.data(), std::min<qsizetype>(count, qsizetype(block.size())));
        } else {
            context->ended = true;
            context->failed = count != HttpStreamSource::kEnd;
        }
        const bool resume = std::exchange(context->waiting, false);
        lock.unlock();
        // A waiting connection is suspended: nothing but this resume can close it.
        if (resume)
            MHD_resume_connection(context->connection);
        if (count <= 0)
            return;
    }
    std::unique_lock lock(context->mutex);
    context->ended = true;
    const bool resume = std::exchange(context->waiting, false);
    lock.unlock();
    if (resume)
        MHD_resume_connection(context->connection);
}

// Runs on the connection's polling thread: hands out what the pump has read, or suspends the
// connection until it has more. The pump starts with the first read (a reply to HEAD has none).
ssize_t readStream(void* cls, uint64_t, char* buffer, size_t capacity)
{
    const StreamHandle& context = *static_cast<StreamHandle*>(cls);
    std::unique_lock lock(context->mutex);
    if (!context->pumping) {
        context->pumping = true;
        lock.unlock();
        if (!context->runtime->runLater([context] { pump(context); }))
            return MHD_CONTENT_READER_END_WITH_ERROR; // the server stops
        lock.lock();
    }
    const qsizetype available = context->pending.size() - context->sent;
    if (available > 0) {
        const qsizetype count = std::min<qsizetype>(available, static_cast<qsizetype>(capacity));
        std::memcpy(buffer, context->pending.constData() + context->sent, static_cast<std::size_t>(count));
        context->sent += count;
        if (context->sent == context->pending.size()) {
            context->pending.clear();
            context->sent = 0;
        }
        lock.unlock();
        context->changed.notify_all();
        return count;
    }
    if (context->ended)
        return context->failed ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    // Suspended under the lock, so that the pump resumes it only once it is suspended.
    context->waiting = true;
    MHD_suspend_connection(context->connection);
    return 0;
}

void freeStream(void* cls)
{
    auto* handle = static_cast<StreamHandle*>(cls);
    StreamContext* context = handle->get();
    {
        std::lock_guard lock(context->runtime->mutex);
        context->runtime->streams.erase(context);
    }
    context->halt();
    delete handle;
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
    response.setHeader(QByteArrayLiteral("Accept-Ranges"), QByteArrayLiteral("bytes"));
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

MHD_Response* createResponse(Runtime* runtime, const HttpRequest& request, const HttpResponse& response,
                             OpenFile& file, StreamContext*& stream)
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
        auto* handle = new StreamHandle(std::make_shared<StreamContext>());
        StreamContext* context = handle->get();
        context->runtime = runtime;
        context->source = response.streamSource();
        context->requestPath = request.path();
        MHD_Response* result = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlockSize,
                                                                 &readStream, handle, &freeStream);
        if (!result) {
            context->source->stop();
            delete handle;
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
            context->halt();
        stream = context;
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

// Makes the reply to `request`: the file and its range, the reply hook, the headers. Runs on a
// worker for handled requests.
PreparedReply prepare(Runtime* runtime, const HttpRequest& request, HttpResponse response, bool applyHook)
{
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

    PreparedReply prepared;
    MHD_Response* reply = createResponse(runtime, request, response, file, prepared.stream);
    if (!reply) {
        runtime->log("Could not create the reply to %s %s.", request.method().constData(),
                     request.target().constData());
        return prepared;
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
    prepared.reply = reply;
    prepared.status = static_cast<unsigned>(response.status());
    return prepared;
}

// Queues a prepared reply on its connection (on the connection's polling thread).
MHD_Result queue(MHD_Connection* connection, RequestState* state, PreparedReply prepared)
{
    state->answered = true;
    if (!prepared.reply)
        return MHD_NO;
    if (prepared.stream)
        prepared.stream->connection = connection;
    const MHD_Result queued = MHD_queue_response(connection, prepared.status, prepared.reply);
    MHD_destroy_response(prepared.reply);
    return queued;
}

MHD_Result refuse(Runtime* runtime, MHD_Connection* connection, RequestState* state, int status)
{
    observe(runtime, state);
    HttpResponse response = HttpResponse::error(status);
    if (status == 405)
        response.setHeader("Allow", runtime->methods.join(", "));
    if (status == 503)
        response.setHeader("Retry-After", "1");
    if (status == 400 || status == 503)
        response.setHeader("Connection", "close");
    return queue(connection, state, prepare(runtime, *state->request, std::move(response), false));
}

// ---- Connection slots ------------------------------------------------------------------------

ConnectionSlot* slotOf(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<ConnectionSlot*>(info->socket_context) : nullptr;
}

// Logs the refusals and cut-offs counted since the last such line, at most every few seconds.
// Called with the runtime's mutex held.
void logRefusals(Runtime* runtime, bool force)
{
    if (runtime->refusedSinceLog == 0 && runtime->cutOffSinceLog == 0 && runtime->closedSinceLog == 0 &&
        runtime->gaveWaySinceLog == 0)
        return;
    const Clock::time_point now = Clock::now();
    if (!force && now - runtime->lastRefusalLog < kRefusalLogInterval)
        return;
    runtime->lastRefusalLog = now;
    if (runtime->refusedSinceLog > 0)
        runtime->log("Answered 503 to %u connection(s) beyond the limits (%u in all, %u per address).",
                     runtime->refusedSinceLog, runtime->connectionLimit, runtime->perAddressLimit);
    if (runtime->cutOffSinceLog > 0)
        runtime->log("Closed %u connection(s) that sent no complete request in time.",
                     runtime->cutOffSinceLog);
    if (runtime->closedSinceLog > 0)
        runtime->log("Closed %u connection(s) of other hosts as they came, beyond %u open in all or %u "
                     "from one address.",
                     runtime->closedSinceLog, runtime->acceptLimit, runtime->perAddressAcceptLimit);
    if (runtime->gaveWaySinceLog > 0)
        runtime->log("Closed %u connection(s) of other hosts to make room for the device or a receiver.",
                     runtime->gaveWaySinceLog);
    runtime->refusedSinceLog = 0;
    runtime->cutOffSinceLog = 0;
    runtime->closedSinceLog = 0;
    runtime->gaveWaySinceLog = 0;
}

// Mirrors the admission's view of a connection in its slot (read there without the lock). Called
// with the runtime's mutex held.
void mirror(Runtime* runtime, ConnectionSlot* slot)
{
    slot->standing = runtime->admission->standing(slot->id);
    slot->admitted = runtime->admission->isServed(slot->id);
}

// What a connection is doing, for the admission: waiting for its peer (its next request head, or
// the body of a request), busy with a request, or closing. Called with the runtime's mutex held.
ConnectionAdmission::Activity activityOf(const Runtime* runtime, ConnectionId id)
{
    const auto found = runtime->connections.find(id);
    if (found == runtime->connections.end())
        return ConnectionAdmission::Activity::Closing;
    const ConnectionSlot* slot = found->second;
    if (slot->cutOff || slot->fd < 0)
        return ConnectionAdmission::Activity::Closing;
    return slot->deadline.load() != ConnectionSlot::kNoDeadline ? ConnectionAdmission::Activity::WaitsForPeer
                                                                : ConnectionAdmission::Activity::Busy;
}

// Closes a served connection so that another takes its slot (the admission has counted it out
// already). Called with the runtime's mutex held.
void giveWay(Runtime* runtime, ConnectionId id)
{
    const auto found = runtime->connections.find(id);
    if (found == runtime->connections.end())
        return;
    ConnectionSlot* slot = found->second;
    mirror(runtime, slot);
    slot->cutOff = true;
    ::shutdown(slot->fd, SHUT_RDWR);
    ++runtime->gaveWaySinceLog;
    logRefusals(runtime, false);
}

// Gives a connection a served slot when the admission allows, closing the connection that gives
// way to it if any. The peers of those that would give way are judged again first, with the lock
// let go meanwhile (the checks never run under it): one that has become the device or a receiver
// since its last request keeps its slot. Answers whether the connection is served. Called with the
// runtime's mutex held (by `lock`).
bool admit(Runtime* runtime, ConnectionSlot* slot, std::unique_lock<std::mutex>& lock)
{
    ConnectionAdmission& admission = *runtime->admission;
    if (admission.admit(slot->id, false).served) {
        mirror(runtime, slot);
        return true;
    }
    struct Contender
    {
        ConnectionId id;
        QHostAddress peer;
        ConnectionAdmission::Key address;
    };
    std::vector<Contender> contenders;
    for (const ConnectionId id : admission.contenders(slot->id)) {
        const ConnectionSlot* other = runtime->connections.at(id);
        contenders.push_back({id, other->peerAddress, other->keys.address});
    }
    if (contenders.empty())
        return false;
    const Standing own = admission.standing(slot->id);
    std::unordered_map<ConnectionAdmission::Key, Standing, ConnectionAdmission::KeyHash> now;
    lock.unlock();
    for (const Contender& contender : contenders) {
        if (now.find(contender.address) == now.end())
            now.emplace(contender.address, runtime->standingOf(contender.peer));
    }
    lock.lock();

    if (slot->cutOff || !admission.contains(slot->id) || admission.standing(slot->id) != own)
        return false;
    // Connection ids are never used twice: a contender that closed meanwhile is simply gone.
    for (const Contender& contender : contenders) {
        const auto open = runtime->connections.find(contender.id);
        if (open != runtime->connections.end() &&
            now.at(contender.address) > admission.standing(contender.id)) {
            admission.setStanding(contender.id, now.at(contender.address));
            mirror(runtime, open->second);
        }
    }
    const ConnectionAdmission::Decision decision = admission.admit(slot->id);
    if (decision.gaveWay)
        giveWay(runtime, *decision.gaveWay);
    mirror(runtime, slot);
    return decision.served;
}

// Judges a connection's peer again as a request head arrives (on the connection's polling
// thread): a peer that has become the device or a receiver since counts as one from now on (a
// refused connection is served after all when its standing allows), and one that has lost its
// standing gives its slot up when its new kind holds more than its share (answered 503).
void judgeAgain(Runtime* runtime, ConnectionSlot* slot)
{
    if (!runtime->receiverCheck && !runtime->deviceCheck)
        return;
    const Standing now = runtime->standingOf(slot->peerAddress);
    if (now == slot->standing)
        return;
    std::unique_lock lock(runtime->mutex);
    ConnectionAdmission& admission = *runtime->admission;
    const Standing was = admission.standing(slot->id);
    if (now == was || slot->cutOff)
        return;
    admission.setStanding(slot->id, now);
    if (!admission.isServed(slot->id)) {
        if (now > was)
            admit(runtime, slot, lock);
    } else if (now < was && admission.beyondShare(now)) {
        admission.release(slot->id);
        ++runtime->refusedSinceLog;
        logRefusals(runtime, false);
    }
    mirror(runtime, slot);
}

// Decides, as a connection is accepted, whether it is kept: a host other than the device beyond the
// connections kept open in all or from its address is closed at once, so that a flood never fills
// the listen queue in front of the device.
MHD_Result onAcceptPolicy(void* cls, const sockaddr* address, socklen_t)
{
    auto* runtime = static_cast<Runtime*>(cls);
    const QHostAddress peer(address);
    if (runtime->isDevice(peer))
        return MHD_YES;
    const ConnectionAdmission::Key key = ConnectionAdmission::keysOf(peer).address;
    std::lock_guard lock(runtime->mutex);
    const auto open = runtime->acceptedPerAddress.find(key);
    const unsigned fromAddress = open == runtime->acceptedPerAddress.end() ? 0 : open->second;
    if (runtime->connections.size() < runtime->acceptLimit && fromAddress < runtime->perAddressAcceptLimit)
        return MHD_YES;
    ++runtime->closedSinceLog;
    logRefusals(runtime, false);
    return MHD_NO;
}

// Bounds the idle time of a connection of a host that is neither the device nor a receiver to the
// shorter time-out, so that a reply it does not read frees its slot soon; a peer that has become a
// receiver since has the full idle time-out again. Runs on the connection's polling thread before
// a reply is queued (the handler may just have learnt that the peer is a receiver).
void limitIdleTime(Runtime* runtime, MHD_Connection* connection)
{
    if (runtime->otherIdleTimeout == 0)
        return;
    ConnectionSlot* slot = slotOf(connection);
    if (!slot)
        return;
    const bool limit = runtime->standingOf(slot->peerAddress) == Standing::Other;
    if (limit == slot->idleLimited)
        return;
    slot->idleLimited = limit;
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              limit ? runtime->otherIdleTimeout : runtime->idleTimeout);
}

void onConnection(void* cls, MHD_Connection* connection, void** socketContext,
                  MHD_ConnectionNotificationCode code)
{
    auto* runtime = static_cast<Runtime*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* slot = new ConnectionSlot;
        if (const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            slot->fd = info->connect_fd;
        readEnds(connection, slot);
        slot->keys = ConnectionAdmission::keysOf(slot->peerAddress);
        const Standing standing = runtime->standingOf(slot->peerAddress);
        slot->standing = standing;
        slot->deadline = (Clock::now() + runtime->headTimeout).time_since_epoch().count();
        std::unique_lock lock(runtime->mutex);
        slot->id = ++runtime->lastConnectionId;
        ++runtime->acceptedPerAddress[slot->keys.address];
        runtime->connections.emplace(slot->id, slot);
        runtime->admission->add(slot->id, slot->keys, standing);
        if (!admit(runtime, slot, lock)) {
            ++runtime->refusedSinceLog;
            logRefusals(runtime, false);
        }
        *socketContext = slot;
        return;
    }
    auto* slot = static_cast<ConnectionSlot*>(*socketContext);
    if (code != MHD_CONNECTION_NOTIFY_CLOSED || !slot)
        return;
    *socketContext = nullptr;
    {
        std::lock_guard lock(runtime->mutex);
        runtime->connections.erase(slot->id);
        runtime->admission->remove(slot->id);
        if (const auto open = runtime->acceptedPerAddress.find(slot->keys.address);
            open != runtime->acceptedPerAddress.end() && --open->second == 0)
            runtime->acceptedPerAddress.erase(open);
    }
    delete slot;
}

// Sets the time by which the connection's next request head, or the body of its request, must be
// complete (none: a request is being served).
void setHeadDeadline(MHD_Connection* connection, std::optional<Clock::duration> within)
{
    ConnectionSlot* slot = slotOf(connection);
    if (!slot)
        return;
    slot->deadline =
        within ? (Clock::now() + *within).time_since_epoch().count() : ConnectionSlot::kNoDeadline;
}

// Ends the connections whose request head is late. Shutting the socket down wakes its thread,
// which then closes it; libmicrohttpd reports the close before it releases the descriptor, so a
// descriptor listed here is still the connection's.
void runWatchdog(Runtime* runtime)
{
    std::unique_lock lock(runtime->mutex);
    while (!runtime->stopped) {
        runtime->watchdogWake.wait_for(lock, std::chrono::milliseconds(200));
        if (runtime->stopped)
            break;
        const Clock::time_point now = Clock::now();
        for (const auto& [id, slot] : runtime->connections) {
            if (slot->cutOff || slot->deadline > now.time_since_epoch().count() || slot->fd < 0)
                continue;
            slot->cutOff = true;
            ::shutdown(slot->fd, SHUT_RDWR);
            ++runtime->cutOffSinceLog;
        }
        logRefusals(runtime, false);
    }
    logRefusals(runtime, true);
}

// libmicrohttpd ends a request target at a raw NUL, so "/a.txt<NUL>b" would be read as "/a.txt".
// The target handed to the URI log callback (copied there, before libmicrohttpd decodes it in
// place) and the version string lie in the one buffer of the request line, the version after
// the target and its separator. Bytes other than blanks between the end of the copied target and
// the version mean that the target went on after a NUL.
bool hasRawNul(const RequestState& state, const char* version)
{
    if (!state.rawTarget || !version || version <= state.rawTarget)
        return false;
    const auto room = static_cast<std::size_t>(version - state.rawTarget);
    const auto length = static_cast<std::size_t>(state.target.size());
    if (room > 64 * 1024 || length + 1 >= room)
        return false; // not the same buffer, or nothing after the target
    for (std::size_t i = length + 1; i + 1 < room; ++i) {
        if (state.rawTarget[i] != ' ' && state.rawTarget[i] != '\t')
            return true;
    }
    return false;
}

// The cores this process may run on (fewer than the machine has when it is pinned to some).
unsigned usableCores()
{
    cpu_set_t cores;
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    return std::thread::hardware_concurrency();
}

// The bytes that a TCP socket holds for its peer, sent or not, that the peer has not acknowledged
// yet (-1 when they cannot be told).
int unacknowledgedBytes(int fd)
{
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// ---- libmicrohttpd callbacks -----------------------------------------------------------------

void* onRequestLine(void*, const char* uri, MHD_Connection*)
{
    auto* state = new RequestState;
    state->target = QByteArray(uri ? uri : "");
    state->rawTarget = uri;
    return state;
}

void onCompleted(void* cls, MHD_Connection* connection, void** reqCls, MHD_RequestTerminationCode code)
{
    auto* runtime = static_cast<Runtime*>(cls);
    auto* state = static_cast<RequestState*>(*reqCls);
    if (state && state->prepared.reply && !state->answered)
        MHD_destroy_response(state->prepared.reply);
    delete state;
    *reqCls = nullptr;
    if (ConnectionSlot* slot = slotOf(connection)) {
        std::lock_guard lock(runtime->mutex);
        slot->sentPath = code == MHD_REQUEST_TERMINATED_COMPLETED_OK ? slot->requestPath : QString();
        slot->requestPath.clear();
    }
    if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK)
        setHeadDeadline(connection, runtime->keepAliveTimeout);
}

// The handler's reply to a complete request, prepared.
PreparedReply answer(Runtime* runtime, RequestState* state)
{
    observe(runtime, state);
    if (!runtime->handler)
        return prepare(runtime, *state->request, HttpResponse::error(404), true);
    std::optional<HttpResponse> response;
    try {
        response = runtime->handler(*state->request);
    } catch (const std::exception& error) {
        runtime->log("The handler failed on %s %s: %s", state->request->method().constData(),
                     state->request->target().constData(), error.what());
        response = HttpResponse::error(500);
    }
    return prepare(runtime, *state->request, std::move(*response), true);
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
    if (state->deferred) { // resumed: the worker has prepared the reply
        limitIdleTime(runtime, connection);
        return queue(connection, state, std::exchange(state->prepared, {}));
    }

    if (!state->request) {
        // The headers are in: refuse what the server does not take before any body is read. The
        // body, if any, has the head time-out from here (the next call, at once without a body,
        // clears the deadline).
        setHeadDeadline(connection, runtime->headTimeout);
        ConnectionSlot* slot = slotOf(connection);
        state->request = makeRequest(connection, slot, method, state->target, version);
        // A request that asks for a stream's own link makes its peer a receiver, and the observer
        // is what hears of it: a connection not served yet tells it first, so that such a peer is
        // judged as a receiver at once rather than told 503 on its first ask.
        if (slot && !slot->admitted)
            observe(runtime, state);
        if (slot)
            judgeAgain(runtime, slot);
        const HttpRequest& request = *state->request;
        if (slot && !slot->admitted)
            return refuse(runtime, connection, state, 503);
        if (hasRawNul(*state, version))
            return refuse(runtime, connection, state, 400);
        if (!runtime->methods.contains(request.method()))
            return refuse(runtime, connection, state, 405);
        if (request.path().isEmpty())
            return refuse(runtime, connection, state, 404);
        if (const QByteArray declared = request.header("Content-Length"); !declared.isNull()) {
            bool ok = false;
            const qulonglong length = declared.trimmed().toULongLong(&ok);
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

    setHeadDeadline(connection, std::nullopt); // the request is complete
    if (state->bodyTooLarge)
        return refuse(runtime, connection, state, 413);
    if (ConnectionSlot* slot = slotOf(connection)) {
        std::lock_guard lock(runtime->mutex);
        slot->requestPath = state->request->path();
        slot->sentPath.clear();
    }
    state->request->setBody(std::move(state->body));
    if (!runtime->handlerMayBlock) {
        PreparedReply prepared = answer(runtime, state);
        limitIdleTime(runtime, connection);
        return queue(connection, state, std::move(prepared));
    }
    // The handler may block (a segment that is still being made): it runs on a worker while the
    // connection is suspended, and the polling thread goes on with the others.
    state->deferred = true;
    MHD_suspend_connection(connection);
    const bool taken = runtime->runLater([runtime, connection, state] {
        state->prepared = answer(runtime, state);
        MHD_resume_connection(connection);
    });
    if (!taken) {
        // The server stops.
        HttpResponse refusal = HttpResponse::error(503);
        refusal.setHeader("Connection", "close");
        state->prepared = prepare(runtime, *state->request, std::move(refusal), false);
        MHD_resume_connection(connection);
    }
    return MHD_YES;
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

void HttpServer::setHandlerMayBlock(bool mayBlock)
{
    m_handlerMayBlock = mayBlock;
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

void HttpServer::setPerAddressLimit(unsigned connections)
{
    m_perAddressLimit = connections;
}

void HttpServer::setRequestHeadTimeout(unsigned seconds)
{
    m_headTimeout = seconds;
}

void HttpServer::setKeepAliveTimeout(unsigned seconds)
{
    m_keepAliveTimeout = seconds;
}

void HttpServer::setReceiverCheck(ReceiverCheck check)
{
    m_receiverCheck = std::move(check);
}

void HttpServer::setDeviceCheck(DeviceCheck check)
{
    m_deviceCheck = std::move(check);
}

void HttpServer::setReceiverReserve(unsigned connections)
{
    m_receiverReserve = connections;
}

void HttpServer::setOtherPeerIdleTimeout(unsigned seconds)
{
    m_otherIdleTimeout = seconds;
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
    runtime->handlerMayBlock = m_handlerMayBlock;
    runtime->connectionLimit = std::max(1u, m_connectionLimit);
    runtime->perAddressLimit = std::max(1u, std::min(m_perAddressLimit, runtime->connectionLimit));
    runtime->headTimeout = std::chrono::seconds(std::max(1u, m_headTimeout));
    runtime->keepAliveTimeout = std::chrono::seconds(std::max(1u, m_keepAliveTimeout));
    runtime->receiverCheck = m_receiverCheck;
    runtime->deviceCheck = m_deviceCheck;
    const bool ranked = m_receiverCheck || m_deviceCheck;
    // Others always keep at least one slot.
    ConnectionAdmission::Limits limits;
    limits.connections = runtime->connectionLimit;
    limits.perAddress = runtime->perAddressLimit;
    limits.receiverReserve = ranked ? std::min(m_receiverReserve, runtime->connectionLimit - 1) : 0;
    // Of the reserve, half (at least one slot) is the device's alone; the rest is shared by the
    // other receivers. Without a device check the receivers are the device and hold all of it.
    limits.deviceReserve = m_deviceCheck && limits.receiverReserve > 0
                               ? std::max(1u, limits.receiverReserve / 2)
                               : limits.receiverReserve;
    runtime->admission = std::make_unique<ConnectionAdmission>(
        limits, [probed = runtime.get()](ConnectionId id) { return activityOf(probed, id); });
    runtime->idleTimeout = m_idleTimeout;
    runtime->otherIdleTimeout = ranked ? m_otherIdleTimeout : 0;
    // Beyond the served connections, room for as many more that are answered 503: one address
    // may open the whole limit and its own share more at once (its closed connections are counted
    // a moment longer, while clients already open new ones), and still leaves the limit to the
    // others; only its connections beyond that are closed unanswered, and so are those of any
    // other host beyond all of them (onAcceptPolicy). The device has room beyond that for its own
    // share.
    const unsigned perAddressAcceptLimit = runtime->connectionLimit + runtime->perAddressLimit;
    runtime->perAddressAcceptLimit = perAddressAcceptLimit;
    runtime->acceptLimit = runtime->connectionLimit + perAddressAcceptLimit;
    const unsigned acceptLimit = runtime->acceptLimit + (ranked ? runtime->perAddressLimit : 0);
    m_stopping = false;
    // Every connection waits for one job at most (its handler or its stream's pump); the room
    // beyond is for a pump that is still finishing when its connection already goes on.
    runtime->workers.setMaxThreadCount(static_cast<int>(acceptLimit * 2));
    runtime->workers.setExpiryTimeout(kWorkerExpiryMs);
    const unsigned pollingThreads = std::clamp(usableCores(), 2u, kMaxPollingThreads);

    const unsigned baseFlags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    auto startDaemon = [&](unsigned flags, const sockaddr* address) {
        Runtime* shared = runtime.get();
        if (address) {
            return MHD_start_daemon(
                flags, port, &onAcceptPolicy, shared, &onAccess, shared, MHD_OPTION_EXTERNAL_LOGGER,
                &onLibraryLog, shared, MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, shared,
                MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, shared, MHD_OPTION_NOTIFY_CONNECTION,
                &onConnection, shared, MHD_OPTION_CONNECTION_TIMEOUT, m_idleTimeout,
                MHD_OPTION_CONNECTION_LIMIT, acceptLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                perAddressAcceptLimit, MHD_OPTION_THREAD_POOL_SIZE, pollingThreads,
                MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_SOCK_ADDR, address,
                MHD_OPTION_END);
        }
        return MHD_start_daemon(
            flags, port, &onAcceptPolicy, shared, &onAccess, shared, MHD_OPTION_EXTERNAL_LOGGER,
            &onLibraryLog, shared, MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, shared,
            MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, shared, MHD_OPTION_NOTIFY_CONNECTION, &onConnection,
            shared, MHD_OPTION_CONNECTION_TIMEOUT, m_idleTimeout, MHD_OPTION_CONNECTION_LIMIT, acceptLimit,
            MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddressAcceptLimit, MHD_OPTION_THREAD_POOL_SIZE,
            pollingThreads, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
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
    m_runtime->watchdog = std::thread(&runWatchdog, m_runtime.get());
    m_errorString.clear();
    m_runtime->log("Listening on port %u%s%s.", static_cast<unsigned>(m_port),
                   isIPv4 ? " of " : (m_loopbackOnly ? " (loopback only)" : ""),
                   isIPv4 ? m_bindAddress.toString().toUtf8().constData() : "");
    return true;
}

void HttpServer::endRepliesTo(const QString& path)
{
    if (!m_daemon || path.isEmpty())
        return;
    std::lock_guard lock(m_runtime->mutex);
    unsigned ended = 0;
    // Reset rather than closed: a close sends what the socket holds first, and a receiver that had
    // stopped reading (one that froze) would play on from megabytes of it once it reads again. With
    // a zero linger time the close sends a reset and drops them.
    const linger reset{1, 0};
    for (const auto& [id, slot] : m_runtime->connections) {
        if (slot->cutOff || slot->fd < 0)
            continue;
        // A reply handed whole to the socket is still under way while the socket holds bytes that
        // the peer has not acknowledged; once it holds none the reply is over, and the kept-alive
        // connection, which the peer may send its next request on, is left alone.
        if (slot->requestPath != path && (slot->sentPath != path || unacknowledgedBytes(slot->fd) == 0))
            continue;
        slot->cutOff = true;
        if (::setsockopt(slot->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
            m_runtime->log("Could not set a connection to be reset: %s", std::strerror(errno));
        ::shutdown(slot->fd, SHUT_RDWR);
        ++ended;
    }
    // A stream reply may wait for its producer, its connection suspended: ending the pump resumes it.
    for (StreamContext* context : m_runtime->streams) {
        if (context->requestPath == path)
            context->halt();
    }
    if (ended > 0)
        m_runtime->log("Ended %u reply(ies) to %s: it is no longer served.", ended, qPrintable(path));
}

int HttpServer::requestsUnderWay() const
{
    if (!m_daemon)
        return 0;
    std::lock_guard lock(m_runtime->mutex);
    int count = 0;
    for (const auto& [id, slot] : m_runtime->connections) {
        if (!slot->requestPath.isEmpty())
            ++count;
    }
    return count;
}

void HttpServer::stop()
{
    if (!m_daemon)
        return;
    m_stopping = true;
    {
        std::lock_guard lock(m_runtime->jobsMutex);
        m_runtime->acceptingJobs = false;
    }
    {
        // Wake every blocked producer, and have the ones made from now on end at once.
        std::lock_guard lock(m_runtime->mutex);
        m_runtime->stopped = true;
        for (StreamContext* context : m_runtime->streams)
            context->halt();
    }
    m_runtime->watchdogWake.notify_all();
    m_runtime->watchdog.join();
    // Running handlers finish and resume their connections, pumps end and resume theirs: no
    // connection is left suspended when the daemon stops.
    m_runtime->workers.waitForDone();
    // Closes the listening socket and every connection and joins the polling threads.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    m_runtime->log("Stopped.");
    m_runtime.reset();
    m_port = 0;
    m_stopping = false;
}

} // namespace mv
