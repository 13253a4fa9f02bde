#pragma once

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"
#include "collect/OutputFile.h"
#include "common/UniqueFd.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace vellumark::collect {

inline constexpr std::uint16_t kSyslogPort = 514;
inline constexpr std::size_t kDefaultSyslogQueue = 100'000;
inline constexpr const char* kLocalSyslogSocket = "/dev/log";

// Where --syslog sends: the local socket, or a host over TCP.
struct TSyslogTarget {
    bool local = false;
    std::string host;
    std::uint16_t port = kSyslogPort;
    std::string socketPath = kLocalSyslogSocket; // of the local socket

    std::string name() const; // "HOST:PORT", or the socket's path
    bool operator==(const TSyslogTarget&) const = default;
};

// One message per entry to syslog: the plain form to the local socket (a datagram each), RFC 5424
// with octet counting to a host. Messages wait in a bounded queue while the receiver is away or
// slow; when it is full the oldest are dropped and counted, and the count is reported, and sent
// as a message of its own, once the receiver is back. The connection is retried with a backoff.
// Nothing here ever blocks.
class TSyslogOutput {
public:
    TSyslogOutput(platform::TEventLoop& loop, TSyslogTarget target, std::size_t queueLimit, Report report);
    ~TSyslogOutput();
    TSyslogOutput(const TSyslogOutput&) = delete;
    TSyslogOutput& operator=(const TSyslogOutput&) = delete;

    // Looks the host up; throws EVellumarkError when it cannot be found. The addresses found are
    // used for every connection after.
    void resolve();
    // The first connection attempt (the later ones follow by themselves).
    void start();

    void add(const TErrorDetails& record, const TRecordExtras& extras,
             std::chrono::system_clock::time_point received);
    // Hands on what the socket takes now; called after every pass of the loop.
    void send();

    // Counts what is still queued on standard error as not delivered, and closes.
    void close();

    const TSyslogTarget& target() const { return m_target; }
    bool connected() const { return m_state == State::Connected; }
    // Messages waiting: the entries, and a note of what was dropped before them.
    std::size_t queued() const { return m_queue.size(); }
    std::uint64_t dropped() const { return m_droppedTotal; }
    std::uint64_t handedOn() const { return m_handedOn; }

    // The delays between two connection attempts: the first, and the most it doubles to.
    static constexpr std::chrono::milliseconds kFirstRetry{200};
    static constexpr std::chrono::milliseconds kLongestRetry{30'000};

private:
    enum class State { Down, Connecting, Connected };

    void connectNow();
    void connectDone();
    void onConnected();
    void lost(const std::string& why);
    void retryLater();
    void socketEvents(std::uint32_t events);
    void push(std::string message);
    void pushFront(std::string message);
    void popFront();
    std::size_t entriesQueued() const { return m_queue.size() - m_notesAtFront; }
    bool sendStream();
    bool sendDatagrams();
    void wantWritable(bool on);

    platform::TEventLoop& m_loop;
    TSyslogTarget m_target;
    std::size_t m_queueLimit;
    Report m_report;
    long m_ourPid;
    std::string m_ourHost;

    struct Address {
        int family = 0;
        sockaddr_storage address{};
        socklen_t length = 0;
    };
    std::vector<Address> m_addresses;
    std::size_t m_nextAddress = 0;

    State m_state = State::Down;
    UniqueFd m_socket;
    bool m_wantWritable = false;
    platform::TEventLoop::TimerId m_retryTimer = 0;
    std::chrono::milliseconds m_retryDelay = kFirstRetry;
    bool m_outageReported = false;

    std::deque<std::string> m_queue;
    std::size_t m_notesAtFront = 0; // our own notes, which are no entries
    std::size_t m_frontSent = 0;    // bytes of the front message already on the stream
    std::uint64_t m_dropped = 0;    // since the receiver was last there
    std::uint64_t m_droppedTotal = 0;
    std::uint64_t m_handedOn = 0;
    std::string m_message;
};

} // namespace vellumark::collect
