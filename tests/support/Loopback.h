#pragma once

// Both ends of a loopback connection, in plain POSIX: a peer that writes as the interpreter does,
// and a listener on a port of the kernel's choosing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vellumark::testing {

// A loopback peer that writes and never reads. Every write is a segment of its own (TCP_NODELAY)
// unless setNoDelay(false) lets the kernel coalesce them. A send that finds the buffer full waits
// at most a short while before it looks at its stop flag, so that no sender thread outlives a failed
// test.
class TClient {
public:
    TClient();
    explicit TClient(std::uint16_t port);
    ~TClient();
    TClient(TClient&& other) noexcept;
    TClient& operator=(TClient&& other) noexcept;
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    // A blocking connect of at most 10 s: long enough for the SYN retries of a full backlog.
    bool connectTo(std::uint16_t port);
    // A blocking connect from a socket bound to source (a port of the kernel's choosing) to
    // destination:port, both numeric IPv4 or IPv6 addresses; the socket made before is replaced.
    bool connectFrom(const std::string& source, const std::string& destination, std::uint16_t port);
    // A non-blocking connect; waitConnected() tells how it ended.
    bool startConnect(std::uint16_t port);
    bool waitConnected(int timeoutMs);
    bool connected() const { return m_connected; }

    // Sends every byte; false on an error, or when stop is set while the buffer is full.
    bool send(std::string_view bytes, const std::atomic<bool>* stop = nullptr);
    // Sends what the socket takes now without blocking; returns the bytes taken, -1 on an error.
    ssize_t sendSome(std::string_view bytes);
    // Whether a send would take at least one byte now.
    bool writable() const;

    // Whether the receiver has closed its end: end of file or a reset is waiting.
    bool peerClosed() const;
    bool waitPeerClosed(int timeoutMs) const;

    void setNoDelay(bool on);
    void setSendTimeout(std::chrono::microseconds timeout);

    // Ends the stream as a close does, but keeps the descriptor.
    void finish();
    // Ends both directions: a send blocked in another thread returns at once.
    void abort();
    // Closes with a reset (RST) instead of the orderly end.
    void reset();
    void close();

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// A listening socket on 127.0.0.1 with a port of the kernel's choosing. The kernel completes the
// handshakes by itself (up to the backlog), so a peer can connect, send and close before anything
// is accepted here.
class TLoopbackListener {
public:
    explicit TLoopbackListener(int backlog = 5);
    ~TLoopbackListener();
    TLoopbackListener(const TLoopbackListener&) = delete;
    TLoopbackListener& operator=(const TLoopbackListener&) = delete;

    bool listening() const { return m_fd >= 0 && m_port != 0; }
    std::uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }

    // The next connection (a descriptor the caller closes), or -1 when none comes within timeoutMs.
    int accept(int timeoutMs = 5000) const;
    // Everything the next connection brings, read until the peer closes.
    std::string receiveOne(int timeoutMs = 5000) const;
    // Frees the port; port() still tells which it was.
    void close();

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// How many connections to the listening socket on 127.0.0.1:port the kernel has completed and
// the listener has not accepted yet (its accept queue, from /proc/net/tcp), or -1 when no such
// socket listens. Another program's listener counts too: a test waits with it until that
// program has taken every connection it made.
int waitingToBeAccepted(std::uint16_t port);

} // namespace vellumark::testing
