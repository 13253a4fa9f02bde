/*
 * Checks the conversion of settings text to 32-bit integers with one table that drives both
 * functions. tryStrToInt reports whether the text is a number, and strToIntDef must agree with it
 * by returning either that number or the given default.
 */
#include "settings/Settings.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

using vellumark::strToIntDef;
using vellumark::tryStrToInt;

namespace {

struct TIntCase {
    std::string text;
    std::optional<std::int32_t> expected; // empty: not a number
};

TEST(StrToIntTest, AcceptsDecimalAndHexadecimalText) {
    // Decimal text must fit the signed range, but hexadecimal text may fill all 32 bits as a
    // pattern: $80000000 is INT_MIN, and -0xFFFFFFFF negates -1 to give 1. Leading zeros don't
    // count towards the width. Blanks and tabs may lead but not follow.
    const std::vector<TIntCase> cases = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-5", -5},
        {"-0", 0},
        {"007", 7},
        {"  12", 12},
        {"\t -3", -3},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"$2", 2},
        {"x1F", 31},
        {"X1f", 31},
        {"0x2", 2},
        {"0X2a", 42},
        {"+$A", 10},
        {"-0x10", -16},
        {" $7FFFFFFF", INT_MAX},
        {"$80000000", INT_MIN},
        {"0xFFFFFFFF", -1},
        {"-0xFFFFFFFF", 1},
        {"0x00000000FF", 255},
        {"0x100000000", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"$", std::nullopt},
        {"x", std::nullopt},
        {"0x", std::nullopt},
        {"-$", std::nullopt},
        {"two", std::nullopt},
        {"yes", std::nullopt},
        {"12 ", std::nullopt},
        {"1 2", std::nullopt},
        {"- 5", std::nullopt},
        {"+-5", std::nullopt},
        {"5x", std::nullopt},
        {"1.5", std::nullopt},
        {"00x5", std::nullopt},
        {"0x-5", std::nullopt},
        {"$G", std::nullopt},
        {"0b1", std::nullopt},
        {"\n5", std::nullopt},
        {"\xef\xbc\x95", std::nullopt},
        {std::string("5\0", 2), std::nullopt},
    };
    for (const TIntCase& c : cases) {
        SCOPED_TRACE("text '" + c.text + "'");
        std::int32_t value = 0;
        const bool valid = tryStrToInt(c.text, value);
        ASSERT_EQ(valid, c.expected.has_value());
        // The value is compared only after success; the test expects nothing of it after a
        // refusal.
        if (c.expected) {
            EXPECT_EQ(value, *c.expected);
        }
        // No row expects 12345, so getting it back can only mean the default.
        EXPECT_EQ(strToIntDef(c.text, 12345), c.expected.value_or(12345));
    }
}

} // namespace
