/*
 * Compares the collector's text functions with exact expected bytes, from the UTF-8 check and JSON
 * values up to whole reports as log, JSON and syslog entries. The small functions run from
 * parameter tables. For whole reports, raw sender lines go through vt::finishedOf, entryViewOf
 * joins the resulting record and extras into a view, and the append functions add that view to a
 * string. The EntryForms fixture pins the time zone, because the RFC 5424 form prints local time
 * with its offset.
 */
#include "CollectSupport.h"
#include "capture/JsonLines.h"
#include "collect/JsonOutput.h"
#include "collect/LogOutput.h"
#include "collect/SyslogFormats.h"
#include "collect/Text.h"
#include "common/Utf8.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace vellumark;
using namespace vellumark::collect;
namespace vt = vellumark::testing;

namespace {

// The name becomes part of the GoogleTest name, so it must be unique and hold only letters, digits
// or underscores.
struct TUtf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string asLatin1; // appendUtf8OrLatin1's result
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the type's
// namespace.
void PrintTo(const TUtf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8Cases : public ::testing::TestWithParam<TUtf8Case> {};

TEST_P(Utf8Cases, ValidityAndTheLatin1Reading) {
    const TUtf8Case& c = GetParam();
    EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
    // The string starts with a character of its own, so a function that replaced it instead of
    // appending would fail.
    std::string out = "<";
    appendUtf8OrLatin1(out, c.bytes);
    EXPECT_EQ(out, "<" + c.asLatin1);
    EXPECT_TRUE(isValidUtf8(out));
}

// An invalid byte is read as the Latin-1 character of the same number: 0xE9 is U+00E9 and comes
// out as C3 A9. The overlong C0 AF would decode to 0x2F, a plain slash. F4 8F BF BF is U+10FFFF,
// the last code point, and F4 90 80 80 would be 0x110000, one past it.
INSTANTIATE_TEST_SUITE_P(
    Bytes, Utf8Cases,
    ::testing::Values(TUtf8Case{"Ascii", "plain text\t\x7f", true, "plain text\t\x7f"},
                      TUtf8Case{"Empty", "", true, ""},
                      TUtf8Case{"TwoThreeAndFourBytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
                                "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      TUtf8Case{"Latin1Byte", "caf\xe9!", false, "caf\xc3\xa9!"},
                      TUtf8Case{"OverlongSlash", "\xc0\xaf", false, "\xc3\x80\xc2\xaf"},
                      TUtf8Case{"OverlongThreeBytes", "\xe0\x80\xaf", false, "\xc3\xa0\xc2\x80\xc2\xaf"},
                      TUtf8Case{"Surrogate", "\xed\xa0\x80", false, "\xc3\xad\xc2\xa0\xc2\x80"},
                      TUtf8Case{"PastU10FFFF", "\xf4\x90\x80\x80", false, "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
                      TUtf8Case{"LastOfPlaneSixteen", "\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
                      TUtf8Case{"CutShortAtTheEnd", "ok\xe2\x82", false, "ok\xc3\xa2\xc2\x82"},
                      TUtf8Case{"LoneContinuation", "\x80x", false, "\xc2\x80x"},
                      TUtf8Case{"NulByte", std::string("a\0b", 3), true, std::string("a\0b", 3)}),
    [](const ::testing::TestParamInfo<TUtf8Case>& test) { return std::string(test.param.name); });

struct TJsonCase {
    const char* name;
    std::string bytes;
    std::string text;   // appendJsonText
    std::string number; // appendJsonNumberOrText
};

void PrintTo(const TJsonCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonCases : public ::testing::TestWithParam<TJsonCase> {};

TEST_P(JsonCases, TextAndNumberForms) {
    const TJsonCase& c = GetParam();
    std::string text, number;
    appendJsonText(text, c.bytes);
    appendJsonNumberOrText(number, c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(number, c.number);
}

const std::string k450Digits(450, '7');

// A value becomes a bare number only if it is all digits, at most nine of them, with no leading
// zero except in 0 itself. Nine digits fit a signed 32-bit integer in every case; 1000000000 would
// fit too but is already quoted. Bytes that are not UTF-8 cannot be a JSON string, so E9 74 E9
// turns into the array [233,116,233].
INSTANTIATE_TEST_SUITE_P(
    Values, JsonCases,
    ::testing::Values(
        TJsonCase{"Empty", "", "\"\"", "\"\""}, TJsonCase{"Zero", "0", "\"0\"", "0"},
        TJsonCase{"Number", "4711", "\"4711\"", "4711"},
        TJsonCase{"NineDigits", "999999999", "\"999999999\"", "999999999"},
        TJsonCase{"TenDigits", "1000000000", "\"1000000000\"", "\"1000000000\""},
        TJsonCase{"LeadingZero", "007", "\"007\"", "\"007\""},
        TJsonCase{"FourHundredFiftyDigits", k450Digits, "\"" + k450Digits + "\"", "\"" + k450Digits + "\""},
        TJsonCase{"Sign", "-1", "\"-1\"", "\"-1\""},
        TJsonCase{"CarriageReturn", "12\r", "\"12\\r\"", "\"12\\r\""},
        TJsonCase{"QuotesAndBackslashes", "say \"C:\\x\"", "\"say \\\"C:\\\\x\\\"\"",
                  "\"say \\\"C:\\\\x\\\"\""},
        TJsonCase{"ControlCharacters", std::string("\b\f\n\t\x01\x1f\0", 7),
                  "\"\\b\\f\\n\\t\\u0001\\u001f\\u0000\"", "\"\\b\\f\\n\\t\\u0001\\u001f\\u0000\""},
        TJsonCase{"Utf8StaysAsItIs", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\"", "\"\xc3\xa9t\xc3\xa9\""},
        TJsonCase{"NotUtf8IsAnArrayOfBytes", "\xe9t\xe9", "[233,116,233]", "[233,116,233]"},
        // What a terminal would act on, or what reorders the text, is escaped: the same string.
        TJsonCase{"DelC1AndBidiControls", "\x7f\xc2\x9b[2J\xc2\x80\xe2\x80\xae\xd8\x9c\xe2\x81\xa9",
                  "\"\\u007f\\u009b[2J\\u0080\\u202e\\u061c\\u2069\"",
                  "\"\\u007f\\u009b[2J\\u0080\\u202e\\u061c\\u2069\""},
        TJsonCase{"TheirNeighboursStay", "\xc2\xa0\xe2\x80\xaf\xe2\x81\xaa",
                  "\"\xc2\xa0\xe2\x80\xaf\xe2\x81\xaa\"", "\"\xc2\xa0\xe2\x80\xaf\xe2\x81\xaa\""}),
    [](const ::testing::TestParamInfo<TJsonCase>& test) { return std::string(test.param.name); });

struct TSeverityCase {
    const char* type;
    TSeverity severity;
    const char* kind;
};

void PrintTo(const TSeverityCase& c, std::ostream* os) {
    *os << c.type;
}

class Severities : public ::testing::TestWithParam<TSeverityCase> {};

TEST_P(Severities, FromTheKind) {
    EXPECT_EQ(severityOf(GetParam().type), GetParam().severity);
    EXPECT_EQ(kindNameOf(GetParam().type), GetParam().kind);
}

// Case and a trailing CR make no difference, and an unknown or empty type counts as Info.
// Core-error and Error share a kind but not a severity, so the kind alone does not give the
// severity. The rows are numbered rather than named, since a hyphen or a CR is not allowed in a
// test name.
INSTANTIATE_TEST_SUITE_P(Types, Severities,
                         ::testing::Values(TSeverityCase{"Core-error", TSeverity::Crit, "error"},
                                           TSeverityCase{"Core-error\r", TSeverity::Crit, "error"},
                                           TSeverityCase{"CORE-ERROR", TSeverity::Crit, "error"},
                                           TSeverityCase{"Error", TSeverity::Err, "error"},
                                           TSeverityCase{"Parse", TSeverity::Err, "error"},
                                           TSeverityCase{"Warning", TSeverity::Warning, "warning"},
                                           TSeverityCase{"Core-warning", TSeverity::Warning, "warning"},
                                           TSeverityCase{"Notice", TSeverity::Notice, "notice"},
                                           TSeverityCase{"Unknown", TSeverity::Info, "other"},
                                           TSeverityCase{"", TSeverity::Info, "other"}));

// The forms of one entry, in a zone with an offset, at a fixed time.
class EntryForms : public ::testing::Test {
protected:
    // localtime_r need not read TZ again by itself, so tzset follows each change, here and in
    // TearDown.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Copied before setenv, which may overwrite the string getenv returned. The empty optional
        // means that the variable was unset, which TearDown must tell apart from an empty value.
        m_savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC-01:30", 1); // POSIX: 1 h 30 min east of UTC
        ::tzset();
    }
    void TearDown() override {
        if (m_savedTz)
            ::setenv("TZ", m_savedTz->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // 2026-12-22 09:21:03.000042 UTC
    static std::chrono::system_clock::time_point when() {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1797931263)) +
               std::chrono::microseconds(42);
    }

private:
    std::optional<std::string> m_savedTz;
};

// 09:21:03 UTC plus 1 h 30 min is 10:51:03. The sign turns over: POSIX writes a zone east of UTC
// with a minus, RFC 3339 with a plus.
TEST_F(EntryForms, Rfc3339InTheLocalZone) {
    std::string out;
    appendRfc3339(out, when());
    EXPECT_EQ(out, "2026-12-22T10:51:03.000042+01:30");
}

TEST_F(EntryForms, OneReportInEveryForm) {
    const auto finished = vt::finishedOf(vt::readSample("nested_warning.txt"));
    ASSERT_EQ(finished.size(), 1u);
    const TErrorDetails& r = finished[0].record;
    TRecordExtras x = finished[0].extras;
    x.Peer = "192.0.2.7"; // the connection's, as the listener gives it

    std::string log;
    appendLogEntry(log, entryViewOf(r, x));
    EXPECT_EQ(log, "22/12/2026 04:52 [/home/www/scripts/nested_warning.php3, 3] - Division by zero\r\n");

    // Process id and line are all digits and stand as bare numbers. The time field repeats the
    // sender's stamp unchanged, while datetime is the rearranged form the log uses.
    std::string json;
    appendJsonEntry(json, entryViewOf(r, x));
    EXPECT_EQ(
        json,
        "{\"time\":\"2026-12-22 04:52:155736\",\"host\":\"vm\",\"pid\":11467,\"peer\":\"192.0.2.7\","
        "\"type\":\"Warning\",\"file\":\"/home/www/scripts/"
        "nested_warning.php3\",\"line\":3,\"message\":\"Division by zero\","
        "\"stack\":[{\"function\":\"inner\",\"file\":\"/home/www/scripts/nested_warning.php3\",\"line\":6},"
        "{\"function\":\"middle\",\"file\":\"/home/www/scripts/nested_warning.php3\",\"line\":8}],"
        "\"datetime\":\"22/12/2026 04:52\"}\n");

    // The priority 12 is facility 1 times 8 plus severity 4, a warning. 99 is the process id
    // passed in; the sender's own follows its host name.
    std::string local;
    appendLocalSyslog(local, entryViewOf(r, x), 99);
    EXPECT_EQ(
        local,
        "<12>vellumark[99]: vm(11467) [Warning] /home/www/scripts/nested_warning.php3 (3):Division by zero");

    // The header takes the time passed in, not the sender's, whose stamp goes unchanged into a
    // parameter of the structured data.
    std::string rfc;
    appendRfc5424(rfc, entryViewOf(r, x), when());
    EXPECT_EQ(rfc, "<12>1 2026-12-22T10:51:03.000042+01:30 vm php3 11467 warning [php3@32473 "
                   "file=\"/home/www/scripts/nested_warning.php3\" line=\"3\" type=\"Warning\" "
                   "stamp=\"2026-12-22 04:52:155736\" peer=\"192.0.2.7\"] [Warning] "
                   "/home/www/scripts/nested_warning.php3 "
                   "(3):Division by zero");
    // The count covers the bytes of the message alone, without itself and the blank that follows
    // it.
    std::string framed;
    appendOctetCounted(framed, rfc);
    EXPECT_EQ(framed, std::to_string(rfc.size()) + " " + rfc);
}

// What RFC 5424 does not allow as it stands: empty header fields, blanks and other bytes in them,
// the characters a parameter value escapes, and bytes that are not UTF-8.
TEST_F(EntryForms, Rfc5424KeepsItsGrammar) {
    const std::string s = "2026-12-22 04:52:000001 my host\xe9(12 3) ";
    const auto finished = vt::finishedOf(s + "start: core-error\n" + s + "message: a \"q\" ] \\ \xe9\n" + s +
                                         "location: /w/\xe9].php3:7\"\n" + s + "end: x\n");
    ASSERT_EQ(finished.size(), 1u);
    std::string rfc;
    appendRfc5424(rfc, entryViewOf(finished[0].record, finished[0].extras), when());
    // In the header a blank or the byte E9 becomes an underscore. In the parameters a quote and a
    // closing bracket get a backslash in front, but the free text keeps them bare. The priority is
    // 8 plus 2, critical.
    EXPECT_EQ(
        rfc,
        "<10>1 2026-12-22T10:51:03.000042+01:30 my_host_ php3 12_3 error [php3@32473 "
        "file=\"/w/\xc3\xa9\\].php3\" line=\"7\\\"\" type=\"Core-error\" stamp=\"2026-12-22 04:52:000001\" "
        "peer=\"\"] "
        "[Core-error] /w/\xc3\xa9].php3 (7\"):a \"q\" ] \\ \xc3\xa9");

    // Without time, host and process id in the prefix there is still a report. Empty header fields
    // become a hyphen, RFC 5424's mark for no value, but empty parameters stay as two quotes. Type
    // w is unknown, hence 8 plus 6, 14.
    const auto bare = vt::finishedOf("x) start: w\nx) end: w\n");
    ASSERT_EQ(bare.size(), 1u);
    rfc.clear();
    appendRfc5424(rfc, entryViewOf(bare[0].record, bare[0].extras), when());
    EXPECT_EQ(rfc, "<14>1 2026-12-22T10:51:03.000042+01:30 - php3 - other [php3@32473 file=\"\" line=\"\" "
                   "type=\"W\" stamp=\"\" peer=\"\"] [W]  ():");
}

// A sender's control sequences in every form: clearing the screen, a terminal title, a CR that
// would hide the line behind a fake one, a C1 CSI, DEL, an override of the text's direction.
// The text forms write every control as '#' and its octal value but the message's last CR (the
// line came with CR LF), JSON as \u escapes; a byte 0x80-0x9F that is no UTF-8 stays in the text
// forms and is a C1 control once RFC 5424 has read it as Latin-1.
TEST_F(EntryForms, ControlCharactersInEveryForm) {
    const std::string s = "2026-12-22 04:52:000001 h\x1bst(12\x7f) ";
    // The first location belongs to the report, the one after the function line to that stack
    // frame.
    const auto finished = vt::finishedOf(
        s + "start: warning\n" + s + "message: x\rfake \x1b[2J\x1b]0;t\x07\xc2\x9b\xe2\x80\xae \x9b\r\n" + s +
        "location: /w/a\x7f\x1b\xe2\x80\xae.php3:12\x1b\n" + s + "function: f\x01\n" + s +
        "location: /w/b.php3:3\n" + s + "end: warning\n");
    ASSERT_EQ(finished.size(), 1u);
    const TEntryView entry = entryViewOf(finished[0].record, finished[0].extras);

    std::string log;
    // ESC is 27, octal 033; DEL is 127, octal 177; U+009B is 155, octal 233, one escape for its
    // two bytes. The direction override is not a control character and keeps its bytes here. The
    // entry's own CR LF follows the message's last CR, hence two CRs at the end.
    appendLogEntry(log, entry);
    EXPECT_EQ(log, "22/12/2026 04:52 [/w/a#177#033\xe2\x80\xae.php3, 12#033] - x#015fake "
                   "#033[2J#033]0;t#007#233\xe2\x80\xae "
                   "\x9b\r\r\n");

    std::string local;
    appendLocalSyslog(local, entry, 99);
    EXPECT_EQ(local,
              "<12>vellumark[99]: h#033st(12#177) [Warning] /w/a#177#033\xe2\x80\xae.php3 (12#033):x#015fake "
              "#033[2J#033]0;t#007#233\xe2\x80\xae \x9b\r");

    std::string rfc;
    // The lone byte 9B and the sequence C2 9B both end as #233, while the direction override
    // beside them keeps its three bytes: only the byte that is not UTF-8 is read as Latin-1.
    appendRfc5424(rfc, entry, when());
    EXPECT_EQ(rfc, "<12>1 2026-12-22T10:51:03.000042+01:30 h_st php3 12_ warning [php3@32473 "
                   "file=\"/w/a#177#033\xe2\x80\xae.php3\" line=\"12#033\" type=\"Warning\" "
                   "stamp=\"2026-12-22 04:52:000001\" peer=\"\"] "
                   "[Warning] /w/a#177#033\xe2\x80\xae.php3 (12#033):x#015fake "
                   "#033[2J#033]0;t#007#233\xe2\x80\xae #233\r");

    std::string json;
    // The form is chosen for each value by itself: the lone 9B, 155 in the array, turns the
    // message into bytes, while host and file stay strings. A process id with DEL in it is not all
    // digits, so it is quoted.
    appendJsonEntry(json, entry);
    EXPECT_EQ(
        json,
        "{\"time\":\"2026-12-22 04:52:000001\",\"host\":\"h\\u001bst\",\"pid\":\"12\\u007f\",\"peer\":\"\","
        "\"type\":\"Warning\",\"file\":\"/w/a\\u007f\\u001b\\u202e.php3\",\"line\":\"12\\u001b\","
        "\"message\":[120,13,102,97,107,101,32,27,91,50,74,27,93,48,59,116,7,194,155,226,128,174,32,155,13],"
        "\"stack\":[{\"function\":\"f\\u0001\",\"file\":\"/w/b.php3\",\"line\":3}],"
        "\"datetime\":\"22/12/2026 04:52\"}\n");
}

TEST_F(EntryForms, JsonOfAReportWithoutMessageOrFrames) {
    const auto finished = vt::finishedOf("x) start: notice\nx) function: f\nx) end: n\n");
    ASSERT_EQ(finished.size(), 1u);
    std::string json;
    // A frame whose function had no location gets null for file and line, while the report's own
    // missing fields are empty strings.
    appendJsonEntry(json, entryViewOf(finished[0].record, finished[0].extras));
    EXPECT_EQ(
        json,
        "{\"time\":\"\",\"host\":\"\",\"pid\":\"\",\"peer\":\"\",\"type\":\"Notice\",\"file\":"
        "\"\",\"line\":\"\","
        "\"message\":\"\",\"stack\":[{\"function\":\"f\",\"file\":null,\"line\":null}],\"datetime\":\"\"}\n");
}

TEST_F(EntryForms, NotesOfTheCollectorsOwn) {
    std::string local, rfc;
    // No sender's report stands behind a note, so the process id is the argument 7, and the RFC
    // 5424 form has hyphens for message id and structured data.
    appendLocalSyslogNote(local, TSeverity::Warning, "3 entries dropped", 7);
    appendRfc5424Note(rfc, TSeverity::Warning, "3 entries dropped", "collector.example", 7, when());
    EXPECT_EQ(local, "<12>vellumark[7]: 3 entries dropped");
    EXPECT_EQ(
        rfc,
        "<12>1 2026-12-22T10:51:03.000042+01:30 collector.example vellumark-collect 7 - - 3 entries dropped");
}

} // namespace
