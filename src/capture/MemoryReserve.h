#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumark {

// Memory for a writer that fills fresh memory fast (the error list, while a flood of reports
// comes in): a thread of its own keeps a few blocks of each size it was told ready and already
// faulted in, so that the writer does not wait for the kernel to map and zero page after page,
// and it frees the blocks handed back, so that the writer does not wait for that either. The
// spares of a size are made only once a block of that size was taken, so a reserve that is never
// used holds nothing. Blocks handed back may also be kept beyond the spares, up to a number of
// bytes, for a writer that fills again soon after it emptied (a list cleared and flooded anew):
// memory fresh from the kernel costs far more to fault in than memory used before. What is kept
// beyond the spares is freed once no block was taken for a while. Every call is thread-safe.
class TMemoryReserve {
public:
    struct TKeep {
        std::size_t bytes = 0;                 // of blocks handed back, beyond the spares
        std::chrono::milliseconds idle{30000}; // freed once no block was taken for this long
    };

    // Keeps `spares` blocks ready of every size in `sizes`, and nothing beyond them.
    TMemoryReserve(std::initializer_list<std::size_t> sizes, std::size_t spares);
    TMemoryReserve(std::initializer_list<std::size_t> sizes, std::size_t spares, TKeep keep);
    ~TMemoryReserve();
    TMemoryReserve(const TMemoryReserve&) = delete;
    TMemoryReserve& operator=(const TMemoryReserve&) = delete;

    // A block of `bytes` bytes, not zeroed: a ready one when there is one, else a new one.
    // Blocks of a multiple of 2 MiB are aligned to 2 MiB and backed by huge pages where the
    // system gives them. Throws std::bad_alloc.
    void* take(std::size_t bytes);
    // Hands back a block that take() gave, of the same size.
    void give(void* block, std::size_t bytes);
    // Has blocks of `bytes` (a size it keeps) made ready until `count` of them are, for a writer
    // about to take that many in a row (a file being loaded): they are faulted in on several
    // threads at once, since one thread zeroes fresh memory far slower than a writer fills it.
    // What is made beyond the spares is kept as blocks handed back are, and freed the same way
    // once none is taken for a while. Returns at once.
    void prepare(std::size_t bytes, std::size_t count);
    // How many blocks of that size are ready now, spares and kept ones.
    std::size_t ready(std::size_t bytes);
    // The bytes of the blocks kept beyond the spares now.
    std::size_t keptBytes();

    // Allocates and frees as take() and give() do, with no reserve.
    static void* allocate(std::size_t bytes);
    static void release(void* block);

private:
    struct TSize {
        bool wanted = false; // a block of it was taken
        std::vector<void*> ready;
        std::size_t toPrepare = 0; // blocks that prepare() asked for, not made yet
    };
    using TClock = std::chrono::steady_clock;
    void run();
    // Makes the blocks that prepare() asked for, on several threads; with m_mutex held.
    void prepareAll(std::unique_lock<std::mutex>& lock);
    // On one of those threads, until none is left to make.
    void makePrepared();
    // Moves what is kept beyond the spares to m_toFree.
    void dropKept();

    const std::size_t m_spares;
    const TKeep m_keep;
    std::size_t m_keptBytes = 0;
    TClock::time_point m_lastTake;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::map<std::size_t, TSize> m_sizes; // the sizes kept, fixed at construction
    std::vector<void*> m_toFree;
    bool m_preparing = false; // blocks are asked for by prepare()
    bool m_stop = false;
    std::thread m_thread; // last: it starts once the rest exists
};

} // namespace vellumark
