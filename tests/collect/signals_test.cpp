#include "collect/Signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <vector>

using namespace vellumark;
using namespace std::chrono_literals;

namespace {

// A signal sent to the process arrives as an event of the loop, in order, and not by its default
// action (which for these ends the process).
TEST(Signals, ArriveThroughTheLoop) {
    platform::TEventLoop loop;
    std::vector<int> seen;
    {
        collect::TSignals signals(loop, {SIGHUP, SIGUSR2}, [&](int s) { seen.push_back(s); });
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
        for (int i = 0; i < 100 && seen.size() < 2; ++i)
            loop.runOnce(20ms);
        EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGUSR2}));
        EXPECT_FALSE(loop.runOnce(0ms)) << "nothing more to read";
    }
    // Still blocked once the object is gone: another one finds it pending.
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGUSR2), 1);
    collect::TSignals again(loop, {SIGUSR2}, [&](int s) { seen.push_back(s); });
    for (int i = 0; i < 100 && seen.size() < 3; ++i)
        loop.runOnce(20ms);
    EXPECT_EQ(seen.size(), 3u);
}

} // namespace
