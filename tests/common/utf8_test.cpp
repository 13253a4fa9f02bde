/*
 * Runs isValidUtf8 over one table of byte strings, each paired with the verdict expected of it.
 */
#include "common/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using vellumark::isValidUtf8;

namespace {

TEST(Utf8, ValidAsTheWindowsDecoderTakesIt) {
    struct TCase {
        // Carries no length, so the bytes end at the first NUL and a row cannot hold one inside
        // its text.
        const char* bytes;
        bool valid;
    };
    // The last row puts its bad byte at offset 8, right after eight ASCII bytes.
    const TCase cases[] = {
        {"plain ASCII text, longer than eight bytes", true},
        {"\xC3\xBC", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xEF\xBF\xBE", true}, // a noncharacter is still a character
        {"\xC3", false},
        {"\x80", false},
        {"\xC0\x80", false},
        {"\xC1\xBF", false},
        {"\xE0\x80\x80", false},
        {"\xED\xA0\x80", false}, // a surrogate
        {"\xF0\x80\x80\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xF5\x80\x80\x80", false},
        {"\xE2\x82", false},
        {"\xE2\x82x", false},
        {"abcdefgh\xFF", false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
}

} // namespace
