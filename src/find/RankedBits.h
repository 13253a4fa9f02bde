#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vellumark {

// A growing sequence of bits that counts its ones: how many ones come before a position (rank)
// and where the k-th one stands (select), each in O(log n), as does setting or clearing a bit in
// the middle. It maps shown rows to the items they show: bit i says whether item i is shown, and
// row r shows the item select(r). One bit per item, and 4 bytes per 64 items for the counts.
class TRankedBits {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    std::size_t size() const { return m_size; }
    std::size_t ones() const { return m_ones; }
    bool allOnes() const { return m_ones == m_size; }

    bool test(std::size_t i) const { return (m_words[i / 64] >> (i % 64)) & 1u; }
    void pushBack(bool one);
    // Sets bit i (below size()) to `one`.
    void assign(std::size_t i, bool one);

    // Ones before position i (i may be size()).
    std::size_t rank(std::size_t i) const;
    // The position of the one with rank k, or npos when k >= ones().
    std::size_t select(std::size_t k) const;
    // The first one at or after i, the last one at or before i; npos when there is none.
    std::size_t nextOne(std::size_t i) const;
    std::size_t previousOne(std::size_t i) const;

    void clear();

    // Bulk building: the bits as words (bit i of word w is position 64 w + i, bits past `size`
    // zero), then the counts are made once, in O(n / 64).
    void assignWords(std::vector<std::uint64_t> words, std::size_t size);
    const std::vector<std::uint64_t>& words() const { return m_words; }

    std::size_t memoryBytes() const;

private:
    void addToCount(std::size_t word, int delta);
    void rebuildCounts();

    std::vector<std::uint64_t> m_words;
    // A Fenwick tree over the words' counts of ones: m_tree[j - 1] sums the words (j - lowbit(j), j].
    std::vector<std::uint32_t> m_tree;
    std::size_t m_size = 0;
    std::size_t m_ones = 0;
};

} // namespace vellumark
