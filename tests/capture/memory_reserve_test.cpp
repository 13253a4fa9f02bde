#include "capture/MemoryReserve.h"

#include "support/Polling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using vellumark::TMemoryReserve;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBig = std::size_t(2) << 20;
constexpr std::size_t kSmall = std::size_t(128) << 10;

// Whether every page of the block is mapped in now.
bool resident(void* block, std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(block) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(block) + bytes;
    std::vector<unsigned char> pages((end - begin + page - 1) / page);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): mincore takes the address of a page's start
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0)
        return false;
    for (const unsigned char p : pages)
        if (!(p & 1))
            return false;
    return true;
}

TEST(MemoryReserve, BlocksComeFaultedInOnceTheirSizeWasTaken) {
    TMemoryReserve reserve({kBig, kSmall}, 2);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reserve.ready(kBig), 0u); // nothing made before it is used

    std::vector<void*> taken{reserve.take(kBig)};
    ASSERT_TRUE(vellumark::testing::pollUntil([&] { return reserve.ready(kBig) == 2; }, 10s));
    EXPECT_EQ(reserve.ready(kSmall), 0u);
    for (int i = 0; i < 2; ++i) {
        taken.push_back(reserve.take(kBig));
        EXPECT_TRUE(resident(taken.back(), kBig)) << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken.back()) % kBig, 0u);
    }
    // Taken faster than it makes them: the rest come straight from the allocator.
    for (int i = 0; i < 4; ++i)
        taken.push_back(reserve.take(kBig));
    EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
    for (void* block : taken)
        std::memset(block, 0x5a, kBig);

    // Handed back from another thread: spares up to two, the rest freed; still mapped in.
    std::thread giver([&] {
        for (void* block : taken)
            reserve.give(block, kBig);
    });
    giver.join();
    EXPECT_EQ(reserve.ready(kBig), 2u);
    void* again = reserve.take(kBig);
    EXPECT_TRUE(resident(again, kBig));
    reserve.give(again, kBig);
}

TEST(MemoryReserve, KeepsBlocksHandedBackUpToItsBoundUntilNoneIsTakenForAWhile) {
    TMemoryReserve reserve({kBig, kSmall}, 1, TMemoryReserve::TKeep{3 * kBig, 3s});
    std::vector<void*> taken;
    for (int i = 0; i < 6; ++i) {
        taken.push_back(reserve.take(kBig));
        std::memset(taken.back(), 0x5a, kBig);
    }
    // The spare, then three kept within the bound; the other two are freed.
    for (void* block : taken)
        reserve.give(block, kBig);
    EXPECT_EQ(reserve.ready(kBig), 4u);
    EXPECT_EQ(reserve.keptBytes(), 3 * kBig);
    void* again = reserve.take(kBig);
    EXPECT_TRUE(std::find(taken.begin(), taken.end(), again) != taken.end());
    EXPECT_TRUE(resident(again, kBig));
    EXPECT_EQ(reserve.keptBytes(), 2 * kBig);
    reserve.give(again, kBig);
    EXPECT_EQ(reserve.keptBytes(), 3 * kBig);

    // Another size shares the bound.
    void* small = reserve.take(kSmall);
    reserve.give(small, kSmall);
    EXPECT_LE(reserve.keptBytes(), 3 * kBig);

    // Idle for longer than the reserve keeps them: the spares stay, the rest goes.
    ASSERT_TRUE(vellumark::testing::pollUntil([&] { return reserve.keptBytes() == 0; }, 30s));
    EXPECT_EQ(reserve.ready(kBig), 1u);
    EXPECT_LE(reserve.ready(kSmall), 1u);
}

TEST(MemoryReserve, PreparesTheBlocksAskedForAheadAndFreesThemLikeKeptOnesWhenUnused) {
    // The bound on blocks handed back does not limit those asked for.
    TMemoryReserve reserve({kBig, kSmall}, 1, TMemoryReserve::TKeep{kBig, 3s});
    reserve.prepare(kBig, 12);
    reserve.prepare(kSmall, 5);
    reserve.prepare(1000, 3); // a size it does not keep: nothing
    ASSERT_TRUE(vellumark::testing::pollUntil(
        [&] { return reserve.ready(kBig) == 12 && reserve.ready(kSmall) == 5; }, 30s));
    EXPECT_EQ(reserve.keptBytes(), 11 * kBig + 4 * kSmall);
    EXPECT_EQ(reserve.ready(1000), 0u);

    // Taken one after the other, all different and all faulted in; none more is made than asked.
    std::set<void*> taken;
    for (int i = 0; i < 10; ++i) {
        void* block = reserve.take(kBig);
        EXPECT_TRUE(resident(block, kBig));
        taken.insert(block);
    }
    EXPECT_EQ(taken.size(), 10u);
    EXPECT_EQ(reserve.keptBytes(), 1 * kBig + 4 * kSmall);
    // Asking for no more than are ready makes none.
    reserve.prepare(kBig, 2);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reserve.ready(kBig), 2u);

    // Handed back past the bound: freed, the prepared ones still kept.
    for (void* block : taken)
        reserve.give(block, kBig);
    EXPECT_EQ(reserve.keptBytes(), 1 * kBig + 4 * kSmall);
    // Unused for longer than the reserve keeps blocks: back to the spares.
    ASSERT_TRUE(vellumark::testing::pollUntil([&] { return reserve.keptBytes() == 0; }, 30s));
    EXPECT_EQ(reserve.ready(kBig), 1u);
    EXPECT_EQ(reserve.ready(kSmall), 1u);
}

TEST(MemoryReserve, SizesItWasNotToldComeStraightFromTheAllocator) {
    TMemoryReserve reserve({kBig}, 2);
    void* odd = reserve.take(1000);
    std::memset(odd, 1, 1000);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(reserve.ready(1000), 0u);
    EXPECT_EQ(reserve.ready(kBig), 0u);
    reserve.give(odd, 1000);
}

} // namespace
