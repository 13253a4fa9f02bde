/*
 * Runs source reads on background threads and checks which results reach the caller. A hook before
 * the read stops a reader at a gate, which imitates a file system that hangs, while the tests make
 * newer requests or destroy the readers. Results are recorded under a mutex together with the
 * generation of their request. Weak pointers to tokens inside the callbacks show when a request
 * has been let go, so a test can tell that nothing more will come instead of guessing with a
 * sleep.
 */
#include "source/SourceReaders.h"

#include "support/Files.h"
#include "support/Polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using vellumark::TSourceReaders;
using vellumark::TSourceResult;
using vellumark::testing::pollUntil;
using vellumark::testing::TTempFolder;
using namespace std::chrono_literals;

namespace {

// A gate that readers stop at until the test opens it; shared, so that it outlives the test.
struct TGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // Atomic because the tests poll it without taking the mutex.
    std::atomic<int> waiting{0};

    // Counts the reader in before it blocks, so a test that sees waiting at 1 knows the reader has
    // got this far and has not read yet. The predicate covers spurious wakeups and lets a reader
    // that comes after the opening pass straight through.
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        opened.wait(lock, [&] { return open; });
        --waiting;
    }
    // The gate does not close again. Setting open under the mutex keeps a reader from missing the
    // notification between its check and its wait.
    void openUp() {
        const std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

// What the readers delivered, and a token each request's deliver holds: once every token is gone,
// no reader holds a request any more.
struct TDelivered {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, TSourceResult>> results;

    std::size_t count() {
        const std::lock_guard lock(mutex);
        return results.size();
    }
    // Returns a copy, so the caller can inspect it after the lock is released while readers go on
    // adding results.
    std::pair<std::uint64_t, TSourceResult> at(std::size_t i) {
        const std::lock_guard lock(mutex);
        return results.at(i);
    }
};

// The callback shares ownership of both the record and the token. The record thus outlives a
// reader that finishes late, and a weak pointer to the token expires only once the last copy of
// the callback is destroyed.
TSourceReaders::TDeliver recordInto(const std::shared_ptr<TDelivered>& delivered,
                                    const std::shared_ptr<int>& token) {
    return [delivered, token](std::uint64_t generation, TSourceResult result) {
        const std::lock_guard lock(delivered->mutex);
        delivered->results.emplace_back(generation, std::move(result));
    };
}

// Both files are ordinary ones; hung.php3 hangs only where the options come from blockingOn. Gate
// and record are shared pointers because a stuck reader may outlast the fixture.
class SourceReadersTest : public ::testing::Test {
protected:
    SourceReadersTest() {
        std::ofstream(m_folder.file("a.php3")) << "<?php\necho 1;\n";
        std::ofstream(m_folder.file("hung.php3")) << "never read\n";
    }
    std::string file(const char* name) const { return m_folder.file(name); }

    TSourceReaders::TOptions blockingOn(const std::string& path, std::size_t readers) {
        TSourceReaders::TOptions options;
        options.readers = readers;
        // Gate and path are captured by value, since the hook can still be running after the
        // fixture is gone.
        options.beforeRead = [gate = m_gate, path](const std::string& p) {
            if (p == path)
                gate->pass();
        };
        return options;
    }

    TTempFolder m_folder;
    std::shared_ptr<TGate> m_gate = std::make_shared<TGate>();
    std::shared_ptr<TDelivered> m_delivered = std::make_shared<TDelivered>();
};

TEST_F(SourceReadersTest, DeliversTheNewestRequestAndReadsAFileOnce) {
    TSourceReaders readers;
    auto token = std::make_shared<int>();
    const auto ticket = readers.request(file("a.php3"), 2, recordInto(m_delivered, token));
    EXPECT_EQ(ticket.start, TSourceReaders::TStart::Reading);
    ASSERT_TRUE(pollUntil([&] { return m_delivered->count() == 1; }, 10s));
    const auto [generation, result] = m_delivered->at(0);
    EXPECT_EQ(generation, ticket.generation);
    // Delivery does not end a generation; it stays current until something newer supersedes it.
    EXPECT_TRUE(readers.isCurrent(generation));
    ASSERT_TRUE(result.window) << result.message;
    EXPECT_EQ(result.window->lines[1], "echo 1;");
    EXPECT_FALSE(result.fromCache);

    // Another line of the same file: the window read before holds the whole file, so the cache
    // serves it.
    readers.request(file("a.php3"), 1, recordInto(m_delivered, token));
    ASSERT_TRUE(pollUntil([&] { return m_delivered->count() == 2; }, 10s));
    EXPECT_TRUE(m_delivered->at(1).second.fromCache);
    EXPECT_FALSE(readers.isCurrent(generation));

    // A failed read is delivered like a good one, with its message in place of a window.
    readers.request(file("missing.php3"), 1, recordInto(m_delivered, token));
    ASSERT_TRUE(pollUntil([&] { return m_delivered->count() == 3; }, 10s));
    EXPECT_EQ(m_delivered->at(2).second.message,
              "Cannot read " + file("missing.php3") + ": No such file or directory");
}

TEST_F(SourceReadersTest, AStaleResultIsDropped) {
    TSourceReaders readers(blockingOn(file("hung.php3"), 2));
    auto staleToken = std::make_shared<int>();
    const std::weak_ptr<int> stale = staleToken;
    readers.request(file("hung.php3"), 1, recordInto(m_delivered, staleToken));
    // From here on only the readers hold the token, so its end means that they have dropped the
    // request.
    staleToken.reset();
    // Waits until the first reader is really stuck, so that the next request has to go to the
    // second one.
    ASSERT_TRUE(pollUntil([&] { return m_gate->waiting == 1; }, 10s));
    const auto fresh = readers.request(file("a.php3"), 1, recordInto(m_delivered, std::make_shared<int>()));
    EXPECT_EQ(fresh.start, TSourceReaders::TStart::Reading);
    ASSERT_TRUE(pollUntil([&] { return m_delivered->count() == 1; }, 10s));
    m_gate->openUp();
    // Without this wait the count below could be checked before the stale reader has had its
    // chance to deliver, and would prove nothing.
    ASSERT_TRUE(pollUntil([&] { return stale.expired(); }, 10s));
    ASSERT_EQ(m_delivered->count(), 1u);
    EXPECT_EQ(m_delivered->at(0).first, fresh.generation);
    EXPECT_EQ(m_delivered->at(0).second.path, file("a.php3"));
}

// The owner's preparation runs on the reader, without the readers' lock, before the result of the
// same request is delivered, and never for a request superseded before its read ended.
TEST_F(SourceReadersTest, PreparesOnTheReaderBeforeDelivering) {
    TSourceReaders readers(blockingOn(file("hung.php3"), 2));
    struct TPrepared {
        std::mutex mutex;
        std::vector<std::uint64_t> generations;
        // The number of results recorded when the preparation ran; 0 shows that it came before the
        // delivery.
        std::size_t deliveredBefore = 0;
        bool current = false;
        bool otherThread = false;
    };
    auto prepared = std::make_shared<TPrepared>();
    const auto caller = std::this_thread::get_id();
    const auto prepare = [&readers, prepared, caller, delivered = m_delivered](std::uint64_t generation,
                                                                               const TSourceResult& result) {
        // isCurrent takes the readers' lock: held here, it would never return.
        const bool current = readers.isCurrent(generation) && result.window.has_value();
        const std::lock_guard lock(prepared->mutex);
        prepared->generations.push_back(generation);
        prepared->deliveredBefore = delivered->count();
        prepared->current = current;
        prepared->otherThread = std::this_thread::get_id() != caller;
    };
    auto staleToken = std::make_shared<int>();
    const std::weak_ptr<int> stale = staleToken;
    readers.request(file("hung.php3"), 1, recordInto(m_delivered, staleToken), prepare);
    staleToken.reset();
    ASSERT_TRUE(pollUntil([&] { return m_gate->waiting == 1; }, 10s));
    const auto fresh =
        readers.request(file("a.php3"), 2, recordInto(m_delivered, std::make_shared<int>()), prepare);
    ASSERT_TRUE(pollUntil([&] { return m_delivered->count() == 1; }, 10s));
    m_gate->openUp();
    ASSERT_TRUE(pollUntil([&] { return stale.expired(); }, 10s));
    const std::lock_guard lock(prepared->mutex);
    // The first request was superseded while it stood at the gate, so its generation must not
    // appear although its reader went on afterwards.
    EXPECT_EQ(prepared->generations, std::vector<std::uint64_t>{fresh.generation});
    EXPECT_EQ(prepared->deliveredBefore, 0u);
    EXPECT_TRUE(prepared->current);
    EXPECT_TRUE(prepared->otherThread);
    EXPECT_EQ(m_delivered->count(), 1u);
}

// With a single reader held at the gate, new requests can only wait, and destroying the readers
// must return at once. A destructor that joined the thread would hang here, because the gate is
// opened only after it.
TEST_F(SourceReadersTest, StuckReadersAreToldAndNeverWaitedFor) {
    auto staleToken = std::make_shared<int>();
    const std::weak_ptr<int> held = staleToken;
    {
        TSourceReaders readers(blockingOn(file("hung.php3"), 1));
        readers.request(file("hung.php3"), 1, recordInto(m_delivered, staleToken));
        ASSERT_TRUE(pollUntil([&] { return m_gate->waiting == 1; }, 10s));
        // The only reader is stuck: a new request says so and waits; a newer one takes its place.
        auto waitingToken = std::make_shared<int>();
        const std::weak_ptr<int> superseded = waitingToken;
        EXPECT_EQ(readers.request(file("a.php3"), 1, recordInto(m_delivered, waitingToken)).start,
                  TSourceReaders::TStart::AllReadersBusy);
        waitingToken.reset();
        EXPECT_EQ(readers.request(file("a.php3"), 2, recordInto(m_delivered, std::make_shared<int>())).start,
                  TSourceReaders::TStart::AllReadersBusy);
        // Checked without polling: the newer request releases the waiting one before it returns.
        EXPECT_TRUE(superseded.expired());
        staleToken.reset();
    } // gone while its reader still hangs
    // The destructor has returned, yet the reader still stands at the gate and holds its request.
    EXPECT_EQ(m_gate->waiting, 1);
    EXPECT_FALSE(held.expired());
    m_gate->openUp();
    ASSERT_TRUE(pollUntil([&] { return held.expired(); }, 10s));
    // Even when released, the reader delivers nothing, for its owner is gone.
    EXPECT_EQ(m_delivered->count(), 0u);
}

TEST_F(SourceReadersTest, AFreedReaderTakesTheWaitingRequest) {
    TSourceReaders readers(blockingOn(file("hung.php3"), 1));
    readers.request(file("hung.php3"), 1, recordInto(m_delivered, std::make_shared<int>()));
    ASSERT_TRUE(pollUntil([&] { return m_gate->waiting == 1; }, 10s));
    const auto waiting = readers.request(file("a.php3"), 2, recordInto(m_delivered, std::make_shared<int>()));
    EXPECT_EQ(waiting.start, TSourceReaders::TStart::AllReadersBusy);
    // The only reader ends its superseded request, delivers nothing for it and takes up the one
    // that waits.
    m_gate->openUp();
    ASSERT_TRUE(pollUntil([&] { return m_delivered->count() == 1; }, 10s));
    EXPECT_EQ(m_delivered->at(0).first, waiting.generation);
    EXPECT_EQ(m_delivered->at(0).second.line, 2u);
    // Makes the last generation stale without a new request.
    readers.supersede();
    EXPECT_FALSE(readers.isCurrent(waiting.generation));
}

} // namespace
