#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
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
template <class Fn>
void parallelFor(std::size_t units, std::size_t minPerThread, unsigned maxThreads, Fn&& fn) {
    if (maxThreads == 0)
        maxThreads = std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxParallelThreads);
    const auto threads = static_cast<unsigned>(
        std::min<std::size_t>(maxThreads, units / std::max<std::size_t>(1, minPerThread)));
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

} // namespace vellumark
