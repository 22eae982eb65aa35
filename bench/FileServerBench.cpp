// The file server against nginx, side by side in one run, both pinned to the same cores, on a
// generated file served over 127.0.0.1: single-connection throughput, four parallel range
// readers, the time to the first byte of range requests on new connections, 16, 64 and 256
// concurrent clients on kept-alive connections and with a new connection per request (wrk, whose
// four threads keep ahead of both servers; ab's one thread was its own limit), and the peak
// memory of the program. Then the file server with its default limits takes 256 clients of one
// address (ab), which must be answered (200 or 503), never reset.
//
// Both servers log every request as their users keep them: the file server through the program's
// log (LogFile, as the program sets it up), nginx with Debian's default access log (the combined
// format, unbuffered).
//
// With --reference, the file server of another build (that build's bench_fileserver, which serves
// as this one does) takes nginx's place, so that a change is measured against the build before it,
// side by side in one run: the same figures, without targets, and for the wrk figures the server's
// processor time per request (user and system time of the whole server process, in microseconds).
// The memory and the default limits' check are this build's own and left out then. --only TEXT
// takes only the figures whose name holds TEXT ("new-connection").
//
//   bench_fileserver [--size-mib N] [--samples N] [--requests N] [--seconds N]
//                    [--server-cpus LIST] [--client-cpus LIST] [--nginx PATH] [--wrk PATH] [--ab PATH]
//                    [--reference OTHER-BUILD/bench/bench_fileserver] [--only TEXT]
//
// Every figure is taken in samples that alternate the order of the two servers (A B B A ...),
// and printed as each side's median with its spread, and the median of the per-pair ratios with
// their interquartile range beside the target; a verdict is printed only when that whole range
// lies on one side of the target, and only when other work on the machine used no more than the
// cores the benchmark leaves free.
//
// The file server runs in a child process (this program with "serve ..."), so that what it adds to
// the program's memory under load can be read; the program itself (MIRVANE_PROGRAM) is started
// offscreen with a home of its own for its own peak. nginx runs with a temporary configuration,
// printed, on a loopback port.
// Everything lives in a temporary folder that is removed at the end.

#include "BenchEnvironment.h"
#include "SampleSeries.h"

#include "media/MVFileServer.h"
#include "platform/LogFile.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kSmallFileSize = 64 * 1024;
// Concurrent clients of the load figures.
const int kClientCounts[] = {16, 64, 256};
// The file server's connection and per-address limits in the comparison, where all clients come
// from 127.0.0.1 (they stand for as many receivers): twice the most clients, because a closed
// connection keeps its slot until the server has finished closing it, while a client that opens
// a connection per request already has the next one open.
constexpr unsigned kLoadConnectionLimit = 512;

// ---- The file server side (child process) ------------------------------------------------------

// The child's descriptor for its READY line (its standard output goes to the program's log).
constexpr int kReadyFd = 3;

// The resident memory of this process now, in KiB.
long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// serve FILE SMALLFILE PER-ADDRESS-LIMIT (0: the default limits)
int serve(int argc, char** argv)
{
    // The program's log, set up as the program does: one line per request.
    const QString log = QString::fromLocal8Bit(argv[2]) + QStringLiteral(".Mirvane.log");
    if (!mv::LogFile::prepareAndRedirect(log))
        std::fprintf(stderr, "Could not open the log %s\n", qPrintable(log));
    QCoreApplication application(argc, argv);
    MVFileServer server;
    server.setLoopbackOnly(true);
    const unsigned perAddress = unsigned(std::strtoul(argv[4], nullptr, 10));
    if (perAddress > 0) {
        server.httpServer().setConnectionLimit(perAddress);
        server.httpServer().setPerAddressLimit(perAddress);
    }
    if (!server.start()) {
        std::printf("FAILED %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString name = server.serveFileAtPath(QString::fromLocal8Bit(argv[2]));
    const QString small = server.serveFileAtPath(QString::fromLocal8Bit(argv[3]));
    // On the terminal the benchmark reads, not in the log.
    const QByteArray ready = QStringLiteral("READY %1 /%2 /%3 %4\n")
                                 .arg(server.listeningPort())
                                 .arg(name, small, QString::number(residentKiB()))
                                 .toLocal8Bit();
    if (::write(kReadyFd, ready.constData(), size_t(ready.size())) != ready.size())
        return 1;
    return application.exec();
}

// ---- A plain HTTP client -----------------------------------------------------------------------

struct Fetch
{
    bool ok = false;
    int status = 0;
    std::uint64_t bodyBytes = 0;
    double firstByteSeconds = 0; // from connecting to the first body byte
};

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// GET `path` on a new connection (with a Range header when `range` is not empty), reading and
// dropping the body into `buffer`; timed from connecting.
Fetch fetch(int port, const std::string& path, const std::string& range, std::vector<char>& buffer)
{
    Fetch result;
    const Clock::time_point start = Clock::now();
    const int fd = connectTo(port);
    if (fd < 0)
        return result;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!range.empty())
        request += "Range: " + range + "\r\n";
    request += "\r\n";
    std::string head;
    std::uint64_t expected = 0;
    bool inBody = false;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
        ::close(fd);
        return result;
    }
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        std::size_t bodyStart = 0;
        if (!inBody) {
            head.append(buffer.data(), std::size_t(count));
            const std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            inBody = true;
            result.status = std::atoi(head.c_str() + head.find(' ') + 1);
            std::string lower = head.substr(0, end);
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            const std::size_t length = lower.find("\r\ncontent-length:");
            if (length != std::string::npos)
                expected = std::strtoull(lower.c_str() + length + 17, nullptr, 10);
            bodyStart = std::size_t(count) - (head.size() - (end + 4));
        }
        const std::uint64_t body = std::uint64_t(count) - bodyStart;
        if (body > 0 && result.bodyBytes == 0)
            result.firstByteSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        result.bodyBytes += body;
        if (expected > 0 && result.bodyBytes >= expected)
            break;
    }
    ::close(fd);
    result.ok =
        (result.status == 200 || result.status == 206) && expected > 0 && result.bodyBytes == expected;
    return result;
}

// ---- Processes ---------------------------------------------------------------------------------

cpu_set_t parseCpus(const std::string& list)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(list);
    std::string part;
    while (std::getline(parts, part, ',')) {
        const std::size_t dash = part.find('-');
        const int first = std::atoi(part.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    return set;
}

// Runs `arguments` on the given cores with its output in `output`.
pid_t spawn(const std::vector<std::string>& arguments, const fs::path& output, const cpu_set_t& cpus)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        if (fd == kReadyFd)
            ::fcntl(fd, F_SETFD, 0);
        else
            ::dup2(fd, kReadyFd);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "could not run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
}

void endProcess(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Runs a client program to its end and answers its output.
std::string runClient(const std::vector<std::string>& arguments, const fs::path& output,
                      const cpu_set_t& cpus)
{
    const pid_t pid = spawn(arguments, output, cpus);
    ::waitpid(pid, nullptr, 0);
    std::ifstream input(output);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

// The number after `label` in `text` (-1 when it is not there).
double numberAfter(const std::string& text, const std::string& label)
{
    const std::size_t at = text.find(label);
    if (at == std::string::npos)
        return -1;
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

bool waitForPort(int port, pid_t pid)
{
    for (int i = 0; i < 200; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The "VmHWM" (peak resident memory) of a process, in KiB.
long peakMemoryKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The program started offscreen with a home of its own (no discovery, secrets in memory): its peak
// resident memory in KiB once it has started and idled a few seconds; -1 when it did not start.
long programPeakKiB(const fs::path& folder)
{
    const fs::path home = folder / "program-home";
    const fs::path runtime = home / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path log = home / ".local/state/mirvane/Mirvane.log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("MIRVANE_DISCOVERY", "off", 1);
        ::setenv("MIRVANE_SECRETS", "memory", 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::execl(MIRVANE_PROGRAM, MIRVANE_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    long peak = -1;
    for (int i = 0; i < 400 && pid > 0; ++i) {
        std::ifstream input(log);
        std::stringstream text;
        text << input.rdbuf();
        if (text.str().find(" started.") != std::string::npos) {
            std::this_thread::sleep_for(std::chrono::seconds(3)); // its start-up settles
            peak = peakMemoryKiB(pid);
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    endProcess(pid);
    return peak;
}

std::string loadAverage()
{
    std::ifstream input("/proc/loadavg");
    std::string one, five, fifteen;
    input >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool writeTestFile(const fs::path& path, std::uint64_t size)
{
    std::vector<char> block(8 << 20);
    std::mt19937_64 random(20261212);
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const std::uint64_t value = random();
        std::memcpy(block.data() + i, &value, 8);
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    for (std::uint64_t written = 0; written < size;) {
        const std::size_t count = std::size_t(std::min<std::uint64_t>(block.size(), size - written));
        block[0] = char(written >> 23); // no two blocks alike
        if (std::fwrite(block.data(), 1, count, file) != count) {
            std::fclose(file);
            return false;
        }
        written += count;
    }
    return std::fclose(file) == 0;
}

// ---- The two servers ---------------------------------------------------------------------------

struct Target
{
    std::string label;
    int port = 0;
    std::string path;      // the large file
    std::string smallPath; // the 64 KiB file of the load figures
    pid_t pid = -1;
    long readyKiB = -1; // the file server's resident memory when it was ready

    std::string url(const std::string& which) const
    {
        return "http://127.0.0.1:" + std::to_string(port) + which;
    }
};

// The file server of `program` (this program, or another build's bench_fileserver) in a child
// process.
std::optional<Target> startFileServer(const std::string& program, const std::string& label,
                                      const fs::path& folder, const fs::path& file, const fs::path& small,
                                      unsigned perAddressLimit, const cpu_set_t& cpus)
{
    const fs::path log = folder / ("fileserver-" + label.substr(0, label.find(' ')) + "-" +
                                   std::to_string(perAddressLimit) + ".log");
    Target target{label, 0, "", "", -1};
    target.pid =
        spawn({program, "serve", file.string(), small.string(), std::to_string(perAddressLimit)}, log, cpus);
    for (int i = 0; i < 200; ++i) {
        std::ifstream input(log);
        std::string line;
        while (std::getline(input, line)) {
            if (line.rfind("READY ", 0) == 0) {
                std::istringstream words(line.substr(6));
                words >> target.port >> target.path >> target.smallPath >> target.readyKiB;
                return target;
            }
        }
        if (::waitpid(target.pid, nullptr, WNOHANG) == target.pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "The file server did not start; see %s\n", log.c_str());
    endProcess(target.pid);
    return std::nullopt;
}

// nginx as it is set up for serving media: sendfile, reuseport, tcp_nopush off (with sendfile on
// it holds back the last part of each reply, which stalls small kept-alive replies), kept-alive
// connections, one worker per core it runs on, and Debian's default access log (a line per
// request in the combined format, unbuffered), as the file server logs every request too.
std::optional<Target> startNginx(const std::string& nginx, const fs::path& folder, const fs::path& file,
                                 const fs::path& small, int workers, const cpu_set_t& cpus)
{
    const int port = freePort();
    const fs::path prefix = folder / "nginx";
    fs::create_directories(prefix / "logs");
    std::ostringstream config;
    if (::geteuid() == 0)
        config << "user root;\n";
    config << "daemon off;\nworker_processes " << workers << ";\npid " << (prefix / "nginx.pid").string()
           << ";\nerror_log " << (prefix / "logs/error.log").string() << ";\n"
           << "events { worker_connections 4096; }\n"
           << "http {\n  access_log " << (prefix / "logs/access.log").string()
           << ";\n  sendfile on;\n  tcp_nopush off;\n  tcp_nodelay on;\n"
           << "  keepalive_timeout 60;\n  default_type application/octet-stream;\n"
           << "  client_body_temp_path " << (prefix / "client").string() << ";\n"
           << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
           << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
           << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
           << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
           << "  server {\n    listen 127.0.0.1:" << port << " reuseport;\n    root " << folder.string()
           << ";\n  }\n}\n";
    std::ofstream(prefix / "nginx.conf") << config.str();
    std::printf("nginx configuration:\n%s\n", config.str().c_str());
    Target target{"nginx", port, "/" + file.filename().string(), "/" + small.filename().string(), -1};
    target.pid = spawn({nginx, "-p", prefix.string(), "-c", (prefix / "nginx.conf").string()},
                       prefix / "logs/stdout.log", cpus);
    if (!waitForPort(port, target.pid)) {
        std::fprintf(stderr, "nginx did not start; see %s\n", (prefix / "logs/error.log").c_str());
        endProcess(target.pid);
        return std::nullopt;
    }
    return target;
}

// ---- Measurements ------------------------------------------------------------------------------

struct Settings
{
    std::uint64_t size = 0;
    int requests = 0; // range requests per first-byte sample
    int seconds = 0;  // per wrk sample
    std::string wrk;
    std::string ab;
    cpu_set_t clientCpus;
    fs::path folder;
};

// One sample of a figure for one server; nullopt when it failed (said on stderr).
using Measure = std::function<std::optional<double>(const Target&)>;

// MiB/s of one connection reading the whole file.
std::optional<double> singleThroughput(const Target& target, const Settings& settings)
{
    std::vector<char> buffer(1 << 20);
    const Clock::time_point start = Clock::now();
    const Fetch result = fetch(target.port, target.path, "", buffer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.ok || result.bodyBytes != settings.size) {
        std::fprintf(stderr, "%s: the whole-file request failed (status %d, %llu bytes)\n",
                     target.label.c_str(), result.status, static_cast<unsigned long long>(result.bodyBytes));
        return std::nullopt;
    }
    return double(settings.size) / (1024.0 * 1024.0) / seconds;
}

// MiB/s of four connections at once, each reading a quarter of the file with a range.
std::optional<double> parallelThroughput(const Target& target, const Settings& settings)
{
    constexpr int kReaders = 4;
    const std::uint64_t size = settings.size;
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            std::vector<char> buffer(1 << 20);
            const std::uint64_t first = size / kReaders * std::uint64_t(i);
            const std::uint64_t last =
                i == kReaders - 1 ? size - 1 : size / kReaders * std::uint64_t(i + 1) - 1;
            const Fetch result = fetch(target.port, target.path,
                                       "bytes=" + std::to_string(first) + "-" + std::to_string(last), buffer);
            if (!result.ok || result.status != 206 || result.bodyBytes != last - first + 1)
                failed = true;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) {
        std::fprintf(stderr, "%s: a parallel range request failed\n", target.label.c_str());
        return std::nullopt;
    }
    return double(size) / (1024.0 * 1024.0) / seconds;
}

// The median of milliseconds to the first body byte of 64 KiB range requests at random offsets,
// each on a new connection (as a renderer that seeks); the same offsets for both servers.
std::optional<double> firstByteTime(const Target& target, const Settings& settings, int sample)
{
    std::vector<char> buffer(1 << 16);
    std::vector<double> times;
    std::mt19937_64 random(std::uint64_t(sample) + 42);
    for (int i = 0; i < settings.requests; ++i) {
        const std::uint64_t offset = random() % (settings.size - kSmallFileSize);
        const Fetch result = fetch(
            target.port, target.path,
            "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kSmallFileSize - 1), buffer);
        if (!result.ok || result.status != 206) {
            std::fprintf(stderr, "%s: a range request failed (status %d)\n", target.label.c_str(),
                         result.status);
            return std::nullopt;
        }
        times.push_back(result.firstByteSeconds * 1000.0);
    }
    std::nth_element(times.begin(), times.begin() + std::ptrdiff_t(times.size() / 2), times.end());
    return times[times.size() / 2];
}

// The processor time a process has used so far (user and system, all its threads), in seconds.
double processorSeconds(pid_t pid)
{
    std::ifstream input("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(input, text);
    const std::size_t end = text.rfind(')'); // the command name may hold blanks
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    // From the state (field 3) on: utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// Requests/s of `clients` connections asking for the 64 KiB file (wrk, one thread per client
// core): kept alive, or with "Connection: close", so that every request comes on a new connection.
// With `cpuPerRequest`, the server's processor time per request in microseconds goes there too.
std::optional<double> wrkRate(const Target& target, const Settings& settings, int clients, bool keptAlive,
                              std::vector<double>* cpuPerRequest = nullptr)
{
    std::vector<std::string> arguments = {settings.wrk,
                                          "-t",
                                          std::to_string(std::min(clients, CPU_COUNT(&settings.clientCpus))),
                                          "-c",
                                          std::to_string(clients),
                                          "-d",
                                          std::to_string(settings.seconds) + "s"};
    if (!keptAlive) {
        arguments.push_back("-H");
        arguments.push_back("Connection: close");
    }
    arguments.push_back(target.url(target.smallPath));
    const double cpuBefore = cpuPerRequest ? processorSeconds(target.pid) : 0;
    const std::string output = runClient(arguments, settings.folder / "wrk.out", settings.clientCpus);
    const double cpuAfter = cpuPerRequest ? processorSeconds(target.pid) : 0;
    const double rate = numberAfter(output, "Requests/sec:");
    const double errors = numberAfter(output, "Non-2xx or 3xx responses:");
    if (rate <= 0 || errors > 0) {
        std::fprintf(stderr, "%s: wrk with %d clients (%s) failed or saw errors:\n%s\n", target.label.c_str(),
                     clients, keptAlive ? "kept alive" : "new connections", output.c_str());
        return std::nullopt;
    }
    if (const std::size_t at = output.find("Socket errors:"); at != std::string::npos)
        std::printf("  (%s, %d clients: %s)\n", target.label.c_str(), clients,
                    output.substr(at, output.find('\n', at) - at).c_str());
    if (cpuPerRequest) {
        // "N requests in 2.00s"
        const std::size_t in = output.find(" requests in ");
        const std::size_t start = in == std::string::npos ? in : output.find_last_of(" \n", in - 1);
        const double requests =
            in == std::string::npos ? -1 : std::strtod(output.c_str() + start + 1, nullptr);
        if (requests <= 0 || cpuBefore < 0 || cpuAfter < 0) {
            std::fprintf(stderr, "%s: no processor time per request (%s)\n", target.label.c_str(),
                         output.c_str());
            return std::nullopt;
        }
        cpuPerRequest->push_back((cpuAfter - cpuBefore) / requests * 1e6);
    }
    return rate;
}

// ---- Statistics and the table ------------------------------------------------------------------

// 0 without values.
double quantile(const std::vector<double>& values, double q)
{
    mv::bench::SampleSeries series;
    for (const double value : values)
        series.add(value);
    return values.empty() ? 0 : series.quantile(q);
}

// A figure of both sides: this build's file server, and nginx or the reference build's file server.
struct Figure
{
    std::string label;
    std::vector<double> mirvane;
    std::vector<double> nginx;
    // The ratio Mirvane / nginx is at least (or, with atMost, at most) this; 0: no target.
    double target = 0;
    bool atMost = false;
};

std::string sideText(const std::vector<double>& values)
{
    const double median = quantile(values, 0.5);
    const double spread = median > 0 ? (quantile(values, 0.75) - quantile(values, 0.25)) / median * 100 : 0;
    char text[64];
    std::snprintf(text, sizeof text, median >= 100 ? "%.0f +-%.0f%%" : "%.3f +-%.0f%%", median, spread);
    return text;
}

void printFigure(const Figure& figure)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(figure.mirvane.size(), figure.nginx.size()); ++i)
        ratios.push_back(figure.nginx[i] > 0 ? figure.mirvane[i] / figure.nginx[i] : 0);
    const double median = quantile(ratios, 0.5);
    const double low = quantile(ratios, 0.25);
    const double high = quantile(ratios, 0.75);
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.2f [%.2f-%.2f]", median, low, high);
    std::string target = "-";
    std::string verdict;
    if (figure.target > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%s %.2f", figure.atMost ? "<=" : ">=", figure.target);
        target = text;
        const bool met = figure.atMost ? high <= figure.target : low >= figure.target;
        const bool missed = figure.atMost ? low > figure.target : high < figure.target;
        verdict = met ? "met" : missed ? "MISSED" : "undecided (spread spans the target)";
        if (const QString refusal = mv::bench::otherWorkRefusal(); !refusal.isEmpty())
            verdict = "no verdict (" + refusal.toStdString() + ")";
    }
    std::printf("%-36s %16s %16s %20s %9s  %s\n", figure.label.c_str(), sideText(figure.mirvane).c_str(),
                sideText(figure.nginx).c_str(), ratio, target.c_str(), verdict.c_str());
}

// Takes `samples` samples of `measure` a side, alternating which server goes first (A B B A ...).
bool sample(Figure& figure, const Target& mirvane, const Target& nginx, int samples,
            const std::function<std::optional<double>(const Target&, int)>& measure)
{
    for (int i = 0; i < samples; ++i) {
        const bool mirvaneFirst = i % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool isMirvane = (turn == 0) == mirvaneFirst;
            const std::optional<double> value = measure(isMirvane ? mirvane : nginx, i);
            if (!value)
                return false;
            (isMirvane ? figure.mirvane : figure.nginx).push_back(*value);
        }
    }
    printFigure(figure);
    std::fflush(stdout);
    return true;
}

// The file server with its default limits and 256 clients of one address, each on a new
// connection per request: every request must be answered, 200 within the address's share, 503
// beyond it, and none reset.
bool checkNoResets(const Target& server, const Settings& settings)
{
    const std::string output =
        runClient({settings.ab, "-q", "-r", "-n", "20000", "-c", "256", server.url(server.smallPath)},
                  settings.folder / "ab-limits.out", settings.clientCpus);
    const double complete = numberAfter(output, "Complete requests:");
    const double receive = numberAfter(output, "Receive: ");
    const double connect = numberAfter(output, "(Connect: ");
    const double exceptions = numberAfter(output, "Exceptions: ");
    const double refused = std::max(0.0, numberAfter(output, "Non-2xx responses:"));
    const bool reset =
        output.find("reset") != std::string::npos || receive > 0 || connect > 0 || exceptions > 0;
    std::printf(
        "\nDefault limits (256 connections, 64 per address), ab -c 256 from one address: %.0f requests "
        "answered, %.0f of them 503, %s\n",
        complete, refused,
        complete == 20000 && !reset ? "no connection reset (met)" : "connections RESET or lost (MISSED)");
    if (reset || complete != 20000)
        std::printf("%s\n", output.c_str());
    return complete == 20000 && !reset;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "serve") == 0)
        return serve(argc, argv);

    std::uint64_t sizeMiB = 1024;
    int samples = 7;
    Settings settings;
    settings.requests = 50;
    settings.seconds = 2;
    settings.wrk = "/usr/bin/wrk";
    settings.ab = "/usr/bin/ab";
    std::string nginx = "/usr/sbin/nginx";
    std::string serverCpus = "2,3";
    std::string clientCpus = "4-7";
    std::string referenceProgram; // another build's bench_fileserver, in nginx's place
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--size-mib")
            sizeMiB = std::max<std::uint64_t>(1, std::strtoull(value, nullptr, 10));
        else if (option == "--samples")
            samples = std::max(7, std::atoi(value));
        else if (option == "--requests")
            settings.requests = std::max(1, std::atoi(value));
        else if (option == "--seconds")
            settings.seconds = std::max(1, std::atoi(value));
        else if (option == "--server-cpus")
            serverCpus = value;
        else if (option == "--client-cpus")
            clientCpus = value;
        else if (option == "--nginx")
            nginx = value;
        else if (option == "--wrk")
            settings.wrk = value;
        else if (option == "--ab")
            settings.ab = value;
        else if (option == "--reference")
            referenceProgram = value;
        else if (option == "--only")
            only = value;
    }
    const bool againstBuild = !referenceProgram.empty();
    for (const std::string& program : againstBuild
                                          ? std::vector<std::string>{referenceProgram, settings.wrk}
                                          : std::vector<std::string>{nginx, settings.wrk, settings.ab}) {
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s is not installed (bench/fileserver.sh installs nginx, wrk and ab).\n",
                         program.c_str());
            return 2;
        }
    }
    const cpu_set_t servers = parseCpus(serverCpus);
    settings.clientCpus = parseCpus(clientCpus);
    // This program is a client too.
    ::sched_setaffinity(0, sizeof settings.clientCpus, &settings.clientCpus);
    mv::bench::watchOtherWork(CPU_COUNT(&servers) + CPU_COUNT(&settings.clientCpus));

    char pattern[] = "/tmp/mirvane-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 2;
    }
    settings.folder = pattern;
    const fs::path file = settings.folder / "media.bin";
    const fs::path small = settings.folder / "small.bin";
    settings.size = sizeMiB * 1024 * 1024;
    int status = 1;
    std::optional<Target> server;
    std::optional<Target> reference;
    std::optional<Target> limited;
    do {
        std::printf("Writing a %llu MiB file in %s ...\n", static_cast<unsigned long long>(sizeMiB),
                    settings.folder.c_str());
        std::fflush(stdout);
        if (!writeTestFile(file, settings.size) || !writeTestFile(small, kSmallFileSize)) {
            std::fprintf(stderr, "Could not write the test files.\n");
            break;
        }
        // Both servers read from the page cache: one read first.
        {
            std::vector<char> buffer(8 << 20);
            std::FILE* input = std::fopen(file.c_str(), "rb");
            while (input && std::fread(buffer.data(), 1, buffer.size(), input) > 0) {
            }
            if (input)
                std::fclose(input);
        }
        server = startFileServer(argv[0], againstBuild ? "this build" : "Mirvane", settings.folder, file,
                                 small, kLoadConnectionLimit, servers);
        reference = againstBuild
                        ? startFileServer(referenceProgram, "reference", settings.folder, file, small,
                                          kLoadConnectionLimit, servers)
                        : startNginx(nginx, settings.folder, file, small, CPU_COUNT(&servers), servers);
        if (!server || !reference)
            break;
        if (againstBuild)
            std::printf("Reference: the file server of %s\n", referenceProgram.c_str());

        const std::string loadBefore = loadAverage();
        std::printf("File server benchmark: %llu MiB file and a 64 KiB file over 127.0.0.1; servers on "
                    "cores %s, clients on cores %s; %d samples a side in alternating order; load average "
                    "%s.\nThe file server allows %u connections per address here (all clients come from "
                    "127.0.0.1).\nEach side: median +-interquartile range in %% of it; ratio: %s / "
                    "%s, median [interquartile range] of the pairs.\n\n",
                    static_cast<unsigned long long>(sizeMiB), serverCpus.c_str(), clientCpus.c_str(), samples,
                    loadBefore.c_str(), kLoadConnectionLimit, server->label.c_str(),
                    reference->label.c_str());
        std::printf("%-36s %16s %16s %20s %9s  %s\n", "", server->label.c_str(), reference->label.c_str(),
                    "ratio", "target", "verdict");
        std::fflush(stdout);

        struct Run
        {
            Figure figure;
            std::function<std::optional<double>(const Target&, int)> measure;
            // Against another build, the server's processor time per request of a wrk figure,
            // printed after it.
            std::unique_ptr<Figure> processor;
        };
        std::vector<Run> figures;
        const auto wrkFigure = [&](int clients, bool keptAlive) {
            const std::string label = std::to_string(clients) +
                                      (keptAlive ? " kept-alive" : " new-connection") + " clients (req/s)";
            std::unique_ptr<Figure> processor;
            if (againstBuild)
                processor = std::make_unique<Figure>(Figure{"  server CPU per request (us)", {}, {}});
            Figure* cpu = processor.get();
            figures.push_back({{label, {}, {}, keptAlive ? 0.95 : 0.9},
                               [&, clients, keptAlive, cpu](const Target& t, int) {
                                   std::vector<double>* side =
                                       cpu ? (&t == &*server ? &cpu->mirvane : &cpu->nginx) : nullptr;
                                   return wrkRate(t, settings, clients, keptAlive, side);
                               },
                               std::move(processor)});
        };
        figures.push_back({{"single connection (MiB/s)", {}, {}, 0.95},
                           [&](const Target& t, int) { return singleThroughput(t, settings); },
                           nullptr});
        figures.push_back({{"4 range readers (MiB/s)", {}, {}, 0.95},
                           [&](const Target& t, int) { return parallelThroughput(t, settings); },
                           nullptr});
        figures.push_back({{"first byte, new connection (ms)", {}, {}, 1.5, true},
                           [&](const Target& t, int i) { return firstByteTime(t, settings, i); },
                           nullptr});
        for (const int clients : kClientCounts)
            wrkFigure(clients, true);
        for (const int clients : kClientCounts)
            wrkFigure(clients, false);
        bool failed = false;
        for (auto& [figure, measure, processor] : figures) {
            if (!only.empty() && figure.label.find(only) == std::string::npos)
                continue;
            if (againstBuild)
                figure.target = 0; // the targets are nginx's
            if (!sample(figure, *server, *reference, samples, measure)) {
                failed = true;
                break;
            }
            if (processor)
                printFigure(*processor);
        }
        if (failed)
            break;
        if (againstBuild) {
            std::printf(
                "Other work on the machine used %.1f cores on average; the benchmark leaves %d free.\n",
                mv::bench::otherWorkCores(), mv::bench::freeCores());
            std::printf("\nLoad average before: %s, after: %s.\n", loadBefore.c_str(), loadAverage().c_str());
            status = 0;
            break;
        }
        // The program's memory: its own peak once started (its file server idle), and what the
        // file server took on under all the load above, which the program would take on as well.
        const long growthKiB = std::max(0L, peakMemoryKiB(server->pid) - server->readyKiB);
        const long programKiB = programPeakKiB(settings.folder);
        std::printf("%-36s %16.1f\n", "program peak memory, idle (MiB)", double(programKiB) / 1024.0);
        std::printf("%-36s %16.1f\n", "file server's growth under load (MiB)", double(growthKiB) / 1024.0);
        const long totalKiB = programKiB < 0 ? -1 : programKiB + growthKiB;
        std::printf("%-36s %16.1f %16s %20s %9s  %s\n", "program + that growth (MiB)",
                    double(totalKiB) / 1024.0, "-", "-", "< 64 MiB",
                    totalKiB < 0           ? "no figure (the program did not start)"
                    : totalKiB < 64 * 1024 ? "met"
                                           : "MISSED");
        std::printf("Other work on the machine used %.1f cores on average; the benchmark leaves %d free.\n",
                    mv::bench::otherWorkCores(), mv::bench::freeCores());
        std::printf("\nLoad average before: %s, after: %s (other work on this machine shares the cores).\n",
                    loadBefore.c_str(), loadAverage().c_str());

        endProcess(server->pid);
        server.reset();
        endProcess(reference->pid);
        reference.reset();
        limited = startFileServer(argv[0], "Mirvane", settings.folder, file, small, 0, servers);
        if (!limited || !checkNoResets(*limited, settings))
            break;
        std::fflush(stdout);
        status = 0;
    } while (false);

    for (const std::optional<Target>* target : {&server, &reference, &limited}) {
        if (*target)
            endProcess((*target)->pid);
    }
    std::error_code ignored;
    fs::remove_all(settings.folder, ignored);
    return status;
}
