// Who may send to the collector, from loopback addresses other than 127.0.0.1 and over IPv6: run
// in a network namespace of its own.

#include "Programs.h"

#include "../CollectSupport.h"
#include "support/Loopback.h"
#include "support/Polling.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace vt = vellumark::testing;
using namespace std::chrono_literals;

namespace {

const std::string kPrefix = "vellumark-collect: ";

bool sendFrom(const std::string& source, const std::string& destination, std::uint16_t port,
              const std::string& stream, vt::TClient& client) {
    return client.connectFrom(source, destination, port) && client.send(stream);
}

std::size_t linesStartingWith(const std::vector<std::string>& lines, const std::string& start) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); }));
}

TEST(CollectAdmission, OnlyAllowedPeersAreReadAndEachRefusedAddressIsNotedOnce) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path, "--allow", "127.0.0.2", "--allow=127.0.1.0/24"}, {},
                                    "0.0.0.0");
    ASSERT_TRUE(collector.listening());
    const std::uint16_t port = collector.port();

    vt::TClient allowed, inNetwork, refused, refusedAgain, otherRefused;
    ASSERT_TRUE(sendFrom("127.0.0.2", "127.0.0.1", port, vt::senderReport(1, 0), allowed));
    ASSERT_TRUE(sendFrom("127.0.1.9", "127.0.0.1", port, vt::senderReport(2, 0), inNetwork));
    // Refused: their bytes are never read. The send may fail once the close arrives.
    sendFrom("127.0.0.3", "127.0.0.1", port, vt::senderReport(3, 0), refused);
    ASSERT_TRUE(refused.waitPeerClosed(10000));
    sendFrom("127.0.0.3", "127.0.0.1", port, vt::senderReport(3, 1), refusedAgain);
    ASSERT_TRUE(refusedAgain.waitPeerClosed(10000));
    sendFrom("127.0.0.4", "127.0.0.1", port, vt::senderReport(4, 0), otherRefused);
    ASSERT_TRUE(otherRefused.waitPeerClosed(10000));
    ASSERT_TRUE(vt::waitForLines(path, 2));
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
    vt::TCollectorProcess collector({"--json", path, "--allow", "::1/128"}, {}, "::1");
    ASSERT_TRUE(collector.listening());
    vt::TClient client;
    ASSERT_TRUE(sendFrom("::1", "::1", collector.port(), vt::senderReport(1, 0), client));
    ASSERT_TRUE(vt::waitForLines(path, 1));
    client.close();
    EXPECT_EQ(collector.stop(), 0);
}

} // namespace
