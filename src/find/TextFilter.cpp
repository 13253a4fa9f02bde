#include "find/TextFilter.h"

#include "common/AsciiText.h"
#include "common/Utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vellumark {

namespace {

bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The characters of UTF-8 text as Latin-1 bytes; none when one lies beyond U+00FF. The text is
// valid UTF-8 (it comes from the window's own text).
std::optional<std::string> latin1Of(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a CR stands anywhere but right before a LF. Only then does the text as shown differ
// from the bytes in a way that a word without CR and LF can see.
bool hasLoneCr(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(end - p));
        if (!cr)
            return false;
        p = static_cast<const char*>(cr) + 1;
        if (p == end || *p != '\n')
            return true;
    }
    return false;
}

void assignWithoutCr(std::string& out, std::string_view text) {
    out.clear();
    for (const char c : text)
        if (c != '\r')
            out += c;
}

// The bytes of the fields the window shows, in one view when they lie side by side (as the list
// keeps them).
std::optional<std::string_view> sideBySideFields(const TErrorEntryView& entry) {
    const auto fields = viewsOf<kShownFields>(entry);
    for (std::size_t f = 1; f < fields.size(); ++f)
        if (fields[f - 1].data() + fields[f - 1].size() != fields[f].data())
            return std::nullopt;
    return std::string_view(
        fields.front().data(),
        static_cast<std::size_t>(fields.back().data() + fields.back().size() - fields.front().data()));
}

} // namespace

// --- the needle ----------------------------------------------------------------------------

TNeedle::TNeedle(std::string_view bytes) : m_lower(bytes.size(), '\0'), m_mask(bytes.size(), '\0') {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        m_lower[i] = asciiLower(bytes[i]);
        m_mask[i] = isAsciiLetter(bytes[i]) ? '\x20' : '\0';
    }
}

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
    for (; i + 31 <= lastStart; i += 32)
        if (const std::size_t k = confirm(s, i, VELLUMARK_CANDIDATES(i)); k != npos)
            return k;
    if (i <= lastStart) {
        const std::size_t at = lastStart - 31;
        return confirm(s, at, VELLUMARK_CANDIDATES(at) & (~0u << (i - at)));
    }
#undef VELLUMARK_CANDIDATES
    return npos;
}
#endif

std::size_t TNeedle::confirm(const char* s, std::size_t at, std::uint32_t bits) const {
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
    if (n < m || from > n - m)
        return npos;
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
            return confirm(s, at, candidates(at) & (~0u << (i - at)));
        }
        return npos;
    }
#endif
    for (; i <= lastStart; ++i)
        if (static_cast<char>(s[i] | m_mask[0]) == m_lower[0] && matchesAt(s + i))
            return i;
    return npos;
}

bool fieldsHoldLoneCr(const TErrorEntryView& entry) {
    // A field's CR before the next field's LF counts as lone, as it is in the row. The list keeps
    // the fields side by side: one pass over all of them then serves, as a CR at the end of a
    // field is one that no word within the field can cross.
    if (const std::optional<std::string_view> all = sideBySideFields(entry))
        return hasLoneCr(*all);
    const auto fields = viewsOf<kShownFields>(entry);
    return std::any_of(fields.begin(), fields.end(), [](std::string_view field) { return hasLoneCr(field); });
}

// --- the filter ----------------------------------------------------------------------------

TTextFilter::TTextFilter(std::vector<std::string> words) {
    for (std::string& word : words) {
        if (word.empty())
            continue;
        Word w;
        w.utf8 = TNeedle(word);
        w.ascii = isAscii(word);
        if (!w.ascii)
            if (const std::optional<std::string> latin1 = latin1Of(word))
                w.latin1 = TNeedle(*latin1);
        w.carriageReturn = word.find('\r') != std::string::npos;
        w.lineFeed = word.find('\n') != std::string::npos;
        w.withinField = w.ascii && word.find_first_of("[]():\r\n") == std::string::npos;
        m_needles.push_back(std::move(w));
        m_words.push_back(std::move(word));
    }
}

bool TTextFilter::narrows(const TTextFilter& wider) const {
    return std::all_of(wider.m_words.begin(), wider.m_words.end(), [&](const std::string& w) {
        return std::any_of(m_words.begin(), m_words.end(),
                           [&](const std::string& mine) { return TNeedle(w).occursIn(mine); });
    });
}

void TTextFilter::Matcher::Haystack::reset(std::string_view text, bool decodedAlone) {
    bytes = text;
    decodedWhole = decodedAlone;
    loneCr = utf8 = -1;
    stripped = false;
}

bool TTextFilter::Matcher::Haystack::holds(const Word& word) {
    const TNeedle* needle = &word.utf8;
    bool skipBom = false;
    if (!word.ascii) {
        // An ASCII word reads the same in either decoding; another needs the one the window
        // chooses for this text. Decoded on its own, the text loses a leading byte-order mark.
        if (utf8 < 0)
            utf8 = isValidUtf8(bytes) ? 1 : 0;
        if (utf8 == 1)
            skipBom = decodedWhole && bytes.starts_with(kUtf8Bom);
        else if (word.latin1)
            needle = &*word.latin1;
        else
            return false;
    }
    if (loneCr < 0)
        loneCr = hasLoneCr(bytes) ? 1 : 0;
    std::string_view text = bytes;
    if (loneCr == 1 || word.lineFeed) {
        if (!stripped) {
            assignWithoutCr(withoutCr, bytes);
            stripped = true;
        }
        text = withoutCr;
    }
    if (skipBom)
        text.remove_prefix(kUtf8Bom.size());
    return needle->occursIn(text);
}

std::optional<bool> TTextFilter::Matcher::withinFields(const TNeedle& needle, const TErrorEntryView& entry) {
    // The list keeps an entry's fields side by side. An occurrence that does not cross from one
    // into the next is an occurrence in the row or in its stack.
    const std::optional<std::string_view> sideBySide = sideBySideFields(entry);
    if (!sideBySide)
        return std::nullopt;
    const std::string_view all = *sideBySide;
    // Where each field but the last ends: an occurrence across one of them is in no field.
    const auto fields = viewsOf<kShownFields>(entry);
    std::array<std::size_t, fields.size() - 1> ends;
    for (std::size_t f = 0; f + 1 < fields.size(); ++f)
        ends[f] = static_cast<std::size_t>(fields[f].data() + fields[f].size() - all.data());
    for (std::size_t at = needle.find(all); at != TNeedle::npos; at = needle.find(all, at + 1)) {
        const std::size_t end = at + needle.size();
        if (std::none_of(ends.begin(), ends.end(), [&](std::size_t e) { return at < e && e < end; }))
            return true;
    }
    // The bytes as stored hold no occurrence. As shown they hold none either, unless a CR that
    // the window drops stands inside a field.
    if (m_fieldsLoneCr < 0)
        m_fieldsLoneCr = fieldsHoldLoneCr(entry) ? 1 : 0;
    if (m_fieldsLoneCr == 1)
        return std::nullopt;
    return false;
}

bool TTextFilter::Matcher::test(const TErrorEntryView& entry, std::uint32_t count) {
    if (m_filter.m_needles.empty())
        return true;
    bool lineBuilt = false;
    if (count > 1) {
        m_suffix = "(\xC3\x97";
        m_suffix += std::to_string(count);
        m_suffix += ')';
    }
    for (const Word& word : m_filter.m_needles) {
        if (word.carriageReturn)
            return false;
        if (count > 1 && word.utf8.occursIn(m_suffix))
            continue;
        if (word.withinField) {
            if (const std::optional<bool> found = withinFields(word.utf8, entry)) {
                if (!*found)
                    return false;
                continue;
            }
        }
        if (!lineBuilt) {
            m_lineBytes.clear();
            appendDisplayLine(m_lineBytes, entry);
            m_line.reset(m_lineBytes, false);
            m_stack.reset(entry.CallStack, true);
            lineBuilt = true;
        }
        if (!m_line.holds(word) && !m_stack.holds(word))
            return false;
    }
    return true;
}

} // namespace vellumark
