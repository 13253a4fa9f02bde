#include "listener/ListenerRelay.h"

#include "support/Loopback.h"
#include "support/NumberedFlood.h"
#include "support/Polling.h"
#include "support/Reports.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

using namespace vellumark;
using namespace vellumark::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kWait = 10s;

// Whether the wake-up's descriptor becomes readable within timeout.
bool woken(const TListenerRelay& relay, std::chrono::milliseconds timeout) {
    pollfd watched{relay.wakeFd(), POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(timeout.count())) == 1;
}

// Takes the notices as the wake-up brings them, as the window does, until one is `wanted`.
std::optional<TListenerNotice> noticeWhen(TListenerRelay& relay,
                                          const std::function<bool(const TListenerNotice&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (woken(relay, std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()))) {
        TListenerNotice notice = relay.takeNotice();
        if (wanted(notice))
            return notice;
    }
    return std::nullopt;
}

// Returns once the pass in which the listener's thread ran the caller's last call is over and
// announced: the posted tasks of a pass are taken at once, so a call made now runs in a later one.
void passOver(TListenerRelay& relay) {
    relay.thread().call([](TTraceListener&) {});
}

class ListenerRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        relay.thread().setListening(true);
        port = relay.thread().localPort();
        ASSERT_NE(port, 0);
    }

    TErrorList list;
    TListenerRelay relay{list, "127.0.0.1", 0};
    std::uint16_t port = 0;
};

TEST_F(ListenerRelayTest, ANoticeCarriesTheListAndTheConnectionsAsTheyChanged) {
    // A connection that comes without a report wakes the window too.
    TClient client(port);
    ASSERT_TRUE(client.connected());
    std::optional<TListenerNotice> notice =
        noticeWhen(relay, [](const auto& n) { return n.connections == 1; });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->count, 0u);
    EXPECT_EQ(notice->generation, list.generation());

    ASSERT_TRUE(client.send(readSample("toplevel.txt") + readSample("parse_error.txt")));
    notice = noticeWhen(relay, [](const auto& n) { return n.count == 2; });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->connections, 1u);
    EXPECT_EQ(notice->generation, list.generation());
    EXPECT_TRUE(notice->errors.empty());

    // A pass that changes nothing wakes nobody.
    relay.thread().call([](TTraceListener&) {});
    passOver(relay);
    EXPECT_FALSE(woken(relay, 0ms));

    // A connection that goes wakes it as well.
    client.close();
    notice = noticeWhen(relay, [](const auto& n) { return n.connections == 0; });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->count, 2u);

    const std::uint64_t before = list.generation();
    relay.clearList();
    EXPECT_EQ(list.count(), 0u);
    notice = noticeWhen(relay, [&](const auto& n) { return n.generation != before; });
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->generation, list.generation());
    EXPECT_EQ(notice->count, 0u);
    EXPECT_EQ(notice->connections, 0u);
}

TEST_F(ListenerRelayTest, IdenticalErrorsWaitAsOneUntilTheyAreTaken) {
    std::vector<TClient> clients(3);
    for (TClient& client : clients)
        ASSERT_TRUE(client.connectTo(port));
    ASSERT_TRUE(pollUntil([&] { return relay.thread().assemblerCount() == 3; }, kWait));
    const std::string reset = "Asynchronous socket error " + std::to_string(ECONNRESET);

    clients[0].reset();
    clients[1].reset();
    ASSERT_TRUE(pollUntil([&] { return relay.thread().connectionCount() == 1; }, kWait));
    passOver(relay);
    ASSERT_TRUE(woken(relay, kWait));
    TListenerNotice notice = relay.takeNotice();
    EXPECT_EQ(notice.errors, std::vector<std::string>{reset});
    EXPECT_EQ(notice.connections, 1u);

    // Taken, the same error is news again.
    clients[2].reset();
    ASSERT_TRUE(pollUntil([&] { return relay.thread().connectionCount() == 0; }, kWait));
    passOver(relay);
    ASSERT_TRUE(woken(relay, kWait));
    notice = relay.takeNotice();
    EXPECT_EQ(notice.errors, std::vector<std::string>{reset});
    EXPECT_EQ(notice.connections, 0u);
}

TEST_F(ListenerRelayTest, AFullListSaysSoOnceAndCountsWhatItDidNotTake) {
    // A byte bound of a few entries, set on the thread that writes the list.
    const std::string report = readSample("toplevel.txt");
    relay.thread().call([&](TTraceListener&) {
        TErrorList probe;
        TTraceConnection(probe).feed(report);
        list.setByteLimit(3 * probe.fieldBytes());
    });
    TClient client;
    ASSERT_TRUE(client.connectTo(port));
    std::vector<std::string> errors;
    // One report at a time, each taken (or not) before the next is sent, so that each is a read
    // of its own: a full list drops the rest of the read it refused in.
    std::size_t sent = 0;
    const auto send = [&](std::size_t reports) {
        for (std::size_t i = 0; i < reports; ++i) {
            ASSERT_TRUE(client.send(report));
            ++sent;
            ASSERT_TRUE(noticeWhen(relay,
                                   [&](const TListenerNotice& notice) {
                                       errors.insert(errors.end(), notice.errors.begin(),
                                                     notice.errors.end());
                                       return notice.count + notice.notTaken == sent;
                                   }))
                << "report " << sent;
        }
    };
    send(8);
    EXPECT_EQ(list.notTaken(), 5u);
    EXPECT_EQ(errors, std::vector<std::string>{kListFullMessage}) << "once, over several notices";
    EXPECT_EQ(list.count(), 3u);

    // Emptied, the list takes reports again; full once more, it says so once more.
    relay.clearList();
    sent = 0;
    send(4);
    EXPECT_EQ(list.notTaken(), 1u);
    EXPECT_EQ(errors, (std::vector<std::string>{kListFullMessage, kListFullMessage}));
    EXPECT_EQ(list.count(), 3u);
}

TEST_F(ListenerRelayTest, AClearDuringAFloodKeepsExactlyWhatFinishedAfterIt) {
    constexpr std::size_t kReports = 60000;
    // It holds half-way until the clear is done, so that the clear meets the flood under way.
    TNumberedFlood flood(port, {kReports, 16, kReports / 2});
    ASSERT_TRUE(pollUntil([&] { return list.count() >= 2000; }, kWait));

    // The newest entry a reader could have seen before the clear.
    const long long seenBefore = reportNumber(list.entry(list.count() - 1).ErrorMessage);
    const std::uint64_t generationBefore = list.generation();
    relay.clearList();
    const std::size_t sentAtClear = flood.sent();
    flood.release();
    ASSERT_TRUE(pollUntil([&] { return list.count() > 0 && flood.sent() == kReports; }, 60s));
    ASSERT_TRUE(pollUntil(
        [&] {
            return list.count() > 0 &&
                   reportNumber(list.entry(list.count() - 1).ErrorMessage) == kReports - 1;
        },
        kWait));
    EXPECT_LT(sentAtClear, kReports) << "the flood was over before the clear";

    // A gap-free run up to the last report sent, starting after everything seen before.
    const long long first = reportNumber(list.entry(0).ErrorMessage);
    EXPECT_GT(first, seenBefore);
    std::size_t gaps = 0;
    for (std::size_t i = 0; i < list.count(); ++i)
        if (reportNumber(list.entry(i).ErrorMessage) != first + static_cast<long long>(i))
            ++gaps;
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(first + static_cast<long long>(list.count()), static_cast<long long>(kReports));

    // The window learns of it all in the end: the last notice holds the list as it stays.
    const std::optional<TListenerNotice> notice = noticeWhen(
        relay, [&](const auto& n) { return n.count == list.count() && n.generation == list.generation(); });
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->generation, generationBefore);
}

} // namespace
