#include "platform/ServerSocket.h"

#include "common/VellumarkError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellumark::platform {

namespace {

// One read takes at most this much, so a peer that floods cannot make one huge buffer.
constexpr std::size_t kMaxRead = 1 << 20;
constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 1000;

TSocketError failedCall(int error, const char* call) {
    return {TSocketErrorKind::FailedCall, error, call, {}};
}

TSocketError connectionError(int error) {
    return {TSocketErrorKind::Connection, error, {}, {}};
}

TSocketError otherError(const std::exception& error) {
    return {TSocketErrorKind::Other, 0, {}, error.what()};
}

std::string technicalText(const TSocketError& error) {
    switch (error.kind) {
    case TSocketErrorKind::FailedCall:
        return error.call + ": " + std::strerror(error.code);
    case TSocketErrorKind::Connection:
        return std::string("connection: ") + std::strerror(error.code);
    case TSocketErrorKind::NoSocket:
        return std::string("socket: ") + std::strerror(error.code);
    case TSocketErrorKind::Other:
        break;
    }
    return error.text;
}

// The errors that TCP keeps pending on a socket until a receive hands them over (and clears
// them): they belong to the connection, not to the receive that found them.
bool isPendingConnectionError(int error) {
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EPIPE:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

} // namespace

ESocketFailure::ESocketFailure(TSocketError error)
    : EVellumarkError(technicalText(error)), m_error(std::move(error)) {}

struct TServerSocket::Connection {
    using TPerPeer = std::unordered_map<TPeerAddress, std::size_t, TPeerAddressHash>;

    Connection(TEventLoop& eventLoop, TUniqueFd descriptor, const TPeerAddress& address, TPerPeer& counts)
        : loop(eventLoop), fd(std::move(descriptor)), peer(address), perPeer(counts) {
        ++perPeer[peer];
    }
    ~Connection() {
        // The number is handed out again by the next accept: the loop must forget it first.
        loop.unwatch(fd.get());
        const auto it = perPeer.find(peer);
        if (it != perPeer.end() && --it->second == 0)
            perPeer.erase(it);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    TEventLoop& loop;
    TUniqueFd fd;
    TPeerAddress peer;
    TPerPeer& perPeer;
    bool draining = false; // accepted before the last switch-off: read, but nothing handed on
};

TServerSocket::TServerSocket(TEventLoop& loop, std::string address, std::uint16_t port)
    : m_loop(loop), m_address(std::move(address)), m_port(port) {}

TServerSocket::~TServerSocket() {
    closeListener();
    m_connections.clear();
}

void TServerSocket::setActive(bool active) {
    if (active == isActive())
        return;
    if (!active) {
        closeListener();
        for (auto& [id, connection] : m_connections)
            connection->draining = true;
        return;
    }

    openListener();
}

void TServerSocket::openListener() {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        if (::inet_pton(AF_INET, m_address.c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(m_port);
            addressLength = sizeof v4;
        } else if (::inet_pton(AF_INET6, m_address.c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons(m_port);
            addressLength = sizeof v6;
        } else {
            throw ESocketFailure(failedCall(EINVAL, "inet_pton"));
        }
    }

    TUniqueFd listener(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid())
        throw ESocketFailure({TSocketErrorKind::NoSocket, errno, {}, {}});
    const int fd = listener.get();
    // The socket closes as the exception leaves.
    const auto fail = [](int error, const char* call) { throw ESocketFailure(failedCall(error, call)); };

    // Without it a restart soon after connections were closed fails while they sit in
    // TIME_WAIT; on Linux it does not let a second listener share the port.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        fail(errno, "setsockopt");
    // "::" is every IPv6 address only; the IPv4 ones are a listener of their own. An IPv4-mapped
    // address (::ffff:a.b.c.d) can only be bound with IPv4 let in.
    if (address.ss_family == AF_INET6) {
        const int v6only = peerFromSocketAddress(address).isV4() ? 0 : 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) < 0)
            fail(errno, "setsockopt");
    }

    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), addressLength) < 0)
        fail(errno, "bind");
    // A short backlog drops the SYNs of interpreters that connect together; each waits a second
    // for its retry, with its script blocked, and may be reset on its first write.
    if (::listen(fd, SOMAXCONN) < 0)
        fail(errno, "listen");

    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0)
        fail(errno, "getsockname");

    try {
        m_loop.watch(fd, EPOLLIN, [this](std::uint32_t) { acceptReady(); });
    } catch (const EVellumarkError& error) {
        throw ESocketFailure(otherError(error));
    }
    m_listener = std::move(listener);
    m_acceptWatched = true;
    m_boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                                    : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    m_acceptRetryDelayMs = kFirstRetryMs;
}

void TServerSocket::moveListener(std::string address, std::uint16_t port) {
    m_address = std::move(address);
    m_port = port;
    if (!isActive())
        return;
    // The old socket goes first: a wildcard listener on the port would keep a specific address
    // of the same port from being bound.
    closeListener();
    openListener();
}

std::size_t TServerSocket::connectionsOf(const TPeerAddress& peer) const {
    const auto it = m_perPeer.find(peer);
    return it == m_perPeer.end() ? 0 : it->second;
}

TPeerAddress TServerSocket::peerOf(TConnectionId id) const {
    const auto it = m_connections.find(id);
    return it == m_connections.end() ? TPeerAddress{} : it->second->peer;
}

void TServerSocket::closeConnection(TConnectionId id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    // Out of the map before it closes, as everywhere.
    const std::unique_ptr<Connection> closing = std::move(it->second);
    m_connections.erase(it);
}

std::optional<TRefusal> TServerSocket::refusalOf(const TPeerAddress& peer) const {
    if (!m_allowList.allows(peer))
        return TRefusal::NotAllowed;
    if (connectionsOf(peer) >= m_maxPerPeer)
        return TRefusal::TooMany;
    return std::nullopt;
}

std::uint16_t TServerSocket::localPort() const {
    return isActive() ? m_boundPort : 0;
}

void TServerSocket::closeAllConnections() {
    // Destroying a connection calls nothing back, but take the map out first all the same.
    auto connections = std::move(m_connections);
    m_connections.clear();
    connections.clear();
}

void TServerSocket::closeListener() {
    if (!m_listener.valid())
        return;
    if (m_acceptRetry != 0)
        m_loop.stopTimer(m_acceptRetry);
    m_acceptRetry = 0;
    m_acceptPaused = false;
    m_resumeFailed = false;
    m_loop.unwatch(m_listener.get());
    m_acceptWatched = false;
    m_listener.reset();
    m_boundPort = 0;
}

void TServerSocket::watchAccept(bool on) {
    if (on == m_acceptWatched)
        return;
    m_loop.setEvents(m_listener.get(), on ? std::uint32_t(EPOLLIN) : 0u);
    m_acceptWatched = on;
}

void TServerSocket::pauseAccept() {
    // The listener stays readable while a connection waits: watched, it would wake the loop
    // without end. A timer tries again, backing off.
    watchAccept(false);
    m_acceptPaused = true;
    if (m_acceptRetry != 0)
        m_loop.stopTimer(m_acceptRetry);
    m_acceptRetry = m_loop.startTimer(std::chrono::milliseconds(m_acceptRetryDelayMs), [this] {
        m_acceptRetry = 0;
        acceptReady();
    });
    m_acceptRetryDelayMs = std::min(m_acceptRetryDelayMs * 2, kLastRetryMs);
}

bool TServerSocket::resumeAccept() {
    if (!m_acceptPaused)
        return true;
    if (m_acceptRetry != 0)
        m_loop.stopTimer(m_acceptRetry);
    m_acceptRetry = 0;
    m_acceptPaused = false;
    try {
        watchAccept(true);
    } catch (const EVellumarkError& error) {
        // Watching the listener again takes kernel memory, which may still be short: wait
        // longer and try again, reporting only the first failure of the run.
        pauseAccept();
        if (m_resumeFailed)
            return true;
        m_resumeFailed = true;
        const std::weak_ptr<char> alive = m_life;
        const auto report = onError;
        if (report)
            report(otherError(error));
        return !alive.expired();
    }
    m_resumeFailed = false;
    m_acceptRetryDelayMs = kFirstRetryMs;
    return true;
}

void TServerSocket::acceptReady() {
    const std::weak_ptr<char> alive = m_life;
    // The backlog bounds the loop: it ends at EAGAIN once the queue is empty.
    while (m_listener.valid()) {
        sockaddr_storage peerAddress{};
        socklen_t peerLength = sizeof peerAddress;
        TUniqueFd fd(::accept4(m_listener.get(), reinterpret_cast<sockaddr*>(&peerAddress), &peerLength,
                               SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            const int error = errno;
            switch (error) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                resumeAccept();
                return;
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case EPERM:
            case ENETDOWN:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
            case ETIMEDOUT:
                // That one connection is lost; the next may be fine.
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                pauseAccept();
                return;
            default: {
                pauseAccept();
                const auto report = onError;
                if (report)
                    report(failedCall(error, "accept"));
                return;
            }
            }
        }

        const TPeerAddress peer = peerFromSocketAddress(peerAddress);
        if (const std::optional<TRefusal> refusal = refusalOf(peer)) {
            // Closed unread, then reported; the report may delete the object or switch it off.
            fd.reset();
            ++m_refused;
            const auto refused = onRefused;
            if (refused) {
                refused(peer, *refusal);
                if (alive.expired())
                    return;
            }
            continue;
        }

        const TConnectionId id = m_nextId++;
        const int descriptor = fd.get();
        try {
            m_loop.watch(descriptor, EPOLLIN, [this, id](std::uint32_t) { readReady(id); });
        } catch (const EVellumarkError& error) {
            // The loop cannot take another descriptor (out of kernel memory): as when out of
            // descriptors, accepting waits.
            pauseAccept();
            const auto report = onError;
            if (report)
                report(otherError(error));
            return;
        }
        const Connection& connection =
            *m_connections.emplace(id, std::make_unique<Connection>(m_loop, std::move(fd), peer, m_perPeer))
                 .first->second;
        // A failure to resume is reported, and that callback may have deleted the object or
        // dropped the connection.
        if (!resumeAccept() || m_connections.count(id) == 0 || connection.draining)
            return;

        const auto connected = onClientConnect;
        if (connected) {
            connected(id);
            if (alive.expired())
                return;
        }
    }
}

void TServerSocket::readReady(TConnectionId id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    const int fd = it->second->fd.get();

    // One receive of everything pending, up to the cap: what a count of the pending bytes and a
    // receive of that many would give, in one call. The buffer is ours while the bytes are
    // handed on, even when the callback deletes the object.
    std::vector<char> buffer = std::move(m_buffer);
    if (buffer.size() < kMaxRead)
        buffer.resize(kMaxRead);
    const ssize_t received = ::recv(fd, buffer.data(), kMaxRead, 0);
    if (received <= 0) {
        const int error = received < 0 ? errno : 0;
        m_buffer = std::move(buffer);
        if (received == 0) {
            dropConnection(id, {});
            return;
        }
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return;
        int pendingError = 0;
        socklen_t length = sizeof pendingError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &length) != 0)
            pendingError = 0;
        if (pendingError != 0)
            dropConnection(id, connectionError(pendingError));
        else if (isPendingConnectionError(error))
            dropConnection(id, connectionError(error));
        else
            dropConnection(id, failedCall(error, "recv"));
        return;
    }

    const auto read = onClientRead;
    if (it->second->draining || !read) {
        m_buffer = std::move(buffer);
        return;
    }
    const std::weak_ptr<char> alive = m_life;
    read(id, std::string_view(buffer.data(), static_cast<std::size_t>(received)));
    if (!alive.expired())
        m_buffer = std::move(buffer);
}

void TServerSocket::dropConnection(TConnectionId id, const std::optional<TSocketError>& error) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    const bool draining = it->second->draining;
    // Closed before anything is reported, so that a callback finds it gone.
    m_connections.erase(it);
    if (draining)
        return;

    const std::weak_ptr<char> alive = m_life;
    const auto report = onError;
    if (error && report) {
        report(*error);
        if (alive.expired())
            return;
    }
    const auto disconnected = onClientDisconnect;
    if (disconnected)
        disconnected(id);
}

} // namespace vellumark::platform
