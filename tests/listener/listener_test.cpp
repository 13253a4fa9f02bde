/*
 * Exercises the trace listener from real loopback connections to the entries in the error list.
 * The first tests step an event loop themselves and check how reads become records, what switching
 * off or no longer accepting does to open connections, and how errors are reported. The next group
 * sets limits on unfinished data, silence and connections per peer, with a clock that moves only
 * when the test moves it. The last group runs the listener on its own thread, where a failed
 * start, concurrent reading and a stop under load matter. Expected entries mostly come from
 * feeding the same bytes straight to a connection without sockets, so the two paths are compared
 * and no texts are repeated here.
 */
#include "listener/ListenerThread.h"
#include "listener/TraceListener.h"

#include "support/LoopSteps.h"
#include "support/Loopback.h"
#include "support/NumberedFlood.h"
#include "support/Polling.h"
#include "support/Process.h"
#include "support/Reports.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "common/VellumarkError.h"
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;
using vellumark::platform::TEventLoop;
using namespace std::chrono_literals;

namespace {

constexpr int kWaitMs = 10000;

// An entry as one string: its display line, time stamp and call stack.
std::string shown(const TErrorEntryView& e) {
    return displayLine(e) + " | " + std::string(e.DateTime) + " | " + std::string(e.CallStack);
}

// Copies each entry into a string of its own, so the result can still be compared after the list
// has been cleared or destroyed.
std::vector<std::string> entriesOf(const TErrorList& list) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(shown(list.entry(i)));
    return out;
}

// What the core makes of each stream fed to it alone.
std::vector<std::string> interpreted(const std::vector<std::string>& streams) {
    // Entries come out stream by stream, which need not be the order in which a listener finishes
    // them when several connections send at once.
    std::vector<std::string> out;
    for (const std::string& stream : streams) {
        // A new list and connection for each stream, so that nothing unfinished in one can leak
        // into the next.
        TErrorList list;
        TTraceConnection connection(list);
        connection.feed(stream);
        // Closed before the list is read, so that whatever closing does to the entries is
        // included.
        connection.close();
        for (const std::string& e : entriesOf(list))
            out.push_back(e);
    }
    return out;
}

// Sorting both sides makes a comparison ignore order but still notice a missing, extra or doubled
// entry.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// --- on a loop the test steps ---------------------------------------------------------------

class ListenerTest : public ::testing::Test {
protected:
    // The error callback is in place before listening starts. A failed assertion in SetUp keeps
    // the test body from running, so tests can rely on the port.
    void SetUp() override {
        listener = std::make_unique<TTraceListener>(loop, list, "127.0.0.1", 0, windowSocketWords);
        listener->onError = [this](const std::string& message) { errors.push_back(message); };
        listener->setListening(true);
        port = listener->localPort();
        ASSERT_NE(port, 0);
    }

    // Turns the loop until the condition holds. Merely sleeping would get nowhere, since the
    // listener works on this same thread.
    bool wait(const std::function<bool()>& done) { return waitUntil(loop, done, kWaitMs); }

    // The order matters: members are destroyed in reverse, so the listener goes before the error
    // strings its callback fills, and before the list and loop it was built on.
    TEventLoop loop;
    TErrorList list;
    std::vector<std::string> errors;
    std::unique_ptr<TTraceListener> listener;
    std::uint16_t port = 0;
};

TEST_F(ListenerTest, EachConnectionBuildsItsOwnRecordsFromReadsCutAnywhere) {
    std::string all;
    for (const char* sample : kReportSamples)
        all += readSample(sample);
    const std::vector<std::string> streams = {inFolder(all, "one"), inFolder(all, "two")};
    std::vector<TClient> clients(2);
    for (TClient& client : clients)
        ASSERT_TRUE(client.connectTo(port));
    // Both connections are accepted before the first piece is sent, so that their reads really
    // alternate.
    ASSERT_TRUE(wait([&] { return listener->assemblerCount() == 2; }));

    // Seven bytes at a time, in turns: lines split between reads, and the two reports of a
    // moment interleaved.
    std::vector<std::vector<std::string>> pieces = {piecesOf(streams[0], 7), piecesOf(streams[1], 7)};
    // Runs for as many rounds as the longer stream has pieces; the shorter one just sits out the
    // last rounds.
    for (std::size_t round = 0; round < std::max(pieces[0].size(), pieces[1].size()); ++round)
        for (std::size_t c = 0; c < 2; ++c)
            if (round < pieces[c].size()) {
                // Sending also turns the loop, and the zero-length turn after it lets the listener
                // take this piece before the other client sends. A line of 20 bytes would thus
                // arrive as 7, 7 and 6.
                ASSERT_TRUE(sendServing(loop, clients[c], pieces[c][round]));
                loop.runOnce(0ms);
            }
    const std::vector<std::string> expected = interpreted(streams);
    ASSERT_TRUE(wait([&] { return list.count() == expected.size(); }));
    // Finished reports do not end an assembler: it lasts as long as its connection, and goes to
    // zero below once the clients close.
    EXPECT_EQ(listener->assemblerCount(), 2u);
    for (TClient& client : clients)
        client.close();
    ASSERT_TRUE(wait([&] { return listener->assemblerCount() == 0; }));
    EXPECT_EQ(sorted(entriesOf(list)), sorted(expected));
    EXPECT_EQ(listener->serverSocket().connectionCount(), 0u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(ListenerTest, ListenOffDropsWhatOpenConnectionsSendAndLeavesThemOpen) {
    const std::vector<std::string> lines = linesOf(readSample("nested_warning.txt"));
    TClient sender(port);
    ASSERT_TRUE(sender.send(lines[0] + lines[1] + lines[2]));
    // No tail and one assembler already hold when the connection has just been accepted and
    // nothing was read. The short run of the loop that follows gives the three lines time to
    // arrive.
    ASSERT_TRUE(wait([&] { return listener->largestTail() == 0 && listener->assemblerCount() == 1; }));
    runFor(loop, 20);

    listener->setListening(false);
    EXPECT_FALSE(listener->listening());
    EXPECT_EQ(listener->localPort(), 0);
    // The assembler goes, and the half-built record with it, while the connection itself stays in
    // the socket's count.
    EXPECT_EQ(listener->assemblerCount(), 0u);
    EXPECT_EQ(listener->serverSocket().connectionCount(), 1u);
    for (std::size_t i = 3; i < lines.size(); ++i)
        ASSERT_TRUE(sender.send(lines[i]));
    runFor(loop, 50);
    // The rest of the report arrived without its beginning and is dropped, so no entry comes of
    // either part.
    EXPECT_EQ(list.count(), 0u);
    EXPECT_FALSE(sender.peerClosed());

    // Listening again takes new connections; the old one stays dropped until its peer closes it.
    listener->setListening(true);
    // A whole report this time, so that an entry would appear if the old connection were being
    // read again.
    ASSERT_TRUE(sender.send(readSample("toplevel.txt")));
    // The port is asked for anew: it was 0 while listening was off, and with port 0 requested the
    // system may choose another.
    TClient fresh(listener->localPort());
    ASSERT_TRUE(fresh.send(readSample("parse_error.txt")));
    fresh.close();
    // The new client's assembler ends with its close, and the old connection never gets one back,
    // hence zero while one connection is still open.
    ASSERT_TRUE(wait([&] { return list.count() == 1 && listener->assemblerCount() == 0; }));
    runFor(loop, 50);
    EXPECT_EQ(entriesOf(list), interpreted({readSample("parse_error.txt")}));
    EXPECT_FALSE(sender.peerClosed());
    sender.close();
    // Although its data is dropped, the connection is still watched for the peer's close, which
    // takes it out of the count.
    ASSERT_TRUE(wait([&] { return listener->serverSocket().connectionCount() == 0; }));
    EXPECT_TRUE(errors.empty());
}

// A collector that stops: nothing new is accepted, and what the open connections still send
// is read and finished as before, until their peers close them.
TEST_F(ListenerTest, StopAcceptingKeepsReadingTheOpenConnections) {
    const std::vector<std::string> lines = linesOf(readSample("nested_warning.txt"));
    TClient sender(port);
    ASSERT_TRUE(sender.send(lines[0] + lines[1]));
    ASSERT_TRUE(wait([&] { return listener->assemblerCount() == 1 && listener->largestTail() == 0; }));

    listener->stopAccepting();
    // Looks like switched off from outside. The difference from setListening(false) is that the
    // assembler survives with its open record, so the remaining lines can complete it.
    EXPECT_FALSE(listener->listening());
    EXPECT_FALSE(TClient(port).connected()) << "a connection was accepted after stopAccepting()";
    for (std::size_t i = 2; i < lines.size(); ++i)
        ASSERT_TRUE(sender.send(lines[i]));
    sender.close();
    // TCP delivers the close after all the bytes before it, so once the connection is gone
    // everything sent has been read.
    ASSERT_TRUE(wait([&] { return listener->serverSocket().connectionCount() == 0; }));
    EXPECT_EQ(entriesOf(list), interpreted({readSample("nested_warning.txt")}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ListenerTest, ErrorsOfTheReadingSideAreReportedAndReadingGoesOn) {
    // A peer that resets its connection mid-report.
    {
        TClient resetting(port);
        ASSERT_TRUE(resetting.send(linesOf(readSample("toplevel.txt"))[0]));
        // The reset must hit a connection that is already accepted and has begun a report, so the
        // loop runs a little longer before it.
        ASSERT_TRUE(wait([&] { return listener->assemblerCount() == 1; }));
        runFor(loop, 20);
        resetting.reset();
    }
    ASSERT_TRUE(wait([&] { return listener->assemblerCount() == 0; }));
    EXPECT_EQ(errors, std::vector<std::string>{"Asynchronous socket error " + std::to_string(ECONNRESET)});

    // A full list: the record stays open, the rest of that read is dropped, and the connection
    // reports again once there is room.
    const TErrorDetails filler{.ErrorType = "Notice"};
    // Stops one row short of the limit: the first report below takes the last row and the second
    // finds the list full.
    for (std::size_t i = 0; i + 1 < kMaxListRows; ++i)
        list.finish(filler);
    const std::string two = readSample("toplevel.txt") + readSample("parse_error.txt");
    TClient client(port);
    ASSERT_TRUE(client.send(two));
    // Two in all, as the reset above left the first error.
    ASSERT_TRUE(wait([&] { return errors.size() == 2; }));
    EXPECT_EQ(errors[1], "Unable to insert a line");
    EXPECT_EQ(list.count(), kMaxListRows);
    EXPECT_EQ(list.entry(kMaxListRows - 1).ErrorType, "Warning");
    list.clear();
    ASSERT_TRUE(client.send(two));
    ASSERT_TRUE(wait([&] { return list.count() == 2; }));
    // Equal to the same bytes read from scratch, so the refused record left nothing behind that
    // spoils the next reports on this connection.
    EXPECT_EQ(entriesOf(list), interpreted({two}));
    EXPECT_EQ(errors.size(), 2u);
}

// --- what a sender can make it hold ---------------------------------------------------------

// A listener with bounds of the test's and a clock the test moves.
class ListenerBoundsTest : public ::testing::Test {
protected:
    // Stands in for a SetUp, because each test chooses its own bounds; it has to be called before
    // open(). The clock is replaced before listening starts, so that no connection is ever timed
    // by the real one.
    void start(TListenerBounds bounds) {
        listener = std::make_unique<TTraceListener>(loop, list, "127.0.0.1", 0, windowSocketWords, bounds);
        listener->onError = [this](const std::string& message) { errors.push_back(message); };
        listener->setClock([this] { return now; });
        listener->setListening(true);
        port = listener->localPort();
        ASSERT_NE(port, 0);
    }

    // Connects, sends and waits until the listener holds what was sent.
    void open(TClient& client, const std::string& bytes, std::size_t pendingAfter) {
        // pendingAfter is the total over all connections, not this one's share: 60,000 bytes after
        // another client's 50,000 means 110,000. The wait needs the exact figure, so the bytes
        // must not finish a line.
        ASSERT_TRUE(client.connectTo(port));
        ASSERT_TRUE(sendServing(loop, client, bytes));
        ASSERT_TRUE(waitUntil(
            loop, [&] { return listener->pendingBytes() == pendingAfter; }, kWaitMs))
            << listener->pendingBytes() << " pending, not " << pendingAfter;
    }

    TEventLoop loop;
    TErrorList list;
    std::vector<std::string> errors;
    std::unique_ptr<TTraceListener> listener;
    std::uint16_t port = 0;
    // Starts at the clock's zero and is read through the fixture, so adding to it takes effect at
    // the listener's next look.
    TTraceListener::TClock::time_point now{};
};

TEST_F(ListenerBoundsTest, PastThePendingBudgetTheConnectionHoldingMostIsClosed) {
    // The sums stay below the budget up to the last send: 50,000 + 60,000 = 110,000, plus the
    // small open record. Another 45,000 makes more than 155,000, and closing the largest holder
    // brings it down to about 95,000.
    start({.pendingBudget = 150'000, .stall = std::chrono::seconds(30), .perPeer = 1024});
    const std::string report = readSample("toplevel.txt");
    TClient a, b, c;
    open(a, std::string(50'000, 'a'), 50'000);
    open(b, std::string(60'000, 'b'), 110'000);
    // c's unfinished data is an open record and an unfinished line.
    const std::vector<std::string> lines = linesOf(report);
    const std::string recordStart = lines[0] + lines[1];
    ASSERT_TRUE(c.connectTo(port));
    ASSERT_TRUE(sendServing(loop, c, recordStart));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->pendingBytes() > 110'000; }, kWaitMs));
    // What an open record costs is measured, not assumed. The wait above guarantees more than
    // 110,000, so the unsigned subtraction cannot wrap.
    const std::size_t record = listener->pendingBytes() - 110'000;
    EXPECT_GT(record, 0u) << "an open record counts";
    // Large enough to pass the budget, yet this connection must still hold less than the 60,000 of
    // the second one, or it would be the one closed. That leaves the record up to 15,000 bytes.
    ASSERT_TRUE(sendServing(loop, c, std::string(45'000, 'c')));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->closedOverBudget() == 1; }, kWaitMs));

    // b held the most: it goes, unread further, and the others are read as before.
    EXPECT_TRUE(b.waitPeerClosed(kWaitMs));
    EXPECT_FALSE(a.peerClosed());
    EXPECT_FALSE(c.peerClosed());
    EXPECT_EQ(listener->pendingBytes(), 50'000 + record + 45'000);
    EXPECT_EQ(listener->assemblerCount(), 2u);
    // Ends the 45,000-character line, so that the remaining report lines start on lines of their
    // own.
    ASSERT_TRUE(sendServing(loop, c, "\n"));
    std::string rest;
    for (std::size_t i = 2; i < lines.size(); ++i)
        rest += lines[i];
    ASSERT_TRUE(sendServing(loop, c, rest));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return list.count() == 1; }, kWaitMs));
    EXPECT_EQ(listener->pendingBytes(), 50'000u) << "what finished is no longer held";
    a.close();
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->pendingBytes() == 0; }, kWaitMs));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ListenerBoundsTest, AConnectionSilentThirtySecondsWithUnfinishedDataIsClosed) {
    using namespace std::chrono_literals;
    // Default bounds: the times below rely on their stall limit being thirty seconds.
    start({});
    const std::vector<std::string> lines = linesOf(readSample("toplevel.txt"));
    TClient line, record, idle, between;
    open(line, "partial", 7);
    ASSERT_TRUE(record.connectTo(port));
    // One complete line leaves no tail but an open record, the other kind of unfinished data.
    ASSERT_TRUE(sendServing(loop, record, lines[0]));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->pendingBytes() > 7; }, kWaitMs));
    ASSERT_TRUE(idle.connectTo(port));
    ASSERT_TRUE(between.connectTo(port));
    ASSERT_TRUE(sendServing(loop, between, readSample("toplevel.txt")));
    // Four assemblers, one for each connection: an unfinished line, an open record, one that never
    // sent and one between reports.
    ASSERT_TRUE(waitUntil(
        loop, [&] { return list.count() == 1 && listener->assemblerCount() == 4; }, kWaitMs));

    // The checks run once a second: a byte counts from the first check after it.
    listener->checkStalls();
    // Counted from the check above as 0 s: at 29 s nothing is due. At 30 s the open record is
    // closed, while the line's new byte is first seen and restarts its time. At 59 s the line has
    // 29 s behind it and stays, and at 60 s it is closed.
    now += 29s;
    listener->checkStalls();
    EXPECT_EQ(listener->closedStalled(), 0u);
    // A new byte starts its time anew.
    ASSERT_TRUE(sendServing(loop, line, "x"));
    // Seven bytes and the new one make eight. The byte must have been read before the next check,
    // or the line would be closed along with the record.
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->largestTail() == 8; }, kWaitMs));
    now += 1s;
    listener->checkStalls();
    EXPECT_EQ(listener->closedStalled(), 1u) << "the open record, silent 30 s";
    EXPECT_TRUE(record.waitPeerClosed(kWaitMs));
    now += 29s;
    listener->checkStalls();
    EXPECT_EQ(listener->closedStalled(), 1u) << "29 s since the check that saw its last byte";
    now += 1s;
    listener->checkStalls();
    EXPECT_EQ(listener->closedStalled(), 2u) << "the unfinished line, silent 30 s";
    EXPECT_TRUE(line.waitPeerClosed(kWaitMs));

    // Idle connections hold nothing unfinished: they stay, however long.
    now += 3600s;
    listener->checkStalls();
    EXPECT_EQ(listener->closedStalled(), 2u);
    // The idle connection and the one whose report was complete.
    EXPECT_EQ(listener->assemblerCount(), 2u);
    EXPECT_EQ(listener->pendingBytes(), 0u);
    EXPECT_FALSE(idle.peerClosed());
    EXPECT_FALSE(between.peerClosed());
    EXPECT_EQ(list.count(), 1u) << "a stalled connection's unfinished record never reaches the list";
}

TEST_F(ListenerBoundsTest, OnePeerHoldsAtMostItsShareOfConnections) {
    // The budget is 64 MiB, far beyond what is sent here, so only the limit of three connections
    // can come into play.
    start({.pendingBudget = std::size_t(64) << 20, .stall = std::chrono::seconds(30), .perPeer = 3});
    std::vector<TClient> clients(4);
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_TRUE(clients[i].connectTo(port));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->assemblerCount() == 3; }, kWaitMs));
    // The fourth connects (the kernel accepts it), and is closed unread.
    ASSERT_TRUE(clients[3].connectTo(port));
    ASSERT_TRUE(clients[3].send(readSample("toplevel.txt")));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->serverSocket().refusedCount() == 1; }, kWaitMs));
    EXPECT_TRUE(clients[3].waitPeerClosed(kWaitMs));
    EXPECT_EQ(list.count(), 0u);
    // The refused connection does not use up any of the peer's share.
    EXPECT_EQ(listener->serverSocket().connectionsOf(*parsePeerAddress("127.0.0.1")), 3u);

    // One goes: there is room again.
    clients[0].close();
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener->assemblerCount() == 2; }, kWaitMs));
    // The refused client's connection is closed, so a new client takes its place in the vector.
    clients[3] = TClient();
    ASSERT_TRUE(clients[3].connectTo(port));
    ASSERT_TRUE(sendServing(loop, clients[3], readSample("toplevel.txt")));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return list.count() == 1; }, kWaitMs));
    // Still the one refusal from before: the count is a running total, and the new connection
    // added nothing to it.
    EXPECT_EQ(listener->serverSocket().refusedCount(), 1u);
}

// --- on a thread of its own -----------------------------------------------------------------

TEST(ListenerThread, ATakenPortThrowsTheBindErrorAndStaysOff) {
    // Keeps a port occupied, so that binding the listener to it must fail.
    TLoopbackListener holder;
    ASSERT_TRUE(holder.listening());
    TErrorList list;
    TListenerThread listener(list, "127.0.0.1", holder.port(), windowSocketWords, {});
    // Caught by hand instead of with EXPECT_THROW, because the whole message is compared, with the
    // system's error text, its number and the call that failed.
    try {
        listener.setListening(true);
        ADD_FAILURE() << "switching on a taken port succeeded";
    } catch (const EVellumarkError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Windows socket error: " + std::string(std::strerror(EADDRINUSE)) + " (" +
                      std::to_string(EADDRINUSE) + "), on API 'bind'");
    }
    EXPECT_FALSE(listener.isActive());
    holder.close();
    // The same object can be switched on once the port is free; the failed attempt leaves nothing
    // that has to be rebuilt.
    listener.setListening(true);
    EXPECT_TRUE(listener.isActive());
    EXPECT_EQ(listener.localPort(), holder.port());
}

TEST(ListenerThread, EntriesReachReadersOnOtherThreadsWhole) {
    constexpr std::size_t kReports = 20000;
    TErrorList list;
    // Atomic because the hook counts on the listener's thread while the test reads it here. It is
    // declared before the listener, so it is still there when the thread ends.
    std::atomic<int> passes{0};
    TListenerThread listener(list, "127.0.0.1", 0, windowSocketWords,
                             {{}, [&](const TTraceListener&) { ++passes; }});
    listener.setListening(true);
    TNumberedFlood flood(listener.localPort(), {kReports});
    ASSERT_TRUE(flood.connected());

    // Read while they come: every entry below the count seen is whole, in the order sent.
    std::size_t checked = 0;
    std::size_t wrong = 0;
    // A lost entry must end in a failed count and not in an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (checked < kReports && std::chrono::steady_clock::now() < deadline) {
        // The count is taken once per round and bounds what is read. Since checked carries over,
        // each entry is examined once, right after it appears, and entry 0 must hold number 0,
        // entry 1 number 1 and so on.
        for (const std::size_t now = list.count(); checked < now; ++checked)
            if (reportNumber(list.entry(checked).ErrorMessage) != static_cast<long long>(checked))
                ++wrong;
    }
    EXPECT_EQ(checked, kReports);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(passes.load(), 0);
}

TEST(ListenerThread, StoppingDuringAFloodClosesEverythingAndEndsTheThread) {
    // A first thread, so that one a sanitizer's runtime starts with it is counted already.
    std::thread([] {}).join();
    // The baseline for the last count, taken before the listener and the flood exist.
    const std::size_t threadsBefore = threadCount();
    TErrorList list;
    // Held by pointer so that it can be destroyed in the middle of the test, while the list it
    // wrote to lives on.
    auto listener =
        std::make_unique<TListenerThread>(list, "127.0.0.1", 0, windowSocketWords, TListenerThread::THooks{});
    listener->setListening(true);
    const std::uint16_t port = listener->localPort();
    TNumberedFlood flood(port, {std::size_t(1) << 40}); // more than it can send before the stop
    TClient idle(port);
    ASSERT_TRUE(idle.connected());
    // The stop is meant to come while reports are pouring in, so it waits for a first thousand of
    // them.
    ASSERT_TRUE(pollUntil([&] { return list.count() >= 1000; }, std::chrono::milliseconds(kWaitMs)));

    EXPECT_EQ(threadCount("listener"), 1u);
    listener->stop();
    EXPECT_FALSE(listener->running());
    EXPECT_EQ(threadCount("listener"), 0u);
    // Stopped: what it holds is the caller's now, and there is nothing left.
    EXPECT_FALSE(listener->isActive());
    EXPECT_EQ(listener->connectionCount(), 0u);
    EXPECT_EQ(listener->assemblerCount(), 0u);
    EXPECT_TRUE(idle.waitPeerClosed(kWaitMs));
    // Taken while the flood may still be trying to send. The same count after its end shows that
    // nothing was written to the list once stop() had returned.
    const std::size_t kept = list.count();
    flood.join();
    EXPECT_EQ(list.count(), kept);
    listener.reset();
    // Compared only after the flood has been joined and the listener destroyed, so a thread left
    // over from either would show.
    EXPECT_EQ(threadCount(), threadsBefore);
    TClient late;
    EXPECT_FALSE(late.connectTo(port));
}

} // namespace
