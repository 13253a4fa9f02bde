#include "capture/JsonLines.h"

#include "common/ControlText.h"
#include "common/Utf8.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellumark {

namespace {

// The bytes a JSON string cannot hold as they are, DEL, which a terminal should not get either,
// and those that start a UTF-8 sequence, which has to be checked.
constexpr std::array<bool, 256> kNotPlainJson = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c == 0x7F || c >= 0x80;
    return table;
}();

// The first byte from p on that is not plain JSON string text, or end. Most fields have none.
const char* skipPlainJson(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // As signed bytes, everything from 0x80 on is below 0x20 too.
        const __m128i odd =
            _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(odd))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    while (p < end && !kNotPlainJson[static_cast<unsigned char>(*p)])
        ++p;
    return p;
}

void appendByteValues(std::string& out, std::string_view bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ',';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
}

void appendUnicodeEscape(std::string& out, char32_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escape[] = {'\\',        'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
                           kHex[c & 15]};
    out.append(escape, sizeof escape);
}

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        appendUnicodeEscape(out, c);
    }
}

} // namespace

void appendJsonText(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* plain = p; // start of the bytes that go in as they are
    while ((p = skipPlainJson(p, end)) < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            const std::size_t n = utf8SequenceAt(std::string_view(p, static_cast<std::size_t>(end - p)));
            if (n == 0) {
                out.resize(start);
                appendByteValues(out, text);
                return;
            }
            const char32_t code = utf8CodePoint(std::string_view(p, n));
            if (!isC1Control(code) && !isBidiControl(code)) {
                p += n; // valid UTF-8 goes into a JSON string as it is
                continue;
            }
            // A control that a terminal would act on or that reorders the text: escaped, the
            // same string once decoded.
            out.append(plain, static_cast<std::size_t>(p - plain));
            appendUnicodeEscape(out, code);
            plain = p += n;
            continue;
        }
        out.append(plain, static_cast<std::size_t>(p - plain));
        appendEscape(out, c);
        plain = ++p;
    }
    out.append(plain, static_cast<std::size_t>(end - plain));
    out += '"';
}

void appendJsonNumberOrText(std::string& out, std::string_view text) {
    bool number = !text.empty() && text.size() <= 9 && (text[0] != '0' || text.size() == 1);
    for (std::size_t i = 0; number && i < text.size(); ++i)
        number = text[i] >= '0' && text[i] <= '9';
    if (number)
        out.append(text);
    else
        appendJsonText(out, text);
}

} // namespace vellumark
