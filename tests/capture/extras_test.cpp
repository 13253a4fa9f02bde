/*
 * Checks what the trace interpreter hands to a sink that asks for extras: the origin of the
 * message line (stamp, host, pid) and the boundaries of the stack frames. Most tests feed the same
 * input to two interpreters, one writing to such a sink and one to a plain list, and require equal
 * records from both. forEachFrame() needs a record's CallStack together with its extras to yield
 * the frames, and joining these again must give the same CallStack. The last tests cover the
 * bounds and the list, for which no extras are gathered.
 */
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "capture/TraceInterpreter.h"
#include "support/Printers.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vellumark;

namespace {

// What a streaming sink gets: each record with its extras.
class TExtrasSink : public TRecordSink {
public:
    // Owns copies of both halves, because the frames can be read later just from the call stack
    // and the extras of the same record.
    struct TFinished {
        TErrorDetails record;
        TRecordExtras extras;
    };
    std::vector<TFinished> finished;

    // Answering true asks for finishWithExtras(); a report delivered through plain finish() fails
    // the test.
    bool wantsExtras() const override { return true; }
    void finish(const TErrorDetails&) override { ADD_FAILURE() << "finish() without the extras"; }
    void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override {
        finished.push_back({record, extras});
    }
};

// A frame with its own strings, comparable by value. hasLocation tells a place with empty parts
// from no place at all, which the empty file and line could not show.
struct TFrame {
    std::string function;
    std::string file;
    std::string line;
    bool hasLocation;
    bool operator==(const TFrame&) const = default;
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages.
void PrintTo(const TFrame& f, std::ostream* os) {
    *os << "{" << ::testing::PrintToString(f.function);
    if (f.hasLocation)
        *os << " at " << ::testing::PrintToString(f.file) << ":" << ::testing::PrintToString(f.line);
    *os << "}";
}

std::vector<TFrame> framesOf(const TExtrasSink::TFinished& f) {
    std::vector<TFrame> frames;
    forEachFrame(f.record.CallStack, f.extras, [&](const TStackFrame& frame) {
        frames.push_back({std::string(frame.Function), std::string(frame.File), std::string(frame.Line),
                          frame.HasLocation});
    });
    return frames;
}

// The call stack as the frames give it back.
std::string rebuilt(const TExtrasSink::TFinished& f) {
    std::string text;
    forEachFrame(f.record.CallStack, f.extras, [&](const TStackFrame& frame) {
        text += frame.Function;
        if (frame.HasLocation)
            text += " (" + std::string(frame.File) + " at line " + std::string(frame.Line) + ")\r\n";
    });
    return text;
}

TFrame at(std::string function, std::string file, std::string line) {
    return {std::move(function), std::move(file), std::move(line), true};
}
TFrame noPlace(std::string function) {
    return {std::move(function), "", "", false};
}

// Common prefix of trace lines, with host "web1" and pid "4711"; the cases append the rest from
// the keyword on.
const std::string S = "2026-12-22 04:52:155736 web1(4711) ";

// The lines of one report, and the origin and frames expected from it; name also becomes the
// test's name, so it must be unique and a valid identifier.
struct TCase {
    const char* name;
    std::vector<std::string> lines;
    std::string stamp, host, pid;
    std::vector<TFrame> frames;
};

void PrintTo(const TCase& c, std::ostream* os) {
    *os << c.name;
}

class ExtrasCases : public ::testing::TestWithParam<TCase> {};

// The extras of one report, and the six fields exactly as the window's list gets them.
TEST_P(ExtrasCases, KeepsOriginAndFramesBesideTheSixFields) {
    const TCase& c = GetParam();
    TExtrasSink sink;
    TErrorList list;
    // Two interpreters, as each keeps the state of its own report. Fed alike, they show whether
    // gathering extras alters the record.
    TTraceInterpreter streaming(sink), window(list);
    for (const std::string& line : c.lines) {
        streaming.ParseTraceLine(line);
        window.ParseTraceLine(line);
    }
    // Both asserts must stop the test, as element 0 is read next.
    ASSERT_EQ(sink.finished.size(), 1u);
    ASSERT_EQ(list.count(), 1u);
    const TExtrasSink::TFinished& f = sink.finished[0];
    EXPECT_EQ(f.record, list.entry(0).toDetails());
    EXPECT_EQ(f.extras.Stamp, c.stamp);
    EXPECT_EQ(f.extras.Host, c.host);
    EXPECT_EQ(f.extras.Pid, c.pid);
    EXPECT_EQ(framesOf(f), c.frames);
    EXPECT_EQ(rebuilt(f), f.record.CallStack);
}

// Longer than the 450 bytes kept of a host or a pid.
const std::string kLongHost(600, 'h');

// The origin is read from message lines alone, so reports without one expect it empty although
// their other lines carry the prefix. The first location with a file part belongs to the record,
// not to a frame. After that, a function opens a frame and the next location completes it; a
// second function leaves the first without a place, and a second location makes a frame with an
// empty function. In "a(b) c(12) message:" the host is "a(b) c" and the pid "12".
INSTANTIATE_TEST_SUITE_P(
    Reports, ExtrasCases,
    ::testing::Values(
        TCase{"NoMessageLineKeepsOriginEmpty", {S + "start: w", S + "end: w"}, "", "", "", {}},
        TCase{"OriginFromTheMessageLine",
              {S + "start: w", S + "message: m", S + "end: w"},
              "2026-12-22 04:52:155736",
              "web1",
              "4711",
              {}},
        TCase{"NullHostBeforeThePid",
              {S + "start: w", "2026-12-22 04:52:935796 (null)(11546) message: m", S + "end: w"},
              "2026-12-22 04:52:935796",
              "(null)",
              "11546",
              {}},
        TCase{"HostRunsToTheLastParenthesis",
              {S + "start: w", "1999-10-05 19:22:000001 a(b) c(12) message: x (y) message: z", S + "end: w"},
              "1999-10-05 19:22:000001",
              "a(b) c",
              "12",
              {}},
        TCase{"HostWithoutPid",
              {S + "start: w", "1999-10-05 19:22:000001 lonely) message: m", S + "end: w"},
              "1999-10-05 19:22:000001",
              "lonely",
              "",
              {}},
        TCase{"OneBlankGivesOnlyAStamp",
              {S + "start: w", "19:22(3) message: m", S + "end: w"},
              "19:22(3",
              "",
              "",
              {}},
        TCase{"OriginPiecesAreBounded",
              {S + "start: w", "1999-10-05 19:22:000001 " + kLongHost + "(" + kLongHost + ") message: m",
               S + "end: w"},
              "1999-10-05 19:22:000001",
              std::string(450, 'h'),
              std::string(450, 'h'),
              {}},
        TCase{
            "SecondMessageLineOverwrites",
            {S + "start: w", S + "message: one", "2000-01-02 03:04:000009 db(2) message: two", S + "end: w"},
            "2000-01-02 03:04:000009",
            "db",
            "2",
            {}},
        TCase{"FirstLocationFillsNoFrame",
              {S + "start: w", S + "location: /a.php3:1", S + "end: w"},
              "",
              "",
              "",
              {}},
        TCase{"FunctionAndPlaceMakeOneFrame",
              {S + "start: w", S + "location: /a:1", S + "function: f", S + "location: C:\\w\\b.php3:30",
               S + "end: w"},
              "",
              "",
              "",
              {at("f", "C:\\w\\b.php3", "30")}},
        TCase{"TwoFunctionsInARowAreTwoFrames",
              {S + "start: w", S + "location: /a:1", S + "function: f", S + "function: g",
               S + "location: /b:2", S + "function: h", S + "end: w"},
              "",
              "",
              "",
              {noPlace("f"), at("g", "/b", "2"), noPlace("h")}},
        TCase{"PlaceAfterAWholeFrameHasNoFunction",
              {S + "start: w", S + "location: /a:1", S + "function: f", S + "location: /b:2",
               S + "location: /c:3", S + "end: w"},
              "",
              "",
              "",
              {at("f", "/b", "2"), at("", "/c", "3")}},
        TCase{"EmptyFunctionIsAFrame",
              {S + "start: w", S + "location: /a:1", S + ") function:", S + "location: /b:2",
               S + ") function:", S + "end: w"},
              "",
              "",
              "",
              {at("", "/b", "2"), noPlace("")}},
        TCase{"EmptyFilePartLeavesTheFirstLocationOpen",
              {S + "start: w", S + "location: a.php3", S + "function: f", S + "location: :7",
               S + "location: /c:9", S + "end: w"},
              "",
              "",
              "",
              {noPlace("f")}},
        TCase{"PlaceWithoutColonIsALineOnly",
              {S + "start: w", S + "location: /a:1", S + "function: f", S + "location: a.php3", S + "end: w"},
              "",
              "",
              "",
              {at("f", "", "a.php3")}},
        TCase{"CarriageReturnsStayInThePieces",
              {S + "start: w\r", S + "message: m\r", S + "location: /a:1\r", S + "function: f\r",
               S + "location: /b:2\r", S + "end: w\r"},
              "2026-12-22 04:52:155736",
              "web1",
              "4711",
              {at("f\r", "/b", "2\r")}},
        TCase{"ANewStartForgetsTheOldFrames",
              {S + "start: w", S + "message: m", S + "location: /a:1", S + "function: f", S + "start: n",
               S + "location: /z:1", S + "end: n"},
              "",
              "",
              "",
              {}}),
    [](const ::testing::TestParamInfo<TCase>& test) { return std::string(test.param.name); });

// Every captured report, read the way a socket hands it on: the six fields are the list's, and the
// frames rebuild its call stack.
TEST(Extras, SamplesRebuildTheListsCallStack) {
    for (const char* name : vellumark::testing::kReportSamples) {
        SCOPED_TRACE(name);
        const std::string stream = vellumark::testing::readSample(name);
        TExtrasSink sink;
        TErrorList list;
        TTraceConnection streaming(sink), window(list);
        // Both connections get the same pieces in the same order, so a difference can't come from
        // where the stream was cut.
        for (const std::string& piece : vellumark::testing::piecesOf(stream, 7)) {
            streaming.feed(piece);
            window.feed(piece);
        }
        ASSERT_EQ(sink.finished.size(), list.count());
        // Without this, a sample that yields no record would pass, since the loop below would not
        // run.
        ASSERT_GE(sink.finished.size(), 1u);
        for (std::size_t i = 0; i < list.count(); ++i) {
            EXPECT_EQ(sink.finished[i].record, list.entry(i).toDetails());
            EXPECT_EQ(rebuilt(sink.finished[i]), list.entry(i).CallStack);
            EXPECT_EQ(sink.finished[i].extras.Host,
                      std::string(name) == "fqdn_hostname.txt" ? "lucifer.guardian.no" : "vm");
        }
    }
}

TEST(Extras, NestedWarningSample) {
    TExtrasSink sink;
    TTraceConnection connection(sink);
    connection.feed(vellumark::testing::readSample("nested_warning.txt"));
    ASSERT_EQ(sink.finished.size(), 1u);
    const TExtrasSink::TFinished& f = sink.finished[0];
    EXPECT_EQ(f.extras.Stamp, "2026-12-22 04:52:155736");
    EXPECT_EQ(f.extras.Pid, "11467");
    // The inner call comes first, followed by the function that called it.
    EXPECT_EQ(framesOf(f), (std::vector<TFrame>{at("inner", "/home/www/scripts/nested_warning.php3", "6"),
                                                at("middle", "/home/www/scripts/nested_warning.php3", "8")}));
}

// A report that grows its call stack past the byte bound: the frames stop where CallStack stops.
TEST(Extras, FramesFollowTheCallStackBound) {
    TExtrasSink sink;
    TErrorList list;
    TTraceInterpreter streaming(sink), window(list);
    auto both = [&](const std::string& line) {
        streaming.ParseTraceLine(line);
        window.ParseTraceLine(line);
    };
    both(S + "start: warning");
    // Takes the record's first location, so that later places complete frames instead.
    both(S + "location: /a:1");
    for (int i = 0; i < 5000; ++i) {
        // Lengths run from 300 to 439 bytes, so the entries do not line up with a round bound.
        // 5000 of them make over 1.5 million bytes of names.
        both(S + "function: " + std::string(300 + i % 140, 'f'));
        if (i % 7 != 3) // now and then a function without its place
            both(S + "location: /www/x.php3:" + std::to_string(i));
    }
    both(S + "end: warning");
    ASSERT_EQ(sink.finished.size(), 1u);
    const std::string callStack(list.entry(0).CallStack);
    // Proves that the bound was really reached; otherwise the equal stacks below would say nothing
    // about it.
    EXPECT_GE(callStack.size(), kMaxCallStackLength);
    EXPECT_EQ(sink.finished[0].record.CallStack, callStack);
    EXPECT_EQ(rebuilt(sink.finished[0]), callStack);
}

// Frames that cost no byte of CallStack cannot grow the extras without end.
TEST(Extras, FrameCountIsBounded) {
    TExtrasSink sink;
    TTraceInterpreter interp(sink);
    interp.ParseTraceLine(S + "start: warning");
    // An empty function name adds a frame but no byte to CallStack, so the byte bound can't stop
    // these; the frame bound has to, ten frames before the loop ends.
    for (std::size_t i = 0; i < kMaxStackFrames + 10; ++i)
        interp.ParseTraceLine(S + ") function:");
    interp.ParseTraceLine(S + "function: late");
    // No location has come yet, so this one becomes the record's own and adds nothing to
    // CallStack. The place after it goes to "late", as the expected text shows.
    interp.ParseTraceLine(S + "location: /a:1");
    interp.ParseTraceLine(S + "location: /b:2"); // the first location: no frame
    EXPECT_EQ(interp.currentExtras().Frames.size(), kMaxStackFrames);
    interp.ParseTraceLine(S + "end: warning");
    ASSERT_EQ(sink.finished.size(), 1u);
    const TExtrasSink::TFinished& f = sink.finished[0];
    // CallStack goes on growing after the frame bound is reached, so here the kept frames cover
    // none of its text.
    EXPECT_EQ(f.record.CallStack, "late (/b at line 2)\r\n");
    // The frames kept are a consistent prefix: every one is empty and without a place.
    std::size_t frames = 0;
    // The walk must end with the kept frames and not hand the text of "late" to one of them.
    forEachFrame(f.record.CallStack, f.extras, [&](const TStackFrame& frame) {
        EXPECT_TRUE(frame.Function.empty() && !frame.HasLocation);
        ++frames;
    });
    EXPECT_EQ(frames, kMaxStackFrames);
}

TEST(Extras, TheListsInterpreterKeepsNone) {
    TErrorList list;
    TTraceInterpreter interp(list);
    for (const std::string& line :
         {S + "start: w", S + "message: m", S + "location: /a:1", S + "function: f", S + "location: /b:2"})
        interp.ParseTraceLine(line);
    // These lines would have set an origin and a frame for a sink that wants extras. No end line
    // is sent, so the empty result can't be due to a reset when the report finishes.
    EXPECT_EQ(interp.currentExtras(), TRecordExtras());
}

} // namespace
