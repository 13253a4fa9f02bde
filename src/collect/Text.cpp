#include "collect/Text.h"

#include <array>

namespace vellumark::collect {

namespace {

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The bytes a JSON string cannot hold as they are.
constexpr std::array<bool, 256> kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\';
    return table;
}();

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
        static constexpr char kHex[] = "0123456789abcdef";
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, sizeof escape);
    }
}

} // namespace

std::size_t utf8SequenceAt(std::string_view text) {
    if (text.empty())
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0; // no overlong forms
        else if (c == 0xED)
            high = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || p[1] < low || p[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!continuation(p[i]))
            return 0;
    return length;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8SequenceAt(text.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

void appendUtf8OrLatin1(std::string& out, std::string_view text) {
    std::size_t plain = 0; // start of the bytes that are copied as they are
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (const std::size_t n = utf8SequenceAt(text.substr(i))) {
            i += n;
            continue;
        }
        out.append(text.substr(plain, i - plain));
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        plain = ++i;
    }
    out.append(text.substr(plain));
}

void appendJsonText(std::string& out, std::string_view text) {
    if (!isValidUtf8(text)) {
        out += '[';
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i > 0)
                out += ',';
            out += std::to_string(static_cast<unsigned char>(text[i]));
        }
        out += ']';
        return;
    }
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!kNeedsEscape[c])
            continue; // valid UTF-8 goes into a JSON string as it is
        out.append(text.substr(plain, i - plain));
        appendEscape(out, c);
        plain = i + 1;
    }
    out.append(text.substr(plain));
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

} // namespace vellumark::collect
