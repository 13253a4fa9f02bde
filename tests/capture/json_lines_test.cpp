/*
 * Checks the JSON line form of a report entry in both directions: appendJsonEntry() writes a line
 * as the collector or the window does, and readJsonEntry() must give the same record back. Entries
 * come from sample streams, run through a TTraceConnection into TExtrasSink, or from records built
 * by hand. The collector's lines use the frame lengths and origin in the extras, while for the
 * window's lines the frames are found in the stack text with framesOf(). Further tests read fixed
 * lines, good and bad, and check the values or the TJsonFault.
 */
#include "capture/JsonLines.h"
#include "capture/TraceConnection.h"
#include "capture/TraceInterpreter.h"
#include "support/Printers.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vellumark;
namespace vt = vellumark::testing;

namespace {

using TFrame = TRecordExtras::TFrameLengths;

// Every record and its extras as the collector's interpreter finishes them.
class TExtrasSink : public TRecordSink {
public:
    std::vector<TJsonEntry> finished;
    // Asks for delivery through finishWithExtras(), which is why a call of finish() counts as a
    // failure.
    bool wantsExtras() const override { return true; }
    void finish(const TErrorDetails&) override { ADD_FAILURE() << "finish() without the extras"; }
    void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override {
        finished.push_back({record, extras});
    }
};

std::vector<TJsonEntry> interpreted(std::string_view stream) {
    TExtrasSink sink;
    TTraceConnection connection(sink);
    connection.feed(stream);
    connection.close();
    return std::move(sink.finished);
}

TErrorEntryView viewOfEntry(const TJsonEntry& entry) {
    TErrorEntryView view = viewOf(entry.record);
    view.Stamp = entry.extras.Stamp;
    view.Host = entry.extras.Host;
    view.Pid = entry.extras.Pid;
    view.Peer = entry.extras.Peer;
    return view;
}

// Writes as the window does: stamp, host and pid are left unset and come out as null, and the
// frames are worked out from the stack text.
std::string windowLine(const TErrorDetails& record, std::string_view peer = "") {
    TErrorEntryView view = viewOf(record);
    view.Peer = peer;
    std::vector<TFrame> frames;
    // A stack that does not split gets no frames at all, so nothing of a failed split reaches the
    // writer.
    if (!framesOf(record.CallStack, frames))
        frames.clear();
    std::string out;
    appendJsonEntry(out, view, frames, TJsonWriter::Window);
    return out;
}

TJsonEntry readBack(std::string line) {
    EXPECT_TRUE(line.ends_with('\n'));
    line.pop_back();
    TJsonEntry entry;
    const TJsonFault fault = readJsonEntry(line, entry);
    EXPECT_EQ(fault, TJsonFault::None) << jsonFaultText(fault) << " in " << line;
    return entry;
}

} // namespace

// What either program writes of every sample report reads back as the same six fields; the
// collector's line also gives its origin back, and writes callstack only where it must.
TEST(JsonLines, EverySampleReadsBackFromBothWriters) {
    for (const char* sample : vt::kReportSamples) {
        SCOPED_TRACE(sample);
        for (TJsonEntry& entry : interpreted(vt::readSample(sample))) {
            entry.extras.Peer = "2001:db8::7";
            std::string collector;
            appendJsonEntry(collector, viewOfEntry(entry), entry.extras.Frames, TJsonWriter::Collector);
            // The frame lengths from the interpreter cover the whole stack, so its text is not
            // written a second time.
            EXPECT_EQ(collector.find("\"callstack\""), std::string::npos);
            const TJsonEntry fromCollector = readBack(collector);
            EXPECT_EQ(fromCollector.record, entry.record);
            EXPECT_EQ(fromCollector.extras.Stamp, entry.extras.Stamp);
            EXPECT_EQ(fromCollector.extras.Host, entry.extras.Host);
            EXPECT_EQ(fromCollector.extras.Pid, entry.extras.Pid);
            EXPECT_EQ(fromCollector.extras.Peer, "2001:db8::7");

            const std::string window = windowLine(entry.record, "192.0.2.7");
            // The origin keys are written even when they are unknown, and they stand first, in
            // this order.
            EXPECT_NE(window.find("{\"time\":null,\"host\":null,\"pid\":null,\"peer\":\"192.0.2.7\""),
                      std::string::npos)
                << window;
            const TJsonEntry fromWindow = readBack(window);
            EXPECT_EQ(fromWindow.record, entry.record);
            EXPECT_EQ(fromWindow.extras.Peer, "192.0.2.7");
        }
    }
}

// Bytes of every value, controls, stray bytes (as byte arrays) and stacks that are not of the
// frame form come back byte for byte from the window's line.
TEST(JsonLines, WindowLinesKeepEveryByte) {
    std::string all;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    // The arguments run type, file, line, message, stack, date. The line "0012" has to come back
    // with its zeros, which a JSON number could not carry.
    const TErrorDetails records[] = {
        vt::record("Warning", "/a.php3", "12", "x\x1b[2J\x7f\xc2\x9b\xe2\x80\xae",
                   "f (/a.php3 at line 3)\r\n"),
        vt::record(all.substr(0, 200), all, "0012", all, all),
        vt::record("Error", "", "", "", "f (g at line h)\r\nloose", ""),
        vt::record("Error", "", "", "", "no frame form\r\n", "bad date \xff"),
        vt::record("", "", "", "", "", ""),
    };
    for (const TErrorDetails& record : records) {
        const std::string line = windowLine(record);
        EXPECT_EQ(readBack(line).record, record) << line;
    }
    // The stack of records[3] has a line end without a place before it, so it gives no frames, yet
    // its text came back in the loop above.
    EXPECT_NE(windowLine(records[3]).find("\"stack\":null"), std::string::npos);
}

// The collector writes callstack where the frames fall short of the stack: a frame cut off at the
// bound, text the frames do not cover.
TEST(JsonLines, CollectorWritesCallStackOnlyWhereFramesFallShort) {
    const TErrorDetails record = vt::record("Error", "a", "1", "m", "f (a at line 1)\r\ng (b at line 2)\r\n");
    const std::vector<TFrame> whole = {{1, 1, 1}, {1, 1, 1}};
    // One frame rebuilds 17 of the stack's 34 bytes, so the text has to be written as well.
    const std::vector<TFrame> cut = {{1, 1, 1}};
    for (const auto& [frames, written] : {std::pair{whole, false}, std::pair{cut, true}}) {
        std::string line;
        appendJsonEntry(line, viewOf(record), frames, TJsonWriter::Collector);
        EXPECT_EQ(line.find("\"callstack\":") != std::string::npos, written) << line;
        EXPECT_EQ(readBack(line).record, record);
    }
    // A file length of 2 makes 18 bytes where the text has 17, so the lengths do not fit.
    EXPECT_FALSE(framesRebuild("f (a at line 1)\r\n", std::vector<TFrame>{{1, 2, 1}}));
}

// Lines that are read, with what they give.
TEST(JsonLines, LinesThatAreRead) {
    struct TCase {
        std::string line;
        TErrorDetails record;
        std::string_view peer;
    };
    // A missing datetime is built from time by position, so "2026-1" has a year and a month but no
    // day and gives "/1/2026 ". A frame without a place adds no line end, and one without a
    // function adds only its place: f, g and the nameless third frame therefore make two lines,
    // the second being "g (b at line x)".
    const TCase cases[] = {
        // numbers and strings alike; datetime made from time when missing
        {R"({"time":"2026-12-22 04:52:155736","type":"Warning","file":"a","line":3,"message":"m"})",
         vt::record("Warning", "a", "3", "m", "", "22/12/2026 04:52"), ""},
        {R"({"type":"Warning","line":"3","datetime":"x"})", vt::record("Warning", "", "3", "", "", "x"), ""},
        // a short stamp gives what a short message line gives
        {R"({"time":"2026-1"})", vt::record("", "", "", "", "", "/1/2026 "), ""},
        // byte arrays, escapes, null
        {R"({"file":[97,255,0],"message":"\u00e9\ud83d\ude00\n\/","line":null,"peer":"::1"})",
         vt::record("", std::string("a\xff\0", 3), "", "\xc3\xa9\xf0\x9f\x98\x80\n/", "", ""), "::1"},
        // frames with and without a place, in any key order; callstack wins over stack
        {R"({"stack":[{"function":"f","file":"a","line":1},{"line":null,"file":null,"function":"g"},{"function":null,"file":"b","line":"x"}]})",
         vt::record("", "", "", "", "f (a at line 1)\r\ng (b at line x)\r\n", ""), ""},
        {R"({"stack":[{"function":"f","file":"a","line":1}],"callstack":"other"})",
         vt::record("", "", "", "", "other", ""), ""},
        // unknown keys of any kind are skipped, in the entry and in a frame
        {R"( {"x":{"y":[1,true,false,null,"s"]},"type":"E","stack":[{"function":"f","z":[1]}]} )",
         vt::record("E", "", "", "", "f", ""), ""},
        {"{}\r", vt::record("", "", "", "", "", ""), ""},
        // fields at their bounds
        {R"({"type":")" + std::string(256, 't') + R"("})",
         vt::record(std::string(256, 't'), "", "", "", "", ""), ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.line);
        TJsonEntry entry;
        const TJsonFault fault = readJsonEntry(c.line, entry);
        EXPECT_EQ(fault, TJsonFault::None) << jsonFaultText(fault);
        EXPECT_EQ(entry.record, c.record);
        EXPECT_EQ(entry.extras.Peer, c.peer);
    }
}

// Lines that are not, each with its reason.
TEST(JsonLines, BadLinesAndTheirReasons) {
    using F = TJsonFault;
    // Five levels, the object and four arrays, are refused; the lines read above go down to four.
    const std::string deep = R"({"x":[[[[1]]]]})";
    const std::string longStack =
        R"({"callstack":")" + std::string(kMaxJsonCallStackLength + 1, 's') + R"("})";
    std::string manyFrames = R"({"stack":[)";
    // Each name keeps to the 450 bytes a field may have, so only their sum is too long. With a
    // limit of 900 the loop would run for 0, 1 and 2 and give 1350.
    for (std::size_t i = 0; i * 450 <= kMaxJsonCallStackLength; ++i)
        manyFrames += (i ? "," : "") + (R"({"function":")" + std::string(450, 'f') + R"("})");
    manyFrames += "]}";
    // Here n counts array elements, each one byte of the value, so 3 gives [1,1,1]. The limit of
    // 450 applies to these bytes, not to the characters in the line.
    const auto bytesField = [](std::size_t n) {
        std::string line = R"({"file":[1)";
        for (std::size_t i = 1; i < n; ++i)
            line += ",1";
        return line + "]}";
    };
    // Blanks between braces would be an empty object, so nothing but the length can be at fault.
    std::string tooLong(kMaxJsonLineLength + 1, ' ');
    tooLong.front() = '{';
    tooLong.back() = '}';
    // Some rows fix which fault wins: two arrays under the unknown key z are TooDeep, but under
    // function they are WrongType. NotJson is for lines that do not open an object, Syntax for
    // those that go wrong after that. The number and UTF-8 rules hold under unknown keys too.
    const struct {
        std::string line;
        F fault;
    } cases[] = {
        {"", F::NotJson},
        {"22/12/2026 04:52 [/a.php3, 3] - m\r", F::NotJson},
        {"\x7f"
         "ELF",
         F::NotJson},
        {"[1]", F::NotJson},
        {R"({"type":"E")", F::Syntax},
        {R"({"type":"E"} x)", F::Syntax},
        {R"({"type":"E",})", F::Syntax},
        {"{\"type\":\"a\tb\"}", F::Syntax},
        {R"({"type":"\x"})", F::Syntax},
        {R"({"x":tru})", F::Syntax},
        {R"({"line":1e2})", F::BadNumber},
        {R"({"line":12.0})", F::BadNumber},
        {R"({"line":-1})", F::BadNumber},
        {R"({"line":01})", F::BadNumber},
        {R"({"line":1234567890})", F::BadNumber},
        {R"({"x":1.5})", F::BadNumber},
        {R"({"file":[1,2.5]})", F::BadNumber},
        {R"({"message":"\ud800"})", F::LoneSurrogate},
        {R"({"message":"\udc00\ud800"})", F::LoneSurrogate},
        {R"({"message":"\ud800\u0041"})", F::LoneSurrogate},
        {R"({"file":[97,256]})", F::ByteRange},
        {"{\"message\":\"\xff\"}", F::BadUtf8},
        {"{\"message\":\"\xed\xa0\x80\"}", F::BadUtf8},
        {"{\"x\":\"\xc0\xaf\"}", F::BadUtf8},
        {R"({"type":true})", F::WrongType},
        {R"({"type":5})", F::WrongType},
        {R"({"stack":{}})", F::WrongType},
        {R"({"stack":[[1]]})", F::WrongType},
        {R"({"file":["a"]})", F::WrongType},
        {R"({"file":{}})", F::WrongType},
        {deep, F::TooDeep},
        {R"({"stack":[{"function":[[1]]}]})", F::WrongType},
        {R"({"stack":[{"z":[[1]]}]})", F::TooDeep},
        {R"({"type":")" + std::string(257, 't') + R"("})", F::FieldTooLong},
        {R"({"message":")" + std::string(451, 'm') + R"("})", F::FieldTooLong},
        {bytesField(450), F::None},
        {bytesField(451), F::FieldTooLong},
        {longStack, F::FieldTooLong},
        {manyFrames, F::FieldTooLong},
        {R"({"type":"a","type":"b"})", F::DuplicateKey},
        {R"({"stack":[{"file":"a","file":"b"}]})", F::DuplicateKey},
        {tooLong, F::TooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        TJsonEntry entry;
        const TJsonFault fault = readJsonEntry(c.line, entry);
        EXPECT_EQ(fault, c.fault) << jsonFaultText(fault);
    }
}

TEST(JsonLines, FramesOfTheWindowsStack) {
    std::vector<TFrame> frames;
    EXPECT_TRUE(framesOf("f (a (b) at line x at line 3)\r\ng", frames));
    // The function ends at the first " (" and the file at the last " at line ", so the file is the
    // 15 characters "a (b) at line x". The trailing g has no place, which kNoLocation marks.
    EXPECT_EQ(frames, (std::vector<TFrame>{{1, 15, 1}, {1, TFrame::kNoLocation, 0}}));
    EXPECT_TRUE(framesRebuild("f (a (b) at line x at line 3)\r\ng", frames));
    // In turn: a line end without a place, a place without " at line ", the two parts in the wrong
    // order, and no closing parenthesis.
    for (std::string_view notFrames : {"f\r\n", "f (a)\r\n", "f at line 1 (a)\r\n", "f (a at line 1\r\n"})
        EXPECT_FALSE(framesOf(notFrames, frames)) << notFrames;
}
