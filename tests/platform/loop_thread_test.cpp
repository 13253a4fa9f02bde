/*
 * Exercises a thread that runs an event loop and takes tasks from other threads. The tests hand it
 * lambdas through call, compare thread ids to see where each one ran, and check that results and
 * exceptions come back to the caller. They also cover a timer that fires between calls and the
 * hand-over to the caller at stop.
 */
#include "platform/LoopThread.h"

#include "common/VellumarkError.h"
#include "support/Polling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using vellumark::EVellumarkError;
using vellumark::platform::TLoopThread;
using namespace std::chrono_literals;

namespace {

TEST(LoopThread, CallRunsOnTheLoopsThreadAndGivesBackItsResultOrItsError) {
    TLoopThread thread("test loop");
    ASSERT_TRUE(thread.running());
    EXPECT_FALSE(thread.onLoopThread());
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_NE(thread.call([] { return std::this_thread::get_id(); }), caller);
    EXPECT_TRUE(thread.call([&] { return thread.onLoopThread(); }));

    // In the order called, each seeing what the one before did.
    std::vector<int> seen;
    for (int i = 0; i < 100; ++i)
        thread.call([&, i] { seen.push_back(i); });
    // The vector needs no lock: call gives back the task's result, so each push_back is over
    // before this thread goes on.
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[std::size_t(i)], i);

    try {
        thread.call([] { throw EVellumarkError("Windows socket error: x (98), on API 'bind'"); });
        ADD_FAILURE() << "the error was lost";
    } catch (const EVellumarkError& error) {
        EXPECT_STREQ(error.what(), "Windows socket error: x (98), on API 'bind'");
    }
    // The loop goes on after a task that threw; a call from the loop's thread runs at once.
    EXPECT_EQ(thread.call([&] { return thread.call([] { return 7; }); }), 7);
}

TEST(LoopThread, TheLoopServesTimersWhileTheCallerDoesNotWait) {
    TLoopThread thread("test loop");
    std::atomic<int> fired{0};
    // Started from inside a call, so that startTimer runs on the thread that runs the loop. The
    // counter is atomic because that thread writes it while this one polls it.
    thread.call([&] { thread.loop().startTimer(10ms, [&] { ++fired; }); });
    vellumark::testing::pollUntil([&] { return fired != 0; }, 10s);
    EXPECT_EQ(fired.load(), 1);
}

TEST(LoopThread, StopRunsTheLastTaskThereThenTheCallerOwnsTheLoop) {
    TLoopThread thread("test loop");
    std::thread::id lastRanOn;
    thread.stop([&] { lastRanOn = std::this_thread::get_id(); });
    EXPECT_FALSE(thread.running());
    // A default-constructed id names no thread, so this shows that the task ran at all; the next
    // check shows that it did not run on the caller.
    EXPECT_NE(lastRanOn, std::thread::id());
    EXPECT_NE(lastRanOn, std::this_thread::get_id());
    // Stopped: calls run here, and stopping again does nothing.
    EXPECT_EQ(thread.call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    thread.stop();
    EXPECT_FALSE(thread.running());
}

} // namespace
