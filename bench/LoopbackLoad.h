#pragma once

// Loopback load for the network benchmarks: report streams, senders that write them as the
// interpreter does (or in big writes), and the reference receiver they are measured against.

#include "ReportStream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumark::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kChunkWrite = 64 * 1024;

inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// CPU time used so far, user and system: of every thread of this process, of the calling thread,
// of another process (every thread of it; 0 when it cannot be read).
inline double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

inline double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

inline double processCpuSeconds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // After the command's ")": state and 10 more fields, then utime and stime in clock ticks.
    const char* p = std::strrchr(text, ')');
    if (!p)
        return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// When a program that has done its work (at `done`) is idle again: the start of the first 2 ms
// stretch from then on in which it used less than a tenth of it in CPU, and the CPU it had used by
// then (`cpu()`); `wait` lets 2 ms pass (for a program on this thread, by running its events). At
// most two seconds on.
struct TIdle {
    Clock::time_point at;
    double cpuSeconds = 0;
};

template <class Cpu, class Wait> TIdle idleAfter(Clock::time_point done, Cpu&& cpu, Wait&& wait) {
    TIdle idle{done, cpu()};
    while (idle.at - done < std::chrono::seconds(2)) {
        wait();
        const Clock::time_point now = Clock::now();
        const double used = cpu();
        if (used - idle.cpuSeconds < 0.1 * std::chrono::duration<double>(now - idle.at).count())
            return idle;
        idle = {now, used};
    }
    return idle;
}

// The CPU time of each thread of this process (user and system, from the scheduler's account in
// nanoseconds), by the thread's name; threads of the same name are added up.
inline std::vector<std::pair<std::string, double>> threadCpuByName() {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream commFile(task.path() / "comm"), schedFile(task.path() / "schedstat");
        std::string name;
        unsigned long long ns = 0;
        if (!std::getline(commFile, name) || !(schedFile >> ns))
            continue;
        const double seconds = static_cast<double>(ns) / 1e9;
        const auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
        if (it == out.end())
            out.emplace_back(name, seconds);
        else
            it->second += seconds;
    }
    return out;
}

// One connection's bytes, whole and cut into lines (each with its LF).
struct TStream {
    std::string bytes;
    std::vector<std::string_view> lines;
    int reports = 0;
    int repeats = 1; // the bytes are sent this many times

    TStream() = default;
    ~TStream() {
        if (file >= 0)
            ::close(file);
    }
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // The bytes in a memory file, made on first use, for a sender process to map.
    int sharedFile() const {
        if (file >= 0)
            return file;
        const int fd = ::memfd_create("report stream", MFD_CLOEXEC);
        if (fd < 0)
            return -1;
        const char* p = bytes.data();
        std::size_t n = bytes.size();
        while (n > 0) {
            const ssize_t k = ::write(fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                ::close(fd);
                return -1;
            }
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return file = fd;
    }

private:
    mutable int file = -1;
};

inline std::unique_ptr<TStream> makeStream(int reports, int repeats = 1) {
    auto s = std::make_unique<TStream>();
    s->bytes = makeReportStream(reports);
    s->reports = reports;
    s->repeats = repeats;
    std::string_view rest(s->bytes);
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        s->lines.push_back(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    return s;
}

enum class TWriteMode { PerLine, Chunks };

inline bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// One thread per connection, held at a gate until start(). Each connects (before the gate, or
// after it when the connect is part of the figure), sends its stream and closes.
class TSenders {
public:
    TSenders(std::uint16_t port, int count, const TStream& stream, TWriteMode mode, bool connectAtGate)
        : m_fds(static_cast<std::size_t>(count)), m_connectWait(static_cast<std::size_t>(count)) {
        for (std::atomic<int>& fd : m_fds) {
            fd = connectAtGate ? -1 : connectTo(port);
            if (!connectAtGate && fd < 0)
                m_failed = true;
        }
        for (std::size_t i = 0; i < m_fds.size(); ++i)
            m_threads.emplace_back(
                [this, i, port, &stream, mode, connectAtGate] { run(i, port, stream, mode, connectAtGate); });
    }
    ~TSenders() {
        abort();
        join();
        for (const std::atomic<int>& fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    TSenders(const TSenders&) = delete;
    TSenders& operator=(const TSenders&) = delete;

    Clock::time_point start() {
        m_started = Clock::now();
        m_gate.store(1);
        m_gate.notify_all();
        return m_started;
    }
    // Unblocks senders stuck on a receiver that stopped reading.
    void abort() {
        if (m_aborted.exchange(true))
            return;
        m_gate.store(1);
        m_gate.notify_all();
        for (const std::atomic<int>& fd : m_fds)
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
    }
    void join() {
        for (std::thread& t : m_threads)
            if (t.joinable())
                t.join();
    }
    bool failed() const { return m_failed.load(); }
    double longestConnectMs() const {
        double longest = 0;
        for (const auto& wait : m_connectWait)
            longest = std::max(longest, ms(wait));
        return longest;
    }

private:
    static int connectTo(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in addr = loopback(port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    void run(std::size_t i, std::uint16_t port, const TStream& stream, TWriteMode mode, bool connectAtGate) {
        m_gate.wait(0);
        if (m_aborted.load())
            return;
        if (connectAtGate) {
            const int fd = connectTo(port);
            m_connectWait[i] = Clock::now() - m_started;
            if (fd < 0) {
                m_failed = true;
                return;
            }
            m_fds[i] = fd;
        }
        const int fd = m_fds[i];
        if (fd < 0)
            return;
        bool ok = true;
        for (int r = 0; ok && r < stream.repeats; ++r) {
            if (mode == TWriteMode::PerLine) {
                for (std::string_view line : stream.lines)
                    if (!(ok = sendAll(fd, line.data(), line.size())))
                        break;
            } else {
                for (std::size_t pos = 0; ok && pos < stream.bytes.size(); pos += kChunkWrite)
                    ok = sendAll(fd, stream.bytes.data() + pos,
                                 std::min(kChunkWrite, stream.bytes.size() - pos));
            }
        }
        if (!ok && !m_aborted.load())
            m_failed = true;
        ::shutdown(fd, SHUT_WR);
    }

    std::vector<std::atomic<int>> m_fds;
    std::vector<Clock::duration> m_connectWait;
    std::vector<std::thread> m_threads;
    Clock::time_point m_started;
    std::atomic<int> m_gate{0};
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_failed{false};
};

// The first argument that makes a benchmark's program a sender process (see senderProcessMain).
inline constexpr const char* kSenderProcessArgument = "--report-sender-process";

// A sender in a process of its own, so that its CPU is neither the program's nor the reference's.
// It is the benchmark's own program started anew (posix_spawn: the parent's memory is neither
// copied nor marked copy-on-write, as a fork would, which would make the program's next writes to
// every page it holds fault), mapping the stream from a memory file. It connects at once, waits
// for start(), then writes the whole stream with as few sends as the kernel takes (a blocking
// send of all that is left), and closes.
class TSenderProcess {
public:
    // The descriptors the sender process finds its stream, its ready pipe and its gate at.
    static constexpr int kStreamFd = 3, kReadyFd = 4, kGateFd = 5;

    TSenderProcess(std::uint16_t port, const TStream& stream) {
        const int file = stream.sharedFile();
        int ready[2], gate[2];
        if (file < 0 || ::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        // Above the descriptors they are given as, so that no dup2 overwrites another's source.
        const int from[3] = {::fcntl(file, F_DUPFD_CLOEXEC, 10), ::fcntl(ready[1], F_DUPFD_CLOEXEC, 10),
                             ::fcntl(gate[0], F_DUPFD_CLOEXEC, 10)};
        ::close(ready[1]);
        ::close(gate[0]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        const int to[3] = {kStreamFd, kReadyFd, kGateFd};
        for (int i = 0; i < 3; ++i)
            ::posix_spawn_file_actions_adddup2(&actions, from[i], to[i]);
        std::string portText = std::to_string(port), repeatsText = std::to_string(stream.repeats);
        std::string self = "/proc/self/exe", flag = kSenderProcessArgument;
        char* argv[] = {self.data(), flag.data(), portText.data(), repeatsText.data(), nullptr};
        pid_t pid = -1;
        const bool spawned = from[0] >= 0 && from[1] >= 0 && from[2] >= 0 &&
                             ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, ::environ) == 0;
        ::posix_spawn_file_actions_destroy(&actions);
        for (const int fd : from)
            if (fd >= 0)
                ::close(fd);
        m_pid = spawned ? pid : -1;
        m_gate = gate[1];
        char ok = 0;
        m_connected = m_pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok;
        ::close(ready[0]);
    }
    ~TSenderProcess() {
        abort();
        join();
    }
    TSenderProcess(const TSenderProcess&) = delete;
    TSenderProcess& operator=(const TSenderProcess&) = delete;

    bool connected() const { return m_connected; }
    Clock::time_point start() {
        const char go = 1;
        const Clock::time_point at = Clock::now();
        if (::write(m_gate, &go, 1) != 1)
            m_failed = true;
        return at;
    }
    void abort() {
        if (m_pid > 0)
            ::kill(m_pid, SIGKILL);
    }
    // Waits for the sender to end; whether it sent everything.
    bool join() {
        if (m_gate >= 0)
            ::close(m_gate);
        m_gate = -1;
        if (m_pid <= 0)
            return false;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        m_failed = m_failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        return !m_failed;
    }

private:
    pid_t m_pid = -1;
    int m_gate = -1;
    bool m_connected = false;
    bool m_failed = false;
};

// A benchmark's main() calls this first: started as a sender process, it sends and gives the exit
// status; otherwise nothing.
inline std::optional<int> senderProcessMain(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[1]) != kSenderProcessArgument)
        return std::nullopt;
    const int port = std::atoi(argv[2]), repeats = std::atoi(argv[3]);
    struct stat file {};
    if (::fstat(TSenderProcess::kStreamFd, &file) != 0 || file.st_size <= 0)
        return 1;
    const std::size_t size = static_cast<std::size_t>(file.st_size);
    void* const map =
        ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, TSenderProcess::kStreamFd, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(static_cast<std::uint16_t>(port));
    const char ok = map != MAP_FAILED && fd >= 0 &&
                            ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0
                        ? 1
                        : 0;
    if (::write(TSenderProcess::kReadyFd, &ok, 1) != 1 || !ok)
        return 1;
    char go = 0;
    if (::read(TSenderProcess::kGateFd, &go, 1) != 1 || !go)
        return 1;
    for (int r = 0; r < repeats; ++r) {
        const char* p = static_cast<const char*>(map);
        std::size_t n = size;
        while (n > 0) {
            const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0)
                return 1;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
    }
    ::shutdown(fd, SHUT_WR);
    return 0;
}

// The reference: a listener (backlog SOMAXCONN) and its connections in one epoll set, served by
// the calling thread; every readiness of a connection is one recv into a reused 1 MiB buffer.
class TPlainReceiver {
public:
    TPlainReceiver() : m_buffer(std::size_t(1) << 20) {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr = loopback(0);
        socklen_t len = sizeof addr;
        if (m_epoll < 0 || m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            ::listen(m_listener, SOMAXCONN) ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len)) {
            m_error = std::string("plain receiver: ") + std::strerror(errno);
            return;
        }
        m_port = ntohs(addr.sin_port);
        add(m_listener);
    }
    ~TPlainReceiver() {
        for (int fd : m_connections)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
        if (m_epoll >= 0)
            ::close(m_epoll);
    }
    TPlainReceiver(const TPlainReceiver&) = delete;
    TPlainReceiver& operator=(const TPlainReceiver&) = delete;

    // Empty when it listens.
    const std::string& error() const { return m_error; }
    std::uint16_t port() const { return m_port; }

    // Serves until `bytes` more have been read; the moment the last of them was read.
    std::optional<Clock::time_point> receive(std::uint64_t bytes, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::uint64_t received = 0;
        epoll_event events[64];
        while (received < bytes) {
            if (Clock::now() > deadline)
                return std::nullopt;
            const int n = ::epoll_wait(m_epoll, events, 64, 100);
            for (int e = 0; e < n; ++e) {
                const int fd = events[e].data.fd;
                if (fd == m_listener) {
                    for (int c;
                         (c = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        add(c);
                        m_connections.push_back(c);
                    }
                    continue;
                }
                const ssize_t k = ::recv(fd, m_buffer.data(), m_buffer.size(), 0);
                if (k > 0) {
                    received += static_cast<std::uint64_t>(k);
                } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                    m_connections.erase(std::find(m_connections.begin(), m_connections.end(), fd));
                }
            }
        }
        return Clock::now();
    }

private:
    void add(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }

    int m_epoll = -1;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_connections;
    std::vector<char> m_buffer;
    std::string m_error;
};

// One run of senders into the plain receiver, from the gate until it has read every byte.
struct TPlainRun {
    std::optional<Clock::duration> elapsed; // empty when the run failed, and then `error` says why
    double longestConnectMs = 0;
    double cpuSeconds = 0; // the receiver's, user and system
    std::string error;
};

// The whole stream from a sender process into the plain receiver (which runs on this thread).
inline TPlainRun timePlainFromProcess(TPlainReceiver& receiver, const TStream& stream, int timeoutMs) {
    TPlainRun run;
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(stream.bytes.size()) * static_cast<std::uint64_t>(stream.repeats);
    TSenderProcess sender(receiver.port(), stream);
    if (!sender.connected()) {
        run.error = "the sender process did not connect to the plain receiver";
        return run;
    }
    const double cpu0 = threadCpuSeconds();
    const Clock::time_point start = sender.start();
    const auto end = receiver.receive(bytes, timeoutMs);
    run.cpuSeconds = threadCpuSeconds() - cpu0;
    if (!end) {
        run.error = "the plain receiver took too long";
        sender.abort();
        return run;
    }
    if (!sender.join()) {
        run.error = "the sender process failed";
        return run;
    }
    run.elapsed = *end - start;
    return run;
}

inline TPlainRun timePlain(TPlainReceiver& receiver, const TStream& stream, int connections, TWriteMode mode,
                           bool connectAtGate, int timeoutMs) {
    TPlainRun run;
    const std::uint64_t bytes = static_cast<std::uint64_t>(stream.bytes.size()) *
                                static_cast<std::uint64_t>(stream.repeats * connections);
    TSenders senders(receiver.port(), connections, stream, mode, connectAtGate);
    const Clock::time_point start = senders.start();
    const auto end = receiver.receive(bytes, timeoutMs);
    if (!end) {
        run.error = "the plain receiver took too long";
        senders.abort();
        return run;
    }
    senders.join();
    run.longestConnectMs = senders.longestConnectMs();
    if (senders.failed()) {
        run.error = "a send to the plain receiver failed";
        return run;
    }
    run.elapsed = *end - start;
    return run;
}

} // namespace vellumark::bench
