/*
 * Searches a haystack for a word, ignoring ASCII case. The constructor turns the word into lowered
 * bytes and a case mask, which every comparison after it uses. find settles the lengths and then
 * picks a path: blocks of 32 starts with AVX2, blocks of 16 with SSE2, or one start at a time. The
 * block paths filter on the word's first and last byte and leave the full comparison to confirm,
 * which calls matchesAt.
 */
#include "find/Needle.h"

#include "common/AsciiText.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vellumark {

namespace {

// Plain ranges keep the locale out of it: bytes from 0x80 up count as no letter and so must match
// exactly.
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

TNeedle::TNeedle(std::string_view bytes) : m_lower(bytes.size(), '\0'), m_mask(bytes.size(), '\0') {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        m_lower[i] = asciiLower(bytes[i]);
        // Upper and lower case differ in bit 0x20, so 'K' (0x4B) | 0x20 gives 'k' (0x6B). Other
        // bytes get mask 0; with 0x20 there, '[' would match '{'.
        m_mask[i] = isAsciiLetter(bytes[i]) ? '\x20' : '\0';
    }
}

// The caller guarantees that size() bytes can be read from p; no length is checked here.
bool TNeedle::matchesAt(const char* p) const {
    for (std::size_t j = 0; j < m_lower.size(); ++j)
        if (static_cast<char>(p[j] | m_mask[j]) != m_lower[j])
            return false;
    return true;
}

#if defined(__x86_64__)
// The same filter as find's SSE2 loop, thirty-two positions at once, where the processor has AVX2.
__attribute__((target("avx2"))) std::size_t TNeedle::findAvx2(std::string_view haystack,
                                                              std::size_t i) const {
    // Relies on find's checks: the word is not empty and at least 32 starts remain from i.
    const std::size_t m = m_lower.size();
    const std::size_t lastStart = haystack.size() - m;
    const char* const s = haystack.data();
    const __m256i firstMask = _mm256_set1_epi8(m_mask[0]);
    const __m256i firstByte = _mm256_set1_epi8(m_lower[0]);
    const __m256i lastMask = _mm256_set1_epi8(m_mask[m - 1]);
    const __m256i lastByte = _mm256_set1_epi8(m_lower[m - 1]);
    // No lambda here: it would not take this function's target.
#define VELLUMARK_CANDIDATES(at)                                                                             \
    static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(                                        \
        _mm256_cmpeq_epi8(                                                                                   \
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + (at))), firstMask),      \
            firstByte),                                                                                      \
        _mm256_cmpeq_epi8(                                                                                   \
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + (at) + m - 1)),          \
                            lastMask),                                                                       \
            lastByte))))
    // With i + 31 <= lastStart, the second load ends at i + 31 + m - 1, at most the haystack's
    // last byte.
    for (; i + 31 <= lastStart; i += 32)
        if (const std::size_t k = confirm(s, i, VELLUMARK_CANDIDATES(i)); k != npos)
            return k;
    if (i <= lastStart) {
        // With lastStart 40 and i now 32, the block starts at 9 and the shift by 23 drops starts 9
        // to 31, which the loop has rejected. The shift stays between 1 and 31.
        const std::size_t at = lastStart - 31;
        return confirm(s, at, VELLUMARK_CANDIDATES(at) & (~0u << (i - at)));
    }
#undef VELLUMARK_CANDIDATES
    return npos;
}
#endif

std::size_t TNeedle::confirm(const char* s, std::size_t at, std::uint32_t bits) const {
    // Clearing the lowest set bit each time tries the candidates from left to right, so the first
    // match is the leftmost. Bits 10100 at 32 try 34, then 36.
    for (; bits != 0; bits &= bits - 1) {
        const std::size_t k = at + static_cast<std::size_t>(__builtin_ctz(bits));
        if (matchesAt(s + k))
            return k;
    }
    return npos;
}

std::size_t TNeedle::find(std::string_view haystack, std::size_t from) const {
    const std::size_t m = m_lower.size();
    const std::size_t n = haystack.size();
    // The length test comes first because n - m would wrap for a haystack shorter than the word.
    // Past this line from <= lastStart, so lastStart - i cannot wrap either.
    if (n < m || from > n - m)
        return npos;
    // An empty word matches at once; the code below needs m - 1 to be a valid index.
    if (m == 0)
        return from;
    const std::size_t lastStart = n - m;
    const char* const s = haystack.data();
    std::size_t i = from;
#if defined(__x86_64__)
    if (lastStart - i >= 31 && __builtin_cpu_supports("avx2"))
        return findAvx2(haystack, i);
#endif
#if defined(__SSE2__)
    // Sixteen starting positions at once: those whose first and last byte both fit the word's
    // (Wojciech Muła's filter), then a full comparison at each of them. Every load stays inside
    // the haystack: the positions left after the last whole block are taken by one more block
    // that ends at the last start and overlaps the ones done.
    if (lastStart - i >= 15) {
        const __m128i firstMask = _mm_set1_epi8(m_mask[0]);
        const __m128i firstByte = _mm_set1_epi8(m_lower[0]);
        const __m128i lastMask = _mm_set1_epi8(m_mask[m - 1]);
        const __m128i lastByte = _mm_set1_epi8(m_lower[m - 1]);
        auto candidates = [&](std::size_t at) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + m - 1));
            const __m128i hits = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, firstMask), firstByte),
                                               _mm_cmpeq_epi8(_mm_or_si128(b, lastMask), lastByte));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
        };
        for (; i + 15 <= lastStart; i += 16)
            if (const std::size_t k = confirm(s, i, candidates(i)); k != npos)
                return k;
        if (i <= lastStart) {
            const std::size_t at = lastStart - 15;
            // With lastStart 20 the loop covers 0 to 15, then this block starts at 5 and the shift
            // by 11 leaves starts 16 to 20.
            return confirm(s, at, candidates(at) & (~0u << (i - at)));
        }
        return npos;
    }
#endif
    // With SSE2, at most 15 starts reach this loop; without it, all of them do.
    for (; i <= lastStart; ++i)
        if (static_cast<char>(s[i] | m_mask[0]) == m_lower[0] && matchesAt(s + i))
            return i;
    return npos;
}

} // namespace vellumark
