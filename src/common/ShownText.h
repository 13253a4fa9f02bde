#pragma once

#include "common/ControlText.h"
#include "common/Utf8.h"

#include <array>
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
// - A control character that a terminal or a text view would act on shows as a visible stand-in:
//   a C0 control but TAB, LF and CR, and DEL, as its control picture (ESC as U+241B, DEL as
//   U+2421); a C1 control or a bidirectional control (common/ControlText.h) as its code in angle
//   brackets, "<U+202E>". In Latin-1 the bytes 0x80-0x9F are the C1 controls. A LF stays a line
//   break.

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

// What a character that the window does not show as itself shows as (CR aside, which shows as
// nothing), appended as UTF-8; false when it shows as itself.
inline bool appendShownControl(std::string& out, char32_t c) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
        const char32_t picture = c == 0x7F ? 0x2421 : 0x2400 + c;
        out += static_cast<char>(0xE0 | (picture >> 12));
        out += static_cast<char>(0x80 | ((picture >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (picture & 0x3F));
        return true;
    }
    if (!isC1Control(c) && !isBidiControl(c))
        return false;
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char code[] = {
        '<', 'U', '+', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15], '>'};
    out.append(code, sizeof code);
    return true;
}

namespace shown {

// The bytes that may start a character shown by a stand-in, in each decoding: the controls of
// ASCII, and in Latin-1 the C1 controls, in UTF-8 the first bytes of theirs and of the
// bidirectional controls (C2, D8, E2).
inline constexpr auto kMayStartControl = [] {
    std::array<std::array<bool, 256>, 2> table{};
    for (int c = 0; c < 256; ++c) {
        const bool ascii = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
        table[0][static_cast<std::size_t>(c)] = ascii || c == 0xC2 || c == 0xD8 || c == 0xE2;
        table[1][static_cast<std::size_t>(c)] = ascii || (c >= 0x80 && c <= 0x9F);
    }
    return table;
}();
static_assert(static_cast<int>(TTextEncoding::Utf8) == 0 && static_cast<int>(TTextEncoding::Latin1) == 1);

} // namespace shown

// Whether the bytes, in the decoding given, hold a character that shows by a stand-in
// (appendShownControl). The bytes of a UTF-8 decoding are valid UTF-8. Every stand-in of UTF-8
// holds a byte that is one in Latin-1, so bytes without one in Latin-1 have none in either.
inline bool holdsShownControl(std::string_view bytes, TTextEncoding encoding) {
    const auto& mayStart = shown::kMayStartControl[static_cast<std::size_t>(encoding)];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Eight printable ASCII bytes at a time: the common case.
        while (bytes.size() - i >= 8 && controltext::printableAscii(bytes.data() + i))
            i += 8;
        if (i == bytes.size())
            break;
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (!mayStart[c])
            continue;
        if (c < 0x80 || encoding == TTextEncoding::Latin1)
            return true;
        const std::size_t n = utf8SequenceAt(bytes.substr(i));
        if (n == 0)
            continue; // not UTF-8 after all: no character of that decoding starts here
        const char32_t code = utf8CodePoint(bytes.substr(i, n));
        if (isC1Control(code) || isBidiControl(code))
            return true;
    }
    return false;
}

// The text as the window shows it, as UTF-8: decoded, without its hidden prefix and its CRs,
// every control that shows by a stand-in replaced by it.
inline void appendShownUtf8(std::string& out, std::string_view text) {
    const TShownBytes shown = shownBytes(text);
    const std::string_view bytes = shown.bytes;
    const bool latin1 = shown.encoding == TTextEncoding::Latin1;
    std::size_t plain = 0; // the start of the bytes that are copied as they are
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80 && c != '\r' && !shown::kMayStartControl[0][c]) {
            ++i;
            continue;
        }
        const std::size_t n = c < 0x80 || latin1 ? 1 : utf8SequenceAt(bytes.substr(i));
        const char32_t code = n == 1 ? c : utf8CodePoint(bytes.substr(i, n));
        if (c != '\r' && !latin1 && c >= 0x80 && !isC1Control(code) && !isBidiControl(code)) {
            i += n; // a UTF-8 character that shows as itself
            continue;
        }
        out.append(bytes.substr(plain, i - plain));
        if (c != '\r' && !appendShownControl(out, code)) {
            out += static_cast<char>(0xC0 | (c >> 6)); // a Latin-1 character, in UTF-8
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        i += n;
        plain = i;
    }
    out.append(bytes.substr(plain));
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
