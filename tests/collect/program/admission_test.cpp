// Who may send to the collector, from loopback addresses other than 127.0.0.1 and over IPv6: run
// in a network namespace of its own.

#include "Programs.h"

#include "../CollectSupport.h"
#include "support/Loopback.h"
#include "support/Polling.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include "platform/DescriptorLimit.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace vt = vellumark::testing;
using namespace std::chrono_literals;

namespace {

const std::string kPrefix = "vellumark-collect: ";

// The client belongs to the caller, so the connection stays open after the send and the test can
// watch for the collector closing it.
bool sendFrom(const std::string& source, const std::string& destination, std::uint16_t port,
              const std::string& stream, vt::TClient& client) {
    return client.connectFrom(source, destination, port) && client.send(stream);
}

// Gives a count and not just a yes or no, because the tests check that a line was written exactly
// once.
std::size_t linesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

TEST(CollectAdmission, OnlyAllowedPeersAreReadAndEachRefusedAddressIsNotedOnce) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    // Both spellings of the option are used, with a separate value and with "=", and both kinds of
    // value, a single address and a network.
    vt::TCollectorProcess collector({"--json", path, "--allow", "127.0.0.2", "--allow=127.0.1.0/24"}, {},
                                    "0.0.0.0");
    ASSERT_TRUE(collector.listening());
    const std::uint16_t port = collector.port();

    vt::TClient allowed, inNetwork, refused, refusedAgain, otherRefused;
    ASSERT_TRUE(sendFrom("127.0.0.2", "127.0.0.1", port, vt::senderReport(1, 0), allowed));
    ASSERT_TRUE(sendFrom("127.0.1.9", "127.0.0.1", port, vt::senderReport(2, 0), inNetwork));
    // Refused: their bytes are never read. The send may fail once the close arrives.
    sendFrom("127.0.0.3", "127.0.0.1", port, vt::senderReport(3, 0), refused);
    // Each close is awaited before the next connection is made, so the refusals happen one after
    // the other and all three are over before the stop.
    ASSERT_TRUE(refused.waitPeerClosed(10000));
    sendFrom("127.0.0.3", "127.0.0.1", port, vt::senderReport(3, 1), refusedAgain);
    ASSERT_TRUE(refusedAgain.waitPeerClosed(10000));
    sendFrom("127.0.0.4", "127.0.0.1", port, vt::senderReport(4, 0), otherRefused);
    ASSERT_TRUE(otherRefused.waitPeerClosed(10000));
    ASSERT_TRUE(vt::waitForLines(path, 2));
    // Closed before the stop, as the collector goes on reading open connections until they close
    // or its grace ends.
    allowed.close();
    inNetwork.close();

    ASSERT_EQ(collector.stop(), 0);
    const std::string json = vt::readFile(path);
    EXPECT_NE(json.find("flood c=1 n=0"), std::string::npos);
    EXPECT_NE(json.find("flood c=2 n=0"), std::string::npos);
    EXPECT_EQ(json.find("flood c=3"), std::string::npos);
    EXPECT_EQ(json.find("flood c=4"), std::string::npos);
    const std::vector<std::string> lines = collector.process().errorLines();
    EXPECT_EQ(linesStartingWith(lines, kPrefix + "refused a connection from 127.0.0.3 (not allowed)"), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(linesStartingWith(lines, kPrefix + "refused a connection from 127.0.0.4 (not allowed)"), 1u);
    EXPECT_EQ(collector.summary(),
              "stopped: 2 entries received, 3 connections refused, 2 written to '" + path + "'");
}

TEST(CollectAdmission, ListensOnIpv6AndMatchesIpv6Networks) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    // The address is given without brackets, which TCollectorProcess adds; /128 compares all the
    // bits, so only ::1 itself matches.
    vt::TCollectorProcess collector({"--json", path, "--allow", "::1/128"}, {}, "::1");
    ASSERT_TRUE(collector.listening());
    vt::TClient client;
    ASSERT_TRUE(sendFrom("::1", "::1", collector.port(), vt::senderReport(1, 0), client));
    ASSERT_TRUE(vt::waitForLines(path, 1));
    client.close();
    EXPECT_EQ(collector.stop(), 0);
}

// The bounds on what senders may make it hold, and the descriptors it gives itself.
TEST(CollectBounds, PendingDataAndConnectionsPerPeerAreBoundedAndCounted) {
    // Started with the usual low soft limit, it raises its own to the hard one.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // A soft limit may not be above the hard one, or setrlimit fails, hence the smaller of the
    // two.
    low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    // The child inherits the lowered limit, which is why the test lowers its own before this line.
    vt::TCollectorProcess collector({"--json", path, "--max-pending", "1M", "--max-per-peer=2"}, {},
                                    "0.0.0.0");
    // Put back before the check of listening(), so that a failed start does not leave the low
    // limit to the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(collector.listening());
    const std::uint16_t port = collector.port();
    {
        std::ifstream limits("/proc/" + std::to_string(collector.process().pid()) + "/limits");
        std::string line;
        while (std::getline(limits, line) && !line.starts_with("Max open files")) {
        }
        // After the name come the soft limit, the hard limit and the unit, so the first number
        // read is the soft one.
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::uint64_t soft = 0;
        fields >> soft;
        EXPECT_EQ(soft, std::min<std::uint64_t>(saved.rlim_max, vellumark::platform::kMaxDescriptorLimit))
            << line;
    }

    // Two connections from 127.0.0.2; a third from there is refused, one from 127.0.0.3 is not.
    vt::TClient first, second, third, other;
    ASSERT_TRUE(first.connectFrom("127.0.0.2", "127.0.0.1", port));
    ASSERT_TRUE(second.connectFrom("127.0.0.2", "127.0.0.1", port));
    sendFrom("127.0.0.2", "127.0.0.1", port, vt::senderReport(3, 0), third);
    EXPECT_TRUE(third.waitPeerClosed(10000));
    ASSERT_TRUE(sendFrom("127.0.0.3", "127.0.0.1", port, vt::senderReport(4, 0), other));
    ASSERT_TRUE(vt::waitForLines(path, 1));

    // Unfinished lines just past 1 MiB in all: one connection is closed, whichever order the
    // reads come in (which one the listener's own tests say), and the others stay.
    std::vector<vt::TClient> holders(18);
    for (std::size_t i = 0; i < holders.size(); ++i) {
        ASSERT_TRUE(holders[i].connectFrom("127.0.1." + std::to_string(i + 1), "127.0.0.1", port));
        // 17 * 60,000 + 30,000 = 1,050,000 bytes, which is 1,424 more than the 1,048,576 of 1 MiB.
        // Closing even the smallest holder leaves 1,020,000, so one close is enough. Without a
        // line end, none of it can be finished as a line.
        holders[i].send(std::string(i + 1 == holders.size() ? 30'000 : 60'000, 'x'));
    }
    const auto closed = [&] {
        return std::count_if(holders.begin(), holders.end(),
                             [](const vt::TClient& c) { return c.peerClosed(); });
    };
    ASSERT_TRUE(vt::pollUntil([&] { return closed() == 1; }, 10s));
    // An interpreter's report still goes through.
    ASSERT_TRUE(first.send(vt::senderReport(1, 0)));
    // The second line is this report's; the first came from 127.0.0.3.
    ASSERT_TRUE(vt::waitForLines(path, 2));
    // Looked at again once the report is through: its few hundred bytes fit in the room that was
    // freed and cost no other holder its connection.
    EXPECT_EQ(closed(), 1);
    // All connections are closed before the stop, so that the collector need not wait out its
    // grace for them.
    holders.clear();
    first.close();
    second.close();
    other.close();
    EXPECT_EQ(collector.stop(), 0);
    const std::string summary = collector.summary();
    EXPECT_NE(summary.find(", 1 connection refused"), std::string::npos) << summary;
    EXPECT_NE(summary.find(", 1 closed holding too much unfinished data"), std::string::npos) << summary;
    EXPECT_NE(summary.find("2 entries received"), std::string::npos) << summary;
}

} // namespace
