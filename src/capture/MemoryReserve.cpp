/*
 * Hands out blocks of a few fixed sizes and takes them back, leaving the slow mapping of pages to
 * a worker thread where it can. take() pops from the ready list of a size and give() pushes back
 * or queues for freeing; both wake run(), which refills the spares, empties the queue and drops
 * idle blocks. prepare() only records a count, which run() has prepareAll() work off. The lists,
 * the queue and m_keptBytes are shared under m_mutex, which is let go while memory is allocated
 * and faulted in. m_keptBytes must equal the bytes of ready blocks beyond m_spares, so whatever
 * changes a list adjusts it by the same test.
 */
#include "capture/MemoryReserve.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vellumark {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Threads that fault in the blocks prepare() asks for: the kernel zeroes fresh pages on each of
// them at once, and a few suffice to stay ahead of one writer.
constexpr unsigned kMaxPreparingThreads = 8;

// Writes one byte of every page, so that the kernel maps them all now.
void faultIn(void* block, std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // volatile, since the compiler could otherwise drop stores to memory that nothing reads here.
    volatile char* p = static_cast<char*>(block);
    for (std::size_t at = 0; at < bytes; at += page)
        p[at] = 0;
}

} // namespace

void* TMemoryReserve::allocate(std::size_t bytes) {
    void* p = nullptr;
    // The test also gives aligned_alloc a size that is a multiple of its alignment.
    if (bytes % kHugePage == 0) {
        p = std::aligned_alloc(kHugePage, bytes);
#ifdef MADV_HUGEPAGE
        if (p)
            ::madvise(p, bytes, MADV_HUGEPAGE); // a hint only: without it the block works the same
#endif
    } else {
        p = std::malloc(bytes);
    }
    if (!p)
        throw std::bad_alloc();
    return p;
}

void TMemoryReserve::release(void* block) {
    // free() takes blocks from malloc and aligned_alloc alike, so the size is not needed here.
    std::free(block);
}

TMemoryReserve::TMemoryReserve(std::initializer_list<std::size_t> sizes, std::size_t spares)
    : TMemoryReserve(sizes, spares, TKeep{}) {}

TMemoryReserve::TMemoryReserve(std::initializer_list<std::size_t> sizes, std::size_t spares, TKeep keep)
    : m_spares(spares), m_keep(keep), m_sizes([&] {
          // A size listed twice gives one entry. No key is added or erased later, so references
          // and iterators into the map stay valid while the mutex is let go.
          std::map<std::size_t, TSize> kept;
          for (const std::size_t size : sizes)
              kept[size];
          return kept;
      }()),
      m_thread([this] {
          ::pthread_setname_np(::pthread_self(), "list memory");
          run();
      }) {}

TMemoryReserve::~TMemoryReserve() {
    {
        // Set under the mutex, so that the worker cannot miss the wake-up between testing m_stop
        // and starting to wait.
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_work.notify_one();
    m_thread.join();
    for (auto& [size, kept] : m_sizes)
        for (void* block : kept.ready)
            release(block);
    for (void* block : m_toFree)
        release(block);
}

void* TMemoryReserve::take(std::size_t bytes) {
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_sizes.find(bytes);
        if (it != m_sizes.end()) {
            TSize& size = it->second;
            size.wanted = true;
            m_lastTake = TClock::now();
            void* block = nullptr;
            if (!size.ready.empty()) {
                // Tested before the pop: with 2 spares and 3 ready the third block leaves the kept
                // bytes, with 2 ready the count stays as it is.
                if (size.ready.size() > m_spares)
                    m_keptBytes -= bytes;
                block = size.ready.back();
                size.ready.pop_back();
            }
            m_work.notify_one(); // make the next one
            if (block)
                return block;
        }
    }
    // Outside the lock, so that a slow allocation holds up no other caller.
    return allocate(bytes);
}

void TMemoryReserve::give(void* block, std::size_t bytes) {
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_sizes.find(bytes);
        try {
            // Faulted in already: a spare, or kept while there is room.
            if (it != m_sizes.end() && it->second.ready.size() < m_spares) {
                it->second.ready.push_back(block);
            } else if (it != m_sizes.end() && m_keptBytes + bytes <= m_keep.bytes) {
                // Pushed before the bytes are counted: if push_back throws, m_keptBytes is still
                // right and the block is freed below.
                it->second.ready.push_back(block);
                m_keptBytes += bytes;
            } else {
                m_toFree.push_back(block);
            }
            m_work.notify_one();
            return;
        } catch (const std::bad_alloc&) {
            // Freed here, as without a reserve.
        }
    }
    release(block);
}

void TMemoryReserve::prepare(std::size_t bytes, std::size_t count) {
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_sizes.find(bytes);
        if (it == m_sizes.end() || it->second.ready.size() >= count)
            return;
        TSize& size = it->second;
        size.wanted = true;
        // The larger request wins, they do not add up: with 3 ready, a count of 10 asks for 7, and
        // a following count of 5 leaves it at 7.
        size.toPrepare = std::max(size.toPrepare, count - size.ready.size());
        m_preparing = true;
        m_lastTake = TClock::now(); // the idle time of what is kept counts from now
    }
    m_work.notify_one();
}

void TMemoryReserve::prepareAll(std::unique_lock<std::mutex>& lock) {
    std::size_t blocks = 0;
    for (const auto& [bytes, size] : m_sizes)
        blocks += size.toPrepare;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // This thread is one of the count: 20 blocks on 6 cores give min(20, 8, 3) = 3, so two threads
    // are started. hardware_concurrency() may return 0, hence the lower bound on cores.
    const auto count =
        static_cast<unsigned>(std::min<std::size_t>({blocks, kMaxPreparingThreads, std::max(1u, cores / 2)}));
    // The helpers lock the mutex themselves; the caller gets it back locked.
    lock.unlock();
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
        for (unsigned i = 1; i < count; ++i)
            threads.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "list memory");
                makePrepared();
            });
    } catch (const std::exception&) {
        // Fewer threads: this one makes the rest.
    }
    makePrepared();
    for (std::thread& thread : threads)
        thread.join();
    lock.lock();
    m_preparing = false;
    for (const auto& [bytes, size] : m_sizes)
        m_preparing = m_preparing || size.toPrepare != 0; // asked for again meanwhile
}

void TMemoryReserve::makePrepared() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stop)
            return;
        const auto it = std::find_if(m_sizes.begin(), m_sizes.end(),
                                     [](const auto& entry) { return entry.second.toPrepare != 0; });
        if (it == m_sizes.end())
            return;
        const std::size_t bytes = it->first;
        // Claimed before the mutex is let go, so that no two threads make the same block.
        --it->second.toPrepare;
        lock.unlock();
        void* made = nullptr;
        try {
            made = allocate(bytes);
            faultIn(made, bytes);
        } catch (const std::bad_alloc&) {
            made = nullptr;
        }
        lock.lock();
        std::vector<void*>& ready = it->second.ready;
        if (!made) {
            // Out of memory: the writer allocates for itself, and fails there.
            for (auto& [size, kept] : m_sizes)
                kept.toPrepare = 0;
            return;
        }
        try {
            // The count asked for, not m_keep.bytes, limits what is made here. A failed push_back
            // leaves the size unchanged, so the same test below undoes exactly this step.
            if (ready.size() >= m_spares)
                m_keptBytes += bytes;
            ready.push_back(made);
        } catch (const std::bad_alloc&) {
            if (ready.size() >= m_spares)
                m_keptBytes -= bytes;
            release(made);
        }
    }
}

std::size_t TMemoryReserve::ready(std::size_t bytes) {
    const std::lock_guard lock(m_mutex);
    const auto it = m_sizes.find(bytes);
    return it == m_sizes.end() ? 0 : it->second.ready.size();
}

std::size_t TMemoryReserve::keptBytes() {
    const std::lock_guard lock(m_mutex);
    return m_keptBytes;
}

void TMemoryReserve::dropKept() {
    std::size_t count = 0;
    for (const auto& [bytes, size] : m_sizes)
        count += size.ready.size() > m_spares ? size.ready.size() - m_spares : 0;
    // With the room reserved, the moves below cannot fail halfway and lose a block. Needs m_mutex
    // held.
    m_toFree.reserve(m_toFree.size() + count); // the only step that may throw
    for (auto& [bytes, size] : m_sizes)
        while (size.ready.size() > m_spares) {
            m_toFree.push_back(size.ready.back());
            size.ready.pop_back();
        }
    m_keptBytes = 0;
}

void TMemoryReserve::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        std::vector<void*> toFree;
        toFree.swap(m_toFree);
        std::size_t wantedBytes = 0;
        // One block per pass, the smallest size first as the map is ordered; the loop comes back
        // for the rest.
        for (const auto& [bytes, size] : m_sizes)
            if (size.wanted && size.ready.size() < m_spares) {
                wantedBytes = bytes;
                break;
            }
        if (m_preparing && !m_stop) {
            // m_toFree is empty since the swap above and the mutex is still held, so swapping back
            // loses nothing.
            m_toFree.swap(toFree); // freed after
            prepareAll(lock);
            continue;
        }
        if (toFree.empty() && wantedBytes == 0) {
            if (m_stop)
                return;
            if (m_keptBytes == 0) {
                m_work.wait(lock);
            } else if (m_work.wait_until(lock, m_lastTake + m_keep.idle) == std::cv_status::timeout &&
                       TClock::now() - m_lastTake >= m_keep.idle) {
                try {
                    dropKept();
                } catch (const std::bad_alloc&) {
                    // Kept until the next try.
                }
            }
            continue;
        }
        if (m_stop && toFree.empty())
            return;
        // Copied while the mutex is held, as m_stop must not be read without it.
        const bool stopping = m_stop;
        lock.unlock();
        for (void* block : toFree)
            release(block);
        void* made = nullptr;
        if (wantedBytes != 0 && !stopping) {
            try {
                made = allocate(wantedBytes);
                faultIn(made, wantedBytes);
            } catch (const std::bad_alloc&) {
                made = nullptr; // the writer allocates for itself, and fails there
            }
        }
        lock.lock();
        if (made) {
            // Blocks handed back meanwhile may have filled the spares.
            std::vector<void*>& ready = m_sizes[wantedBytes].ready;
            try {
                if (ready.size() < m_spares)
                    ready.push_back(made);
                else
                    m_toFree.push_back(made);
            } catch (const std::bad_alloc&) {
                release(made);
            }
        } else if (wantedBytes != 0) {
            // Out of memory: wait to be asked again rather than trying without pause.
            m_sizes[wantedBytes].wanted = false;
        }
    }
}

} // namespace vellumark
