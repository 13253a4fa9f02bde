/*
 * Checks the rows shown for an error list, one per entry or one per group, against rows worked out
 * the slow way. Reports go into a TErrorList, absorb() takes them up and tells an observer which
 * rows come, go or change, while grouping, kinds and filter are set by calls without an observer.
 * TMirrorObserver rebuilds the order from the observer calls and expectedRows() recomputes it from
 * the list, so the index must agree with both. Smaller tests pin down group counts, stepping
 * between errors and kind choices, and a long list compares one thread with many.
 */
#include "find/ShownRows.h"

#include "support/Reports.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using vellumark::TErrorKind;
using vellumark::TErrorList;
using vellumark::TKindsShown;
using vellumark::TRowObserver;
using vellumark::TShownRows;
using vellumark::TTextFilter;
using vellumark::testing::record;

namespace {

// Follows the rows through the observer's calls alone, as a list model's view does: after every
// change, its rows must be the rows the index shows.
class TMirrorObserver : public TRowObserver {
public:
    // Keeps a reference to the rows, so they must outlive the mirror.
    explicit TMirrorObserver(const TShownRows& rows) : m_rows(rows) { resync(); }

    // Needed after setGrouped(), setKinds(), setFilter() and clear(): they take no observer, so
    // the mirror hears nothing of what they change and would go on from stale rows.
    void resync() {
        m_items.clear();
        for (std::size_t r = 0; r < m_rows.rowCount(); ++r)
            m_items.push_back(m_rows.itemAt(r));
    }

    // Both ends of the range are inclusive. Only the range is stored here, because the new items
    // can be read from the index no earlier than endInsertRows().
    void beginInsertRows(std::size_t first, std::size_t last) override {
        ASSERT_FALSE(m_open);
        ASSERT_LE(first, m_items.size());
        ASSERT_LE(first, last);
        ASSERT_EQ(m_rows.rowCount(), m_items.size()) << "rows changed before their begin";
        m_open = true;
        m_first = first;
        m_last = last;
    }
    void endInsertRows() override {
        ASSERT_TRUE(m_open);
        m_open = false;
        // Ascending order matters: each item goes in at its final row, and the ones before it are
        // already in place. With two rows and a range of 2 to 3, the insert at 3 is valid only
        // after the one at 2.
        for (std::size_t r = m_first; r <= m_last; ++r)
            m_items.insert(m_items.begin() + static_cast<std::ptrdiff_t>(r), m_rows.itemAt(r));
        ++inserts;
    }
    // The mirror drops its rows at once, as it needs nothing from the index to do so. The range is
    // inclusive, while erase() takes an end past the last element, hence the + 1.
    void beginRemoveRows(std::size_t first, std::size_t last) override {
        ASSERT_FALSE(m_open);
        ASSERT_LE(first, last);
        ASSERT_LT(last, m_items.size());
        m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(first),
                      m_items.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        m_open = true;
    }
    void endRemoveRows() override {
        ASSERT_TRUE(m_open);
        m_open = false;
        ++removes;
    }
    // A changed row keeps its item number, so m_items stays as it is and only the range is noted.
    void rowsChanged(std::size_t first, std::size_t last) override {
        ASSERT_FALSE(m_open);
        ASSERT_LE(first, last);
        ASSERT_LT(last, m_items.size());
        changed.emplace_back(first, last);
    }

    const std::vector<std::size_t>& items() const { return m_items; }

    // These count calls and not rows: one call that inserts ten rows adds one.
    int inserts = 0;
    int removes = 0;
    std::vector<std::pair<std::size_t, std::size_t>> changed;

private:
    const TShownRows& m_rows;
    std::vector<std::size_t> m_items;
    // True between a begin and its end, so that nested, unpaired or interleaved calls fail.
    bool m_open = false;
    std::size_t m_first = 0;
    std::size_t m_last = 0;
};

// The rows worked out the slow way: groups in a map, every text built in full. The fields are
// ASCII, so the words meet them byte for byte.
struct TExpected {
    // An item is the entry's index when ungrouped, and otherwise the group's number in order of
    // first appearance.
    std::vector<std::size_t> items;
    std::vector<std::size_t> entries; // the entry each row stands for
    // Rows before kinds and words hide some of them: all entries, or all groups.
    std::size_t total = 0;
};

std::string asciiLowerWithoutCr(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r')
            continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// Ungrouped, each entry is tested by itself. Grouped, a first pass over the whole list settles
// each group's latest entry and count, and only then are the groups tested, since the text of a
// row depends on both.
TExpected expectedRows(const TErrorList& list, bool grouped, const TKindsShown& kinds,
                       const std::vector<std::string>& words) {
    auto keeps = [&](std::string_view line, std::string_view stack, TErrorKind kind) {
        if (!kinds.shows(kind))
            return false;
        const std::string shownLine = asciiLowerWithoutCr(line);
        const std::string shownStack = asciiLowerWithoutCr(stack);
        // Each word is looked for in the line and in the stack separately, never in the two
        // joined, so a word cannot match across their border. Different words may match in
        // different places.
        for (const std::string& word : words)
            if (shownLine.find(asciiLowerWithoutCr(word)) == std::string::npos &&
                shownStack.find(asciiLowerWithoutCr(word)) == std::string::npos)
                return false;
        return true;
    };
    TExpected out;
    if (!grouped) {
        out.total = list.count();
        for (std::size_t e = 0; e < list.count(); ++e) {
            const auto entry = list.entry(e);
            if (keeps(vellumark::displayLine(entry), entry.CallStack,
                      vellumark::errorKindOf(entry.ErrorType))) {
                out.items.push_back(e);
                out.entries.push_back(e);
            }
        }
        return out;
    }
    using Key = std::tuple<std::string, std::string, std::string, std::string>;
    std::map<Key, std::size_t> groupOf;
    struct TGroup {
        std::size_t latest;
        std::size_t count;
    };
    std::vector<TGroup> groups;
    for (std::size_t e = 0; e < list.count(); ++e) {
        const auto entry = list.entry(e);
        // The key takes the raw bytes, so "Warning" and "Warning\r" make two groups. The call
        // stack is left out, so reports that differ only there join, and the group shows the stack
        // of its latest entry.
        const Key key{std::string(entry.ErrorType), std::string(entry.FileName),
                      std::string(entry.LineNumber), std::string(entry.ErrorMessage)};
        // For a known key emplace() changes nothing and returns the number stored earlier. For a
        // new key that number is groups.size(), which is where the push_back() then puts the
        // group.
        const auto [it, created] = groupOf.emplace(key, groups.size());
        if (created)
            groups.push_back({e, 1});
        else
            groups[it->second] = {e, groups[it->second].count + 1};
    }
    out.total = groups.size();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const auto latest = list.entry(groups[g].latest);
        std::string line = vellumark::displayLine(latest);
        // The bytes are the UTF-8 form of ×, so a group of three ends in " (×3)" and a group of
        // one has no count. The count is part of the searched text, which is why a filter can find
        // it.
        if (groups[g].count > 1)
            line += " (\xC3\x97" + std::to_string(groups[g].count) + ")";
        if (keeps(line, latest.CallStack, vellumark::errorKindOf(latest.ErrorType))) {
            out.items.push_back(g);
            out.entries.push_back(groups[g].latest);
        }
    }
    return out;
}

void expectRows(const TShownRows& rows, const TExpected& expected) {
    ASSERT_EQ(rows.rowCount(), expected.items.size());
    ASSERT_EQ(rows.totalRows(), expected.total);
    for (std::size_t r = 0; r < expected.items.size(); ++r) {
        ASSERT_EQ(rows.itemAt(r), expected.items[r]) << r;
        ASSERT_EQ(rows.entryAt(r), expected.entries[r]) << r;
        // The way back from an entry to its row is checked for the entry the row stands for, which
        // in a group is the latest.
        ASSERT_EQ(rows.rowOfEntry(expected.entries[r]), r) << r;
    }
}

TEST(ShownRows, ArrivalsAndChoicesGiveTheRowsWorkedOutInFull) {
    const std::vector<std::string> types = {"Warning", "Notice",    "Error",     "Parse",
                                            "Unknown", "Warning\r", "core-error"};
    const std::vector<std::string> messages = {"Division by zero", "Zero loop", "x",
                                               "Uninitialized variable"};
    const std::vector<std::string> stacks = {"", "f (/www/a.php3 at line 1)\r\n",
                                             "g\r (/www/b.php3 at line 2)\r\n"};
    const std::vector<std::vector<std::string>> filters = {
        {},      {"zero"}, {"ZER"}, {"zero", "a.php3"},   {"(1):"},    {"[warning]"},
        {"g ("}, {"(×3)"}, {"×2"},  {"line", "variable"}, {"nothing"}, {"b.php3 (2):x"}};

    std::mt19937 random(11);
    TErrorList list;
    TShownRows rows(list);
    TMirrorObserver mirror(rows);
    bool grouped = false;
    TKindsShown kinds;
    std::vector<std::string> words;
    for (int step = 0; step < 400; ++step) {
        // Of 20 outcomes, 13 bring arrivals, 2 each switch the grouping, the kinds or the words,
        // and 1 clears everything.
        const unsigned what = random() % 20;
        if (what < 13) {
            // From 0 to 39 reports, so absorb() is also called with nothing new.
            const unsigned arriving = random() % 40;
            for (unsigned i = 0; i < arriving; ++i)
                list.finish(record(types[random() % types.size()],
                                   random() % 2 ? "/www/a.php3" : "/www/b.php3",
                                   std::to_string(1 + random() % 2), messages[random() % messages.size()],
                                   stacks[random() % stacks.size()]));
            rows.absorb(list.count(), mirror);
        } else if (what < 15) {
            grouped = !grouped;
            rows.setGrouped(grouped);
            mirror.resync();
        } else if (what < 17) {
            kinds = {random() % 3 != 0, random() % 3 != 0, random() % 3 != 0};
            rows.setKinds(kinds);
            mirror.resync();
        } else if (what < 19) {
            // Now and then a word typed on: a filter that narrows.
            if (!words.empty() && random() % 2)
                words.back() += "o";
            else
                words = filters[random() % filters.size()];
            rows.setFilter(TTextFilter(words));
            mirror.resync();
        } else {
            // The list is emptied before the rows that refer to it. The locals for grouping, kinds
            // and words are not reset, so the rows must keep those settings through clear().
            list.clear();
            rows.clear();
            mirror.resync();
        }
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_EQ(rows.entryCount(), list.count());
        // A failed ASSERT in a helper returns from the helper alone; this macro makes the test
        // stop there too.
        ASSERT_NO_FATAL_FAILURE(expectRows(rows, expectedRows(list, grouped, kinds, words)));
        std::vector<std::size_t> shown;
        for (std::size_t r = 0; r < rows.rowCount(); ++r)
            shown.push_back(rows.itemAt(r));
        ASSERT_EQ(mirror.items(), shown) << "the observer's calls lead to the rows shown";
    }
    // The random walk went through every kind of change.
    EXPECT_GT(mirror.inserts, 0);
    // Arrivals alone can remove a row: with the filter "(×3)", a group shown at a count of three
    // no longer matches when a fourth report joins.
    EXPECT_GT(mirror.removes, 0);
    EXPECT_FALSE(mirror.changed.empty());
}

TEST(ShownRows, AThousandIdenticalReportsAndOneOtherMakeTwoRows) {
    TErrorList list;
    TShownRows rows(list);
    TMirrorObserver mirror(rows);
    rows.setGrouped(true);
    for (int i = 0; i < 1000; ++i) {
        list.finish(record("Notice", "/www/loop.php3", "5", "Uninitialized variable",
                           "f (/www/loop.php3 at line " + std::to_string(i) + ")\r\n",
                           "t" + std::to_string(i)));
        // Entries 0 to 500 are Notices by now, so the Error becomes entry 501 and the last Notice,
        // with i at 999, becomes entry 1000. Differing stacks and times do not keep the Notices
        // apart.
        if (i == 500)
            list.finish(record("Error", "/www/loop.php3", "9", "Call to undefined function"));
        rows.absorb(list.count(), mirror);
    }
    ASSERT_EQ(rows.rowCount(), 2u);
    ASSERT_EQ(rows.totalRows(), 2u);
    EXPECT_EQ(rows.groupAt(0)->count, 1000u);
    EXPECT_EQ(rows.groupAt(0)->first, 0u);
    EXPECT_EQ(list.entry(rows.entryAt(0)).CallStack, "f (/www/loop.php3 at line 999)\r\n");
    EXPECT_EQ(rows.groupAt(1)->count, 1u);
    EXPECT_EQ(rows.entryAt(1), 501u);
    EXPECT_EQ(rows.kindAt(1), TErrorKind::Error);
    // Joining the first group changed its row in place: two rows were ever inserted.
    EXPECT_EQ(mirror.inserts, 2);
    EXPECT_EQ(mirror.changed.back(), std::make_pair(std::size_t(0), std::size_t(0)));

    // Every entry of the group leads to its row; off again, the rows are the entries.
    EXPECT_EQ(rows.rowOfEntry(3), 0u);
    EXPECT_EQ(rows.rowOfEntry(501), 1u);
    rows.setGrouped(false);
    EXPECT_EQ(rows.rowCount(), 1001u);
    EXPECT_EQ(rows.rowOfEntry(1000), 1000u);
    EXPECT_EQ(rows.groupAt(0), nullptr);
}

TEST(ShownRows, NextErrorGoesByShownRowsAndStopsAtTheEnds) {
    TErrorList list;
    // Rows 1, 3 and 4 are errors when nothing is hidden, as "Parse" counts as one. Only the
    // "Parse" report has a message without "other", so the filter on that word hides row 3 and
    // moves "Error\r" up to it.
    const char* kinds[] = {"Warning", "Error", "Notice", "Parse", "Error\r", "Warning"};
    for (const char* kind : kinds)
        list.finish(record(kind, "/www/x.php3", "1", kind == std::string("Parse") ? "parse" : "other"));
    TShownRows rows(list);
    TMirrorObserver mirror(rows);
    rows.absorb(list.count(), mirror);
    using R = std::optional<std::size_t>;
    struct TCase {
        const char* name;
        std::vector<std::string> words;
        // An empty value means no selection: the search then starts at the first row going forward
        // and at the last going backward.
        R from;
        bool forward;
        R expected;
    };
    const TCase cases[] = {
        {"from no selection, forward", {}, R(), true, 1},
        {"from no selection, backward", {}, R(), false, 4},
        {"to the next", {}, 1, true, 3},
        {"a CR after the kind is still an error", {}, 3, true, 4},
        {"no further error below", {}, 4, true, R()},
        {"none below the last row", {}, 5, true, R()},
        {"no further error above", {}, 1, false, R()},
        {"back over a warning", {}, 5, false, 4},
        {"a row out of range", {}, 6, true, R()},
        // Rows of the filter: warning(0) error(1) notice(2) error(4) warning(5) are "other".
        {"a hidden error is passed over", {"other"}, 1, true, 3},
        {"none shown", {"nothing"}, R(), true, R()},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        rows.setFilter(TTextFilter(c.words));
        EXPECT_EQ(rows.nextErrorRow(c.from, c.forward), c.expected);
    }
    rows.setFilter(TTextFilter());
    rows.setKinds({false, true, true});
    EXPECT_EQ(rows.nextErrorRow(R(), true), R()) << "errors hidden";
    rows.setKinds({});
    // Six entries make five rows, because entries 0 and 5 are the same Warning and share row 0.
    rows.setGrouped(true);
    // Grouped: the two "Error" entries with the same report stay apart from "Error\r".
    EXPECT_EQ(rows.rowCount(), 5u);
    EXPECT_EQ(rows.nextErrorRow(R(), true), 1u);
    EXPECT_EQ(rows.nextErrorRow(1, true), 3u);
    EXPECT_EQ(rows.nextErrorRow(3, true), 4u);
    EXPECT_EQ(rows.nextErrorRow(4, true), R());
}

TEST(ShownRows, KindsFollowTheKindFunctionAndOtherFollowsNotices) {
    struct TCase {
        TKindsShown kinds;
        std::vector<std::size_t> entries;
    };
    TErrorList list;
    for (const char* kind : {"Error", "Core-warning", "Notice", "Unknown", "", "Core-error"})
        list.finish(record(kind, "/www/x.php3", "1", "m"));
    TShownRows rows(list);
    TMirrorObserver mirror(rows);
    rows.absorb(list.count(), mirror);
    // The flags stand for errors, warnings and everything else, in that order. "Unknown" and the
    // empty kind fall under the last, together with "Notice", while the "Core-" kinds go with
    // their plain counterparts.
    const TCase cases[] = {
        {{true, true, true}, {0, 1, 2, 3, 4, 5}}, {{true, false, false}, {0, 5}}, {{false, true, false}, {1}},
        {{false, false, true}, {2, 3, 4}},        {{false, false, false}, {}},
    };
    for (const TCase& c : cases) {
        rows.setKinds(c.kinds);
        std::vector<std::size_t> shown;
        for (std::size_t r = 0; r < rows.rowCount(); ++r)
            shown.push_back(rows.entryAt(r));
        EXPECT_EQ(shown, c.entries);
    }
}

} // namespace

namespace {

// Long enough for the rows to be tested on several threads: the same rows as one thread finds.
TEST(ShownRows, ManyThreadsFindTheRowsOneThreadFinds) {
    TErrorList list;
    std::mt19937 random(5);
    const char* kinds[] = {"Warning", "Notice", "Error", "Parse"};
    // 4 kinds, 5000 files, 9 lines and 2 messages allow 360,000 different keys for 100,000
    // reports, so most groups stay small and the grouped list is long as well.
    for (int i = 0; i < 100'000; ++i)
        list.finish(record(kinds[random() % 4], "/www/f" + std::to_string(random() % 5000) + ".php3",
                           std::to_string(random() % 9),
                           random() % 3 ? "Division by zero" : "Uninit\rialized",
                           random() % 2 ? "inner (/www/a.php3 at line 6)\r\n" : ""));
    struct TCase {
        const char* name;
        bool grouped;
        TKindsShown kinds;
        std::vector<std::string> words;
    };
    const TCase cases[] = {
        {"a word", false, {}, {"f1"}},
        {"every row", false, {}, {"www"}},
        {"a word over a lone CR", false, {}, {"uninitialized"}},
        {"words and kinds", false, {true, false, true}, {"zero", "inner"}},
        {"grouped", true, {}, {"(7):"}},
        {"grouped, kinds", true, {false, true, true}, {"f2", "×"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TShownRows many(list);
        TShownRows one(list);
        // Set before absorb(), so that all the work on this index is done by one thread, while the
        // other keeps its default.
        one.setThreads(1);
        TMirrorObserver manyObserver(many);
        TMirrorObserver oneObserver(one);
        many.absorb(list.count(), manyObserver);
        one.absorb(list.count(), oneObserver);
        for (TShownRows* rows : {&many, &one}) {
            rows->setGrouped(c.grouped);
            rows->setKinds(c.kinds);
            rows->setFilter(TTextFilter(c.words));
        }
        // Guards against a case that agrees only because both sides show nothing.
        ASSERT_GT(many.rowCount(), 0u);
        ASSERT_GT(many.totalRows(), 64'000u);
        ASSERT_EQ(many.rowCount(), one.rowCount());
        // Every 97th row is enough here, as expectRows() below goes through all rows of the other
        // index.
        for (std::size_t r = 0; r < many.rowCount(); r += 97)
            ASSERT_EQ(many.itemAt(r), one.itemAt(r));
        ASSERT_NO_FATAL_FAILURE(expectRows(many, expectedRows(list, c.grouped, c.kinds, c.words)));
    }
}

} // namespace
