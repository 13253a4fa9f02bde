/*
 * Opens, connects, writes to and closes TCP sockets with plain system calls, and looks up a
 * listener in the kernel's socket table. Each client or listener owns one descriptor, with -1 for
 * none. A client connects either in one blocking call or by a non-blocking start and a later wait.
 * Blocking sends run under a short timeout and are retried after a poll, which is what lets a stop
 * flag cut them short.
 */
#include "support/Loopback.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vellumark::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// An interrupted poll starts over with the full timeout. Errors and hang-ups count as ready too,
// because poll reports them without being asked; the call that follows has to tell them apart.
bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int n;
    do
        n = ::poll(&p, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

// --- TClient ---------------------------------------------------------------------------------

TClient::TClient() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    setNoDelay(true);
}

TClient::TClient(std::uint16_t port) : TClient() {
    connectTo(port);
}

TClient::~TClient() {
    close();
}

// The source keeps -1, so its destructor has nothing to close.
TClient::TClient(TClient&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_connected(std::exchange(other.m_connected, false)) {}

TClient& TClient::operator=(TClient&& other) noexcept {
    // A move onto itself would otherwise close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_connected = std::exchange(other.m_connected, false);
    }
    return *this;
}

bool TClient::connectTo(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    // The send timeout bounds connect too: long enough for the SYN retries of a full backlog.
    setSendTimeout(std::chrono::seconds(10));
    m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // Back to a short timeout, so that a send into a full buffer returns after 100 ms and send()
    // can look at its stop flag.
    setSendTimeout(std::chrono::milliseconds(100));
    return m_connected;
}

bool TClient::connectFrom(const std::string& source, const std::string& destination, std::uint16_t port) {
    // Tries the text as IPv4, then as IPv6, and returns the length of the address it filled in, or
    // 0 when it is neither. A host name therefore fails, as nothing is resolved.
    const auto addressOf = [](const std::string& text, std::uint16_t number, sockaddr_storage& out) {
        out = {};
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(number);
            return socklen_t(sizeof v4);
        }
        if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(number);
            return socklen_t(sizeof v6);
        }
        return socklen_t(0);
    };
    close();
    // close() leaves this flag alone; without the reset an early return below would still report
    // the old connection.
    m_connected = false;
    sockaddr_storage from{}, to{};
    const socklen_t fromLength = addressOf(source, 0, from);
    const socklen_t toLength = addressOf(destination, port, to);
    if (fromLength == 0 || toLength == 0)
        return false;
    // The socket takes the family of the destination, so the source must be of the same family for
    // bind to accept it.
    m_fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setNoDelay(true);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), fromLength) != 0)
        return false;
    setSendTimeout(std::chrono::seconds(10));
    m_connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), toLength) == 0;
    setSendTimeout(std::chrono::milliseconds(100));
    return m_connected;
}

bool TClient::startConnect(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    // The socket stays non-blocking after this: later sends return at once when the buffer is
    // full, and send() waits by polling.
    if (m_fd < 0 || ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK) != 0)
        return false;
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        m_connected = true;
    // EINPROGRESS means the handshake is under way, which counts as a successful start.
    return m_connected || errno == EINPROGRESS;
}

bool TClient::waitConnected(int timeoutMs) {
    if (m_connected)
        return true;
    if (m_fd < 0 || !waitFor(m_fd, POLLOUT, timeoutMs))
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Becoming writable only shows that the attempt has ended; the pending socket error tells
    // whether it succeeded.
    m_connected = ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    return m_connected;
}

bool TClient::send(std::string_view bytes, const std::atomic<bool>* stop) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE and by default end the
        // test program; with it the send fails with EPIPE.
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || !wouldBlock(errno))
            return false;
        // Full: the send timeout ran out, or the socket does not block.
        if (stop && stop->load())
            return false;
        // The result does not matter: the next send finds either room, a full buffer again or the
        // error.
        waitFor(m_fd, POLLOUT, 100);
    }
    return true;
}

ssize_t TClient::sendSome(std::string_view bytes) {
    const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // A full buffer counts as 0 bytes taken, so that a caller can tell "wait and try again" from a
    // broken connection.
    if (n < 0 && (wouldBlock(errno) || errno == EINTR))
        return 0;
    return n;
}

bool TClient::writable() const {
    return m_fd >= 0 && waitFor(m_fd, POLLOUT, 0);
}

bool TClient::peerClosed() const {
    char byte;
    // MSG_PEEK leaves the byte unread. Data still waiting hides an end of file behind it, and the
    // answer is then false.
    const ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && !wouldBlock(errno) && errno != EINTR);
}

bool TClient::waitPeerClosed(int timeoutMs) const {
    return m_fd >= 0 && waitFor(m_fd, POLLIN, timeoutMs) && peerClosed();
}

void TClient::setNoDelay(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void TClient::setSendTimeout(std::chrono::microseconds timeout) {
    // 1500000 microseconds become 1 s and 500000 microseconds. A timeout of 0 would mean no limit
    // at all.
    const timeval value{timeout.count() / 1000000, timeout.count() % 1000000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

void TClient::finish() {
    ::shutdown(m_fd, SHUT_WR);
}

void TClient::abort() {
    ::shutdown(m_fd, SHUT_RDWR);
}

void TClient::reset() {
    // Lingering for zero seconds makes the close below drop unsent data and send RST.
    const linger hard{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

void TClient::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    // A second close then does nothing, instead of closing a descriptor that may have been given
    // out again.
    m_fd = -1;
}

// --- TLoopbackListener -----------------------------------------------------------------------

TLoopbackListener::TLoopbackListener(int backlog) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    // A failure in any of these steps leaves the port at 0, which is how listening() tells it.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_fd, backlog) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
        return;
    m_port = ntohs(addr.sin_port);
}

TLoopbackListener::~TLoopbackListener() {
    close();
}

int TLoopbackListener::accept(int timeoutMs) const {
    if (m_fd < 0 || !waitFor(m_fd, POLLIN, timeoutMs))
        return -1;
    return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string TLoopbackListener::receiveOne(int timeoutMs) const {
    const int fd = accept(timeoutMs);
    // The marker keeps "nobody came" apart from a connection that brought no bytes, which gives an
    // empty string.
    if (fd < 0)
        return "<no connection>";
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, std::size_t(n));
    ::close(fd);
    return bytes;
}

void TLoopbackListener::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int waitingToBeAccepted(std::uint16_t port) {
    // Lines: "sl local_address rem_address st tx_queue:rx_queue ..."; addresses are hex in host
    // byte order for the IP and big-endian hex for the port. For a listening socket (state 0A)
    // rx_queue is the length of its accept queue.
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        if (!(fields >> slot >> address >> remote >> state >> queues))
            continue;
        const std::size_t colon = queues.find(':');
        // Queues of 00000000:00000003 give 3, the hex number after the colon.
        if (address == local && state == "0A" && colon != std::string::npos)
            return static_cast<int>(std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
    return -1;
}

} // namespace vellumark::testing
