/*
 * Drives a listening TCP socket on the loopback address through a real event loop with real
 * clients. The fixture switches the server on at a port the kernel picks and has a recorder note
 * each callback; the tests send bytes and compare the recorded order, bytes and ids with what went
 * out. The server accepts and reads only while the loop runs, so tests step it with waitUntil,
 * runFor or sendServing before they check. Further groups switch the server on and off, change or
 * delete it from its own callbacks, and run it short of descriptors or with an epoll_ctl that
 * fails on demand.
 */
#include "platform/ServerSocket.h"

#include "support/LoopSteps.h"
#include "support/Loopback.h"
#include "support/Printers.h"
#include "support/Process.h"

#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <atomic>
#include <cerrno>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

using vellumark::platform::ESocketFailure;
using vellumark::platform::TEventLoop;
using vellumark::platform::TServerSocket;
using vellumark::platform::TSocketError;
using vellumark::platform::TSocketErrorKind;
using vellumark::testing::limitLeaving;
using vellumark::testing::openDescriptors;
using vellumark::testing::runFor;
using vellumark::testing::sendServing;
using vellumark::testing::TClient;
using vellumark::testing::TDescriptorLimit;
using vellumark::testing::TLoopbackListener;
using vellumark::testing::waitUntil;
using Id = TServerSocket::TConnectionId;
using namespace std::chrono_literals;

namespace {

// The descriptor whose next additions to an epoll set fail as when the kernel is out of memory
// (-1: none), and how many did.
std::atomic<int> failEpollAddOf{-1};
std::atomic<int> failedEpollAdds{0};

} // namespace

// Stands in for the C library's, which it calls unless failEpollAddOf says otherwise.
extern "C" int epoll_ctl(int epfd, int op, int fd, epoll_event* event) noexcept {
    using Real = int (*)(int, int, int, epoll_event*);
    // RTLD_NEXT finds the definition that comes after this one in the lookup order. The static
    // keeps it, so the lookup happens once, on the first call from anywhere in the process.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "epoll_ctl"));
    // Only additions fail; changing or removing the chosen descriptor still reaches the kernel.
    if (op == EPOLL_CTL_ADD && fd == failEpollAddOf.load()) {
        ++failedEpollAdds;
        // Keeps to the contract of the real call, which returns -1 and leaves the reason in errno,
        // so the caller takes its normal error path.
        errno = ENOMEM;
        return -1;
    }
    return real(epfd, op, fd, event);
}

namespace {

constexpr int kWaitMs = 5000;

// What the callbacks saw, in order.
struct TRecorder {
    // One entry per callback of whatever kind. The vectors below each hold a single kind, so the
    // order between kinds can be checked only here.
    std::vector<std::string> log;
    std::vector<Id> connects;
    std::vector<Id> disconnects;
    std::vector<TSocketError> errors;
    // Joined per connection, since TCP does not keep the borders between writes: tests compare
    // whole streams, not single reads. Looking up an id with [] adds an empty entry for it.
    std::map<Id, std::string> bytes;
    std::size_t largestRead = 0;
    // The two hooks run after the event has been recorded, so a test can call into the server, or
    // destroy it, from within a callback and still find the event here.
    std::function<void(Id)> afterConnect;
    std::function<void(Id)> afterRead;

    // The handlers capture this, so the recorder must stay at the same address for as long as the
    // server may call them.
    void attach(TServerSocket& server) {
        server.onClientConnect = [this](Id id) {
            log.push_back("connect " + std::to_string(id));
            connects.push_back(id);
            if (afterConnect)
                afterConnect(id);
        };
        server.onClientRead = [this](Id id, std::string_view data) {
            log.push_back("read " + std::to_string(id));
            bytes[id].append(data);
            largestRead = std::max(largestRead, data.size());
            // Has to stay the last step: the hook may destroy the server that holds this handler,
            // so nothing may be used after it returns.
            if (afterRead)
                afterRead(id);
        };
        server.onClientDisconnect = [this](Id id) {
            log.push_back("disconnect " + std::to_string(id));
            disconnects.push_back(id);
        };
        server.onError = [this](const TSocketError& error) {
            log.push_back("error");
            errors.push_back(error);
        };
    }
};

class ServerSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 has the kernel pick a free one, so test runs side by side do not collide. The
        // number is known only once the server is on, hence the localPort call below.
        server = std::make_unique<TServerSocket>(loop, "127.0.0.1", 0);
        // The handlers go in before the server is switched on, so no event can come too early to
        // be recorded.
        rec.attach(*server);
        server->setActive(true);
        port = server->localPort();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to connect
        // to port 0.
        ASSERT_NE(port, 0);
    }

    // Connects a client and waits until the server has accepted it; returns the client and its id.
    std::pair<TClient, Id> accepted() {
        TClient client;
        // Earlier connections are already in the list, so the wait below is for growth beyond this
        // count and not merely for an entry.
        const std::size_t before = rec.connects.size();
        EXPECT_TRUE(client.connectTo(port));
        EXPECT_TRUE(waitUntil(loop, [&] { return rec.connects.size() > before; }));
        // The checks above are EXPECTs because ASSERT cannot be used in a function that returns a
        // value. The code therefore gets here after a failure too, and back() on an empty vector
        // would be undefined.
        return {std::move(client), rec.connects.empty() ? Id{0} : rec.connects.back()};
    }

    // Waits for the length and then compares, so wrong bytes of the right length, or surplus ones,
    // fail at once instead of using up the wait.
    bool received(Id id, const std::string& expected) {
        return waitUntil(loop, [&] { return rec.bytes[id].size() >= expected.size(); }) &&
               rec.bytes[id] == expected;
    }

    TEventLoop loop; // first: it outlives the socket
    std::unique_ptr<TServerSocket> server;
    // Destroyed before the server, whose handlers point to it. This relies on the server's
    // destructor making no callbacks, which the Destructor case of ClosingTest checks.
    TRecorder rec;
    std::uint16_t port = 0;
};

// --- bytes in, bytes out ----------------------------------------------------------------------

struct TStreamCase {
    const char* name;
    std::vector<std::string> writes;
};

std::vector<TStreamCase> streamCases() {
    const std::string report = "2024-03-01 12:34:567890 vm(4242) start: warning\n"
                               "2024-03-01 12:34:567890 vm(4242) message: Undefined variable: x\n"
                               "2024-03-01 12:34:567890 vm(4242) location: /home/www/scripts/a.php3:7\n"
                               "2024-03-01 12:34:567890 vm(4242) end: warning\n";
    // The same report once more, cut into single bytes: the result must not depend on how the
    // sender splits the stream.
    std::vector<std::string> bytewise;
    for (char c : report)
        bytewise.emplace_back(1, c);
    std::vector<std::string> lines;
    lines.reserve(2000);
    for (int i = 0; i < 2000; ++i)
        lines.push_back("2024-03-01 12:34:567890 vm(1) message: line " + std::to_string(i) + "\n");
    // Every byte value, no line feed, several MiB: more than one read may take.
    std::vector<std::string> binary;
    // 48 pieces of 64 KiB make 3 MiB, three times the 1 MiB that the test allows for one read.
    for (int chunk = 0; chunk < 48; ++chunk) {
        std::string piece(64 * 1024, '\0');
        for (std::size_t i = 0; i < piece.size(); ++i) {
            // 7 and 256 have no common factor, so i * 7 takes each of the 256 values once in every
            // 256 bytes. In chunk 0, i = 37 gives 259 % 256 = 3, and i = 38 gives 266 % 256 = 10,
            // the line feed, which is stored as 0 instead. Adding the chunk number shifts the
            // pattern, so swapped chunks would not compare equal.
            const auto value = static_cast<unsigned char>((i * 7 + static_cast<std::size_t>(chunk)) % 256);
            piece[i] = value == '\n' ? '\0' : static_cast<char>(value);
        }
        binary.push_back(std::move(piece));
    }
    return {{"OneWrite", {report}},
            {"OneBytePerWrite", bytewise},
            {"ManyLines", lines},
            {"BinaryWithoutLineFeeds", binary}};
}

// A case prints as its name in the failure messages.
template <class Case>
requires requires(const Case& c) {
    std::string_view(c.name);
}
// gtest finds this through argument-dependent lookup, as the case types live in the same
// namespace. The constraint keeps it away from types that have no name to print.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class StreamTest : public ServerSocketTest, public ::testing::WithParamInterface<TStreamCase> {};

TEST_P(StreamTest, BytesArriveAsSentAndThePeerCloseDisconnectsOnce) {
    auto [client, id] = accepted();
    std::string sent;
    for (const std::string& piece : GetParam().writes) {
        // The loop is served during the send: a piece larger than the socket buffers can go out
        // only while the server reads.
        ASSERT_TRUE(sendServing(loop, client, piece));
        sent += piece;
    }
    client.close();

    // The disconnect is expected after the last byte has been read, so from here on the recorded
    // bytes are final.
    ASSERT_TRUE(waitUntil(loop, [&] { return !rec.disconnects.empty(); }));
    EXPECT_EQ(rec.bytes[id].size(), sent.size());
    // EXPECT_TRUE rather than EXPECT_EQ, which would print megabytes of binary on a mismatch; the
    // size check above gives the useful number.
    EXPECT_TRUE(rec.bytes[id] == sent);
    EXPECT_EQ(rec.log.back(), "disconnect " + std::to_string(id)); // nothing after the close
    // 1 << 20 is 1 MiB. The binary case sends three times as much, so it has to arrive in several
    // callbacks.
    EXPECT_LE(rec.largestRead, std::size_t{1} << 20);

    // Runs the loop on for a while, so that a second disconnect or a late error would have time to
    // show up.
    runFor(loop, 50);
    EXPECT_EQ(rec.disconnects, std::vector<Id>{id});
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTest, ::testing::ValuesIn(streamCases()),
                         [](const auto& test) { return std::string(test.param.name); });

class ManyConnectionsTest : public ServerSocketTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyConnectionsTest, ConnectionsAtOnceKeepTheirBytesApart) {
    const int count = GetParam();
    // Each connection costs two descriptors here: the client's and the server's.
    TDescriptorLimit limit;
    // With 1000 connections this asks for 2064 descriptors beyond those open now: 2000 for the two
    // ends of each connection and 64 to spare.
    if (!limit.atLeast(openDescriptors().size() + 2 * static_cast<rlim_t>(count) + 64))
        GTEST_SKIP() << "descriptor limit too low for " << count << " connections";

    std::vector<TClient> clients;
    std::vector<Id> ids;
    for (int i = 0; i < count; ++i) {
        auto [client, id] = accepted();
        // accepted() records a failure but cannot stop the test. Without this check, each
        // remaining round would sit through its own wait as well.
        ASSERT_EQ(rec.connects.size(), static_cast<std::size_t>(i + 1));
        clients.push_back(std::move(client));
        ids.push_back(id);
    }
    // A set drops duplicates, so equal sizes mean that no id was given out twice.
    EXPECT_EQ(std::set<Id>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(server->connectionCount(), static_cast<std::size_t>(count));

    // Interleaved writes: each round writes one line to every connection.
    std::vector<std::string> sent(static_cast<std::size_t>(count));
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < count; ++i) {
            const std::string line = "client " + std::to_string(i) + " line " + std::to_string(round) + "\n";
            ASSERT_TRUE(sendServing(loop, clients[static_cast<std::size_t>(i)], line));
            sent[static_cast<std::size_t>(i)] += line;
        }
    for (TClient& client : clients)
        client.close();

    ASSERT_TRUE(waitUntil(loop, [&] { return rec.disconnects.size() == static_cast<std::size_t>(count); }));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(rec.bytes[ids[static_cast<std::size_t>(i)]], sent[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyConnectionsTest, ::testing::Values(3, 1000),
                         [](const auto& test) { return "Connections" + std::to_string(test.param); });

TEST_F(ServerSocketTest, AResetConnectionReportsTheAsynchronousErrorThenDisconnects) {
    auto [client, id] = accepted();
    ASSERT_TRUE(sendServing(loop, client, "half a line"));
    // The bytes are read before the reset goes out, so the error and the disconnect are the only
    // events left to come.
    ASSERT_TRUE(received(id, "half a line"));
    client.reset();

    ASSERT_TRUE(waitUntil(loop, [&] { return !rec.disconnects.empty(); }));
    // The log holds at least the read and the disconnect here, as both waits above succeeded, so
    // end() - 2 stays inside the vector.
    const std::vector<std::string> tail(rec.log.end() - 2, rec.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"error", "disconnect " + std::to_string(id)}));
    // A reset is an error of the connection and not of a call the server made, so the call name
    // and the text are empty and only the code is filled in.
    EXPECT_EQ(rec.errors, (std::vector<TSocketError>{{TSocketErrorKind::Connection, ECONNRESET, "", ""}}));
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST_F(ServerSocketTest, TheBacklogHoldsInterpretersThatConnectTogetherUntilTheyAreAccepted) {
    // The loop does not run while they connect and send: nothing is accepted meanwhile, so only
    // the backlog holds them. A short one drops the SYNs of all but the first few.
    constexpr int kClients = 64;
    std::vector<TClient> clients(kClients);
    for (TClient& client : clients)
        ASSERT_TRUE(client.startConnect(port));
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(clients[std::size_t(i)].waitConnected(kWaitMs)) << "client " << i;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[std::size_t(i)].send("report " + std::to_string(i) + "\n"));
        clients[std::size_t(i)].close();
    }
    // Confirms the premise: clients have connected, sent and closed, and the server has not taken
    // a single one yet.
    EXPECT_TRUE(rec.connects.empty());

    ASSERT_TRUE(waitUntil(loop, [&] { return rec.disconnects.size() == std::size_t(kClients); }));
    // Which client is accepted first is left open, so the reports are compared without order. A
    // multiset still notices one that is missing or came twice.
    std::multiset<std::string> got;
    for (const auto& [id, bytes] : rec.bytes)
        got.insert(bytes);
    std::multiset<std::string> sent;
    for (int i = 0; i < kClients; ++i)
        sent.insert("report " + std::to_string(i) + "\n");
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(rec.errors.empty());
}

// --- switching on and off ---------------------------------------------------------------------

TEST(ServerSocketSwitching, ATakenPortFailsWithTheBindErrorAndLeavesItOff) {
    // A listener of our own holds the port.
    TLoopbackListener holder;
    ASSERT_TRUE(holder.listening());
    const std::uint16_t taken = holder.port();

    TEventLoop loop;
    TServerSocket server(loop, "127.0.0.1", taken);
    // Counted once the holder, the loop and the server object exist, so a difference later on can
    // only come from the failed attempt.
    const std::size_t before = openDescriptors().size();
    try {
        server.setActive(true);
        ADD_FAILURE() << "switching on a taken port succeeded";
    } catch (const ESocketFailure& failure) {
        EXPECT_EQ(failure.error(), (TSocketError{TSocketErrorKind::FailedCall, EADDRINUSE, "bind", ""}));
    }
    EXPECT_FALSE(server.isActive());
    EXPECT_EQ(server.localPort(), 0);
    EXPECT_EQ(openDescriptors().size(), before); // the failed socket was closed again

    // Once the port is free the same object switches on.
    holder.close();
    ASSERT_NO_THROW(server.setActive(true));
    // The server was built for this very port, so it must come back with the same number and not
    // with one the kernel picked.
    EXPECT_EQ(server.localPort(), taken);
}

TEST(ServerSocketSwitching, NoDescriptorLeftFailsWithCantCreateNewSocket) {
    TEventLoop loop;
    TServerSocket server(loop, "127.0.0.1", 0);
    // Set after the loop and the server exist, since making them may take descriptors too. From
    // here on the process can open nothing new.
    TDescriptorLimit limit(limitLeaving(0));
    ASSERT_TRUE(limit.isSet());
    try {
        server.setActive(true);
        ADD_FAILURE() << "switching on without a free descriptor succeeded";
    } catch (const ESocketFailure& failure) {
        // EMFILE is the error for the process's own descriptor limit. It strikes when the socket
        // is created, before there is anything to bind.
        EXPECT_EQ(failure.error(), (TSocketError{TSocketErrorKind::NoSocket, EMFILE, "", ""}));
    }
    EXPECT_FALSE(server.isActive());
    // Lifted before the second attempt, which shows that the failure left the object usable.
    limit.restore();
    ASSERT_NO_THROW(server.setActive(true));
    EXPECT_TRUE(server.isActive());
}

TEST_F(ServerSocketTest, SettingTheStateItHasChangesNothing) {
    auto [client, id] = accepted();
    const std::set<int> before = openDescriptors();
    ASSERT_NO_THROW(server->setActive(true));
    // The server asked for port 0, so a listener quietly closed and opened again would most likely
    // have come back on another port.
    EXPECT_EQ(server->localPort(), port);
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_TRUE(sendServing(loop, client, "still read\n"));
    EXPECT_TRUE(received(id, "still read\n"));

    server->setActive(false);
    // The client's connection outlives the switch, so this set still holds its descriptor; a
    // second switch-off must not touch it either.
    const std::set<int> off = openDescriptors();
    server->setActive(false);
    EXPECT_EQ(openDescriptors(), off);
    EXPECT_FALSE(server->isActive());
}

TEST_F(ServerSocketTest, SwitchingOffKeepsOpenConnectionsButDropsTheirBytes) {
    auto [early, earlyId] = accepted();
    ASSERT_TRUE(sendServing(loop, early, "first line\n"));
    ASSERT_TRUE(received(earlyId, "first line\n"));

    server->setActive(false);
    EXPECT_FALSE(server->isActive());
    EXPECT_EQ(server->localPort(), 0);
    EXPECT_EQ(server->connectionCount(), 1u);
    TClient refused;
    EXPECT_FALSE(refused.connectTo(port)); // the listener is gone at once

    // The open connection is neither closed nor handed on.
    ASSERT_TRUE(sendServing(loop, early, "second line\n"));
    runFor(loop, 50);
    EXPECT_FALSE(early.peerClosed());

    // Switching on again does not take it back.
    server->setActive(true);
    // The server asks for port 0 again and may get another number; accepted() connects to whatever
    // this member holds.
    port = server->localPort();
    ASSERT_TRUE(sendServing(loop, early, "third line\n"));
    auto [late, lateId] = accepted();
    ASSERT_TRUE(sendServing(loop, late, "late line\n"));
    // The third line went out before this one, so its bytes have had their chance to be handed on
    // by mistake.
    ASSERT_TRUE(received(lateId, "late line\n"));
    EXPECT_FALSE(early.peerClosed());

    // Its close is read (after all it sent) but not reported.
    early.close();
    // Two connections are open here, the drained one and the late one. The count drops to 1 once
    // the end of the early one has been read.
    ASSERT_TRUE(waitUntil(loop, [&] { return server->connectionCount() == 1; }));
    // The second and third lines were read from the socket and dropped, so the record ends with
    // what came before the switch.
    EXPECT_EQ(rec.bytes[earlyId], "first line\n");
    EXPECT_TRUE(rec.disconnects.empty());

    late.close();
    ASSERT_TRUE(waitUntil(loop, [&] { return !rec.disconnects.empty(); }));
    EXPECT_EQ(rec.disconnects, std::vector<Id>{lateId});
    EXPECT_TRUE(rec.errors.empty());
}

class ClosingTest : public ServerSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClosingTest, OpenAndDrainedConnectionsAreClosedWithoutCallbacks) {
    const bool destroy = GetParam();
    auto [drained, drainedId] = accepted();
    // Off and on again turns the first connection into a drained one, while the next one accepted
    // is live. Both kinds must be closed below.
    server->setActive(false);
    server->setActive(true);
    port = server->localPort();
    auto [open, openId] = accepted();
    ASSERT_TRUE(sendServing(loop, open, "a line\n"));
    ASSERT_TRUE(received(openId, "a line\n"));

    if (destroy)
        server.reset();
    else
        server->closeAllConnections();

    EXPECT_TRUE(drained.waitPeerClosed(kWaitMs));
    EXPECT_TRUE(open.waitPeerClosed(kWaitMs));
    // Closing from the server's side is not reported; a disconnect callback tells only of a peer
    // that went away.
    EXPECT_TRUE(rec.disconnects.empty());
    if (destroy)
        return;
    // Only the connections are gone: the listener stays, so a new client can connect without
    // switching on again.
    EXPECT_EQ(server->connectionCount(), 0u);
    EXPECT_TRUE(server->isActive());
    auto [next, nextId] = accepted();
    ASSERT_TRUE(sendServing(loop, next, "after\n"));
    EXPECT_TRUE(received(nextId, "after\n"));
}

INSTANTIATE_TEST_SUITE_P(Closing, ClosingTest, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "Destructor" : "CloseAllConnections"; });

// --- callbacks that call back in --------------------------------------------------------------

enum class TReentry {
    CloseAllOnRead,
    SwitchOffOnRead,
    DeleteOnRead,
    CloseAllOnConnect,
    SwitchOffOnConnect,
    DeleteOnConnect
};

struct TReentryCase {
    const char* name;
    TReentry what;
};

class ReentryTest : public ServerSocketTest, public ::testing::WithParamInterface<TReentryCase> {};

TEST_P(ReentryTest, ACallbackMayChangeTheSocket) {
    const TReentry what = GetParam().what;
    const auto act = [this, what] {
        switch (what) {
        case TReentry::CloseAllOnRead:
        case TReentry::CloseAllOnConnect:
            server->closeAllConnections();
            break;
        case TReentry::SwitchOffOnRead:
        case TReentry::SwitchOffOnConnect:
            server->setActive(false);
            break;
        case TReentry::DeleteOnRead:
        case TReentry::DeleteOnConnect:
            server.reset();
            break;
        }
    };
    const bool onConnect = what == TReentry::CloseAllOnConnect || what == TReentry::SwitchOffOnConnect ||
                           what == TReentry::DeleteOnConnect;
    // The connect hook stays set and acts on each client that gets accepted, not just on the
    // first.
    if (onConnect)
        rec.afterConnect = [&](Id) { act(); };
    else
        rec.afterRead = [&](Id) {
            rec.afterRead = nullptr;
            act();
        };

    // Several clients wait in the backlog, so an accept loop is under way when the callback runs.
    std::vector<TClient> clients(3);
    for (TClient& client : clients) {
        ASSERT_TRUE(client.connectTo(port));
        ASSERT_TRUE(sendServing(loop, client, "line one\n"));
    }
    ASSERT_TRUE(waitUntil(loop, [&] { return onConnect ? !rec.connects.empty() : !rec.bytes.empty(); }));
    // Gives the loop time for callbacks that must not come any more after the change, such as
    // further accepts or disconnects.
    runFor(loop, 50);

    switch (what) {
    case TReentry::SwitchOffOnRead:
        // Everything accepted stays open but is drained from now on.
        EXPECT_FALSE(server->isActive());
        for (TClient& client : clients) {
            EXPECT_TRUE(sendServing(loop, client, "line two\n"));
        }
        runFor(loop, 50);
        // Clients accepted before the switch may have had their first line read or not. Those with
        // an entry must have exactly that line and nothing of the second.
        for (const auto& [id, bytes] : rec.bytes)
            EXPECT_EQ(bytes, "line one\n") << id;
        EXPECT_FALSE(clients[0].peerClosed());
        break;
    case TReentry::SwitchOffOnConnect:
        EXPECT_FALSE(server->isActive());
        EXPECT_EQ(rec.connects.size(), 1u); // the accept loop stopped with the listener
        EXPECT_TRUE(rec.bytes.empty());
        break;
    case TReentry::CloseAllOnRead:
    case TReentry::CloseAllOnConnect:
        EXPECT_TRUE(server->isActive());
        // The listener is still on, so later clients may be accepted after the connections were
        // closed and then stay open. Only the first one is sure to be closed.
        EXPECT_TRUE(clients[0].waitPeerClosed(kWaitMs));
        break;
    case TReentry::DeleteOnRead:
    case TReentry::DeleteOnConnect:
        EXPECT_EQ(server, nullptr);
        if (what == TReentry::DeleteOnConnect) {
            EXPECT_EQ(rec.connects.size(), 1u);
        }
        // This holds for clients that were never accepted too: when a listening socket is closed,
        // the kernel ends the connections still waiting in its queue.
        for (TClient& client : clients)
            EXPECT_TRUE(client.waitPeerClosed(kWaitMs));
        break;
    }
    EXPECT_TRUE(rec.disconnects.empty());
    EXPECT_TRUE(rec.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Reentry, ReentryTest,
                         ::testing::Values(TReentryCase{"CloseAllOnRead", TReentry::CloseAllOnRead},
                                           TReentryCase{"SwitchOffOnRead", TReentry::SwitchOffOnRead},
                                           TReentryCase{"DeleteOnRead", TReentry::DeleteOnRead},
                                           TReentryCase{"CloseAllOnConnect", TReentry::CloseAllOnConnect},
                                           TReentryCase{"SwitchOffOnConnect", TReentry::SwitchOffOnConnect},
                                           TReentryCase{"DeleteOnConnect", TReentry::DeleteOnConnect}),
                         [](const auto& test) { return std::string(test.param.name); });

// --- descriptors ------------------------------------------------------------------------------

TEST_F(ServerSocketTest, ConnectCloseCyclesLeaveNoDescriptorOpen) {
    constexpr int kCycles = 2000;
    // Taken with the server on and no client connected. Each cycle closes both ends again, so the
    // same set must be left at the end.
    const std::set<int> before = openDescriptors();
    // Bounds the whole run: 120 s over 2000 cycles is 60 ms each on average, while a single slow
    // wait would not trip it.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "cycle " << i;
        auto [client, id] = accepted();
        ASSERT_TRUE(sendServing(loop, client, "x\n"));
        client.close();
        // Waits for this cycle's disconnect before the next client connects, so connections never
        // pile up and the number of disconnects equals the cycles done.
        ASSERT_TRUE(
            waitUntil(loop, [&] { return rec.disconnects.size() == static_cast<std::size_t>(i + 1); }))
            << "cycle " << i;
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(server->connectionCount(), 0u);
    // Descriptor numbers get reused from cycle to cycle, but ids must not: 2000 connections give
    // 2000 different ids.
    EXPECT_EQ(std::set<Id>(rec.connects.begin(), rec.connects.end()).size(), std::size_t{kCycles});
    for (const auto& [id, bytes] : rec.bytes)
        ASSERT_EQ(bytes, "x\n") << id;
}

TEST_F(ServerSocketTest, RunningOutOfDescriptorsPausesAcceptingUntilOneIsFree) {
    constexpr int kClients = 4;
    std::vector<TClient> clients(kClients); // their sockets exist before the limit drops
    TDescriptorLimit limit(limitLeaving(1));
    ASSERT_TRUE(limit.isSet());
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[static_cast<std::size_t>(i)].connectTo(port));
        ASSERT_TRUE(
            sendServing(loop, clients[static_cast<std::size_t>(i)], "client " + std::to_string(i) + "\n"));
    }

    // The first client takes the one free descriptor; accepting the second then fails for lack of
    // another, and that is what pauses the server.
    ASSERT_TRUE(waitUntil(loop, [&] { return server->acceptPaused(); }));
    EXPECT_EQ(rec.connects.size(), 1u); // the one free descriptor
    EXPECT_FALSE(server->acceptWatched());

    // A listener that stays readable must not wake the loop over and over: only the retry timer does.
    const int wakeups = runFor(loop, 300);
    EXPECT_LT(wakeups, 50);
    EXPECT_TRUE(server->acceptPaused());
    EXPECT_EQ(rec.connects.size(), 1u);

    limit.restore();
    ASSERT_TRUE(waitUntil(loop, [&] {
        // Each report is 9 bytes long, as in "client 0" and its line feed, so this waits until all
        // four have arrived whole.
        return rec.connects.size() == kClients && rec.bytes.size() == kClients &&
               std::all_of(rec.bytes.begin(), rec.bytes.end(),
                           [](const auto& b) { return b.second.size() == 9; });
    }));
    EXPECT_FALSE(server->acceptPaused());
    EXPECT_TRUE(server->acceptWatched());
    std::set<std::string> got;
    for (const auto& [id, bytes] : rec.bytes)
        got.insert(bytes);
    EXPECT_EQ(got, (std::set<std::string>{"client 0\n", "client 1\n", "client 2\n", "client 3\n"}));
    EXPECT_TRUE(rec.errors.empty());
}

// The listening socket among the open descriptors, by its port.
int listeningSocket(std::uint16_t port) {
    for (const int fd : openDescriptors()) {
        // Stays 0 for a descriptor that is no socket, since getsockopt then fails. SO_ACCEPTCONN
        // is needed besides the port because accepted connections have the same local port as
        // their listener.
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ntohs(address.sin_port) == port)
            return fd;
    }
    return -1;
}

TEST_F(ServerSocketTest, ListenerThatCannotBeWatchedAgainStaysPausedReportsOnceAndRecovers) {
    const int listener = listeningSocket(port);
    ASSERT_GE(listener, 0);
    TClient first;
    TDescriptorLimit limit(limitLeaving(0));
    ASSERT_TRUE(limit.isSet());
    ASSERT_TRUE(first.connectTo(port));
    ASSERT_TRUE(sendServing(loop, first, "first\n"));
    // With no descriptor free, the very first accept fails, so the server pauses with the client
    // still in the backlog.
    ASSERT_TRUE(waitUntil(loop, [&] { return server->acceptPaused(); }));
    ASSERT_TRUE(rec.connects.empty());

    // The retry accepts the waiting connection, then cannot watch the listener again.
    failEpollAddOf = listener;
    failedEpollAdds = 0;
    limit.restore();
    // Three failures show that the server keeps trying; the check on errors below shows that it
    // reports only the first of them.
    ASSERT_TRUE(waitUntil(loop, [&] { return failedEpollAdds.load() >= 3; }));
    EXPECT_TRUE(server->acceptPaused());
    EXPECT_FALSE(server->acceptWatched());
    EXPECT_EQ(rec.errors, (std::vector<TSocketError>{{TSocketErrorKind::Other, 0, "",
                                                      "epoll_ctl: " + std::string(std::strerror(ENOMEM))}}));
    ASSERT_EQ(rec.connects.size(), 1u);
    // The connection accepted during the failed retry is served like any other: only the watch on
    // the listener is missing.
    EXPECT_TRUE(received(rec.connects[0], "first\n"));

    failEpollAddOf = -1;
    // The failure has been lifted, so a later retry gets the listener watched again. accepted()
    // steps the loop until that has let the second client in.
    auto [second, id] = accepted();
    ASSERT_TRUE(sendServing(loop, second, "second\n"));
    EXPECT_TRUE(received(id, "second\n"));
    EXPECT_FALSE(server->acceptPaused());
    EXPECT_TRUE(server->acceptWatched());
    // Still the one error from before: recovering adds no further report.
    EXPECT_EQ(rec.errors.size(), 1u);
}

} // namespace
