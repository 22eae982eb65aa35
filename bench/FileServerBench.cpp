// The file server against nginx, side by side in one run, on a generated 1 GiB file served over
// 127.0.0.1: single-connection throughput, four parallel range readers, the median time to the
// first byte of random-offset range requests, and the file server's peak memory.
//
//   bench_fileserver [--size-mib N] [--rounds N] [--requests N] [--nginx PATH]
//
// The file server runs in a child process (this program with "serve FILE") so that its peak
// memory is its own. nginx runs with a temporary configuration on a loopback port. Everything
// lives in a temporary folder that is removed at the end.

#include "media/MVFileServer.h"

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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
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

// ---- The file server side (child process) ------------------------------------------------------

int serve(int argc, char** argv, const char* file)
{
    QCoreApplication application(argc, argv);
    MVFileServer server;
    server.setLoopbackOnly(true);
    if (!server.start()) {
        std::printf("FAILED %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const QString name = server.serveFileAtPath(QString::fromLocal8Bit(file));
    std::printf("READY %u /%s\n", unsigned(server.listeningPort()), qPrintable(name));
    std::fflush(stdout);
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

// GET `path` on the connection `fd` (with a Range header when `range` is not empty), reading and
// dropping the body into `buffer`. `keepAlive` false asks the server to close afterwards.
Fetch fetchOn(int fd, const std::string& path, const std::string& range, bool keepAlive,
              std::vector<char>& buffer, Clock::time_point start)
{
    Fetch result;
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!keepAlive)
        request += "Connection: close\r\n";
    if (!range.empty())
        request += "Range: " + range + "\r\n";
    request += "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return result;
    std::string head;
    std::uint64_t expected = 0;
    bool inBody = false;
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
    result.ok =
        (result.status == 200 || result.status == 206) && expected > 0 && result.bodyBytes == expected;
    return result;
}

// The same on a new connection, timed from connecting.
Fetch fetch(int port, const std::string& path, const std::string& range, std::vector<char>& buffer)
{
    const Clock::time_point start = Clock::now();
    const int fd = connectTo(port);
    if (fd < 0)
        return {};
    const Fetch result = fetchOn(fd, path, range, false, buffer, start);
    ::close(fd);
    return result;
}

// ---- Measurements ------------------------------------------------------------------------------

struct Target
{
    std::string label;
    int port = 0;
    std::string path;
};

// MiB/s of one connection reading the whole file.
double singleThroughput(const Target& target, std::uint64_t size)
{
    std::vector<char> buffer(1 << 20);
    const Clock::time_point start = Clock::now();
    const Fetch result = fetch(target.port, target.path, "", buffer);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.ok || result.bodyBytes != size) {
        std::fprintf(stderr, "%s: the whole-file request failed (status %d, %llu bytes)\n",
                     target.label.c_str(), result.status, static_cast<unsigned long long>(result.bodyBytes));
        return 0;
    }
    return double(size) / (1024.0 * 1024.0) / seconds;
}

// MiB/s of four connections at once, each reading a quarter of the file with a range.
double parallelThroughput(const Target& target, std::uint64_t size)
{
    constexpr int kReaders = 4;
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
        return 0;
    }
    return double(size) / (1024.0 * 1024.0) / seconds;
}

// Milliseconds to the first body byte of 64 KiB range requests at random offsets, each on a new
// connection (as a renderer that seeks); the same offsets for every server.
std::vector<double> firstByteTimes(const Target& target, const std::vector<std::uint64_t>& offsets)
{
    std::vector<char> buffer(1 << 16);
    std::vector<double> times;
    for (const std::uint64_t offset : offsets) {
        const Fetch result =
            fetch(target.port, target.path,
                  "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 65535), buffer);
        if (!result.ok || result.status != 206) {
            std::fprintf(stderr, "%s: a range request failed (status %d)\n", target.label.c_str(),
                         result.status);
            return {};
        }
        times.push_back(result.firstByteSeconds * 1000.0);
    }
    return times;
}

// The same requests one after the other on one kept-alive connection, timed from sending each.
std::vector<double> keptAliveFirstByteTimes(const Target& target, const std::vector<std::uint64_t>& offsets)
{
    std::vector<char> buffer(1 << 16);
    std::vector<double> times;
    const int fd = connectTo(target.port);
    if (fd < 0)
        return {};
    for (const std::uint64_t offset : offsets) {
        const Fetch result =
            fetchOn(fd, target.path, "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + 65535),
                    true, buffer, Clock::now());
        if (!result.ok || result.status != 206) {
            std::fprintf(stderr, "%s: a kept-alive range request failed (status %d)\n", target.label.c_str(),
                         result.status);
            times.clear();
            break;
        }
        times.push_back(result.firstByteSeconds * 1000.0);
    }
    ::close(fd);
    return times;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ---- Processes ---------------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& arguments, const fs::path& output)
{
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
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

std::optional<Target> startFileServer(const char* self, const fs::path& folder, const fs::path& file,
                                      pid_t& pid)
{
    const fs::path log = folder / "fileserver.log";
    pid = spawn({self, "serve", file.string()}, log);
    for (int i = 0; i < 200; ++i) {
        std::ifstream input(log);
        std::string line;
        while (std::getline(input, line)) {
            if (line.rfind("READY ", 0) == 0) {
                std::istringstream words(line.substr(6));
                Target target{"Mirvane", 0, ""};
                words >> target.port >> target.path;
                return target;
            }
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "The file server did not start; see %s\n", log.c_str());
    return std::nullopt;
}

std::optional<Target> startNginx(const std::string& nginx, const fs::path& folder, const fs::path& file,
                                 pid_t& pid)
{
    const int port = freePort();
    const fs::path prefix = folder / "nginx";
    fs::create_directories(prefix / "logs");
    const fs::path config = prefix / "nginx.conf";
    std::ofstream out(config);
    if (::geteuid() == 0)
        out << "user root;\n";
    out << "daemon off;\nworker_processes auto;\npid " << (prefix / "nginx.pid").string() << ";\n"
        << "error_log " << (prefix / "logs/error.log").string() << ";\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 60;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << (prefix / "client").string() << ";\n"
        << "  proxy_temp_path " << (prefix / "proxy").string() << ";\n"
        << "  fastcgi_temp_path " << (prefix / "fastcgi").string() << ";\n"
        << "  uwsgi_temp_path " << (prefix / "uwsgi").string() << ";\n"
        << "  scgi_temp_path " << (prefix / "scgi").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << folder.string() << ";\n  }\n}\n";
    out.close();
    pid = spawn({nginx, "-p", prefix.string(), "-c", config.string()}, prefix / "logs/stdout.log");
    if (!waitForPort(port, pid)) {
        std::fprintf(stderr, "nginx did not start; see %s\n", (prefix / "logs/error.log").c_str());
        return std::nullopt;
    }
    return Target{"nginx", port, "/" + file.filename().string()};
}

struct Figures
{
    std::vector<double> single;
    std::vector<double> parallel;
    std::vector<double> firstByte;
    std::vector<double> keptAliveFirstByte;
};

std::string ratioLine(double value, double reference)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", reference > 0 ? value / reference : 0.0);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0)
        return serve(argc, argv, argv[2]);

    std::uint64_t sizeMiB = 1024;
    int rounds = 3;
    int requests = 200;
    std::string nginx = "/usr/sbin/nginx";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--size-mib")
            sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--requests")
            requests = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--nginx")
            nginx = argv[i + 1];
    }
    if (::access(nginx.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "nginx is not installed at %s (bench/fileserver.sh installs it).\n",
                     nginx.c_str());
        return 2;
    }

    char pattern[] = "/tmp/mirvane-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path folder = pattern;
    const fs::path file = folder / "media.bin";
    const std::uint64_t size = sizeMiB * 1024 * 1024;
    int status = 1;
    pid_t serverPid = -1;
    pid_t nginxPid = -1;
    do {
        std::printf("Writing a %llu MiB file in %s ...\n", static_cast<unsigned long long>(sizeMiB),
                    folder.c_str());
        std::fflush(stdout);
        if (!writeTestFile(file, size)) {
            std::fprintf(stderr, "Could not write the test file.\n");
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
        const auto server = startFileServer(argv[0], folder, file, serverPid);
        const auto reference = startNginx(nginx, folder, file, nginxPid);
        if (!server || !reference)
            break;

        std::mt19937_64 random(42);
        std::vector<std::uint64_t> offsets;
        for (int i = 0; i < requests; ++i)
            offsets.push_back(random() % (size - 65536));

        Figures mirvane;
        Figures other;
        bool failed = false;
        // Rounds alternate between the two servers so that both see the same machine.
        for (int round = 0; round < rounds && !failed; ++round) {
            for (auto [target, figures] : {std::pair{&*server, &mirvane}, std::pair{&*reference, &other}}) {
                const double single = singleThroughput(*target, size);
                const double parallel = parallelThroughput(*target, size);
                const std::vector<double> times = firstByteTimes(*target, offsets);
                const std::vector<double> keptAlive = keptAliveFirstByteTimes(*target, offsets);
                if (single <= 0 || parallel <= 0 || times.empty() || keptAlive.empty()) {
                    failed = true;
                    break;
                }
                figures->single.push_back(single);
                figures->parallel.push_back(parallel);
                figures->firstByte.insert(figures->firstByte.end(), times.begin(), times.end());
                figures->keptAliveFirstByte.insert(figures->keptAliveFirstByte.end(), keptAlive.begin(),
                                                   keptAlive.end());
            }
        }
        if (failed)
            break;
        const long peakKiB = peakMemoryKiB(serverPid);

        const double singleM = median(mirvane.single), singleN = median(other.single);
        const double parallelM = median(mirvane.parallel), parallelN = median(other.parallel);
        const double firstM = median(mirvane.firstByte), firstN = median(other.firstByte);
        const double keptM = median(mirvane.keptAliveFirstByte), keptN = median(other.keptAliveFirstByte);
        std::printf("\nFile server benchmark: %llu MiB file over 127.0.0.1, %d rounds (medians), %d range "
                    "requests of 64 KiB per round\n\n",
                    static_cast<unsigned long long>(sizeMiB), rounds, requests);
        std::printf("%-44s %12s %12s %10s %s\n", "", "Mirvane", "nginx", "ratio", "target");
        std::printf("%-44s %12.0f %12.0f %10s %s\n", "single connection (MiB/s)", singleM, singleN,
                    ratioLine(singleM, singleN).c_str(),
                    singleM >= 0.95 * singleN ? ">= 0.95  met" : ">= 0.95  MISSED");
        std::printf("%-44s %12.0f %12.0f %10s %s\n", "four parallel range readers (MiB/s)", parallelM,
                    parallelN, ratioLine(parallelM, parallelN).c_str(),
                    parallelM >= 0.95 * parallelN ? ">= 0.95  met" : ">= 0.95  MISSED");
        std::printf("%-44s %12.3f %12.3f %10s %s\n", "median time to first byte, new conn. (ms)", firstM,
                    firstN, ratioLine(firstM, firstN).c_str(),
                    firstM <= 2 * firstN ? "<= 2     met" : "<= 2     MISSED");
        std::printf("%-44s %12.3f %12.3f %10s %s\n", "  the same on one kept-alive connection", keptM, keptN,
                    ratioLine(keptM, keptN).c_str(), "(for comparison)");
        std::printf("%-44s %12.1f %12s %10s %s\n", "Mirvane peak memory (MiB)", double(peakKiB) / 1024.0, "-",
                    "-", peakKiB >= 0 && peakKiB < 64 * 1024 ? "< 64 MiB met" : "< 64 MiB MISSED");
        std::fflush(stdout);
        status = 0;
    } while (false);

    endProcess(serverPid);
    endProcess(nginxPid);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return status;
}
