#pragma once

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vellumark {

// The most threads that parallelFor starts when it is left to choose.
inline constexpr unsigned kMaxParallelThreads = 16;

// Calls fn(begin, end) over [0, units) in pieces, on up to maxThreads threads (0: as many as the
// machine runs at once, at most kMaxParallelThreads) of at least minPerThread units each, the
// calling thread among them, and returns when every piece is done. Every unit is in exactly one
// piece. An exception of fn stops the pieces not yet begun and is thrown here, once every thread
// has ended; should several pieces throw, the first one caught is.
// The threads parallelFor runs on for these arguments (1: the calling thread alone), so that a
// caller can pick a way of working that suits one thread, or cut the work in pieces to match.
inline unsigned parallelThreads(std::size_t units, std::size_t minPerThread, unsigned maxThreads) {
    if (maxThreads == 0)
        maxThreads = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxParallelThreads);
    return static_cast<unsigned>(std::max<std::size_t>(
        1, std::min<std::size_t>(maxThreads, units / std::max<std::size_t>(1, minPerThread))));
}

template <class Fn>
void parallelFor(std::size_t units, std::size_t minPerThread, unsigned maxThreads, Fn&& fn) {
    const unsigned threads = parallelThreads(units, minPerThread, maxThreads);
    if (threads <= 1) {
        fn(std::size_t(0), units);
        return;
    }
    // Small pieces handed out in turn: a slow thread (or one with longer pieces) takes fewer.
    const std::size_t piece = std::max<std::size_t>(1, units / (threads * 8));
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto work = [&] {
        try {
            for (;;) {
                const std::size_t begin = next.fetch_add(piece);
                if (begin >= units)
                    return;
                fn(begin, std::min(units, begin + piece));
            }
        } catch (...) {
            next = units;
            const std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure)
                failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads - 1);
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Threads that stay together for several parallel loops in a row: each loop after the first
// costs a wait at a barrier, not the start of threads. runTogether makes the team and calls
// body(team) on each of its threads; every thread makes the same calls of the team in the same
// order, and body itself throws nothing but through them.
class TThreadTeam {
public:
    explicit TThreadTeam(unsigned threads) : m_threads(threads), m_barrier(threads, TReset{this}) {}
    TThreadTeam(const TThreadTeam&) = delete;
    TThreadTeam& operator=(const TThreadTeam&) = delete;

    unsigned size() const { return m_threads; }

    // fn(begin, end) over [0, units) in pieces, shared among the team as parallelFor shares
    // them; returns once every piece is done. After an exception of fn (of this call or one
    // before), no more pieces begin.
    template <class Fn> void forEach(std::size_t units, Fn&& fn) {
        const std::size_t piece = std::max<std::size_t>(1, units / (std::size_t(m_threads) * 8));
        for (;;) {
            const std::size_t begin = m_next.fetch_add(piece, std::memory_order_relaxed);
            if (begin >= units || m_failed.load(std::memory_order_relaxed))
                break;
            try {
                fn(begin, std::min(units, begin + piece));
            } catch (...) {
                fail();
            }
        }
        m_barrier.arrive_and_wait();
    }

    // fn() on one of the team's threads, the others waiting until it returns; not after an
    // exception.
    template <class Fn> void once(Fn&& fn) {
        if (!m_onceTaken.exchange(true, std::memory_order_relaxed) &&
            !m_failed.load(std::memory_order_relaxed)) {
            try {
                fn();
            } catch (...) {
                fail();
            }
        }
        m_barrier.arrive_and_wait();
    }

    // The first exception of the team's calls, rethrown; none, nothing.
    void rethrow() const {
        if (m_failure)
            std::rethrow_exception(m_failure);
    }

private:
    template <class Body> friend void runTogether(unsigned threads, Body&& body);

    // Threads that will never come: the barrier stops waiting for them.
    void leave(unsigned threads) {
        for (unsigned t = 0; t < threads; ++t)
            m_barrier.arrive_and_drop();
    }

    struct TReset {
        TThreadTeam* team;
        void operator()() noexcept {
            team->m_next.store(0, std::memory_order_relaxed);
            team->m_onceTaken.store(false, std::memory_order_relaxed);
        }
    };

    void fail() {
        const std::lock_guard<std::mutex> lock(m_failureMutex);
        if (!m_failure)
            m_failure = std::current_exception();
        m_failed.store(true, std::memory_order_relaxed);
    }

    const unsigned m_threads;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_onceTaken{false};
    std::atomic<bool> m_failed{false};
    std::exception_ptr m_failure;
    std::mutex m_failureMutex;
    std::barrier<TReset> m_barrier;
};

// Calls body(team) on up to `threads` threads (at least one), the calling thread among them, and
// returns once every one has ended; the first exception of the team's calls is thrown here. When
// the system starts fewer threads, the team is smaller.
template <class Body> void runTogether(unsigned threads, Body&& body) {
    TThreadTeam team(std::max(1u, threads));
    {
        std::vector<std::jthread> pool;
        pool.reserve(team.size() - 1);
        unsigned started = 1;
        try {
            for (; started < team.size(); ++started)
                pool.emplace_back([&team, &body] { body(team); });
        } catch (const std::system_error&) {
            team.leave(team.size() - started);
        }
        body(team);
    }
    team.rethrow();
}

} // namespace vellumark
