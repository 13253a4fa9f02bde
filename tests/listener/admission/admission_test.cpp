/*
 * Checks whose connections a trace listener reads: those its allow list admits are interpreted
 * into an error list, the others are closed and counted. Most tests run on an event loop that the
 * test itself steps, so connections are accepted and bytes read only while a wait or runOnce turns
 * it. A table of cases covers the matching of addresses and networks, and separate tests cover
 * IPv4 beside IPv6 and a list changed while connections are open. The last test moves a listener
 * that runs on its own thread, and so polls for results instead of stepping a loop.
 */
#include "listener/ListenerThread.h"
#include "listener/TraceListener.h"

#include "support/LoopSteps.h"
#include "support/Loopback.h"
#include "support/Polling.h"
#include "support/Reports.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "common/VellumarkError.h"
#include "platform/AllowList.h"
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;
using vellumark::platform::TAllowList;
using vellumark::platform::TEventLoop;
using vellumark::platform::TRefusal;

namespace {

// One limit in two types: the loop waits and the client take plain milliseconds, pollUntil takes a
// duration. A wait ends as soon as its condition holds, so the ten seconds pass in full only on a
// failure.
constexpr int kWaitMs = 10000;
constexpr std::chrono::milliseconds kWait{kWaitMs};

// An entry that does not parse fails the test with the parser's message, but the test goes on with
// a default list, which admits anyone.
TAllowList allowListOf(const std::vector<std::string>& entries) {
    std::string error;
    const std::optional<TAllowList> list = TAllowList::parse(entries, error);
    EXPECT_TRUE(list) << error;
    return list.value_or(TAllowList());
}

// One row of the table. The source is compared as text with the peer the listener reports, so it
// must be spelled the way the listener writes it: plain IPv4 even where the listener's own address
// is IPv4-mapped.
struct TAdmissionCase {
    const char* name;
    std::string listen;             // the listener's address
    std::vector<std::string> allow; // empty: anyone
    std::string source;             // the client's own address
    std::string destination;        // where it connects
    bool read;                      // whether its report is read
};

// On a loop the test steps: a listener on an address of the case's, and one client.
class AdmissionTest : public ::testing::TestWithParam<TAdmissionCase> {};

TEST_P(AdmissionTest, OnlyAllowedPeersAreReadAndTheOthersAreCounted) {
    const TAdmissionCase& c = GetParam();
    TEventLoop loop;
    TErrorList list;
    // Port 0 lets the system pick a free port, which localPort() gives once listening is on.
    TTraceListener listener(loop, list, c.listen, 0, windowSocketWords);
    std::vector<std::string> errors;
    listener.onError = [&](const std::string& message) { errors.push_back(message); };
    std::vector<std::pair<std::string, TRefusal>> refusals;
    listener.serverSocket().onRefused = [&](const TPeerAddress& peer, TRefusal refusal) {
        // Closed before it is reported.
        EXPECT_EQ(listener.serverSocket().connectionCount(), 0u);
        refusals.emplace_back(peer.text(), refusal);
    };
    // Set before listening starts, so that the first connection already meets the list.
    listener.setAllowList(allowListOf(c.allow));
    ASSERT_NO_THROW(listener.setListening(true));

    TClient client;
    // Connecting and sending succeed for a refused peer as well: the kernel completes the
    // connection before the loop has accepted it. The refusal shows only afterwards, as a close.
    ASSERT_TRUE(client.connectFrom(c.source, c.destination, listener.localPort()));
    ASSERT_TRUE(client.send(readSample("toplevel.txt")));
    // Either outcome ends the wait, so a wrong decision fails at once in the checks below and not
    // by running out of time.
    ASSERT_TRUE(waitUntil(
        loop, [&] { return list.count() == 1 || !refusals.empty(); }, kWaitMs));
    if (c.read) {
        EXPECT_TRUE(refusals.empty());
        EXPECT_EQ(listener.serverSocket().refusedCount(), 0u);
        EXPECT_EQ(listener.serverSocket().connectionCount(), 1u);
        // The entry keeps where it came from (an IPv4-mapped peer as its IPv4 address).
        EXPECT_EQ(list.entry(0).Peer, c.source);
    } else {
        ASSERT_TRUE(client.waitPeerClosed(kWaitMs));
        // Whatever it sent was never read: nothing is pending to be interpreted and nothing was.
        loop.runOnce(std::chrono::milliseconds(50));
        // The extra turn of the loop above gives a stray read the chance to happen before these
        // counts are taken as final.
        EXPECT_EQ(list.count(), 0u);
        EXPECT_EQ(listener.assemblerCount(), 0u);
        EXPECT_EQ(listener.serverSocket().connectionCount(), 0u);
        EXPECT_EQ(listener.serverSocket().refusedCount(), 1u);
        // Must stop the test on a mismatch, since the first refusal is indexed next.
        ASSERT_EQ(refusals.size(), 1u);
        EXPECT_EQ(refusals[0].second, TRefusal::NotAllowed);
        EXPECT_EQ(refusals[0].first, c.source);
    }
    // A refusal is reported through onRefused and is no error, so onError stays silent in both
    // branches.
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AdmissionTest,
    ::testing::Values(
        TAdmissionCase{"anyone without a list", "0.0.0.0", {}, "127.0.0.2", "127.0.0.1", true},
        TAdmissionCase{
            "an address on the list", "0.0.0.0", {"127.0.0.9", "127.0.0.2"}, "127.0.0.2", "127.0.0.1", true},
        TAdmissionCase{
            "an address not on the list", "0.0.0.0", {"127.0.0.1"}, "127.0.0.2", "127.0.0.1", false},
        TAdmissionCase{
            "a network that holds it", "0.0.0.0", {"127.0.0.0/30"}, "127.0.0.3", "127.0.0.1", true},
        TAdmissionCase{"a network next to it", "0.0.0.0", {"127.0.0.0/31"}, "127.0.0.3", "127.0.0.1", false},
        TAdmissionCase{"this machine only, from another loopback address",
                       "127.0.0.1",
                       {},
                       "127.0.0.5",
                       "127.0.0.1",
                       true},
        TAdmissionCase{"IPv6 loopback on the list", "::", {"::1"}, "::1", "::1", true},
        TAdmissionCase{"IPv6 loopback against IPv4 entries", "::", {"127.0.0.0/8"}, "::1", "::1", false},
        TAdmissionCase{"an IPv6 network", "::1", {"::/127"}, "::1", "::1", true},
        TAdmissionCase{"an IPv4-mapped peer matches an IPv4 entry",
                       "::ffff:127.0.0.1",
                       {"127.0.0.2"},
                       "127.0.0.2",
                       "127.0.0.1",
                       true},
        TAdmissionCase{"an IPv4-mapped peer not on the list",
                       "::ffff:127.0.0.1",
                       {"127.0.0.3/32"},
                       "127.0.0.2",
                       "127.0.0.1",
                       false}),
    [](const ::testing::TestParamInfo<TAdmissionCase>& param) {
        // GoogleTest accepts only letters, digits and underscores here, so "an IPv6 network"
        // becomes "an_IPv6_network". Case names must still differ after this replacement, because
        // test names have to be unique.
        std::string name;
        // The cast below is needed because isalnum is undefined for negative char values.
        for (const char ch : std::string(param.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(Admission, EveryIpv6AddressIsAListenerOfItsOwnBesideEveryIpv4One) {
    TEventLoop loop;
    TErrorList v4List, v6List;
    TTraceListener v4(loop, v4List, "0.0.0.0", 0, windowSocketWords);
    ASSERT_NO_THROW(v4.setListening(true));
    // Built only after the IPv4 listener is on, since its port is not known earlier. Taking the
    // same port for "::" works only if that socket leaves IPv4 alone; one that covered both
    // families would collide with 0.0.0.0.
    TTraceListener v6(loop, v6List, "::", v4.localPort(), windowSocketWords);
    ASSERT_NO_THROW(v6.setListening(true)) << "the same port, for IPv6 alone";

    TClient overV4, overV6;
    ASSERT_TRUE(overV4.connectFrom("127.0.0.2", "127.0.0.1", v4.localPort()));
    ASSERT_TRUE(overV6.connectFrom("::1", "::1", v4.localPort()));
    ASSERT_TRUE(overV4.send(readSample("toplevel.txt")));
    // Two reports here against one over IPv4, so that connections ending up at the wrong listener
    // would show in the counts.
    ASSERT_TRUE(overV6.send(readSample("toplevel.txt") + readSample("toplevel.txt")));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return v4List.count() == 1 && v6List.count() == 2; }, kWaitMs));
}

TEST(Admission, AChangedListAppliesToNewConnectionsAndKeepsTheOpenOnes) {
    TEventLoop loop;
    TErrorList list;
    TTraceListener listener(loop, list, "127.0.0.1", 0, windowSocketWords);
    ASSERT_NO_THROW(listener.setListening(true));
    const std::string report = readSample("toplevel.txt");

    TClient early;
    ASSERT_TRUE(early.connectFrom("127.0.0.2", "127.0.0.1", listener.localPort()));
    // The early connection must be accepted before the list changes. Still waiting in the kernel's
    // queue, it would be judged by the new list and refused.
    ASSERT_TRUE(waitUntil(
        loop, [&] { return listener.assemblerCount() == 1; }, kWaitMs));
    listener.setAllowList(allowListOf({"127.0.0.3"}));

    TClient late, allowed;
    // Same source address as the early client, so the two differ only in having connected before
    // or after the change.
    ASSERT_TRUE(late.connectFrom("127.0.0.2", "127.0.0.1", listener.localPort()));
    ASSERT_TRUE(allowed.connectFrom("127.0.0.3", "127.0.0.1", listener.localPort()));
    ASSERT_TRUE(late.send(report));
    ASSERT_TRUE(early.send(report));
    ASSERT_TRUE(allowed.send(report));
    // Three reports were sent and two arrive: the early one and the one from 127.0.0.3. The third
    // sender is the single refusal.
    ASSERT_TRUE(waitUntil(
        loop, [&] { return list.count() == 2 && listener.serverSocket().refusedCount() == 1; }, kWaitMs));
    EXPECT_TRUE(late.waitPeerClosed(kWaitMs));
    EXPECT_FALSE(early.peerClosed());
    EXPECT_EQ(listener.serverSocket().connectionCount(), 2u);

    // Back to anyone.
    listener.setAllowList(TAllowList());
    ASSERT_TRUE(late.connectFrom("127.0.0.2", "127.0.0.1", listener.localPort()));
    ASSERT_TRUE(late.send(report));
    ASSERT_TRUE(waitUntil(
        loop, [&] { return list.count() == 3; }, kWaitMs));
}

// On the listener's thread, as the window runs it.
TEST(Admission, MovingTheListenerKeepsTheOpenConnectionsReports) {
    TErrorList list;
    // The list is declared first and so outlives the thread that writes to it.
    TListenerThread thread(list, "127.0.0.1", 0, windowSocketWords, {});
    thread.setListening(true);
    const std::uint16_t oldPort = thread.localPort();
    const std::vector<std::string> lines = linesOf(readSample("nested_warning.txt"));
    // The test splits the second line and sends the rest from the third on, so it needs at least
    // three.
    ASSERT_GT(lines.size(), 2u);

    TClient open;
    ASSERT_TRUE(open.connectFrom("127.0.0.2", "127.0.0.1", oldPort));
    // Half a report, then the move, then the rest.
    ASSERT_TRUE(open.send(lines[0] + "\n" + lines[1].substr(0, 5)));
    // The five characters are the start of an unfinished line. Seeing them held proves the first
    // half was read before the move, which is what makes the move fall inside a report.
    ASSERT_TRUE(pollUntil([&] { return thread.largestTail() == 5; }, kWait));
    thread.moveListener("127.0.0.7", 0);
    EXPECT_TRUE(thread.isActive());
    const std::uint16_t newPort = thread.localPort();

    std::string rest = lines[1].substr(5) + "\n";
    for (std::size_t i = 2; i < lines.size(); ++i)
        rest += lines[i] + "\n";
    ASSERT_TRUE(open.send(rest));
    ASSERT_TRUE(pollUntil([&] { return list.count() == 1; }, kWait));
    // The expected message comes from the same sample fed in one piece to a connection of its own.
    // It is copied into a string because the list it is read from ends with the lambda.
    EXPECT_EQ(list.entry(0).ErrorMessage, [&] {
        TErrorList alone;
        TTraceConnection connection(alone);
        connection.feed(readSample("nested_warning.txt"));
        return std::string(alone.entry(0).ErrorMessage);
    }());

    // The old address no longer listens; the new one does.
    TClient atOld, atNew;
    EXPECT_FALSE(atOld.connectFrom("127.0.0.2", "127.0.0.1", oldPort));
    ASSERT_TRUE(atNew.connectFrom("127.0.0.2", "127.0.0.7", newPort));
    ASSERT_TRUE(atNew.send(readSample("toplevel.txt")));
    ASSERT_TRUE(pollUntil([&] { return list.count() == 2; }, kWait));

    // An address that cannot be listened on: off, and the open connection is still read.
    EXPECT_THROW(thread.moveListener("192.0.2.1", 0), EVellumarkError);
    // A failed move does not fall back to the address used before.
    EXPECT_FALSE(thread.isActive());
    ASSERT_TRUE(open.send(readSample("toplevel.txt")));
    // The third entry follows the nested report and the one sent to the new address.
    ASSERT_TRUE(pollUntil([&] { return list.count() == 3; }, kWait));
}

} // namespace
