/*
 * Drives an epoll-based event loop with pipes, timers and posted tasks, mostly one pass at a time.
 * runOnce waits up to the given time and tells whether the pass did anything, and the tests use
 * that result together with counters filled in by the callbacks. Within a pass, ready descriptors
 * come first, then posted tasks, then the after-pass hook. The last test instead leaves the loop
 * running on its own thread and posts to it from another.
 */
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

using vellumark::TUniqueFd;
using vellumark::platform::TEventLoop;
using namespace std::chrono_literals;

namespace {

// Both ends are non-blocking, so a callback can read until the pipe is empty and get an error back
// instead of waiting.
struct TPipe {
    TPipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
    // Writes a single byte whatever the length of the text; one byte is enough to make the read
    // end ready.
    void put(const char* text = "x") const { ASSERT_GT(::write(write.get(), text, 1), 0); }
    TUniqueFd read;
    TUniqueFd write;
};

// Passes of the loop until it has nothing more to do at once.
void drain(TEventLoop& loop) {
    // The cap of 100 passes ends the test even if a descriptor stays ready for ever.
    for (int pass = 0; pass < 100 && loop.runOnce(0ms); ++pass) {
    }
}

TEST(EventLoop, WatchedDescriptorsReportUntilUnwatched) {
    TEventLoop loop;
    TPipe pipe;
    int calls = 0;
    std::uint32_t seen = 0;
    loop.watch(pipe.read.get(), EPOLLIN, [&](std::uint32_t events) {
        ++calls;
        seen = events;
        char c;
        while (::read(pipe.read.get(), &c, 1) > 0) {
        }
    });
    EXPECT_FALSE(loop.runOnce(0ms));
    pipe.put();
    EXPECT_TRUE(loop.runOnce(1000ms));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(seen & EPOLLIN);

    // The new byte makes the pipe readable again, so the quiet pass below is due to the unwatch
    // and not to a lack of data.
    loop.unwatch(pipe.read.get());
    pipe.put();
    EXPECT_FALSE(loop.runOnce(20ms));
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, NoEventsMeansNothingReportedNotEvenAHangUp) {
    TEventLoop loop;
    TPipe pipe;
    int calls = 0;
    loop.watch(pipe.read.get(), EPOLLIN, [&](std::uint32_t) { ++calls; });
    loop.setEvents(pipe.read.get(), 0);
    // epoll reports a hang-up even when no events were asked for, so a mask of 0 passed straight
    // on would still wake the loop. The descriptor must stay watched all the same, and report once
    // EPOLLIN is back.
    pipe.write.reset(); // the read end hangs up
    EXPECT_FALSE(loop.runOnce(20ms));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(loop.watches(pipe.read.get()));
    loop.setEvents(pipe.read.get(), EPOLLIN);
    EXPECT_TRUE(loop.runOnce(1000ms));
    EXPECT_EQ(calls, 1);
}

TEST(EventLoop, AnEventCollectedBeforeAnUnwatchIsDropped) {
    // Two descriptors ready in one pass; whichever runs first unwatches the other and watches a
    // new descriptor under the same number, which must not get the old one's event.
    TEventLoop loop;
    TPipe a, b;
    a.put();
    b.put();
    std::vector<std::string> calls;
    TPipe replacement;
    auto onReady = [&](const char* name, TPipe& other) {
        return [&, name](std::uint32_t) {
            calls.push_back(name);
            if (calls.size() > 1)
                return;
            // The unwatch has to come before dup2, which closes the old pipe end and puts another
            // file under the same number.
            const int number = other.read.get();
            loop.unwatch(number);
            ASSERT_EQ(::dup2(replacement.read.get(), number), number); // empty: nothing to read
            loop.watch(number, EPOLLIN, [&](std::uint32_t) { calls.push_back("replacement"); });
        };
    };
    loop.watch(a.read.get(), EPOLLIN, onReady("a", b));
    loop.watch(b.read.get(), EPOLLIN, onReady("b", a));
    loop.runOnce(1000ms);
    // One call means that the second event, already collected under the reused number, reached
    // neither the old callback nor the new one.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0] == "a" || calls[0] == "b");
}

TEST(EventLoop, TheAfterPassHookRunsOncePerPassThatDidSomething) {
    TEventLoop loop;
    TPipe a, b;
    a.put();
    b.put();
    std::vector<std::string> calls;
    const auto reader = [&](TPipe& pipe, const char* name) {
        return [&, name](std::uint32_t) {
            char c;
            while (::read(pipe.read.get(), &c, 1) > 0) {
            }
            calls.push_back(name);
        };
    };
    loop.watch(a.read.get(), EPOLLIN, reader(a, "read"));
    loop.watch(b.read.get(), EPOLLIN, reader(b, "read"));
    loop.post([&] { calls.push_back("task"); });
    loop.setAfterPass([&] { calls.push_back("after"); });
    EXPECT_TRUE(loop.runOnce(1000ms));
    // Both descriptors use the name "read" because their order within a pass is not fixed.
    EXPECT_EQ(calls, (std::vector<std::string>{"read", "read", "task", "after"}));
    // An idle pass returns false and leaves the hook out, so the count stays at 4.
    EXPECT_FALSE(loop.runOnce(10ms));
    EXPECT_EQ(calls.size(), 4u);
}

TEST(EventLoop, ACallbackMayUnwatchItself) {
    TEventLoop loop;
    TPipe pipe;
    pipe.put();
    int calls = 0;
    std::string captured = "kept alive while it runs";
    // The string is captured by copy and read after the unwatch; it is still there only if the
    // loop keeps the callback alive until it returns. The byte is left unread, so a descriptor
    // still watched would stay ready.
    loop.watch(pipe.read.get(), EPOLLIN, [&, captured](std::uint32_t) {
        loop.unwatch(pipe.read.get());
        ++calls;
        EXPECT_EQ(captured, "kept alive while it runs");
    });
    drain(loop);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(loop.watches(pipe.read.get()));
}

TEST(EventLoop, TimersRunOnceInTheOrderTheyAreDue) {
    TEventLoop loop;
    int pass = 0;
    std::vector<std::pair<int, int>> ran; // timer, pass
    loop.startTimer(40ms, [&] { ran.emplace_back(3, pass); });
    loop.startTimer(10ms, [&] { ran.emplace_back(1, pass); });
    const auto stopped = loop.startTimer(20ms, [&] { ran.emplace_back(99, pass); });
    // Timer 4 starts when timer 2 runs at about 20 ms and is due at once, so it comes before timer
    // 3 at 40 ms. The order is 1, 2, 4, 3.
    loop.startTimer(20ms, [&] {
        ran.emplace_back(2, pass);
        // Due at once, but not in the pass that started it.
        loop.startTimer(0ms, [&] { ran.emplace_back(4, pass); });
    });
    loop.stopTimer(stopped);
    // The deadline turns a timer that never fires into a failed count instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ran.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        ++pass;
        loop.runOnce(100ms);
    }
    ASSERT_EQ(ran.size(), 4u);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_EQ(ran[1].first, 2);
    EXPECT_EQ(ran[2].first, 4);
    EXPECT_GT(ran[2].second, ran[1].second);
    EXPECT_EQ(ran[3].first, 3);
    EXPECT_FALSE(loop.runOnce(50ms));
}

TEST(EventLoop, TasksPostedFromOtherThreadsRunInOrderOnTheLoopsThread) {
    TEventLoop loop;
    std::vector<int> ran; // touched by the loop's thread only
    std::thread::id loopThread;
    std::thread runner([&] {
        // Set before run(), so each task finds the id in place. Reading both variables after the
        // joins needs no lock.
        loopThread = std::this_thread::get_id();
        loop.run();
    });
    constexpr int kTasks = 10'000;
    std::thread poster([&] {
        for (int i = 0; i < kTasks; ++i)
            loop.post([&ran, &loopThread, i] {
                EXPECT_EQ(std::this_thread::get_id(), loopThread);
                ran.push_back(i);
            });
        loop.quit(); // tasks posted before it still run
    });
    poster.join();
    runner.join();
    ASSERT_EQ(ran.size(), std::size_t(kTasks));
    for (int i = 0; i < kTasks; ++i)
        ASSERT_EQ(ran[std::size_t(i)], i);
}

} // namespace
