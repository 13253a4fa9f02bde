#include "common/ControlText.h"
#include "common/ShownText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vellumark;

namespace {

struct TEscapeCase {
    const char* name;
    std::string text;
    std::string log;      // appendLogText, every CR escaped
    std::string keptLast; // the same with a final CR kept
};

TEST(ControlText, TextLogEscapes) {
    const std::vector<TEscapeCase> cases = {
        {"plain text", "Division by zero", "Division by zero", "Division by zero"},
        {"empty", "", "", ""},
        {"TAB stays", "a\tb", "a\tb", "a\tb"},
        {"clear screen", "\x1B[2J", "#033[2J", "#033[2J"},
        {"a title sequence", "\x1B]0;owned\x07", "#033]0;owned#007", "#033]0;owned#007"},
        {"NUL, LF and the last C0", std::string("\0\n\x1F", 3), "#000#012#037", "#000#012#037"},
        {"DEL", "a\x7F", "a#177", "a#177"},
        {"C1 controls in UTF-8", "\xC2\x80\xC2\x9B\xC2\x9F", "#200#233#237", "#200#233#237"},
        {"no C1 control: NBSP and other UTF-8", "\xC2\xA0\xC3\xA9\xE2\x82\xAC",
         "\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\xC2\xA0\xC3\xA9\xE2\x82\xAC"},
        {"a byte 0x80-0x9F alone is no UTF-8", "caf\xE9 \x9B\x85", "caf\xE9 \x9B\x85", "caf\xE9 \x9B\x85"},
        {"a C1 control amid bytes that are not UTF-8", "\xE9\xC2\x9B\x9B", "\xE9#233\x9B", "\xE9#233\x9B"},
        {"a C2 before a C1 control", "\xC2\xC2\x85\xC2", "\xC2#205\xC2", "\xC2#205\xC2"},
        {"a bidirectional control is no control of a terminal", "a\xE2\x80\xAE", "a\xE2\x80\xAE",
         "a\xE2\x80\xAE"},
        {"a CR amid the text hides nothing", "x\rfake line", "x#015fake line", "x#015fake line"},
        {"the CR of a CR LF line", "Bad thing\r", "Bad thing#015", "Bad thing\r"},
        {"only the last CR is kept", "m\r\r", "m#015#015", "m#015\r"},
        {"a CR alone", "\r", "#015", "\r"},
        {"a control before the kept CR", "m\x1B\r", "m#033#015", "m#033\r"},
        {"# itself stays", "#033 #", "#033 #", "#033 #"},
    };
    for (const TEscapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "<\x1B>";
        appendLogText(out, c.text);
        EXPECT_EQ(out, "<\x1B>" + c.log) << "what came before is left alone";
        out.clear();
        appendLogText(out, c.text, TFinalCr::Kept);
        EXPECT_EQ(out, c.keptLast);
    }
}

// Every byte at every place of a text that is read eight bytes at a time: the controls of a
// terminal are escaped, every other byte stays.
TEST(ControlText, EveryByteAtEveryPlace) {
    for (int c = 0; c < 256; ++c) {
        const std::string byte(1, static_cast<char>(c));
        const std::string form =
            (c < 0x20 && c != '\t') || c == 0x7F
                ? std::string{'#', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                              static_cast<char>('0' + (c & 7))}
                : byte;
        for (std::size_t at = 0; at < 20; ++at) {
            std::string out;
            appendLogText(out, std::string(at, 'x') + byte + std::string(19 - at, 'y'));
            EXPECT_EQ(out, std::string(at, 'x') + form + std::string(19 - at, 'y')) << c << " at " << at;
        }
    }
}

struct TShownCase {
    std::string bytes;
    std::string shown; // appendShownUtf8
    bool standIn;      // holdsShownControl
};

TEST(ControlText, WhatTheWindowShows) {
    const std::vector<TShownCase> cases = {
        {"plain", "plain", false},
        {"\x1B [2J", "\xE2\x90\x9B [2J", true}, // U+241B
        {std::string("\0\x01\x1F", 3), "\xE2\x90\x80\xE2\x90\x81\xE2\x90\x9F",
         true},                           // U+2400, U+2401, U+241F
        {"a\x7F", "a\xE2\x90\xA1", true}, // U+2421
        {"a\tb\n", "a\tb\n", false},
        {"a\r\nb\rc", "a\nbc", false}, // the CRs are no stand-ins
        {"evil\xE2\x80\xAEtxt.exe", "evil<U+202E>txt.exe", true},
        {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9",
         "<U+061C><U+200E><U+200F><U+202A><U+2066><U+2069>", true},
        // Their neighbours are shown as themselves.
        {"\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\x8D\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA", false},
        {"\xC2\x85 \xC2\xA0 \xC2\x9F", "<U+0085> \xC2\xA0 <U+009F>", true},
        {"\x85\xE9", "<U+0085>\xC3\xA9", true},  // Latin-1: the byte 0x85 is a C1 control
        {"\xA0\xE9", "\xC2\xA0\xC3\xA9", false}, // and 0xA0 is not
        {"\xEF\xBB\xBF\x1B", "\xE2\x90\x9B", true},
    };
    for (const TShownCase& c : cases) {
        SCOPED_TRACE(c.shown);
        std::string out = "<";
        appendShownUtf8(out, c.bytes);
        EXPECT_EQ(out, "<" + c.shown);
        const TShownBytes decoded = shownBytes(c.bytes);
        EXPECT_EQ(holdsShownControl(decoded.bytes, decoded.encoding), c.standIn);
    }
}

// One byte at every place of a longer printable text, which is read eight bytes at a time: found
// exactly when it is a control that shows by a stand-in (in Latin-1, which every byte is).
TEST(ControlText, EveryByteAtEveryPlaceOfAText) {
    for (int c = 0; c < 256; ++c) {
        const bool standIn = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(19, 'x');
            text.insert(at, 1, static_cast<char>(c));
            EXPECT_EQ(holdsShownControl(text, TTextEncoding::Latin1), standIn) << c << " at " << at;
        }
    }
}

} // namespace
