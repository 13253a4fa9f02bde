#pragma once

// Loopback load for the network benchmarks: report streams, senders that write them as the
// interpreter does (or in big writes), and the reference receiver they are measured against.

#include "ReportStream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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

// One connection's bytes, whole and cut into lines (each with its LF).
struct TStream {
    std::string bytes;
    std::vector<std::string_view> lines;
    int reports = 0;
    int repeats = 1; // the bytes are sent this many times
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
    std::string error;
};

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
