// The integer reading against a reference written another way.
#include "settings/Settings.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Blanks, a sign, then decimal digits, or hex digits after $, x, X, 0x, 0X.
bool reference(std::string_view s, std::int32_t& out) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    // The sign comes before any hex prefix, so "-$10" is read as -16, while "$-10" fails at the
    // digit loop.
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Empty text, a lone sign and a bare prefix such as "0x" all end here, since at least one
    // digit is needed.
    if (i == s.size())
        return false;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d;
        const char c = s[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        // Tested after each digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit value cannot wrap, however long the text.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    if (base == 10) {
        // The decimal range is lopsided: "-2147483648" passes, "2147483648" does not. The negation
        // is done in 64 bits because +2147483648 has no 32-bit signed form.
        if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull)
            return false;
        out = negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v))
                       : static_cast<std::int32_t>(v);
        return true;
    }
    // Hex digits give a 32-bit pattern instead of a range-checked number: "$FFFFFFFF" is -1, and
    // "-$FFFFFFFF" is 1.
    const std::uint32_t bits = static_cast<std::uint32_t>(v);
    out = static_cast<std::int32_t>(negative ? 0u - bits : bits);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The start values differ, so two readers that both report success without storing a number
    // still fail the comparison.
    std::int32_t got = 12345, want = 54321;
    const bool ok = vellumark::tryStrToInt(text, got);
    const bool refOk = reference(text, want);
    if (ok != refOk || (ok && got != want))
        std::abort();
    if (vellumark::strToIntDef(text, 77) != (ok ? got : 77))
        std::abort();
    return 0;
}
