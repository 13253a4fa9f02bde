/*
 * Feeds report lines one at a time to a TTraceInterpreter and compares the entries that reach its
 * TErrorList with the expected ones. A start line opens a record, message, location and function
 * lines fill it, and an end line hands it to the list. The two tables of cases go through run(),
 * which sees finished records only. Other tests hold the interpreter themselves, because they look
 * at a record that is still open, a call stack that keeps growing or a list that is full.
 */
#include "capture/ErrorList.h"
#include "capture/TraceInterpreter.h"
#include "common/VellumarkError.h"
#include "support/Printers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vellumark;

namespace {

// A record still open when the lines run out is missing from the result, so a case has to send an
// end line for each entry it expects.
std::vector<TErrorDetails> run(const std::vector<std::string>& lines) {
    TErrorList list;
    TTraceInterpreter interp(list);
    for (const std::string& line : lines)
        interp.ParseTraceLine(line);
    std::vector<TErrorDetails> out;
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(list.entry(i).toDetails());
    return out;
}

TErrorDetails details(std::string dt, std::string file, std::string line, std::string type, std::string msg,
                      std::string stack) {
    return {.DateTime = std::move(dt),
            .FileName = std::move(file),
            .LineNumber = std::move(line),
            .ErrorType = std::move(type),
            .ErrorMessage = std::move(msg),
            .CallStack = std::move(stack)};
}

// Its closing parenthesis is part of the marker, as in ") start:". The date is taken from the
// message line by position: day at offset 8, month at 5, year at 0 and time at 11, so this prefix
// gives 05/10/1999 19:22. The case with "99) message:" shows the same without a real date: offset
// 8 gives "ag", 5 gives "es", 0 gives "99) " and 11 just the colon.
const std::string S = "1999-10-05 19:22 host(7) ";

struct TCase {
    // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> lines;
    std::vector<TErrorDetails> expected;
};

class InterpreterCases : public ::testing::TestWithParam<TCase> {};

TEST_P(InterpreterCases, GivesTheExpectedEntries) {
    const TCase& c = GetParam();
    // Comparing whole vectors checks the number and order of the entries as well as their fields.
    EXPECT_EQ(run(c.lines), c.expected);
}

// Longer than both limits: of the 600 characters a message keeps 450 and a type 256, with the
// first one upper-cased.
const std::string kLong(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    Reports, InterpreterCases,
    ::testing::Values(
        TCase{"WholeReport",
              {S + "start: warning", S + "message: Bad thing", S + "location: /www/x.php3:12",
               S + "function: foo", S + "location: /www/y.php3:3", S + "end: warning"},
              {details("05/10/1999 19:22", "/www/x.php3", "12", "Warning", "Bad thing",
                       "foo (/www/y.php3 at line 3)\r\n")}},
        TCase{"NoMessageLine",
              {S + "start: notice", S + "location: a.php3:1", S + "end: notice"},
              {details("", "a.php3", "1", "Notice", "", "")}},
        TCase{"NoLocationLine",
              {S + "start: error", S + "message: m", S + "end: error"},
              {details("05/10/1999 19:22", "", "", "Error", "m", "")}},
        TCase{"StartOutranksMessage",
              {S + "start: warning", S + "message: oops) end: here", S + "message: x) start: again",
               S + "end: e"},
              {details("", "", "", "Warning", "", ""), details("", "", "", "Again", "", "")}},
        TCase{"EmptyValues",
              {S + ") start:", S + ") message:", S + ") end:"},
              {details("05/10/1999 19:22", "", "", "", "", "")}},
        TCase{"MarkerWithoutSeparatorGivesEmptyValue",
              {"x) start:", "x) end:"},
              {details("", "", "", "", "", "")}},
        TCase{"SecondStartReplacesOpenRecord",
              {S + "start: warning", S + "message: lost", S + "start: notice", S + "end: notice"},
              {details("", "", "", "Notice", "", "")}},
        TCase{
            "LinesWithoutRecordIgnored",
            {S + "end: warning", S + "message: m", S + "location: a:1", S + "start: parse", S + "end: parse"},
            {details("", "", "", "Parse", "", "")}},
        TCase{"UpperCasesOnlyAsciiLetters",
              {S + "start: \xe9tat", S + "end: x", S + "start: 1abc", S + "end: x"},
              {details("", "", "", "\xe9tat", "", ""), details("", "", "", "1abc", "", "")}},
        TCase{"ValuesCutAt450AndTypeAt256",
              {S + "start: " + kLong, S + "message: " + kLong, S + "end: x"},
              {details("05/10/1999 19:22", "", "", "X" + std::string(255, 'x'), std::string(450, 'x'), "")}},
        TCase{"ShortMessageLine",
              {"99) start: w", "99) message:", "99) end:"},
              {details("ag/es/99)  :", "", "", "W", "", "")}},
        TCase{"MessageLineShorterThanItsPieces",
              {") start: w", ") message:", ") end:"},
              {details("e:/sa/) me ", "", "", "W", "", "")}},
        TCase{"CarriageReturnStaysWithValue",
              {S + "start: warning\r", S + "message: m\r", S + "location: /a.php3:4\r", S + "end: warning\r"},
              {details("05/10/1999 19:22", "/a.php3", "4\r", "Warning\r", "m\r", "")}},
        TCase{"FunctionsRunTogetherAndLastHasNoLineEnd",
              {S + "start: w", S + "location: /a:1", S + "function: f", S + "function: g",
               S + "location: /b:2", S + "function: h", S + "end: w"},
              {details("", "/a", "1", "W", "", "fg (/b at line 2)\r\nh")}},
        TCase{"FrameLocationWithoutFunction",
              {S + "start: w", S + "location: /a:1", S + "location: /b:2", S + "end: w"},
              {details("", "/a", "1", "W", "", " (/b at line 2)\r\n")}},
        TCase{
            "EmptyFilePartKeepsFirstLocationOpen",
            {S + "start: w", S + "location: a.php3", S + "location: :7", S + "location: /c:9", S + "end: w"},
            {details("", "/c", "9", "W", "", "")}},
        TCase{"SecondMessageOverwrites",
              {S + "start: w", S + "message: one", "2000-01-02 03:04 h(1) message: two", S + "end: w"},
              {details("02/01/2000 03:04", "", "", "W", "two", "")}},
        TCase{"MessageOutranksLocation",
              {S + "start: w", S + "location: f) message: text", S + "end: w"},
              {details("05/10/1999 19:22", "", "", "W", "text", "")}},
        TCase{"CaseSensitiveMarkers", {S + "Start: w", S + "START: w", S + "message: m", S + "End: w"}, {}},
        TCase{"SeparatorIsNotRead",
              {S + "start:w", S + "start:xyz", S + "end:"},
              {details("", "", "", "Yz", "", "")}},
        TCase{"TwoReportsInArrivalOrder",
              {S + "start: a", S + "end: a", S + "start: b", S + "end: b"},
              {details("", "", "", "A", "", ""), details("", "", "", "B", "", "")}}),
    [](const ::testing::TestParamInfo<TCase>& test) { return std::string(test.param.name); });

struct TPlaceCase {
    const char* place;
    const char* file;
    const char* line;
};

class PlaceSplit : public ::testing::TestWithParam<TPlaceCase> {};

// The split is at the second colon if there is one, which keeps the drive in "C:\www\a.php3:12"
// with the file, and otherwise at the first. So "a:b:c:4" gives "a:b" and "c:4", and a place
// without a colon goes wholly into the line number.
TEST_P(PlaceSplit, SplitsAtTheSecondColonRule) {
    const TPlaceCase& c = GetParam();
    const auto entries = run({S + "start: w", S + "location: " + c.place, S + "end: w"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].FileName, c.file);
    EXPECT_EQ(entries[0].LineNumber, c.line);
}

INSTANTIATE_TEST_SUITE_P(Places, PlaceSplit,
                         ::testing::Values(TPlaceCase{"C:\\www\\a.php3:12", "C:\\www\\a.php3", "12"},
                                           TPlaceCase{"/www/a.php3:12", "/www/a.php3", "12"},
                                           TPlaceCase{"a.php3", "", "a.php3"},
                                           TPlaceCase{"(null):5", "(null)", "5"},
                                           TPlaceCase{"a:b:c:4", "a:b", "c:4"}, TPlaceCase{"-:0", "-", "0"},
                                           TPlaceCase{"x:", "x", ""}, TPlaceCase{"", "", ""}));

TEST(Interpreter, FrameLocationUsesTheSameSplit) {
    const auto entries = run({S + "start: w", S + "location: /a:1", S + "function: f",
                              S + "location: C:\\w\\b.php3:30", S + "end: w"});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].CallStack, "f (C:\\w\\b.php3 at line 30)\r\n");
}

TEST(Interpreter, CallStackOfAReportThatNeverEndsIsBounded) {
    TErrorList list;
    TTraceInterpreter interp(list);
    interp.ParseTraceLine(S + "start: warning");
    // Uses up the record's own place; otherwise the first location of the loop would go there
    // instead of to the stack.
    interp.ParseTraceLine(S + "location: /a:1");
    const std::string function = S + "function: " + std::string(440, 'f');
    const std::string frame = S + "location: /www/x.php3:12";
    // Each round sends 440 + 27 = 467 characters of stack, which would come to 2,335,000 if
    // nothing stopped them.
    for (int i = 0; i < 5000; ++i) {
        interp.ParseTraceLine(function);
        interp.ParseTraceLine(frame);
    }
    const std::string& stack = interp.CurrentError().CallStack;
    EXPECT_GE(stack.size(), kMaxCallStackLength);
    // The frame that reaches the bound may run past it, so the slack of 500 has room for one frame
    // of 467 but not for two.
    EXPECT_LT(stack.size(), kMaxCallStackLength + 500);
    // What was kept is whole frames, as the interpreter sent them.
    const std::string oneFrame = std::string(440, 'f') + " (/www/x.php3 at line 12)\r\n";
    EXPECT_EQ(stack.substr(0, oneFrame.size()), oneFrame);
    EXPECT_EQ(stack.substr(stack.size() - 2), "\r\n");
}

TEST(Interpreter, OpenRecordIsVisibleAndNotListed) {
    TErrorList list;
    TTraceInterpreter interp(list);
    interp.ParseTraceLine(S + "start: warning");
    interp.ParseTraceLine(S + "message: half");
    EXPECT_TRUE(interp.hasCurrentError());
    EXPECT_EQ(interp.CurrentError().ErrorMessage, "half");
    EXPECT_EQ(list.count(), 0u);
    interp.ParseTraceLine(S + "end: warning");
    EXPECT_FALSE(interp.hasCurrentError());
    EXPECT_EQ(list.count(), 1u);
}

TEST(Interpreter, FullListRefusesTheEntryAndKeepsTheRecordOpen) {
    TErrorList list;
    TTraceInterpreter interp(list);
    TErrorDetails small;
    small.ErrorType = "W";
    for (std::size_t i = 0; i < kMaxListRows; ++i)
        list.finish(small);
    interp.ParseTraceLine(S + "start: warning");
    interp.ParseTraceLine(S + "message: one too many");
    try {
        interp.ParseTraceLine(S + "end: warning");
        // FAIL() returns from the test, so the checks below run only after the expected exception.
        FAIL() << "no error raised";
    } catch (const EVellumarkError& e) {
        EXPECT_STREQ(e.what(), "Unable to insert a line");
    }
    EXPECT_EQ(list.count(), kMaxListRows);
    // The refused record must still be open, or there would be no message to read.
    ASSERT_TRUE(interp.hasCurrentError());
    EXPECT_EQ(interp.CurrentError().ErrorMessage, "one too many");
}

} // namespace
