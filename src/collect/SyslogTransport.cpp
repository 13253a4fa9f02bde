/*
 * Carries queued messages to a syslog receiver over a non-blocking socket driven by the event
 * loop. start() leads to connectNow(), and an attempt ends in onConnected(), which sends the
 * backlog, or in lost(), which closes the socket and sets the retry timer. Once connected, send()
 * empties the queue through the subclass's sendQueued() and asks for EPOLLOUT only while something
 * is left over. Since sendQueued() may itself call lost(), m_state is looked at again before the
 * socket is touched. The loop's callbacks hold this, so the timer and the watch must be gone
 * before the object is.
 */
#include "collect/SyslogTransport.h"

#include "common/VellumarkError.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellumark::collect {

namespace {

// The most parts handed to one sendmsg(), which fails when given more than IOV_MAX of them (1024
// on Linux).
constexpr std::size_t kMaxIovecs = 256;

std::string systemMessage(int error) {
    return std::strerror(error);
}

} // namespace

TSocketAddress localSocketAddress(const std::string& path) {
    TSocketAddress a;
    a.family = AF_UNIX;
    auto* un = reinterpret_cast<sockaddr_un*>(&a.address);
    un->sun_family = AF_UNIX;
    // The path needs room for its closing zero byte: with Linux's 108-byte sun_path, 107
    // characters fit. The length below counts that byte too, so /dev/log gives 2 + 8 + 1 = 11.
    if (path.size() >= sizeof un->sun_path)
        throw EVellumarkError("the socket path '" + path + "' is too long");
    std::memcpy(un->sun_path, path.c_str(), path.size() + 1);
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

std::vector<TSocketAddress> syslogHostAddresses(const std::string& host, std::uint16_t port) {
    std::vector<TSocketAddress> addresses;
    if (const std::string why = lookUpStreamAddresses(host, port, addresses); !why.empty())
        throw EVellumarkError("cannot find the syslog host '" + host + "': " + why);
    // An empty list must not get through, since connectNow() takes its index modulo the number of
    // addresses.
    if (addresses.empty())
        throw EVellumarkError("cannot find the syslog host '" + host + "': no address");
    return addresses;
}

TSyslogTransport::TSyslogTransport(const TOutputContext& context, std::string receiver, TNoteForm noteForm)
    : m_loop(context.loop), m_report(context.report), m_receiver(std::move(receiver)),
      m_noteForm(std::move(noteForm)), m_queue(context.queueLimit) {}

TSyslogTransport::~TSyslogTransport() {
    if (m_retryTimer)
        m_loop.stopTimer(m_retryTimer);
    if (m_socket.valid())
        m_loop.unwatch(m_socket.get());
}

void TSyslogTransport::start(std::vector<TSocketAddress> addresses) {
    m_addresses = std::move(addresses);
    m_nextAddress = 0;
    connectNow();
}

void TSyslogTransport::connectNow() {
    m_retryTimer = 0;
    const TSocketAddress& a = m_addresses[m_nextAddress % m_addresses.size()];
    // Moved on before the attempt, so that a retry takes the next address: with two, the order is
    // 0, 1, 0.
    m_nextAddress = (m_nextAddress + 1) % m_addresses.size();
    TUniqueFd fd(::socket(a.family, socketType() | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        lost("cannot create a socket: " + systemMessage(errno));
        return;
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), a.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        lost(systemMessage(errno));
        return;
    }
    m_socket = std::move(fd);
    if (rc == 0) {
        onConnected();
        return;
    }
    m_state = TState::Connecting;
    // A pending connect makes the socket writable once it is decided, whether it succeeded or
    // failed; connectDone() reads SO_ERROR to tell which.
    m_loop.watch(m_socket.get(), EPOLLOUT, [this](std::uint32_t) { connectDone(); });
}

void TSyslogTransport::connectDone() {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = errno;
    if (error != 0) {
        lost(systemMessage(error));
        return;
    }
    onConnected();
}

void TSyslogTransport::onConnected() {
    m_state = TState::Connected;
    m_retryDelay = kFirstRetry;
    m_queue.rewind();
    // The watch below starts with the quiet events, so the flag has to match, or
    // wantWritable(true) would take EPOLLOUT as already asked for.
    m_wantWritable = false;
    prepare(m_socket.get());
    m_loop.watch(m_socket.get(), quietEvents(), [this](std::uint32_t e) { socketEvents(e); });
    if (m_outageReported) {
        m_report(m_receiver + " is there again");
        m_outageReported = false;
    }
    // Comes after the rewind, since a note may only go before a half-sent message on a fresh
    // connection. The count includes entries dropped while a connection was merely slow, which are
    // told at the next connect or in close().
    if (const std::uint64_t dropped = m_queue.takeDropped(); dropped > 0) {
        const std::string text = entriesText(dropped) + " dropped while " + m_receiver +
                                 " was away or slow (the queue holds " + entriesText(m_queue.limit()) + ")";
        m_report(text);
        m_queue.pushNote(m_noteForm(text));
    }
    send();
}

void TSyslogTransport::closeSocket() {
    if (m_socket.valid()) {
        m_loop.unwatch(m_socket.get());
        m_socket.reset();
    }
    m_state = TState::Down;
}

void TSyslogTransport::lost(const std::string& why) {
    closeSocket();
    m_queue.rewind(); // a message cut short goes again, whole, on the next connection
    m_wantWritable = false;
    if (!m_outageReported) {
        m_report(m_receiver + ": " + why + "; entries wait in a queue of " + entriesText(m_queue.limit()) +
                 " while the connection is retried");
        m_outageReported = true;
    }
    retryLater();
}

void TSyslogTransport::retryLater() {
    if (m_retryTimer)
        return;
    m_retryTimer = m_loop.startTimer(m_retryDelay, [this] { connectNow(); });
    // The delay goes from 200 ms through 400 and 800 up to 25,600, then stays at 30,000 until a
    // connection succeeds.
    m_retryDelay = std::min(m_retryDelay * 2, kLongestRetry);
}

void TSyslogTransport::socketEvents(std::uint32_t events) {
    if (events & EPOLLOUT) {
        send();
        // send() may have lost the connection; its socket is then closed and must not be read.
        if (m_state != TState::Connected)
            return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char scratch[512];
        // What the receiver sends is thrown away; the read is there for its result, 0 for a closed
        // stream or the socket's error.
        const ssize_t n = ::recv(m_socket.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0)
            lost("the connection was closed");
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            lost(systemMessage(errno));
    }
}

void TSyslogTransport::push(std::string message) {
    if (m_queue.full() && m_state == TState::Connected)
        send();
    m_queue.push(std::move(message));
}

void TSyslogTransport::send() {
    if (m_state != TState::Connected || m_queue.empty()) {
        if (m_state == TState::Connected)
            wantWritable(false);
        return;
    }
    const bool drained = sendQueued(m_socket.get());
    if (m_state == TState::Connected)
        wantWritable(!drained);
}

void TSyslogTransport::wantWritable(bool on) {
    if (on == m_wantWritable || !m_socket.valid())
        return;
    m_wantWritable = on;
    m_loop.setEvents(m_socket.get(), on ? quietEvents() | EPOLLOUT : quietEvents());
}

void TSyslogTransport::close(std::chrono::steady_clock::time_point deadline) {
    send();
    while (!m_queue.empty() && std::chrono::steady_clock::now() < deadline) {
        // The loop runs in steps of at most 100 ms, so that connects and retries still go on while
        // waiting. Rounding up keeps the last fraction of a millisecond from becoming a wait of 0
        // that spins.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        m_loop.runOnce(std::min(left, std::chrono::milliseconds(100)));
        send();
    }
    if (m_retryTimer) {
        m_loop.stopTimer(m_retryTimer);
        m_retryTimer = 0;
    }
    closeSocket();
    // Looks at entries alone, so a note left over is not reported as an undelivered one.
    if (m_queue.entries() > 0)
        m_report(entriesText(m_queue.entries()) + " not delivered to " + m_receiver);
    if (const std::uint64_t dropped = m_queue.takeDropped(); dropped > 0)
        m_report(entriesText(dropped) + " dropped while " + m_receiver + " was away or slow");
    m_queue.clear();
}

int TDatagramTransport::socketType() const {
    return SOCK_DGRAM;
}

bool TDatagramTransport::sendQueued(int fd) {
    TSyslogQueue& waiting = messages();
    while (!waiting.empty()) {
        const std::string_view message = waiting.unsent(0);
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A datagram goes whole or not at all, so n need not be compared with the size.
        if (n >= 0) {
            waiting.popFront();
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        // Sent again it would be refused again and hold up everything behind it, so it leaves the
        // queue.
        if (errno == EMSGSIZE) {
            report(receiver() + " refused a message of " + std::to_string(message.size()) +
                   " bytes as too long; it is lost");
            waiting.discardFront();
            continue;
        }
        lost(systemMessage(errno));
        return false;
    }
    return true;
}

int TStreamTransport::socketType() const {
    return SOCK_STREAM;
}

std::uint32_t TStreamTransport::quietEvents() const {
    return EPOLLIN | EPOLLRDHUP;
}

void TStreamTransport::prepare(int fd) const {
    // While nothing is sent, a host that vanished without closing the connection would otherwise
    // go unnoticed.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
}

bool TStreamTransport::sendQueued(int fd) {
    TSyslogQueue& waiting = messages();
    while (!waiting.empty()) {
        iovec parts[kMaxIovecs];
        const std::size_t count = std::min(waiting.size(), kMaxIovecs);
        for (std::size_t i = 0; i < count; ++i) {
            // The views point into the queue's strings, so no message may leave the queue before
            // sendmsg() has returned.
            const std::string_view part = waiting.unsent(i);
            parts[i].iov_base = const_cast<char*>(part.data());
            parts[i].iov_len = part.size();
        }
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            lost(systemMessage(errno));
            return false;
        }
        if (!waiting.sent(static_cast<std::size_t>(n)))
            return false; // the socket took what it could
    }
    return true;
}

} // namespace vellumark::collect
