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
using vellumark::testing::kTraceStamp;
using vellumark::testing::readSample;
using vellumark::testing::report;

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

// The interpreter's writes of a stream of whole lines: a line of kCutLineLength bytes or more is
// cut after kCutLineLength bytes and loses its LF, so that the next line is glued onto it. With
// keepLineFeeds the cut lines keep their LF: the lines the glued stream stands for.
std::string cutAsTheInterpreterDoes(std::string_view stream, bool keepLineFeeds) {
    std::string out;
    std::size_t consumed = SplitTraceText(stream, [&](std::string_view line) {
        // The test streams hold no line of the interpreter's form at kCutLineLength.
        if (line.size() < kCutLineLength)
            out.append(line).append("\n");
        else
            out.append(line.substr(0, kCutLineLength)).append(keepLineFeeds ? "\n" : "");
    });
    return out.append(stream.substr(consumed));
}

TEST(SplitTraceText, CutsAtLineFeedsOnly) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitLines("a\nb\nc\n"), (V{"a", "b", "c", "<tail:>"}));
    EXPECT_EQ(splitLines("a\r\nb\rc\n\nd"), (V{"a\r", "b\rc", "", "<tail:d>"}));
    EXPECT_EQ(splitLines("no line feed"), (V{"<tail:no line feed>"}));
    EXPECT_EQ(splitLines(""), (V{"<tail:>"}));
    EXPECT_EQ(splitLines(std::string("x\0y\n", 4)), (V{std::string("x\0y", 3), "<tail:>"}));
}

// The bytes from the cut on decide: a line of the interpreter's own form there, and nothing else,
// makes the line two.
TEST(SplitTraceText, CutsALineGluedOntoACutOne) {
    const std::string cut(kCutLineLength, 'x');
    const std::string stamp = "2026-12-25 18:52:823585 ";
    struct TRow {
        std::string glued; // what follows the first kCutLineLength bytes
        bool split;
    };
    const TRow rows[] = {
        {stamp + "vm(12463) location: /home/www/a.php3:2", true},
        {stamp + "vm(1) start: warning", true},
        {stamp + "vm(1) end: warning", true},
        {stamp + "vm(1) message: m", true},
        {stamp + "vm(1) function: f", true},
        {stamp + "vm(1) frames: 2", true},
        {stamp + "vm(1) end:", true},                           // the form ends at the colon
        {stamp + "(null)(99) location: a:1", true},             // a host that could not be told
        {stamp + "lucifer.guardian.no(7) location: a:1", true}, // a dotted host
        {stamp + std::string(64, 'h') + "(1234567890) end: e", true},
        {stamp + std::string(65, 'h') + "(1) end: e", false}, // longer than any host name
        {stamp + "vm(12345678901) end: e", false},            // more digits than a pid has
        {stamp + "vm() end: e", false},
        {stamp + "(1) end: e", false}, // no host
        {stamp + "vm(1x) end: e", false},
        {stamp + "vm 1) end: e", false},
        {stamp + "vm(1)  end: e", false},
        {stamp + "vm(1) End: e", false},
        {stamp + "vm(1) ends: e", false},
        {stamp + "vm(1) frame: 2", false},
        {stamp + "vm(1) end", false}, // the line ends before the colon
        {stamp + "vm(1) locat", false},
        {stamp + "vm(1)", false},
        {"2026-12-25 18:52 vm(1) end: e", false}, // no microseconds
        {"2026-12-25 18:52:82358 vm(1) end: e", false},
        {"2026/12/25 18:52:823585 vm(1) end: e", false},
        {"2026-12-25T18:52:823585 vm(1) end: e", false},
        {"20x6-12-25 18:52:823585 vm(1) end: e", false},
        {"2026-12-25 18:52:823585", false},
        {"", false},
    };
    for (const TRow& row : rows) {
        const auto lines = splitLines(cut + row.glued + "\n");
        if (row.split)
            EXPECT_EQ(lines, (std::vector<std::string>{cut, row.glued, "<tail:>"})) << row.glued;
        else
            EXPECT_EQ(lines, (std::vector<std::string>{cut + row.glued, "<tail:>"})) << row.glued;
    }

    // At any other place the same text is part of the line.
    const std::string line = stamp + "vm(1) location: a:1";
    for (std::size_t at : {kCutLineLength - 1, kCutLineLength + 1, 2 * kCutLineLength, std::size_t(0)}) {
        const std::string text = std::string(at, 'x') + line;
        EXPECT_EQ(splitLines(text + "\n"), (std::vector<std::string>{text, "<tail:>"})) << at;
    }
    // A glued line that was cut in turn is cut again; the last piece may be long.
    const std::string second(kCutLineLength, 'y');
    const std::string last = line + std::string(3000, 'z');
    EXPECT_EQ(
        splitLines(cut + stamp + "vm(1) message: " + second.substr(39) + last + "\n"),
        (std::vector<std::string>{cut, stamp + "vm(1) message: " + second.substr(39), last, "<tail:>"}));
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

    // The message is longer than the interpreter's line: the report's place is glued onto it.
    const auto cut = feedInPieces(readSample("long_message.txt"), {1u << 20});
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].FileName, "/home/www/scripts/long_message.php3");
    EXPECT_EQ(cut[0].LineNumber, "2");
    EXPECT_TRUE(cut[0].ErrorMessage.starts_with("fopen(\"/nonexistent/xxx"));
    EXPECT_EQ(cut[0].ErrorMessage.size(), kMaxValueLength);
    EXPECT_EQ(cut[0].CallStack, "fopen (/home/www/scripts/long_message.php3 at line 2)\r\n"
                                "load (/home/www/scripts/long_message.php3 at line 4)\r\n");
}

TEST(TraceConnection, ResultDoesNotDependOnWhereReadsSplit) {
    std::string all;
    for (const char* name : {"nested_warning.txt", "two_errors.txt", "long_message.txt", "toplevel.txt",
                             "parse_error.txt", "fatal_in_function.txt", "fqdn_hostname.txt"})
        all += readSample(name);
    const auto whole = feedInPieces(all, {all.size()});
    ASSERT_EQ(whole.size(), 9u);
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

// Streams with glued lines give the entries of the lines they stand for, however the reads split
// them: a line glued twice, one glued at the end of the stream, a look-alike at another place.
TEST(TraceConnection, GluedLinesWhateverTheSplit) {
    const std::string longPath = "/www/" + std::string(1100, 'p') + ".php3:5";
    const std::string gluedTwice =
        report("warning", "fopen(\"/" + std::string(1100, 'x') + "\")", "/www/x.php3:12",
               {{std::string(1100, 'f'), longPath}, {"g", "/www/y.php3:3"}});
    // A message line whose text holds a line of the interpreter's form one byte after the cut.
    const std::string lookAlike = report("notice",
                                         std::string(kCutLineLength + 1 - kTraceStamp.size() - 9, 'm') +
                                             kTraceStamp + "location: /www/no.php3:1",
                                         "/www/z.php3:4");
    const std::string sent =
        cutAsTheInterpreterDoes(gluedTwice, false) + lookAlike + cutAsTheInterpreterDoes(gluedTwice, false);
    const auto expected = feedInPieces(cutAsTheInterpreterDoes(gluedTwice, true) + lookAlike +
                                           cutAsTheInterpreterDoes(gluedTwice, true),
                                       {1u << 20});
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(expected[0].FileName, "/www/x.php3");
    EXPECT_EQ(expected[0].LineNumber, "12");
    EXPECT_TRUE(expected[0].CallStack.ends_with(")\r\ng (/www/y.php3 at line 3)\r\n"))
        << expected[0].CallStack;
    EXPECT_EQ(expected[1].FileName, "/www/z.php3");
    EXPECT_TRUE(expected[1].ErrorMessage.starts_with("mmm"));

    EXPECT_EQ(feedInPieces(sent, {sent.size()}), expected);
    EXPECT_EQ(feedInPieces(sent, {1}), expected);
    EXPECT_EQ(feedInPieces(sent, {3, 1021, 7, 64, 1, 110}), expected);
    for (std::size_t at = 0; at < sent.size(); ++at) // every place of one split
        ASSERT_EQ(feedInPieces(sent, {at + 1, sent.size()}), expected) << "split at " << at + 1;

    // The same report glued at the stream's end, with no LF after its last line.
    const std::string end =
        cutAsTheInterpreterDoes(kTraceStamp + "start: w\n" + kTraceStamp +
                                    "message: " + std::string(2000, 'e') + "\n" + kTraceStamp + "end: w",
                                false);
    for (std::size_t at = 990; at < end.size(); ++at) {
        const auto got = feedInPieces(end, {at, end.size()});
        ASSERT_EQ(got.size(), 1u) << "split at " << at;
        EXPECT_EQ(got[0].ErrorMessage, std::string(kMaxValueLength, 'e'));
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
