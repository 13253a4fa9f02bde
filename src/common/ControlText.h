#pragma once

#include "common/Utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellumark {

// The characters of a sender's text that a terminal or a text view does not just show: control
// characters, and those that reorder the text around them. Every output that people read picks
// its form of them here: the text logs (Save log, the collector's --log and syslog forms) below,
// JSON Lines in collect/Text.cpp, the window in common/ShownText.h.

// U+0080-U+009F: the C1 controls (CSI, OSC, NEL among them), in UTF-8 two bytes, C2 80 to C2 9F.
constexpr bool isC1Control(char32_t c) {
    return c >= 0x80 && c <= 0x9F;
}

// The bidirectional controls, which reorder what follows them: ALM (U+061C), LRM and RLM
// (U+200E, U+200F), the embeddings and overrides LRE to RLO (U+202A-U+202E) and the isolates LRI
// to PDI (U+2066-U+2069).
constexpr bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// The character of a well-formed UTF-8 sequence of n bytes (n as utf8SequenceAt gives it).
inline char32_t utf8CodePoint(std::string_view sequence) {
    const auto* p = reinterpret_cast<const unsigned char*>(sequence.data());
    switch (sequence.size()) {
    case 1:
        return p[0];
    case 2:
        return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
        return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
        return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
               (p[3] & 0x3F);
    }
}

// Whether a text log keeps a CR that ends the text: the last field of a log line ends with the
// CR of a line that arrived with CR LF, and the log line's own CR LF follows it.
enum class TFinalCr : std::uint8_t { Escaped, Kept };

namespace controltext {

// The bytes that may start a control character of a text log: C0 but TAB, DEL, and C2, the first
// byte of a C1 control in UTF-8.
inline constexpr std::array<bool, 256> kMayStartControl = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = (c < 0x20 && c != '\t') || c == 0x7F || c == 0xC2;
    return table;
}();

// Whether the eight bytes at p are all printable ASCII (0x20 to 0x7E): none of them is a control
// character, nor the start of one.
inline bool printableAscii(const char* p) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t del = w ^ (0x7F * kOnes);
    // A byte from 0x80 on, below 0x20, or 0x7F sets its high bit in one of the three terms.
    return ((w | ((w - 0x20 * kOnes) & ~w) | ((del - kOnes) & ~del)) & kHigh) == 0;
}

// The first place from `at` on where a byte is not printable ASCII (0x20 to 0x7E), or
// text.size(): sixteen bytes at a time where the processor has SSE2, else eight. Most text is
// printable ASCII throughout.
inline std::size_t skipPrintableAscii(std::string_view text, std::size_t at) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; text.size() - at >= 16; at += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        // As signed bytes, everything from 0x80 on is below 0x20 too.
        const __m128i odd = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del));
        if (const int mask = _mm_movemask_epi8(odd))
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (text.size() - at >= 8 && printableAscii(text.data() + at))
        at += 8;
    while (at < text.size() && text[at] >= 0x20 && text[at] < 0x7F)
        ++at;
    return at;
}

// How many bytes the control character at `at` takes in text; 0 when none starts there.
inline std::size_t controlAt(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (!kMayStartControl[c])
        return 0;
    if (c != 0xC2)
        return 1;
    const bool c1 = at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9F &&
                    static_cast<unsigned char>(text[at + 1]) >= 0x80; // C2 80 to C2 9F: U+0080 to U+009F
    return c1 ? 2 : 0;
}

} // namespace controltext

// Writes the bytes of out from `start` on as a text log line holds a sender's text, in place:
// every control character as '#' and the three octal digits of its value, as rsyslog writes them
// (ESC as #033, U+009B as #233). The control characters are the bytes below 0x20 but TAB, the
// byte 0x7F, and the C1 controls U+0080-U+009F wherever they stand as a well-formed UTF-8 sequence
// (a UTF-8 terminal reads them so whatever the bytes around them); a byte 0x80-0x9F on its own is
// no UTF-8 and stays, as do the other bytes. With TFinalCr::Kept a CR at the very end stays as
// it is. Text without control characters is only read.
inline void escapeLogTextFrom(std::string& out, std::size_t start, TFinalCr finalCr) {
    std::size_t end = out.size();
    if (finalCr == TFinalCr::Kept && end > start && out[end - 1] == '\r')
        --end; // that CR stays where it is
    const std::string_view text = std::string_view(out).substr(0, end);
    std::size_t grow = 0;
    for (std::size_t i = controltext::skipPrintableAscii(text, start); i < end;
         i = controltext::skipPrintableAscii(text, i)) {
        const std::size_t n = controltext::controlAt(text, i);
        grow += n > 0 ? 4 - n : 0;
        i += n > 0 ? n : 1;
    }
    if (grow == 0)
        return;
    // From the back, so that every byte moves once and none is overwritten before it is read.
    // Going backwards, a byte 0x80-0x9F is the second byte of a C1 control exactly when the byte
    // before it is C2: C2 is never the second byte of a sequence itself.
    const std::size_t oldSize = out.size();
    out.resize(oldSize + grow);
    std::size_t to = out.size();
    if (end < oldSize)
        out[--to] = '\r';
    for (std::size_t from = end; from > start;) {
        const auto c = static_cast<unsigned char>(out[--from]);
        const bool c1 =
            c >= 0x80 && c <= 0x9F && from > start && static_cast<unsigned char>(out[from - 1]) == 0xC2;
        if (!c1 && !((c < 0x20 && c != '\t') || c == 0x7F)) {
            out[--to] = static_cast<char>(c);
            continue;
        }
        if (c1)
            --from; // the C2
        to -= 4;
        out[to] = '#';
        out[to + 1] = static_cast<char>('0' + (c >> 6));
        out[to + 2] = static_cast<char>('0' + ((c >> 3) & 7));
        out[to + 3] = static_cast<char>('0' + (c & 7));
    }
}

// Appends text as a text log line holds it (escapeLogTextFrom).
inline void appendLogText(std::string& out, std::string_view text, TFinalCr finalCr = TFinalCr::Escaped) {
    // Most text is printable ASCII, a message of a CR LF line but for its last byte: appended as
    // it is. Otherwise the escapes start where that part ends.
    const std::size_t plain = controltext::skipPrintableAscii(text, 0);
    const std::size_t start = out.size();
    out.append(text);
    if (plain == text.size() ||
        (finalCr == TFinalCr::Kept && plain + 1 == text.size() && text[plain] == '\r'))
        return;
    escapeLogTextFrom(out, start + plain, finalCr);
}

} // namespace vellumark
