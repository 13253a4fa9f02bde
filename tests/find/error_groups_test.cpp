#include "find/ErrorGroups.h"

#include "support/Reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

using vellumark::TErrorDetails;
using vellumark::TErrorGroups;
using vellumark::TErrorList;
using vellumark::testing::record;

namespace {

TEST(ErrorGroups, TheFourKeyFieldsDecideAndNothingElse) {
    const TErrorDetails base = record("Notice", "/www/x.php3", "5", "Uninitialized variable");
    struct TCase {
        const char* name;
        TErrorDetails other;
        bool same;
    };
    const TCase cases[] = {
        {"another time, sender and stack",
         record("Notice", "/www/x.php3", "5", "Uninitialized variable", "f (/www/y at line 2)\r\n",
                "06/10/1999 20:00"),
         true},
        {"another kind", record("Warning", "/www/x.php3", "5", "Uninitialized variable"), false},
        {"another file", record("Notice", "/www/y.php3", "5", "Uninitialized variable"), false},
        {"another line", record("Notice", "/www/x.php3", "6", "Uninitialized variable"), false},
        {"a CR after the line", record("Notice", "/www/x.php3", "5\r", "Uninitialized variable"), false},
        {"another message", record("Notice", "/www/x.php3", "5", "Uninitialized variable!"), false},
        {"kind in another case", record("notice", "/www/x.php3", "5", "Uninitialized variable"), false},
        // The same bytes, cut between other fields.
        {"bytes moved from file to line", record("Notice", "/www/x.php", "35", "Uninitialized variable"),
         false},
        {"bytes moved from kind to file", record("Notic", "e/www/x.php3", "5", "Uninitialized variable"),
         false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TErrorList list;
        list.finish(base);
        list.finish(c.other);
        TErrorGroups groups(list);
        EXPECT_TRUE(groups.add(0).created);
        const TErrorGroups::TJoined second = groups.add(1);
        EXPECT_EQ(second.created, !c.same);
        EXPECT_EQ(second.group, c.same ? 0u : 1u);
        EXPECT_EQ(groups.size(), c.same ? 1u : 2u);
        EXPECT_EQ(vellumark::sameReport(list.entry(0), list.entry(1)), c.same);
        if (c.same) {
            EXPECT_EQ(vellumark::reportHash(list.entry(0)), vellumark::reportHash(list.entry(1)));
        }
    }
}

TEST(ErrorGroups, GroupsKeepTheOrderOfTheirFirstEntryAndCountTheRest) {
    // 30,000 entries in 3,000 groups, interleaved: the table grows several times on the way.
    constexpr int kGroups = 3000;
    constexpr int kRounds = 10;
    TErrorList list;
    for (int round = 0; round < kRounds; ++round)
        for (int g = 0; g < kGroups; ++g)
            list.finish(record("Warning", "/www/g" + std::to_string(g) + ".php3", std::to_string(g % 7),
                               "Division by zero", "", "t" + std::to_string(round)));
    TErrorGroups groups(list);
    for (std::uint32_t e = 0; e < list.count(); ++e) {
        const TErrorGroups::TJoined joined = groups.add(e);
        ASSERT_EQ(joined.group, e % kGroups);
        ASSERT_EQ(joined.created, e < kGroups);
    }
    ASSERT_EQ(groups.size(), static_cast<std::size_t>(kGroups));
    for (std::uint32_t g = 0; g < kGroups; ++g) {
        EXPECT_EQ(groups[g].first, g);
        EXPECT_EQ(groups[g].latest, g + (kRounds - 1) * kGroups);
        EXPECT_EQ(groups[g].count, static_cast<std::uint32_t>(kRounds));
        EXPECT_EQ(groups.find(list.entry(g + 2 * kGroups)), g);
    }
    TErrorList other;
    other.finish(record("Warning", "/www/none.php3", "1", "Division by zero"));
    EXPECT_EQ(groups.find(other.entry(0)), TErrorGroups::kNoGroup);
    EXPECT_LE(groups.memoryBytes(), static_cast<std::size_t>(kGroups) * 48);

    groups.clear();
    EXPECT_EQ(groups.size(), 0u);
    EXPECT_EQ(groups.find(list.entry(0)), TErrorGroups::kNoGroup);
    EXPECT_TRUE(groups.add(5).created);
    EXPECT_EQ(groups[0].first, 5u);
}

// Built over several threads, the groups are those that adding the entries one by one makes: the
// same order, first and newest entries and counts, and an index that finds every report and takes
// further entries. Reports repeat near each other and far apart, and some differ from others in
// one key field only; there are groups enough to fill the table to almost three quarters, so that
// searches run past the ends of the ranges that the threads fill.
TEST(ErrorGroups, BuiltOverSeveralThreadsAsAddedOneByOne) {
    constexpr int kEntries = 136'000;
    TErrorList list;
    std::mt19937 random(23);
    const char* kinds[] = {"Warning", "Notice", "Error"};
    for (int e = 0; e < kEntries; ++e) {
        const unsigned pick = random() % 10;
        if (pick < 2) {
            // One of a few hundred reports, anywhere in the list.
            const unsigned r = random() % 400;
            list.finish(record(kinds[r % 3], "/www/often" + std::to_string(r % 40) + ".php3",
                               std::to_string(r), "Division by zero", "f (/www/a.php3 at line 1)\r\n",
                               "t" + std::to_string(e)));
        } else if (pick < 3 && e > 0) {
            // The report of an entry a little before.
            const vellumark::TErrorEntryView before =
                list.entry(list.count() - 1 - random() % std::min<std::size_t>(50, list.count()));
            list.finish(record(std::string(before.ErrorType), std::string(before.FileName),
                               std::string(before.LineNumber), std::string(before.ErrorMessage)));
        } else {
            list.finish(record(kinds[e % 3], "/www/once.php3", std::to_string(e % 97),
                               "Undefined variable $v" + std::to_string(e)));
        }
    }
    const std::uint32_t n = list.count();
    std::vector<std::uint32_t> tags(n);
    for (std::uint32_t e = 0; e < n; ++e)
        tags[e] = TErrorGroups::tagOf(list.entry(e));
    TErrorGroups oneByOne(list);
    std::vector<std::uint32_t> groupOf(n);
    for (std::uint32_t e = 0; e < n; ++e)
        groupOf[e] = oneByOne.add(e).group;
    // Near three quarters of the table's slots.
    ASSERT_GT(oneByOne.size(), 90'000u);
    ASSERT_LT(oneByOne.size(), 98'000u);
    // Two entries that arrive after the groups are built: an old report again, and a new one.
    const vellumark::TErrorEntryView old = list.entry(n - 7);
    list.finish(record(std::string(old.ErrorType), std::string(old.FileName), std::string(old.LineNumber),
                       std::string(old.ErrorMessage)));
    list.finish(record("Notice", "/www/new.php3", "1", "Undefined variable $v"));

    for (const unsigned threads : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        TErrorGroups built(list);
        built.add(n + 1); // dropped by build
        built.build(n, tags.data(), threads);
        ASSERT_EQ(built.size(), oneByOne.size());
        for (std::size_t g = 0; g < built.size(); ++g) {
            ASSERT_EQ(built[g].first, oneByOne[g].first) << g;
            ASSERT_EQ(built[g].latest, oneByOne[g].latest) << g;
            ASSERT_EQ(built[g].count, oneByOne[g].count) << g;
        }
        for (std::uint32_t e = 0; e < n; ++e)
            ASSERT_EQ(built.find(list.entry(e)), groupOf[e]) << e;
        EXPECT_EQ(built.find(list.entry(n + 1)), TErrorGroups::kNoGroup);
        EXPECT_LE(built.memoryBytes(), oneByOne.memoryBytes());

        const TErrorGroups::TJoined joined = built.add(n);
        EXPECT_FALSE(joined.created);
        EXPECT_EQ(joined.group, groupOf[n - 7]);
        EXPECT_EQ(built[joined.group].latest, n);
        EXPECT_EQ(built[joined.group].count, oneByOne[joined.group].count + 1);
        const TErrorGroups::TJoined fresh = built.add(n + 1);
        EXPECT_TRUE(fresh.created);
        EXPECT_EQ(fresh.group, oneByOne.size());
        EXPECT_EQ(built.find(list.entry(n + 1)), fresh.group);
    }
}

// Messages built to defeat a hash whose multiplications take an input word against a constant in
// one operand, or mask both operands with the same running value. Every family must spread.
TEST(ErrorGroups, CraftedMessagesDoNotShareAHash) {
    const auto word = [](std::uint64_t w) {
        std::string bytes(8, '\0');
        std::memcpy(bytes.data(), &w, 8);
        return bytes;
    };
    // Words XORed into the operands of older versions of the hash.
    constexpr std::uint64_t kOld1 = 0xE7037ED1A0B428DBull;
    constexpr std::uint64_t kOld2 = 0x8EBC6AF09C88C6E3ull;
    constexpr int kMessages = 2000;
    std::vector<std::pair<const char*, std::vector<std::string>>> families(3);
    families[0].first = "16 bytes, the first word against the last block's constant";
    families[1].first = "32 bytes, the first word against a full block's constant";
    families[2].first = "16-byte blocks, each one as it is or its words swapped across the constant";
    for (int i = 0; i < kMessages; ++i) {
        families[0].second.push_back(word(kOld2) + word(0x1000 + i));
        families[1].second.push_back(word(kOld1) + word(0x1000 + i) + std::string(16, 'x'));
        std::string blocks;
        for (int bit = 0; bit < 11; ++bit) {
            const std::uint64_t x = 0x2000 + bit;
            const std::uint64_t y = 0x3000 + bit;
            blocks += (i >> bit & 1) != 0 ? word(y ^ kOld1) + word(x ^ kOld1) : word(x) + word(y);
        }
        families[2].second.push_back(blocks + "!");
    }
    for (const auto& [name, messages] : families) {
        SCOPED_TRACE(name);
        TErrorList list;
        for (const std::string& message : messages)
            list.finish(record("Warning", "/www/x.php3", "5", message));
        std::set<std::uint64_t> hashes;
        std::set<std::uint32_t> tags;
        for (std::uint32_t e = 0; e < list.count(); ++e) {
            hashes.insert(vellumark::reportHash(list.entry(e)));
            tags.insert(TErrorGroups::tagOf(list.entry(e)));
        }
        EXPECT_EQ(hashes.size(), messages.size());
        // Random 32-bit tags of 2,000 messages rarely meet; a handful of meetings is chance.
        EXPECT_GE(tags.size(), messages.size() - 5);
    }
}

} // namespace
