#include "find/Needle.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

using vellumark::TNeedle;

namespace {

// The needle against a plain search, at every offset and length around the sixteen- and
// thirty-two-byte steps.
TEST(Needle, FindsWhatAPlainSearchFinds) {
    std::mt19937 random(3);
    const std::string alphabet = "aAbB:(\r\x80\xFF";
    for (int round = 0; round < 3000; ++round) {
        std::string haystack(random() % 70, ' ');
        for (char& c : haystack)
            c = alphabet[random() % alphabet.size()];
        std::string word(1 + random() % 5, ' ');
        for (char& c : word)
            c = alphabet[random() % alphabet.size()];
        auto lower = [](std::string s) {
            for (char& c : s)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            return s;
        };
        const bool expected = lower(haystack).find(lower(word)) != std::string::npos;
        ASSERT_EQ(TNeedle(word).occursIn(haystack), expected) << haystack << " / " << word;
        // A search that starts further on, as the filter's pass over an entry's fields goes on
        // from one occurrence to the next.
        const std::size_t from = random() % (haystack.size() + 2);
        ASSERT_EQ(TNeedle(word).find(haystack, from), lower(haystack).find(lower(word), from))
            << haystack << " / " << word << " from " << from;
    }
    // A hit in the last position that a sixteen-byte load could reach, and one just after it.
    const std::string tail = std::string(40, 'x') + "Needle";
    for (std::size_t cut = 0; cut <= 6; ++cut)
        EXPECT_EQ(TNeedle("needle").occursIn(std::string_view(tail).substr(0, tail.size() - cut)), cut == 0);
}

} // namespace
