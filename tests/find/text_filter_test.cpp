/*
 * Checks which rows a set of words keeps, and when one set is certain to keep no more than
 * another. Each match case puts one report into a list and asks the filter, then a matcher built
 * on it, about that entry and a group count. The cases fix the text that is searched: the row and
 * the stack as displayed, with carriage returns dropped, controls replaced by visible forms and
 * bytes decoded as UTF-8 or Latin-1.
 */
#include "find/TextFilter.h"

#include "support/Reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vellumark::TErrorDetails;
using vellumark::TErrorList;
using vellumark::TTextFilter;
using vellumark::testing::record;

namespace {

// Shared by the plain cases. The stack has two frames, so that a word can be tried across their
// line break.
const TErrorDetails kWarning = record("Warning", "/www/x.php3", "12", "Division by zero",
                                      "inner (/www/x.php3 at line 6)\r\nmiddle (/www/x.php3 at line 8)\r\n");

struct TMatchCase {
    const char* name;
    TErrorDetails entry;
    std::vector<std::string> words;
    bool matches;
    // The number of reports the row stands for. At 1 the row shows no count, so "(×1)" is not
    // found; at 1000 it shows "(×1000)", in which "×10" is found too.
    std::uint32_t count = 1;
};

// The encoding is chosen for the row as a whole: a byte FF in the message makes it Latin-1, and
// the bytes C3 BC in the file name then read as two characters instead of "ü".
TEST(TextFilter, EveryWordOccursInTheRowOrItsStackAsShown) {
    // Some literals are split after a hex escape because the escape takes in every hex digit that
    // follows: written in one piece, "\xDFe" would not be the byte DF and the letter e.
    const std::vector<TMatchCase> cases = {
        {"no words keep every row", kWarning, {}, true},
        {"empty words are no words", kWarning, {"", ""}, true},
        {"a word of the message", kWarning, {"zero"}, true},
        {"ASCII case is ignored", kWarning, {"DIVISION", "wArNiNg"}, true},
        {"words in different places", kWarning, {"middle", "zero", "x.php3"}, true},
        {"every word must occur", kWarning, {"zero", "outer"}, false},
        {"a word over the separators", kWarning, {"(12):division"}, true},
        {"the kind in its brackets", kWarning, {"[warning]"}, true},
        {"not across the row and the stack", kWarning, {"zeroinner"}, false},
        {"not across two fields", kWarning, {"php312"}, false},
        {"the stack's line breaks are not in a word", kWarning, {"6)middle"}, false},
        {"the time is not shown in the row", kWarning, {"1999"}, false},
        {"a word past the end of the stack", kWarning, {"line 9"}, false},
        // A CR LF report: every field ends with a CR, which the window shows as nothing.
        {"a lone CR is not shown",
         record("Warning\r", "/www/x.php3", "12\r", "Division by zero\r",
                "inner\r (/www/x.php3 at line 6\r)\r\n"),
         {"[warning]", "(12):division", "6)"},
         true},
        {"a CR in the word is never found", kWarning, {"zero\r"}, false},
        {"the group's count", kWarning, {"(×1000)"}, true, 1000},
        {"a part of the count", kWarning, {"×10"}, true, 1000},
        {"no count for a single entry", kWarning, {"(×1)"}, false, 1},
        {"the count is not part of the message", kWarning, {"zero(×2)"}, false, 2},
        // Non-ASCII words meet the text as the window decodes it.
        {"UTF-8 text, UTF-8 word",
         record("Warning", "/www/ü.php3", "1", "Größe", ""),
         {"größe", "ü.PHP3"},
         true},
        {"case beyond ASCII counts", record("Warning", "/www/x.php3", "1", "Größe", ""), {"GRÖSSE"}, false},
        {"Latin-1 text, the same word",
         record("Warning", "/www/x.php3", "1",
                "Gr\xF6\xDF"
                "e",
                ""),
         {"größe"},
         true},
        {"Latin-1 text, no Latin-1 form",
         record("Warning", "/www/x.php3", "1",
                "Gr\xF6\xDF"
                "e",
                ""),
         {"größe€"},
         false},
        {"Latin-1 text keeps UTF-8 bytes as two characters",
         record("Warning", "/www/\xC3\xBC.php3", "1", "bad \xFF", ""),
         {"ü"},
         false},
        {"a leading BOM of the stack is not shown",
         record("Warning", "f", "1", "m", "\xEF\xBB\xBFinner\r\n"),
         {"\xEF\xBB\xBFinner"},
         false},
        {"the stack without its BOM",
         record("Warning", "f", "1", "m", "\xEF\xBB\xBFinner\r\n"),
         {"inner"},
         true},
        {"a BOM after a CR is shown",
         record("Warning", "f", "1", "m", "\r\xEF\xBB\xBFinner"),
         {"\xEF\xBB\xBFinner"},
         true},
        {"a BOM in a Latin-1 stack is three characters",
         record("Warning", "f", "1", "m", "\xEF\xBB\xBF\xFF"),
         {"ï»¿"},
         true},
        // Controls show by their stand-ins, and only they are found.
        {"ESC is found as its picture",
         record("Warning", "/www/x.php3", "1", "a\x1B[2Jb", ""),
         {"a\xE2\x90\x9B[2jB"},
         true},
        {"ESC itself is never found",
         record("Warning", "/www/x.php3", "1", "a\x1B[2Jb", ""),
         {"a\x1B"},
         false},
        {"no word across the picture",
         record("Warning", "/www/x.php3", "1", "a\x1B[2Jb", ""),
         {"a[2J"},
         false},
        {"DEL and a C0 control in the stack",
         record("Warning", "f", "1", "m",
                "in\x7F"
                "ner\x01\r\n"),
         {"in\xE2\x90\xA1ner\xE2\x90\x81"},
         true},
        {"an override is found by its code",
         record("Warning", "/www/evil\xE2\x80\xAEphp.txt", "1", "m", ""),
         {"evil<u+202e>php", "U+202E"},
         true},
        {"an override itself is never found",
         record("Warning", "/www/evil\xE2\x80\xAEphp.txt", "1", "m", ""),
         {"\xE2\x80\xAE"},
         false},
        {"not across the override",
         record("Warning", "/www/evil\xE2\x80\xAEphp.txt", "1", "m", ""),
         {"evilphp"},
         false},
        // An ASCII word within a field: the code of a control that it does not find in the bytes.
        {"a code's digits are a word of the row",
         record("Warning", "/www/x.php3", "1", "m\xC2\x9B", ""),
         {"009B"},
         true},
        {"the code of a C1 control in a Latin-1 row",
         record("Warning", "/www/x.php3", "1", "\x9B\xFF", ""),
         {"<U+009B>\xC3\xBF"},
         true},
        {"a UTF-8 field's C1 bytes in a Latin-1 row",
         record("Warning", "/www/\xC3\x9C.php3", "1", "bad \xFF", ""),
         {"\xC3\x83<U+009C>.php3"},
         true},
        {"a C1 control in a Latin-1 stack", record("Warning", "f", "1", "m", "f\x85\xFF"), {"U+0085"}, true},
    };
    for (const TMatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        TErrorList list;
        list.finish(c.entry);
        const TTextFilter filter(c.words);
        EXPECT_EQ(filter.matches(list.entry(0), c.count), c.matches);
        // The matcher is built on the filter, so the filter is declared first and outlives it.
        TTextFilter::TMatcher matcher(filter);
        EXPECT_EQ(matcher.matches(list.entry(0), c.count), c.matches) << "a reused matcher";
        // The same question again: whatever the matcher keeps from the first call must not alter
        // the second answer.
        EXPECT_EQ(matcher.matches(list.entry(0), c.count), c.matches);
    }
}

// A filter narrows another if each of the other's words lies inside one of its own, ASCII case
// aside. "zero" narrows "ero" with "ze", since a row that has "zero" has both; it does not narrow
// "zero" with "div", as nothing in it guarantees "div". With no words on the wider side the
// condition holds at once.
TEST(TextFilter, ANarrowerFilterKeepsNoRowThatTheWiderDropped) {
    struct TCase {
        std::vector<std::string> narrower;
        std::vector<std::string> wider;
        // When true, a row dropped by the wider filter need not be tested again. A wrong true
        // would therefore lose rows, while a wrong false would only cost time.
        bool narrows;
    };
    const TCase cases[] = {
        {{"zer"}, {}, true},
        {{"zero"}, {"zer"}, true},
        {{"ZERO"}, {"zer"}, true},
        {{"zer", "div"}, {"zer"}, true},
        {{"zero"}, {"ero", "ze"}, true},
        {{"ze"}, {"zer"}, false},
        {{"zero"}, {"zero", "div"}, false},
        {{}, {"zer"}, false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TTextFilter(c.narrower).narrows(TTextFilter(c.wider)), c.narrows)
            << ::testing::PrintToString(c.narrower) << " over " << ::testing::PrintToString(c.wider);
}

} // namespace
