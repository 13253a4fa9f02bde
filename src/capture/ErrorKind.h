#pragma once

#include "common/AsciiText.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vellumark {

// What an entry's ErrorType says it is. Every place that treats kinds apart (red rows, showing
// kinds, the next-error command, a collector's severity) asks errorKindOf.
enum class TErrorKind { Error, Warning, Notice, Other };

// "Error", "Parse" and "Core-error" are errors, "Warning" and "Core-warning" warnings, "Notice" a
// notice, compared without regard to ASCII case and with a trailing CR (a report sent with CR LF
// line ends) ignored; anything else is Other.
inline TErrorKind errorKindOf(std::string_view errorType);
// Whether the type is "Core-error", by the same rules: the one error that a collector gives a
// severity of its own.
inline bool isCoreError(std::string_view errorType);

namespace errorkind {

// A kind's name as two little-endian words, with the bits that ASCII case changes (0x20, at letters
// only) cleared, so that one OR and one compare per word tell whether a type is that name.
struct TKindName {
    std::size_t length;
    TErrorKind kind;
    std::uint64_t folded[2] = {0, 0};
    std::uint64_t caseBits[2] = {0, 0};

    constexpr TKindName(std::string_view text, TErrorKind k) : length(text.size()), kind(k) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = asciiLower(text[i]);
            const bool letter = c >= 'a' && c <= 'z';
            folded[i / 8] |= std::uint64_t(static_cast<unsigned char>(c)) << (8 * (i % 8));
            if (letter)
                caseBits[i / 8] |= std::uint64_t(0x20) << (8 * (i % 8));
        }
    }

    // Whether the N bytes at p (N == length) are this name; N is known when this is compiled, so
    // the loop becomes a few loads.
    template <std::size_t N> bool matches(const char* p) const {
        std::uint64_t word[2] = {0, 0};
        for (std::size_t i = 0; i < N; ++i)
            word[i / 8] |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * (i % 8));
        return (word[0] | caseBits[0]) == folded[0] && (word[1] | caseBits[1]) == folded[1];
    }
};

inline constexpr TKindName kError{"Error", TErrorKind::Error};
inline constexpr TKindName kParse{"Parse", TErrorKind::Error};
inline constexpr TKindName kCoreError{"Core-error", TErrorKind::Error};
inline constexpr TKindName kWarning{"Warning", TErrorKind::Warning};
inline constexpr TKindName kCoreWarning{"Core-warning", TErrorKind::Warning};
inline constexpr TKindName kNotice{"Notice", TErrorKind::Notice};

// The type without the CR that a report sent with CR LF line ends leaves on it.
constexpr std::string_view withoutCr(std::string_view errorType) {
    if (errorType.ends_with('\r'))
        errorType.remove_suffix(1);
    return errorType;
}

// The kind of a type of exactly N bytes, among the names of that length.
template <std::size_t N, const TKindName&... names> TErrorKind kindOfLength(const char* p) {
    static_assert(((names.length == N) && ...));
    TErrorKind kind = TErrorKind::Other;
    (void)((names.template matches<N>(p) ? (kind = names.kind, true) : false) || ...);
    return kind;
}

} // namespace errorkind

inline TErrorKind errorKindOf(std::string_view errorType) {
    using namespace errorkind;
    errorType = withoutCr(errorType);
    // Every entry asks once, as it is stored: the length rules out all names but one or two.
    const char* p = errorType.data();
    switch (errorType.size()) {
    case kError.length:
        return kindOfLength<kError.length, kError, kParse>(p);
    case kNotice.length:
        return kindOfLength<kNotice.length, kNotice>(p);
    case kWarning.length:
        return kindOfLength<kWarning.length, kWarning>(p);
    case kCoreError.length:
        return kindOfLength<kCoreError.length, kCoreError>(p);
    case kCoreWarning.length:
        return kindOfLength<kCoreWarning.length, kCoreWarning>(p);
    default:
        return TErrorKind::Other;
    }
}

inline bool isCoreError(std::string_view errorType) {
    using namespace errorkind;
    errorType = withoutCr(errorType);
    return errorType.size() == kCoreError.length && kCoreError.matches<kCoreError.length>(errorType.data());
}

} // namespace vellumark
