#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vellumark {

// An allocator for the large tables that grouping makes in one go and fills over several threads.
// What a resize adds is left as it is, for elements that are written before they are read (zeroed
// by one thread first, they would cost that thread the time of every thread's writes). Blocks of
// kHugeBlock bytes and more come in huge pages where the system has them: otherwise the threads
// that fill a fresh table take a fault for every 4 KiB, and wait for each other in the kernel.
template <class T> struct TTableAllocator {
    using value_type = T;
    static constexpr std::size_t kHugeBlock = std::size_t(2) << 20;

    TTableAllocator() = default;
    template <class U> TTableAllocator(const TTableAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kHugeBlock)
            return std::allocator<T>().allocate(n);
        const std::size_t rounded = (bytes + kHugeBlock - 1) / kHugeBlock * kHugeBlock;
        void* block = std::aligned_alloc(kHugeBlock, rounded);
        if (!block)
            throw std::bad_alloc();
        // Only advice: without huge pages the block is as good, in small ones.
        ::madvise(block, rounded, MADV_HUGEPAGE);
        return static_cast<T*>(block);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) < kHugeBlock)
            std::allocator<T>().deallocate(p, n);
        else
            std::free(p);
    }

    template <class U> void construct(U* p) noexcept { ::new (static_cast<void*>(p)) U; }
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U> bool operator==(const TTableAllocator<U>&) const noexcept { return true; }
};

} // namespace vellumark
