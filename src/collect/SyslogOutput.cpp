#include "collect/SyslogOutput.h"

#include "collect/Formats.h"
#include "common/VellumarkError.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace vellumark::collect {

namespace {

constexpr std::size_t kMaxIovecs = 256;

std::string systemMessage(int error) {
    return std::strerror(error);
}

std::string ourHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

} // namespace

std::string TSyslogTarget::name() const {
    if (local)
        return socketPath;
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

TSyslogOutput::TSyslogOutput(platform::TEventLoop& loop, TSyslogTarget target, std::size_t queueLimit,
                             Report report)
    : m_loop(loop), m_target(std::move(target)), m_queueLimit(std::max<std::size_t>(queueLimit, 1)),
      m_report(std::move(report)), m_ourPid(static_cast<long>(::getpid())), m_ourHost(ourHostName()) {}

TSyslogOutput::~TSyslogOutput() {
    if (m_retryTimer)
        m_loop.stopTimer(m_retryTimer);
    if (m_socket.valid())
        m_loop.unwatch(m_socket.get());
}

void TSyslogOutput::resolve() {
    m_addresses.clear();
    if (m_target.local) {
        Address a;
        a.family = AF_UNIX;
        auto* un = reinterpret_cast<sockaddr_un*>(&a.address);
        un->sun_family = AF_UNIX;
        if (m_target.socketPath.size() >= sizeof un->sun_path)
            throw EVellumarkError("the socket path '" + m_target.socketPath + "' is too long");
        std::memcpy(un->sun_path, m_target.socketPath.c_str(), m_target.socketPath.size() + 1);
        a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_target.socketPath.size() + 1);
        m_addresses.push_back(a);
        return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(m_target.port);
    if (const int rc = ::getaddrinfo(m_target.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const std::string why = rc == EAI_SYSTEM ? systemMessage(errno) : ::gai_strerror(rc);
        throw EVellumarkError("cannot find the syslog host '" + m_target.host + "': " + why);
    }
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        a.family = ai->ai_family;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        m_addresses.push_back(a);
    }
    ::freeaddrinfo(found);
    if (m_addresses.empty())
        throw EVellumarkError("cannot find the syslog host '" + m_target.host + "': no address");
}

void TSyslogOutput::start() {
    if (m_addresses.empty())
        resolve();
    connectNow();
}

void TSyslogOutput::connectNow() {
    m_retryTimer = 0;
    const Address& a = m_addresses[m_nextAddress % m_addresses.size()];
    m_nextAddress = (m_nextAddress + 1) % m_addresses.size();
    const int type = (m_target.local ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
    UniqueFd fd(::socket(a.family, type, 0));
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
    m_state = State::Connecting;
    m_loop.watch(m_socket.get(), EPOLLOUT, [this](std::uint32_t) { connectDone(); });
}

void TSyslogOutput::connectDone() {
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

void TSyslogOutput::onConnected() {
    m_state = State::Connected;
    m_retryDelay = kFirstRetry;
    m_frontSent = 0;
    m_wantWritable = false;
    if (!m_target.local) {
        const int on = 1;
        ::setsockopt(m_socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
    // A stream receiver never sends: readiness to read means it closed or failed.
    const std::uint32_t events = m_target.local ? 0u : std::uint32_t(EPOLLIN | EPOLLRDHUP);
    m_loop.watch(m_socket.get(), events, [this](std::uint32_t e) { socketEvents(e); });
    if (m_outageReported) {
        m_report("syslog " + m_target.name() + " is there again");
        m_outageReported = false;
    }
    if (m_dropped > 0) {
        const std::string text = entriesText(m_dropped) + " dropped while syslog " + m_target.name() +
                                 " was away or slow (the queue holds " + entriesText(m_queueLimit) + ")";
        m_report(text);
        std::string note;
        if (m_target.local) {
            appendLocalSyslogNote(note, TSeverity::Warning, text, m_ourPid);
            pushFront(std::move(note));
        } else {
            std::string message;
            appendRfc5424Note(message, TSeverity::Warning, text, m_ourHost, m_ourPid,
                              std::chrono::system_clock::now());
            appendOctetCounted(note, message);
            pushFront(std::move(note));
        }
        m_dropped = 0;
    }
    send();
}

void TSyslogOutput::lost(const std::string& why) {
    if (m_socket.valid()) {
        m_loop.unwatch(m_socket.get());
        m_socket.reset();
    }
    m_state = State::Down;
    m_frontSent = 0; // a message cut short goes again, whole, on the next connection
    m_wantWritable = false;
    if (!m_outageReported) {
        m_report("syslog " + m_target.name() + ": " + why + "; entries wait in a queue of " +
                 entriesText(m_queueLimit) + " while the connection is retried");
        m_outageReported = true;
    }
    retryLater();
}

void TSyslogOutput::retryLater() {
    if (m_retryTimer)
        return;
    m_retryTimer = m_loop.startTimer(m_retryDelay, [this] { connectNow(); });
    m_retryDelay = std::min(m_retryDelay * 2, kLongestRetry);
}

void TSyslogOutput::socketEvents(std::uint32_t events) {
    if (events & EPOLLOUT) {
        send();
        if (m_state != State::Connected)
            return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char scratch[512];
        const ssize_t n = ::recv(m_socket.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0)
            lost("the connection was closed");
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            lost(systemMessage(errno));
    }
}

void TSyslogOutput::add(const TErrorDetails& record, const TRecordExtras& extras,
                        std::chrono::system_clock::time_point received) {
    std::string message;
    if (m_target.local) {
        appendLocalSyslog(message, entryViewOf(record, extras), m_ourPid);
    } else {
        m_message.clear();
        appendRfc5424(m_message, entryViewOf(record, extras), received);
        message.reserve(m_message.size() + 8);
        appendOctetCounted(message, m_message);
    }
    push(std::move(message));
}

void TSyslogOutput::push(std::string message) {
    if (entriesQueued() >= m_queueLimit && m_state == State::Connected)
        send(); // a receiver that takes them loses none, however many one pass brings
    if (entriesQueued() >= m_queueLimit) {
        // The oldest entry goes, unless part of it is on the stream already: a message cut short
        // would break the framing of all that follow. The notes before it stay.
        const std::size_t skip = std::max<std::size_t>(m_notesAtFront, m_frontSent > 0 ? 1 : 0);
        const auto oldest = std::next(m_queue.begin(), static_cast<std::ptrdiff_t>(skip));
        if (oldest != m_queue.end()) {
            m_queue.erase(oldest);
            ++m_dropped;
            ++m_droppedTotal;
        }
    }
    m_queue.push_back(std::move(message));
}

void TSyslogOutput::pushFront(std::string message) {
    // The note may stand above the limit, until it is sent.
    m_queue.push_front(std::move(message));
    m_frontSent = 0;
    ++m_notesAtFront;
}

void TSyslogOutput::popFront() {
    m_queue.pop_front();
    m_frontSent = 0;
    if (m_notesAtFront > 0)
        --m_notesAtFront;
    else
        ++m_handedOn;
}

void TSyslogOutput::send() {
    if (m_state != State::Connected || m_queue.empty()) {
        if (m_state == State::Connected)
            wantWritable(false);
        return;
    }
    const bool drained = m_target.local ? sendDatagrams() : sendStream();
    if (m_state == State::Connected)
        wantWritable(!drained);
}

bool TSyslogOutput::sendStream() {
    while (!m_queue.empty()) {
        iovec parts[kMaxIovecs];
        std::size_t count = 0;
        for (auto it = m_queue.begin(); it != m_queue.end() && count < kMaxIovecs; ++it, ++count) {
            const std::size_t skip = count == 0 ? m_frontSent : 0;
            parts[count].iov_base = const_cast<char*>(it->data() + skip);
            parts[count].iov_len = it->size() - skip;
        }
        msghdr header{};
        header.msg_iov = parts;
        header.msg_iovlen = count;
        const ssize_t n = ::sendmsg(m_socket.get(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            lost(systemMessage(errno));
            return false;
        }
        std::size_t left = static_cast<std::size_t>(n);
        while (left > 0) {
            const std::size_t rest = m_queue.front().size() - m_frontSent;
            if (left < rest) {
                m_frontSent += left;
                return false; // the socket took what it could
            }
            left -= rest;
            popFront();
        }
    }
    return true;
}

bool TSyslogOutput::sendDatagrams() {
    while (!m_queue.empty()) {
        const std::string& message = m_queue.front();
        const ssize_t n = ::send(m_socket.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            popFront();
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        if (errno == EMSGSIZE) {
            m_report("syslog " + m_target.name() + " refused a message of " + std::to_string(message.size()) +
                     " bytes as too long; it is lost");
            if (m_notesAtFront > 0)
                --m_notesAtFront;
            m_queue.pop_front();
            continue;
        }
        lost(systemMessage(errno));
        return false;
    }
    return true;
}

void TSyslogOutput::wantWritable(bool on) {
    if (on == m_wantWritable || !m_socket.valid())
        return;
    m_wantWritable = on;
    std::uint32_t events = m_target.local ? 0u : std::uint32_t(EPOLLIN | EPOLLRDHUP);
    if (on)
        events |= EPOLLOUT;
    m_loop.setEvents(m_socket.get(), events);
}

void TSyslogOutput::close() {
    if (m_retryTimer) {
        m_loop.stopTimer(m_retryTimer);
        m_retryTimer = 0;
    }
    if (m_socket.valid()) {
        m_loop.unwatch(m_socket.get());
        m_socket.reset();
    }
    m_state = State::Down;
    if (entriesQueued() > 0)
        m_report(entriesText(entriesQueued()) + " not delivered to syslog " + m_target.name());
    if (m_dropped > 0)
        m_report(entriesText(m_dropped) + " dropped while syslog " + m_target.name() + " was away or slow");
    m_queue.clear();
    m_notesAtFront = 0;
    m_dropped = 0;
}

} // namespace vellumark::collect
