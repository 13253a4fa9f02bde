/*
 * Turns 8-bit text into valid UTF-8, copying runs of ASCII and well-formed sequences in one piece
 * and re-encoding only the stray bytes between them.
 */
#include "collect/Text.h"

#include "common/Utf8.h"

namespace vellumark::collect {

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
        // A stray 0xE9 becomes 0xC3 0xA9: its top two bits, then its low six.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
        plain = ++i;
    }
    out.append(text.substr(plain));
}

} // namespace vellumark::collect
