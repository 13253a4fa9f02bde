#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "common/VellumarkError.h"

#include "support/Printers.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace vellumark;
using vellumark::testing::readSample;

namespace {

std::vector<TErrorDetails> entries(const TErrorList& list) {
    std::vector<TErrorDetails> out;
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(list.entry(i).toDetails());
    return out;
}

// Feeds bytes in pieces whose sizes come from the given sequence (repeated), then closes.
std::vector<TErrorDetails> feedInPieces(const std::string& bytes, const std::vector<std::size_t>& sizes) {
    TErrorList list;
    TTraceConnection conn(list);
    std::size_t pos = 0, k = 0;
    while (pos < bytes.size()) {
        const std::size_t n = std::min(sizes[k++ % sizes.size()], bytes.size() - pos);
        conn.feed(std::string_view(bytes).substr(pos, n));
        pos += n;
    }
    conn.close();
    return entries(list);
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    const std::size_t consumed = SplitTraceText(text, [&](std::string_view l) { lines.emplace_back(l); });
    lines.push_back("<tail:" + text.substr(consumed) + ">");
    return lines;
}

TEST(SplitTraceText, CutsAtLineFeedsOnly) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitLines("a\nb\nc\n"), (V{"a", "b", "c", "<tail:>"}));
    EXPECT_EQ(splitLines("a\r\nb\rc\n\nd"), (V{"a\r", "b\rc", "", "<tail:d>"}));
    EXPECT_EQ(splitLines("no line feed"), (V{"<tail:no line feed>"}));
    EXPECT_EQ(splitLines(""), (V{"<tail:>"}));
    EXPECT_EQ(splitLines(std::string("x\0y\n", 4)), (V{std::string("x\0y", 3), "<tail:>"}));
}

TEST(TraceConnection, SamplesGiveTheirEntries) {
    const auto nested = feedInPieces(readSample("nested_warning.txt"), {1u << 20});
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(nested[0],
              (TErrorDetails{.DateTime = "22/12/2026 04:52",
                             .FileName = "/home/www/scripts/nested_warning.php3",
                             .LineNumber = "3",
                             .ErrorType = "Warning",
                             .ErrorMessage = "Division by zero",
                             .CallStack = "inner (/home/www/scripts/nested_warning.php3 at line 6)\r\n"
                                          "middle (/home/www/scripts/nested_warning.php3 at line 8)\r\n"}));

    const auto two = feedInPieces(readSample("two_errors.txt"), {1u << 20});
    ASSERT_EQ(two.size(), 3u);
    EXPECT_EQ(displayLine(viewOf(two[0])),
              "[Notice] (null) (5):Uninitialized variable or array index or property (undefined_var)");
    EXPECT_EQ(two[2].ErrorMessage, "fopen(\"/nonexistent/file.txt\",\"r\") - No such file or directory");
    EXPECT_EQ(two[2].CallStack, "fopen (/home/www/scripts/two_errors.php3 at line 3)\r\n"
                                "opener (/home/www/scripts/two_errors.php3 at line 7)\r\n");

    const auto fqdn = feedInPieces(readSample("fqdn_hostname.txt"), {1u << 20});
    ASSERT_EQ(fqdn.size(), 1u);
    EXPECT_EQ(fqdn[0].FileName, "/home/www/scripts/toplevel.php3");

    const auto parse = feedInPieces(readSample("parse_error.txt"), {1u << 20});
    ASSERT_EQ(parse.size(), 1u);
    EXPECT_EQ(parse[0].ErrorType, "Parse");

    EXPECT_TRUE(feedInPieces(readSample("no_error.txt") + "", {1}).empty());
}

TEST(TraceConnection, ResultDoesNotDependOnWhereReadsSplit) {
    std::string all;
    for (const char* name : {"nested_warning.txt", "two_errors.txt", "toplevel.txt", "parse_error.txt",
                             "fatal_in_function.txt", "fqdn_hostname.txt"})
        all += readSample(name);
    const auto whole = feedInPieces(all, {all.size()});
    ASSERT_EQ(whole.size(), 8u);
    EXPECT_EQ(feedInPieces(all, {1}), whole);
    EXPECT_EQ(feedInPieces(all, {2, 3, 5, 7, 11, 13}), whole);
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> sizes;
        sizes.reserve(64);
        for (int i = 0; i < 64; ++i)
            sizes.push_back(1 + rng() % 200);
        EXPECT_EQ(feedInPieces(all, sizes), whole) << "round " << round;
    }
}

TEST(TraceConnection, LastLineWithoutLineFeedIsTakenAtClose) {
    const std::string report = "t h(1) start: warning\nt h(1) message: m\nt h(1) end: warning";
    TErrorList list;
    TTraceConnection conn(list);
    conn.feed(report);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_TRUE(conn.interpreter().hasCurrentError());
    conn.close();
    EXPECT_EQ(list.count(), 1u);
}

TEST(TraceConnection, OpenRecordIsReleasedAtClose) {
    TErrorList list;
    TTraceConnection conn(list);
    conn.feed("t h(1) start: warning\nt h(1) message: never ends\n");
    conn.close();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_FALSE(conn.interpreter().hasCurrentError());
}

TEST(TraceConnection, AlternatingConnectionsKeepTheirRecordsApart) {
    const std::string a = readSample("nested_warning.txt");
    const std::string b = readSample("parse_error.txt");
    std::vector<std::string> la, lb;
    SplitTraceText(a, [&](std::string_view l) { la.emplace_back(std::string(l) + "\n"); });
    SplitTraceText(b, [&](std::string_view l) { lb.emplace_back(std::string(l) + "\n"); });

    TErrorList list;
    TTraceConnection ca(list), cb(list);
    for (std::size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
        if (i < la.size())
            ca.feed(la[i]);
        if (i < lb.size())
            cb.feed(lb[i]);
    }
    ca.close();
    cb.close();
    const auto got = entries(list);
    ASSERT_EQ(got.size(), 2u);
    // The parse error's end line came first.
    EXPECT_EQ(got[0], feedInPieces(b, {b.size()})[0]);
    EXPECT_EQ(got[1], feedInPieces(a, {a.size()})[0]);
}

TEST(TraceConnection, OverlongLineIsBoundedWhateverTheSplit) {
    // A marker beyond the first kMaxLineLength bytes of a line is never seen.
    const std::string filler(kMaxLineLength, 'x');
    const std::string bytes = "t h(1) start: warning\n" + filler +
                              ") message: hidden\nt h(1) end: warning\n" +
                              "t h(1) start: notice\nt h(1) message: " + filler + "\nt h(1) end: notice\n";
    const auto whole = feedInPieces(bytes, {bytes.size()});
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0].ErrorMessage, "");
    EXPECT_EQ(whole[1].ErrorMessage, std::string(450, 'x'));
    EXPECT_EQ(feedInPieces(bytes, {1000, 1}), whole);
    EXPECT_EQ(feedInPieces(bytes, {kMaxLineLength - 3, 7}), whole);

    TErrorList list;
    TTraceConnection conn(list);
    const std::string chunk(1 << 20, 'y');
    for (int i = 0; i < 8; ++i) {
        conn.feed(chunk);
        EXPECT_LE(conn.tailSize(), kMaxLineLength);
    }
    conn.feed("\nt h(1) start: w\nt h(1) end: w\n");
    EXPECT_EQ(conn.tailSize(), 0u);
    EXPECT_EQ(list.count(), 1u);
}

TEST(TraceConnection, FullListDropsTheRestOfTheReadAndStartsAfresh) {
    TErrorList list;
    TErrorDetails small;
    for (std::size_t i = 0; i + 1 < kMaxListRows; ++i)
        list.finish(small);
    TTraceConnection conn(list);
    conn.feed("t h(1) start: a\nt h(1) end: a\n"); // takes the last free row
    ASSERT_EQ(list.count(), kMaxListRows);
    EXPECT_THROW(
        conn.feed("t h(1) start: b\nt h(1) end: b\nt h(1) start: c\nt h(1) message: dropped\nhalf a li"),
        EVellumarkError);
    EXPECT_EQ(conn.tailSize(), 0u);
    ASSERT_TRUE(conn.interpreter().hasCurrentError());
    EXPECT_EQ(conn.interpreter().CurrentError().ErrorType, "B");

    list.clear();
    conn.feed("ne\nt h(1) end: b\n"); // "ne" is a line of its own now and is ignored
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list.entry(0).ErrorType, "B");
}

} // namespace
