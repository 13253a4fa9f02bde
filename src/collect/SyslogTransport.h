#pragma once

#include "collect/Output.h"
#include "collect/SyslogQueue.h"
#include "common/SocketAddress.h"
#include "common/UniqueFd.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace vellumark::collect {

// A local socket's address; throws EVellumarkError when the path is too long for one.
TSocketAddress localSocketAddress(const std::string& path);
// The addresses of a syslog host's port for a stream; throws EVellumarkError when the host
// cannot be found.
std::vector<TSocketAddress> syslogHostAddresses(const std::string& host, std::uint16_t port);

// The connection to a syslog receiver and the queue of the messages that wait for it. It
// connects without blocking, to the addresses in turn, and after a failure tries again later
// with a backoff. The first failure of an outage is reported, and the end of it; what the queue
// dropped meanwhile is reported then too, and goes to the receiver as a note before the rest.
// Nothing here ever blocks. The two kinds below differ in how the socket carries the messages.
class TSyslogTransport {
public:
    // The delays between two connection attempts: the first, and the most it doubles to.
    static constexpr std::chrono::milliseconds kFirstRetry{200};
    static constexpr std::chrono::milliseconds kLongestRetry{30'000};

    // A note of the collector's own as the receiver takes its messages.
    using TNoteForm = std::function<std::string(std::string_view text)>;

    // receiver names it in the reports: "syslog HOST:PORT".
    TSyslogTransport(const TOutputContext& context, std::string receiver, TNoteForm noteForm);
    virtual ~TSyslogTransport();
    TSyslogTransport(const TSyslogTransport&) = delete;
    TSyslogTransport& operator=(const TSyslogTransport&) = delete;

    // The first connection attempt; the later ones follow by themselves.
    void start(std::vector<TSocketAddress> addresses);

    // Queues a message. A full queue first hands on what the socket takes, so that a receiver
    // that keeps up loses none, however many messages one pass brings.
    void push(std::string message);
    // Hands on what the socket takes now.
    void send();
    // At exit: gives the receiver until deadline to take what waits, running the loop, then
    // closes and reports what is left as not delivered.
    void close(std::chrono::steady_clock::time_point deadline);

    bool connected() const { return m_state == TState::Connected; }
    const TSyslogQueue& queue() const { return m_queue; }
    const std::string& receiver() const { return m_receiver; }

protected:
    // socket(2)'s type.
    virtual int socketType() const = 0;
    // The events watched while nothing waits to be sent.
    virtual std::uint32_t quietEvents() const = 0;
    virtual void prepare(int) const {}
    // Sends the queue's messages until it is empty (true) or the socket takes no more (false;
    // lost() has then been called if the socket failed).
    virtual bool sendQueued(int fd) = 0;

    void lost(const std::string& why);
    TSyslogQueue& messages() { return m_queue; }
    void report(const std::string& line) const { m_report(line); }

private:
    enum class TState { Down, Connecting, Connected };

    void closeSocket();
    void connectNow();
    void connectDone();
    void onConnected();
    void retryLater();
    void socketEvents(std::uint32_t events);
    void wantWritable(bool on);

    platform::TEventLoop& m_loop;
    TReport m_report;
    std::string m_receiver;
    TNoteForm m_noteForm;
    TSyslogQueue m_queue;

    std::vector<TSocketAddress> m_addresses;
    std::size_t m_nextAddress = 0;
    TState m_state = TState::Down;
    TUniqueFd m_socket;
    bool m_wantWritable = false;
    platform::TEventLoop::TTimerId m_retryTimer = 0;
    std::chrono::milliseconds m_retryDelay = kFirstRetry;
    bool m_outageReported = false;
};

// One message per datagram, to a local socket. A message the socket refuses as too long is
// reported and lost.
class TDatagramTransport final : public TSyslogTransport {
public:
    using TSyslogTransport::TSyslogTransport;

private:
    int socketType() const override;
    std::uint32_t quietEvents() const override { return 0; }
    bool sendQueued(int fd) override;
};

// The messages as one stream over TCP, each framed by the form, as far as the socket takes
// them. The receiver never sends: readiness to read means it closed or failed.
class TStreamTransport final : public TSyslogTransport {
public:
    using TSyslogTransport::TSyslogTransport;

private:
    int socketType() const override;
    std::uint32_t quietEvents() const override;
    void prepare(int fd) const override;
    bool sendQueued(int fd) override;
};

} // namespace vellumark::collect
