/*
 * Keeps a growable row of bits in 64-bit words, with a Fenwick tree over the words' counts of
 * ones, so that rank and select take logarithmic time while bits change. Entry j - 1 of the tree
 * counts the ones in the lowBit(j) words that end with word j - 1. Each change must keep words,
 * tree and m_ones in step, and the bits past m_size in the last word zero, since pushBack and the
 * searches rely on that.
 */
#include "find/RankedBits.h"

#include <bit>
#include <utility>

namespace vellumark {

namespace {

std::size_t lowBit(std::size_t j) {
    // The lowest set bit, so 12 gives 4; 0 gives 0.
    return j & (~j + 1);
}

// The position of the one of rank r (counted from 0) in w, which holds more than r ones.
unsigned selectInWord(std::uint64_t w, unsigned r) {
    unsigned offset = 0;
    // Halves the window each time, skipping the lower half if it holds too few ones. For w =
    // 101100 and r = 1, the skips of 2 and then 1 give position 3.
    for (unsigned width = 32; width > 0; width /= 2) {
        const auto low = static_cast<unsigned>(std::popcount(w & ((std::uint64_t(1) << width) - 1)));
        if (r >= low) {
            r -= low;
            w >>= width;
            offset += width;
        }
    }
    return offset;
}

} // namespace

void TRankedBits::pushBack(bool one) {
    if (m_size % 64 == 0) {
        // A new word: its tree node sums the words it covers, which all exist already.
        const std::size_t j = m_words.size() + 1;
        std::uint32_t sum = 0;
        // For j = 4 this adds the nodes 3 (word 2) and 2 (words 0 and 1); the new word itself adds
        // nothing yet.
        for (std::size_t k = j - 1; k > j - lowBit(j); k -= lowBit(k))
            sum += m_tree[k - 1];
        m_words.push_back(0);
        m_tree.push_back(sum);
    }
    ++m_size;
    if (one)
        assign(m_size - 1, true);
}

void TRankedBits::assign(std::size_t i, bool one) {
    std::uint64_t& word = m_words[i / 64];
    const std::uint64_t bit = std::uint64_t(1) << (i % 64);
    // An unchanged bit must stop here, or the flip and the counts below would go wrong.
    if (((word & bit) != 0) == one)
        return;
    word ^= bit;
    addToCount(i / 64, one ? 1 : -1);
    m_ones = one ? m_ones + 1 : m_ones - 1;
}

void TRankedBits::addToCount(std::size_t word, int delta) {
    // Climbs through the nodes that cover the word: for word 2 these are 3, 4, 8 and so on.
    for (std::size_t j = word + 1; j <= m_tree.size(); j += lowBit(j))
        m_tree[j - 1] = static_cast<std::uint32_t>(static_cast<int>(m_tree[j - 1]) + delta);
}

// Counts the ones before position i. For i = 200, nodes 3 and 2 cover words 0 to 2, and the low 8
// bits of word 3 are added.
std::size_t TRankedBits::rank(std::size_t i) const {
    std::size_t sum = 0;
    for (std::size_t j = i / 64; j > 0; j -= lowBit(j))
        sum += m_tree[j - 1];
    // When i is a multiple of 64 no word is read, so i may equal the size even if the last word is
    // full.
    if (i % 64 != 0)
        sum +=
            static_cast<std::size_t>(std::popcount(m_words[i / 64] & ((std::uint64_t(1) << (i % 64)) - 1)));
    return sum;
}

std::size_t TRankedBits::select(std::size_t k) const {
    if (k >= m_ones)
        return npos;
    // The Fenwick descent: the longest run of words whose ones number at most k.
    std::size_t pos = 0;
    std::size_t remaining = k;
    for (std::size_t step = std::bit_floor(m_tree.size()); step > 0; step /= 2) {
        // A run with exactly the remaining number of ones is skipped too, as the one sought lies
        // after it. With words of 3, 0 and 2 ones, k = 3 skips two words and looks for rank 0 in
        // the third.
        if (pos + step <= m_tree.size() && m_tree[pos + step - 1] <= remaining) {
            pos += step;
            remaining -= m_tree[pos - 1];
        }
    }
    return pos * 64 + selectInWord(m_words[pos], static_cast<unsigned>(remaining));
}

std::size_t TRankedBits::nextOne(std::size_t i) const {
    if (i >= m_size)
        return npos;
    std::size_t w = i / 64;
    std::uint64_t bits = m_words[w] & (~std::uint64_t(0) << (i % 64));
    while (bits == 0) {
        if (++w == m_words.size())
            return npos;
        bits = m_words[w];
    }
    return w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
}

std::size_t TRankedBits::previousOne(std::size_t i) const {
    if (m_size == 0)
        return npos;
    if (i >= m_size)
        i = m_size - 1;
    std::size_t w = i / 64;
    const unsigned keep = static_cast<unsigned>(i % 64) + 1;
    // Keeping all 64 bits is a case of its own, because shifting a 64-bit value by 64 is
    // undefined.
    std::uint64_t bits = keep == 64 ? m_words[w] : m_words[w] & ((std::uint64_t(1) << keep) - 1);
    while (bits == 0) {
        if (w == 0)
            return npos;
        bits = m_words[--w];
    }
    return w * 64 + 63 - static_cast<std::size_t>(std::countl_zero(bits));
}

void TRankedBits::clear() {
    // Swapping with an empty vector gives the memory back, where the vector's own clear would keep
    // its capacity.
    std::vector<std::uint64_t>().swap(m_words);
    std::vector<std::uint32_t>().swap(m_tree);
    m_size = m_ones = 0;
}

void TRankedBits::assignWords(std::vector<std::uint64_t> words, std::size_t size) {
    m_words = std::move(words);
    m_words.resize((size + 63) / 64);
    // Zeroes what lies past the size: for 70 bits, the second word keeps its low 6. A size of 0
    // skips this, so back() is not called on an empty vector.
    if (size % 64 != 0)
        m_words.back() &= (std::uint64_t(1) << (size % 64)) - 1;
    m_size = size;
    rebuildCounts();
}

void TRankedBits::rebuildCounts() {
    m_tree.assign(m_words.size(), 0);
    m_ones = 0;
    for (std::size_t j = 1; j <= m_tree.size(); ++j) {
        const auto ones = static_cast<std::uint32_t>(std::popcount(m_words[j - 1]));
        m_ones += ones;
        m_tree[j - 1] += ones;
        const std::size_t parent = j + lowBit(j);
        // Nodes are visited in rising order, so each one's sum is complete before it goes to its
        // parent; one pass builds the tree.
        if (parent <= m_tree.size())
            m_tree[parent - 1] += m_tree[j - 1];
    }
}

std::size_t TRankedBits::memoryBytes() const {
    return m_words.capacity() * sizeof(std::uint64_t) + m_tree.capacity() * sizeof(std::uint32_t);
}

} // namespace vellumark
