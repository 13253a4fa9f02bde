#include "common/ParallelFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using vellumark::kMaxParallelThreads;
using vellumark::parallelFor;
using vellumark::runTogether;
using vellumark::TThreadTeam;

namespace {

TEST(ParallelFor, DoesEveryUnitExactlyOnce) {
    struct TCase {
        std::size_t units;
        std::size_t minPerThread;
        unsigned threads;
    };
    const TCase cases[] = {
        {0, 1, 4},         {1, 1, 4},      {10, 1, 4},  {1000, 7, 3},
        {12345, 1, 16},    {100000, 1, 0}, {999, 0, 5}, // no least share
        {5000, 100000, 8},                              // fewer units than one thread's share
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.units << " units, at least " << c.minPerThread
                                          << " per thread, " << c.threads << " threads");
        const auto done = std::make_unique<std::atomic<int>[]>(c.units);
        std::atomic<bool> outOfRange{false};
        parallelFor(c.units, c.minPerThread, c.threads, [&](std::size_t begin, std::size_t end) {
            if (begin > end || end > c.units)
                outOfRange = true;
            for (std::size_t u = begin; u < std::min(end, c.units); ++u)
                ++done[u];
        });
        EXPECT_FALSE(outOfRange);
        for (std::size_t u = 0; u < c.units; ++u)
            ASSERT_EQ(done[u], 1) << "unit " << u;
    }
}

// Every thread's first piece waits until all the threads expected have one: the pieces then ran
// on exactly that many threads, the calling thread among them. (A wait that ends without them
// all is a failure, not a hang.)
TEST(ParallelFor, RunsOnTheThreadsAskedForAndOnTheCaller) {
    struct TCase {
        const char* name;
        std::size_t units;
        std::size_t minPerThread;
        unsigned threads;
        unsigned expected;
    };
    const unsigned machine = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxParallelThreads);
    const TCase cases[] = {
        {"four threads", 4000, 1, 4, 4},
        {"0: the machine's threads", 4000, 1, 0, machine},
        {"no more threads than shares of the units", 30, 10, 8, 3},
        {"one thread: the caller alone", 4000, 1, 1, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable arrived;
        std::set<std::thread::id> threads;
        bool timedOut = false;
        parallelFor(c.units, c.minPerThread, c.threads, [&](std::size_t, std::size_t) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!threads.insert(std::this_thread::get_id()).second)
                return;
            arrived.notify_all();
            if (!arrived.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return threads.size() >= c.expected; }))
                timedOut = true;
        });
        EXPECT_FALSE(timedOut) << threads.size() << " threads came";
        EXPECT_EQ(threads.size(), c.expected);
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
    }
}

// An exception of a piece comes back to the caller, after every piece has ended; a thread whose
// piece threw takes no further piece.
TEST(ParallelFor, AnExceptionOfAPieceComesBackOnceEveryPieceHasEnded) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        std::atomic<int> running{0};
        std::atomic<int> calls{0};
        std::mutex mutex;
        std::vector<std::string> thrown;
        // A piece that takes a while, so that one still running when the caller is given the
        // exception would be seen.
        auto piece = [&](std::size_t begin, std::size_t end, bool throws) {
            ++running;
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
            if (throws) {
                const std::string what = "piece " + std::to_string(begin) + "-" + std::to_string(end);
                const std::lock_guard<std::mutex> lock(mutex);
                thrown.push_back(what);
                throw std::runtime_error(what);
            }
        };

        // One piece throws.
        try {
            parallelFor(64, 1, threads, [&](std::size_t begin, std::size_t end) {
                piece(begin, end, begin <= 37 && 37 < end);
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(running, 0);
            ASSERT_EQ(thrown.size(), 1u);
            EXPECT_EQ(e.what(), thrown[0]);
        }

        // Every piece throws: one exception of them comes back, and each thread ran one piece.
        thrown.clear();
        calls = 0;
        try {
            parallelFor(64, 1, threads, [&](std::size_t begin, std::size_t end) { piece(begin, end, true); });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(running, 0);
            EXPECT_LE(calls, static_cast<int>(threads));
            EXPECT_EQ(std::count(thrown.begin(), thrown.end(), std::string(e.what())), 1);
        }
    }
}

// The team's loops run one after the other: each one sees every unit of the one before done, on
// whichever thread did it, and a step run once sees them all.
TEST(ThreadTeam, EachLoopSeesTheWholeOfTheOneBefore) {
    constexpr std::size_t kUnits = 5000;
    for (const unsigned threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        std::vector<std::size_t> first(kUnits);
        std::vector<std::size_t> second(kUnits);
        std::atomic<int> onceCalls{0};
        std::size_t sum = 0;
        std::set<std::thread::id> seen;
        std::mutex mutex;
        runTogether(threads, [&](TThreadTeam& team) {
            team.forEach(kUnits, [&](std::size_t begin, std::size_t end) {
                for (std::size_t u = begin; u < end; ++u)
                    first[u] += u + 1;
                const std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
            team.forEach(kUnits, [&](std::size_t begin, std::size_t end) {
                for (std::size_t u = begin; u < end; ++u)
                    second[u] = first[kUnits - 1 - u];
            });
            team.once([&] {
                ++onceCalls;
                for (const std::size_t v : second)
                    sum += v;
            });
            team.forEach(kUnits, [&](std::size_t begin, std::size_t end) {
                for (std::size_t u = begin; u < end; ++u)
                    first[u] = sum;
            });
        });
        EXPECT_EQ(onceCalls, 1);
        EXPECT_EQ(sum, kUnits * (kUnits + 1) / 2);
        for (std::size_t u = 0; u < kUnits; ++u) {
            ASSERT_EQ(second[u], kUnits - u) << u;
            ASSERT_EQ(first[u], sum) << u;
        }
        EXPECT_LE(seen.size(), threads);
    }
}

// An exception in one of the team's calls comes back from runTogether once every thread has
// ended, and no later step begins.
TEST(ThreadTeam, AnExceptionStopsTheStepsAfterIt) {
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << threads << " threads");
        for (const bool inOnce : {false, true}) {
            std::atomic<int> later{0};
            try {
                runTogether(threads, [&](TThreadTeam& team) {
                    team.forEach(100, [&](std::size_t begin, std::size_t end) {
                        if (!inOnce && begin <= 37 && 37 < end)
                            throw std::runtime_error("unit 37");
                    });
                    team.once([&] {
                        if (inOnce)
                            throw std::runtime_error("once");
                        ++later;
                    });
                    team.forEach(100, [&](std::size_t, std::size_t) { ++later; });
                    team.once([&] { ++later; });
                });
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), inOnce ? "once" : "unit 37");
            }
            EXPECT_EQ(later, 0);
        }
    }
}

} // namespace
