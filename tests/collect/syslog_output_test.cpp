#include "CollectSupport.h"
#include "collect/LocalSyslogOutput.h"
#include "collect/TcpSyslogOutput.h"
#include "common/UniqueFd.h"
#include "common/VellumarkError.h"
#include "support/LoopSteps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vellumark;
using namespace vellumark::collect;
namespace vt = vellumark::testing;
using namespace std::chrono_literals;

namespace {

TErrorDetails record(int i) {
    TErrorDetails r;
    r.ErrorType = "Warning";
    r.FileName = "/www/a.php3";
    r.LineNumber = std::to_string(i);
    r.ErrorMessage = "message " + std::to_string(i);
    return r;
}

TRecordExtras extras() {
    TRecordExtras x;
    x.Stamp = "2026-12-22 09:21:827217";
    x.Host = "web1";
    x.Pid = "4711";
    return x;
}

// A TCP socket on 127.0.0.1 bound to a port of its own, which refuses connections until it
// listens.
class TSyslogReceiver {
public:
    TSyslogReceiver() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0)
            m_port = ntohs(a.sin_port);
    }
    std::uint16_t port() const { return m_port; }
    bool listen() { return ::listen(m_fd.get(), 16) == 0; }
    // The next connection, or an invalid descriptor when none comes in time.
    TUniqueFd accept(platform::TEventLoop& loop, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            loop.runOnce(10ms);
            pollfd p{m_fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) == 1)
                return TUniqueFd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        }
        return TUniqueFd();
    }

private:
    TUniqueFd m_fd;
    std::uint16_t m_port = 0;
};

// Reads octet-counted messages from a connection while the loop runs and the output sends, as
// after every pass, until count have come or the time is up.
std::vector<std::string> readFrames(platform::TEventLoop& loop, TSyslogOutput& output, int fd,
                                    std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::vector<std::string> frames;
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (frames.size() < count && std::chrono::steady_clock::now() < end) {
        loop.runOnce(5ms);
        output.afterPass();
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            bytes.append(buffer, static_cast<std::size_t>(n));
        for (;;) {
            const std::size_t blank = bytes.find(' ');
            if (blank == std::string::npos)
                break;
            const std::size_t length = std::stoul(bytes.substr(0, blank));
            if (bytes.size() < blank + 1 + length)
                break;
            frames.push_back(bytes.substr(blank + 1, length));
            bytes.erase(0, blank + 1 + length);
        }
    }
    return frames;
}

// The text of a message after its structured data.
std::string msgOf(const std::string& message) {
    const std::size_t sd = message.find("\"] ");
    return sd == std::string::npos ? message : message.substr(sd + 3);
}

class SyslogOutputTest : public ::testing::Test {
protected:
    platform::TEventLoop loop;
    std::vector<std::string> reports;
    TReport report = [this](const std::string& line) { reports.push_back(line); };

    TOutputContext context(std::size_t queueLimit) { return {loop, report, queueLimit}; }
};

TEST_F(SyslogOutputTest, SendsOneFramedMessagePerEntry) {
    TSyslogReceiver receiver;
    ASSERT_TRUE(receiver.listen());
    // A queue smaller than what comes at once: the socket takes them, so none is dropped.
    TTcpSyslogOutput output(context(10), "127.0.0.1", receiver.port());
    output.open();
    const TUniqueFd peer = receiver.accept(loop);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(vt::waitUntil(
        loop, [&] { return output.connected(); }, 5000));
    for (int i = 0; i < 300; ++i)
        output.add(entryViewOf(record(i), extras()));
    const auto frames = readFrames(loop, output, peer.get(), 300);
    ASSERT_EQ(frames.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(frames[i].substr(0, 7), "<12>1 2");
        EXPECT_NE(frames[i].find(" web1 php3 4711 warning [php3@32473 file=\"/www/a.php3\" line=\"" +
                                 std::to_string(i) +
                                 "\" type=\"Warning\" stamp=\"2026-12-22 09:21:827217\" peer=\"\"] "),
                  std::string::npos)
            << frames[i];
        EXPECT_EQ(msgOf(frames[i]),
                  "[Warning] /www/a.php3 (" + std::to_string(i) + "):message " + std::to_string(i));
    }
    EXPECT_EQ(output.handedOn(), 300u);
    EXPECT_EQ(output.dropped(), 0u);
    EXPECT_TRUE(reports.empty());
}

// While the receiver is away the entries wait; from a full queue the oldest go, and the count is
// said, on standard error and to syslog, once it is back.
TEST_F(SyslogOutputTest, QueueWhileAwayDropsTheOldestAndSaysSoWhenBack) {
    TSyslogReceiver receiver; // bound, not listening: connections are refused
    TTcpSyslogOutput output(context(3), "127.0.0.1", receiver.port());
    output.open();
    ASSERT_TRUE(vt::waitUntil(
        loop, [&] { return !reports.empty(); }, 5000));
    EXPECT_EQ(
        reports[0],
        "syslog 127.0.0.1:" + std::to_string(receiver.port()) +
            ": Connection refused; entries wait in a queue of 3 entries while the connection is retried");
    for (int i = 0; i < 5; ++i)
        output.add(entryViewOf(record(i), extras()));
    EXPECT_EQ(output.queued(), 3u);
    EXPECT_EQ(output.dropped(), 2u);
    loop.runOnce(300ms); // another refused attempt says nothing new
    EXPECT_EQ(reports.size(), 1u);

    ASSERT_TRUE(receiver.listen());
    const TUniqueFd peer = receiver.accept(loop, 10s);
    ASSERT_TRUE(peer.valid());
    const auto frames = readFrames(loop, output, peer.get(), 4);
    ASSERT_EQ(frames.size(), 4u);
    const std::string note = "2 entries dropped while syslog 127.0.0.1:" + std::to_string(receiver.port()) +
                             " was away or slow (the queue holds 3 entries)";
    EXPECT_EQ(frames[0].substr(0, 5), "<12>1");
    EXPECT_NE(frames[0].find(" vellumark-collect " + std::to_string(::getpid()) + " - - " + note),
              std::string::npos)
        << frames[0];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(msgOf(frames[i + 1]),
                  "[Warning] /www/a.php3 (" + std::to_string(i + 2) + "):message " + std::to_string(i + 2));
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1], "syslog 127.0.0.1:" + std::to_string(receiver.port()) + " is there again");
    EXPECT_EQ(reports[2], note);
}

// A receiver that goes away: the entries that come after the collector saw it wait for the next
// connection.
TEST_F(SyslogOutputTest, EntriesAfterADisconnectGoOnTheNextConnection) {
    TSyslogReceiver receiver;
    ASSERT_TRUE(receiver.listen());
    TTcpSyslogOutput output(context(100), "127.0.0.1", receiver.port());
    output.open();
    {
        const TUniqueFd first = receiver.accept(loop);
        ASSERT_TRUE(first.valid());
        output.add(entryViewOf(record(0), extras()));
        ASSERT_EQ(readFrames(loop, output, first.get(), 1).size(), 1u);
    }
    ASSERT_TRUE(vt::waitUntil(
        loop, [&] { return !output.connected(); }, 5000));
    for (int i = 1; i <= 3; ++i)
        output.add(entryViewOf(record(i), extras()));
    const TUniqueFd second = receiver.accept(loop);
    ASSERT_TRUE(second.valid());
    const auto frames = readFrames(loop, output, second.get(), 3);
    ASSERT_EQ(frames.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(msgOf(frames[i]),
                  "[Warning] /www/a.php3 (" + std::to_string(i + 1) + "):message " + std::to_string(i + 1));
    EXPECT_EQ(output.dropped(), 0u);
}

// A receiver that takes the connection but never reads: once the socket's buffers are full the
// queue fills, and then the oldest entries go; adding never waits for the receiver.
TEST_F(SyslogOutputTest, ReceiverThatNeverReadsFillsTheQueueWithoutBlocking) {
    TSyslogReceiver receiver;
    ASSERT_TRUE(receiver.listen());
    constexpr std::size_t kLimit = 4;
    TTcpSyslogOutput output(context(kLimit), "127.0.0.1", receiver.port());
    output.open();
    TUniqueFd peer = receiver.accept(loop);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(vt::waitUntil(
        loop, [&] { return output.connected(); }, 5000));

    TErrorDetails big = record(0);
    big.ErrorMessage.assign(64 * 1024, 'x');
    // The adds run on a thread of their own, so that one that blocked fails the test instead of
    // hanging it; the loop does not run meanwhile.
    std::promise<void> finished;
    auto done = finished.get_future();
    std::thread adder([&] {
        // Far more than loopback's socket buffers hold; a few more once the first has gone.
        int extra = 10;
        for (int i = 0; i < 20'000 && extra > 0; ++i) {
            output.add(entryViewOf(big, extras()));
            if (output.dropped() > 0)
                --extra;
        }
        finished.set_value();
    });
    const bool returned = done.wait_for(60s) == std::future_status::ready;
    if (!returned)
        peer.reset(); // unread bytes make this a reset, which ends a blocked send
    adder.join();
    ASSERT_TRUE(returned) << "add blocked on a receiver that never reads";
    EXPECT_TRUE(output.connected());
    EXPECT_EQ(output.queued(), kLimit);
    EXPECT_GE(output.dropped(), 10u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(SyslogOutputTest, WhatIsLeftAtCloseIsCounted) {
    TSyslogReceiver receiver;
    TTcpSyslogOutput output(context(10), "127.0.0.1", receiver.port());
    output.open();
    for (int i = 0; i < 12; ++i)
        output.add(entryViewOf(record(i), extras()));
    reports.clear();
    output.close({}); // no time to wait
    const std::string name = "syslog 127.0.0.1:" + std::to_string(receiver.port());
    EXPECT_EQ(reports, (std::vector<std::string>{"10 entries not delivered to " + name,
                                                 "2 entries dropped while " + name + " was away or slow"}));
}

TEST_F(SyslogOutputTest, LocalSocketGetsThePlainForm) {
    vt::TTempFolder folder;
    const std::string path = folder.file("log");
    const TUniqueFd server(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    TLocalSyslogOutput output(context(10), path);
    output.open();
    ASSERT_TRUE(output.connected());
    TErrorDetails r = record(7);
    r.ErrorType = "Core-error";
    r.ErrorMessage = "bytes \xe9 as they are";
    output.add(entryViewOf(r, extras()));
    output.afterPass();
    char buffer[4096];
    const ssize_t n = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "<10>vellumark[" + std::to_string(::getpid()) +
                  "]: web1(4711) [Core-error] /www/a.php3 (7):bytes \xe9 as they are");

    // But for the control characters, which journalctl would print as they came.
    r.FileName = "/www/\x1b]0;t\x07.php3";
    r.ErrorMessage = "x\rfake\x1b[2J\r";
    output.add(entryViewOf(r, extras()));
    output.afterPass();
    const ssize_t m = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_GT(m, 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(m)),
              "<10>vellumark[" + std::to_string(::getpid()) +
                  "]: web1(4711) [Core-error] /www/#033]0;t#007.php3 (7):x#015fake#033[2J\r");
}

// The note of what was dropped is a message of the collector's own, not an entry: it is never
// dropped itself, nor counted as sent or as not delivered. A receiver whose queue is full keeps
// the note waiting in ours.
TEST_F(SyslogOutputTest, DropNoteIsNoEntry) {
    vt::TTempFolder folder;
    const std::string socketPath = folder.file("log");
    for (const bool closeEarly : {false, true}) {
        SCOPED_TRACE(closeEarly ? "closed with the note queued" : "delivered");
        ::unlink(socketPath.c_str());
        reports.clear();
        TLocalSyslogOutput output(context(3), socketPath);
        output.open(); // no socket yet
        ASSERT_FALSE(output.connected());
        for (int i = 0; i < 5; ++i)
            output.add(entryViewOf(record(i), extras()));
        ASSERT_EQ(output.dropped(), 2u);

        const TUniqueFd server(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Another sender fills the receiver's queue.
        const TUniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int filled = 0;
        while (filled < 100'000 &&
               ::sendto(filler.get(), "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), sizeof a) == 1)
            ++filled;
        ASSERT_EQ(errno, EAGAIN);

        ASSERT_TRUE(vt::waitUntil(
            loop, [&] { return output.connected(); }, 5000));
        EXPECT_EQ(output.queued(), 4u);               // the note and three entries
        output.add(entryViewOf(record(5), extras())); // entry 2 goes, not the note
        EXPECT_EQ(output.dropped(), 3u);
        if (closeEarly) {
            reports.clear();
            output.close({}); // no time to wait
            EXPECT_EQ(reports, (std::vector<std::string>{"3 entries not delivered to syslog " + socketPath,
                                                         "1 entry dropped while syslog " + socketPath +
                                                             " was away or slow"}));
            continue;
        }

        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (got.size() < static_cast<std::size_t>(filled) + 4 && std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            const ssize_t n = ::recv(server.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                got.emplace_back(buffer, static_cast<std::size_t>(n));
            else
                loop.runOnce(5ms);
            output.afterPass();
        }
        ASSERT_EQ(got.size(), static_cast<std::size_t>(filled) + 4);
        got.erase(got.begin(), got.begin() + filled);
        const std::string prefix = "<12>vellumark[" + std::to_string(::getpid()) + "]: ";
        EXPECT_EQ(got[0], prefix + "2 entries dropped while syslog " + socketPath +
                              " was away or slow (the queue holds 3 entries)");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(got[i + 1], prefix + "web1(4711) [Warning] /www/a.php3 (" + std::to_string(i + 3) +
                                      "):message " + std::to_string(i + 3));
        EXPECT_EQ(output.handedOn(), 3u);
        EXPECT_EQ(output.queued(), 0u);
    }
}

TEST_F(SyslogOutputTest, MissingLocalSocketIsRetried) {
    vt::TTempFolder folder;
    const std::string socketPath = folder.file("missing");
    TLocalSyslogOutput output(context(10), socketPath);
    output.open();
    EXPECT_FALSE(output.connected());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "syslog " + socketPath +
                              ": No such file or directory; entries wait in a queue of 10 entries while the "
                              "connection is retried");
}

TEST_F(SyslogOutputTest, UnknownHostIsAnErrorAtStart) {
    TTcpSyslogOutput output(context(10), "no-such-host.invalid", 514);
    EXPECT_THROW(output.open(), EVellumarkError);
}

} // namespace
