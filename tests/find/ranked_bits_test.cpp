/*
 * Holds a growable bit sequence to the answers of a std::vector<bool> that gets the same pushes
 * and assignments. Each size and density is compared after growth, after random flips followed by
 * more growth, and after a bulk load of the resulting words, so counts kept step by step and
 * counts built at once must agree. A separate test loads words with more bits than the stated
 * size.
 */
#include "find/RankedBits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using vellumark::TRankedBits;

namespace {

// Every query of the bits against a plain vector of the same bits.
void expectSameAs(const TRankedBits& bits, const std::vector<bool>& plain) {
    ASSERT_EQ(bits.size(), plain.size());
    std::size_t ones = 0;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        ASSERT_EQ(bits.test(i), plain[i]) << i;
        // rank(i) counts the ones before i and leaves out i itself, so it is compared before ones
        // grows: for the bits 1, 0, 1 the ranks at 0 to 3 are 0, 1, 1, 2.
        ASSERT_EQ(bits.rank(i), ones) << i;
        if (plain[i]) {
            positions.push_back(i);
            ++ones;
        }
    }
    ASSERT_EQ(bits.rank(plain.size()), ones);
    ASSERT_EQ(bits.ones(), ones);
    ASSERT_EQ(bits.allOnes(), ones == plain.size());
    for (std::size_t k = 0; k < positions.size(); ++k)
        ASSERT_EQ(bits.select(k), positions[k]) << k;
    EXPECT_EQ(bits.select(positions.size()), TRankedBits::npos);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        std::size_t next = TRankedBits::npos;
        for (std::size_t j = i; j < plain.size(); ++j)
            if (plain[j]) {
                next = j;
                break;
            }
        ASSERT_EQ(bits.nextOne(i), next) << i;
        std::size_t previous = TRankedBits::npos;
        // The test comes before the decrement, so the unsigned index visits i down to 0 and the
        // body never sees it wrap.
        for (std::size_t j = i + 1; j-- > 0;)
            if (plain[j]) {
                previous = j;
                break;
            }
        ASSERT_EQ(bits.previousOne(i), previous) << i;
    }
}

TEST(RankedBits, GrowsAndChangesAsAPlainVectorDoes) {
    struct TCase {
        const char* name;
        std::size_t size;
        int onePercent;
    };
    // Sizes around the word and tree boundaries, sparse and dense.
    const TCase cases[] = {{"empty", 0, 50},         {"one word", 64, 50}, {"word plus one", 65, 30},
                           {"all ones", 1000, 100},  {"none", 777, 0},     {"sparse", 4100, 2},
                           {"dense", 4096 + 63, 97}, {"half", 20'000, 50}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        TRankedBits bits;
        std::vector<bool> plain;
        for (std::size_t i = 0; i < c.size; ++i) {
            const bool one = static_cast<int>(random() % 100) < c.onePercent;
            bits.pushBack(one);
            plain.push_back(one);
        }
        expectSameAs(bits, plain);

        // Flips in the middle, then more growth.
        for (std::size_t n = 0; n < c.size / 3; ++n) {
            // The empty case makes no rounds here, so the modulus is never zero.
            const std::size_t i = random() % c.size;
            const bool one = random() % 2 == 0;
            bits.assign(i, one);
            plain[i] = one;
        }
        // 130 pushes cross at least two 64-bit word boundaries, whatever the size before.
        for (int n = 0; n < 130; ++n) {
            bits.pushBack(n % 3 == 0);
            plain.push_back(n % 3 == 0);
        }
        expectSameAs(bits, plain);

        // The same bits built in bulk answer the same.
        TRankedBits bulk;
        bulk.assignWords(bits.words(), bits.size());
        expectSameAs(bulk, plain);
    }
}

TEST(RankedBits, BulkWordsIgnoreBitsPastTheSize) {
    TRankedBits bits;
    bits.assignWords({~std::uint64_t(0), ~std::uint64_t(0)}, 70);
    EXPECT_EQ(bits.ones(), 70u);
    EXPECT_TRUE(bits.allOnes());
    EXPECT_EQ(bits.select(69), 69u);
    // Index 70 held a set bit in the loaded word, which must not show through once the sequence
    // grows over it.
    bits.pushBack(false);
    EXPECT_FALSE(bits.test(70));
    EXPECT_EQ(bits.ones(), 70u);
    bits.clear();
    EXPECT_EQ(bits.size(), 0u);
    EXPECT_EQ(bits.nextOne(0), TRankedBits::npos);
    EXPECT_EQ(bits.previousOne(0), TRankedBits::npos);
}

} // namespace
