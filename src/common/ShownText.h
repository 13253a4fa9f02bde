#pragma once

#include "common/Utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark {

// How the window shows bytes that name no character set, every text (a row's line, a call stack,
// a message) decoded on its own. The window's decoding (app/Text.cpp) asks these rules what to
// decode and how, and the filter finds its words in the bytes by the same rules, without
// decoding them.
//
// - Valid UTF-8 shows as UTF-8; any other text as Latin-1, one character for every byte.
// - A UTF-8 text that starts with a byte-order mark shows without it (one: a second shows as
//   U+FEFF). In Latin-1 those three bytes are three characters, and a byte-order mark after the
//   start is a character in either.
// - A CR LF shows as a line break and a CR of no pair as nothing: no CR shows. Both decodings
//   keep a CR one character of its own, so the CRs may go before or after decoding; but the
//   decoding and the byte-order mark are decided on the bytes with their CRs ("\xC3\r\xB6" is
//   not UTF-8, "\r\xEF\xBB\xBF" does not start with a byte-order mark).

enum class TTextEncoding : std::uint8_t { Utf8, Latin1 };

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

inline TTextEncoding shownEncoding(std::string_view bytes) {
    return isValidUtf8(bytes) ? TTextEncoding::Utf8 : TTextEncoding::Latin1;
}

// How many leading bytes show as nothing in the given decoding: the byte-order mark of UTF-8.
inline std::size_t hiddenPrefix(std::string_view bytes, TTextEncoding encoding) {
    return encoding == TTextEncoding::Utf8 && bytes.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0;
}

// A text as the decoding sees it: its encoding, and the bytes that become characters.
struct TShownBytes {
    TTextEncoding encoding;
    std::string_view bytes;
};

inline TShownBytes shownBytes(std::string_view text) {
    const TTextEncoding encoding = shownEncoding(text);
    return {encoding, text.substr(hiddenPrefix(text, encoding))};
}

// Whether a CR stands anywhere but right before a LF. Only then does the text as shown differ
// from the bytes in a way that a word without CR and LF can see.
inline bool hasLoneCr(std::string_view text) {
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

// The bytes with every CR taken out, as they show.
inline void assignWithoutCr(std::string& out, std::string_view text) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t from = 0;;) {
        const std::size_t cr = text.find('\r', from);
        out.append(text.substr(from, cr - from)); // to the end when there is no CR left
        if (cr == std::string_view::npos)
            return;
        from = cr + 1;
    }
}

// The bytes that show as the characters of a UTF-8 text in a Latin-1 text; none when one of them
// lies beyond U+00FF. The text is valid UTF-8.
inline std::optional<std::string> latin1Of(std::string_view utf8) {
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

} // namespace vellumark
