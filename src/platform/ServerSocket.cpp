#include "platform/ServerSocket.h"

#include "common/VellumarkError.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vellumark::platform {

namespace {

constexpr int kBacklog = 5;
// One read takes at most this much, so a peer that floods cannot make one huge buffer.
constexpr std::size_t kMaxRead = 1 << 20;
constexpr int kFirstRetryMs = 100;
constexpr int kLastRetryMs = 1000;

std::string socketError(int error, const char* api) {
    return "Windows socket error: " + std::string(std::strerror(error)) + " (" + std::to_string(error) +
           "), on API '" + api + "'";
}

} // namespace

struct TServerSocket::Connection {
    Connection(UniqueFd descriptor, std::unique_ptr<QSocketNotifier> readNotifier)
        : fd(std::move(descriptor)), notifier(std::move(readNotifier)) {}
    ~Connection() {
        // The number is handed out again by the next accept: the notifier must be gone before
        // the descriptor (declared first, so closed last).
        notifier->setEnabled(false);
        notifier.reset();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    UniqueFd fd;
    std::unique_ptr<QSocketNotifier> notifier;
    bool draining = false; // accepted before the last switch-off: read, but nothing handed on
};

TServerSocket::TServerSocket(std::string address, std::uint16_t port, QObject* parent)
    : QObject(parent), m_address(std::move(address)), m_port(port), m_acceptRetry(new QTimer(this)) {
    m_acceptRetry->setSingleShot(true);
    connect(m_acceptRetry, &QTimer::timeout, this, [this] { acceptReady(); });
}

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

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid())
        throw EVellumarkError("Can't create new socket");
    const int fd = listener.get();
    // The socket closes as the exception leaves.
    const auto fail = [](int error, const char* api) { throw EVellumarkError(socketError(error, api)); };

    // Without it a restart soon after connections were closed fails while they sit in
    // TIME_WAIT; on Linux it does not let a second listener share the port.
    const int reuse = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0)
        fail(errno, "setsockopt");

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    if (::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr) != 1)
        fail(EINVAL, "inet_pton");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        fail(errno, "bind");
    if (::listen(fd, kBacklog) < 0)
        fail(errno, "listen");

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) < 0)
        fail(errno, "getsockname");

    m_listener = std::move(listener);
    m_boundPort = ntohs(bound.sin_port);
    m_acceptRetryDelay = kFirstRetryMs;
    m_acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    m_acceptNotifier->setObjectName(QStringLiteral("acceptNotifier"));
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, [this] { acceptReady(); });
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
    m_acceptRetry->stop();
    m_acceptPaused = false;
    m_acceptNotifier->setEnabled(false);
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    m_listener.reset();
    m_boundPort = 0;
}

void TServerSocket::pauseAccept() {
    // The listener stays readable while a connection waits: a notifier left on would fire
    // without end. A timer tries again, backing off.
    m_acceptNotifier->setEnabled(false);
    m_acceptPaused = true;
    m_acceptRetry->start(m_acceptRetryDelay);
    m_acceptRetryDelay = std::min(m_acceptRetryDelay * 2, kLastRetryMs);
}

void TServerSocket::resumeAccept() {
    if (!m_acceptPaused)
        return;
    m_acceptRetry->stop();
    m_acceptPaused = false;
    m_acceptRetryDelay = kFirstRetryMs;
    m_acceptNotifier->setEnabled(true);
}

void TServerSocket::acceptReady() {
    const QPointer<TServerSocket> alive(this);
    // The backlog bounds the loop: it ends at EAGAIN once the queue is empty.
    while (m_listener.valid()) {
        UniqueFd fd(::accept4(m_listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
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
                    report(socketError(error, "accept"));
                return;
            }
            }
        }
        resumeAccept();

        const ConnectionId id = m_nextId++;
        auto notifier = std::make_unique<QSocketNotifier>(fd.get(), QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, [this, id] { readReady(id); });
        m_connections.emplace(id, std::make_unique<Connection>(std::move(fd), std::move(notifier)));

        const auto connected = onClientConnect;
        if (connected) {
            connected(id);
            if (!alive)
                return;
        }
    }
}

void TServerSocket::readReady(ConnectionId id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    const int fd = it->second->fd.get();

    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) < 0) {
        dropConnection(id, socketError(errno, "ioctl"));
        return;
    }
    if (pending <= 0) {
        // Readable with nothing queued: the peer closed, or the connection failed.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
            dropConnection(id, "Asynchronous socket error " + std::to_string(error));
            return;
        }
    }

    // A callback may run a nested event loop that reads again: the bytes handed on stay ours
    // until it returns, and a nested read grows a buffer of its own.
    std::vector<char> buffer = std::move(m_buffer);
    const std::size_t wanted =
        std::clamp<std::size_t>(static_cast<std::size_t>(std::max(pending, 0)), 1, kMaxRead);
    if (buffer.size() < wanted)
        buffer.resize(wanted);

    const ssize_t received = ::recv(fd, buffer.data(), wanted, 0);
    if (received < 0) {
        const int error = errno;
        m_buffer = std::move(buffer);
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)
            return;
        int pendingError = 0;
        socklen_t length = sizeof pendingError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pendingError, &length) == 0 && pendingError != 0)
            dropConnection(id, "Asynchronous socket error " + std::to_string(pendingError));
        else
            dropConnection(id, socketError(error, "recv"));
        return;
    }
    if (received == 0) {
        m_buffer = std::move(buffer);
        dropConnection(id, {});
        return;
    }

    const auto read = onClientRead;
    if (it->second->draining || !read) {
        m_buffer = std::move(buffer);
        return;
    }
    const QPointer<TServerSocket> alive(this);
    read(id, std::string_view(buffer.data(), static_cast<std::size_t>(received)));
    if (alive && buffer.size() > m_buffer.size())
        m_buffer = std::move(buffer);
}

void TServerSocket::dropConnection(ConnectionId id, const std::string& message) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    const bool draining = it->second->draining;
    // Closed before anything is reported: a nested event loop in a callback must not see it again.
    m_connections.erase(it);
    if (draining)
        return;

    const QPointer<TServerSocket> alive(this);
    const auto report = onError;
    if (!message.empty() && report) {
        report(message);
        if (!alive)
            return;
    }
    const auto disconnected = onClientDisconnect;
    if (disconnected)
        disconnected(id);
}

} // namespace vellumark::platform
