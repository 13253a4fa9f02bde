/*
 * Pins down how INI text is read and edited, from single lines up to whole files. Line tests feed
 * strings straight to the classifier and unquoter, while splitting, finding and planning pull
 * their content through a callback that hands out a few bytes per call, so results must not depend
 * on where a read ends. Edits are checked as plans, a byte range to cut and a text to insert, and
 * no file is touched. The last test drives the search and the planner line by line, to show when
 * they ask for no more input. Tests share only the content helper, and each call to it starts a
 * fresh stream.
 */
#include "platform/IniGrammar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace vellumark::platform;
using namespace std::string_literals;

namespace {

// The content handed out at most chunk bytes per read, so that lines cross read boundaries.
TReadBytes contentOf(std::string content, std::size_t chunk = 64 * 1024) {
    // The callback owns the string and its own offset, so it outlives the caller's argument and
    // continues where the previous call stopped. The offset is declared as std::size_t because
    // std::min over a braced list needs one common type.
    return [content = std::move(content), chunk, offset = std::size_t(0)](char* buffer,
                                                                          std::size_t size) mutable {
        // Once the offset reaches the content size this is 0, which is how the end of the content
        // is signalled. Empty content gives 0 on the first call.
        const std::size_t n = std::min({size, chunk, content.size() - offset});
        std::memcpy(buffer, content.data() + offset, n);
        offset += n;
        return n;
    };
}

// For kinds other than Section and Key the rows expect both name and value to be empty.
struct TClassifyCase {
    std::string text;
    TIniLineKind kind;
    std::string name;
    std::string value;
};

TEST(IniGrammar, ClassifiesLines) {
    // Order of the rules shows in the odd rows. A header runs to the last bracket, so "[a]b]" is
    // named "a]b", and text after it is dropped. Without a closing bracket the line falls back to
    // a key if it has an equals sign, so "[S=1" is key "[S". A semicolon starts a comment only as
    // the first non-blank character; later it belongs to the value. Rows with a NUL byte need the
    // s suffix, since a plain literal would end there.
    const std::vector<TClassifyCase> cases = {
        {"", TIniLineKind::Blank, "", ""},
        {" \t ", TIniLineKind::Blank, "", ""},
        {"; note", TIniLineKind::Comment, "", ""},
        {" \t;k=1", TIniLineKind::Comment, "", ""},
        {";[S]", TIniLineKind::Comment, "", ""},
        {"[S]", TIniLineKind::Section, "S", ""},
        {"  [ Debugger ]\t", TIniLineKind::Section, "Debugger", ""},
        {"[S] ; main", TIniLineKind::Section, "S", ""},
        {"[a]b]", TIniLineKind::Section, "a]b", ""},
        {"[]", TIniLineKind::Section, "", ""},
        {"[S=1", TIniLineKind::Key, "[S", "1"},
        {"[S", TIniLineKind::Other, "", ""},
        {"k=v", TIniLineKind::Key, "k", "v"},
        {"  Key \t= old ; x", TIniLineKind::Key, "Key", "old ; x"},
        {"k=a=b", TIniLineKind::Key, "k", "a=b"},
        {"k=", TIniLineKind::Key, "k", ""},
        {"=v", TIniLineKind::Key, "", "v"},
        {"k= \"a b\" ", TIniLineKind::Key, "k", "\"a b\""},
        {"k=a\rb", TIniLineKind::Key, "k", "a\rb"},
        {"k=a\0b"s, TIniLineKind::Key, "k", "a\0b"s},
        {"k", TIniLineKind::Other, "", ""},
        {"\xff\xfe\0\x01"s, TIniLineKind::Other, "", ""},
    };
    for (const TClassifyCase& c : cases) {
        SCOPED_TRACE("line '" + c.text + "'");
        const TLineInfo info = classifyLine(c.text);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.name, c.name);
        EXPECT_EQ(info.value, c.value);
        if (c.kind == TIniLineKind::Key) {
            // The position counts from the start of the untrimmed line and marks the first equals
            // sign: 7 for "  Key \t= old ; x", and 1 for "k=a=b".
            EXPECT_EQ(info.equalsPos, c.text.find('='));
        }
    }
}

TEST(IniGrammar, UnquotesOnlyAMatchingPair) {
    // One outer pair of equal quotes goes, and blanks inside it stay. A single quote character is
    // not a pair with itself, so it is returned as it is, and "'a'b'" loses just its ends.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"a b\"", "a b"},   {"'a b'", "a b"}, {"\" a \"", " a "}, {"\"\"", ""},   {"''", ""},
        {"\"abc'", "\"abc'"}, {"\"", "\""},     {"abc", "abc"},     {"a\"", "a\""}, {"'a'b'", "a'b"},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(unquote(value), expected) << value;
}

struct TSplitLine {
    std::string text;
    // Counts the bytes of the whole line without its ending, even when the text was cut:
    // "abcdefgh" with a keep size of 4 gives text "abcd" and length 8.
    std::uint64_t length;
    TLineEnding ending;
};

struct TSplitCase {
    const char* name;
    std::string content;
    std::size_t keep;
    std::vector<TSplitLine> lines;
};

TEST(IniGrammar, SplitsContentIntoLines) {
    // A CR belongs to an ending only directly before an LF or as the very last byte; elsewhere it
    // is text. In "a\rb\r\r\n" the last CR joins the LF, leaving 4 bytes of text.
    const std::vector<TSplitCase> cases = {
        {"no content", "", 16, {}},
        {"one empty line", "\n", 16, {{"", 0, TLineEnding::Lf}}},
        {"LF and CR LF", "a\nbc\r\n", 16, {{"a", 1, TLineEnding::Lf}, {"bc", 2, TLineEnding::CrLf}}},
        {"last line without an ending", "a\nb", 16, {{"a", 1, TLineEnding::Lf}, {"b", 1, TLineEnding::None}}},
        {"last byte a CR", "a\r\nb\r", 16, {{"a", 1, TLineEnding::CrLf}, {"b", 1, TLineEnding::PartialCr}}},
        {"a lone CR", "\r", 16, {{"", 0, TLineEnding::PartialCr}}},
        {"a CR inside a line is text", "a\rb\r\r\n", 16, {{"a\rb\r", 4, TLineEnding::CrLf}}},
        {"NUL bytes are text", "a\0b\n"s, 16, {{"a\0b"s, 3, TLineEnding::Lf}}},
        {"a long line is cut to the keep size",
         "abcdefgh\r\nxy\n",
         4,
         {{"abcd", 8, TLineEnding::CrLf}, {"xy", 2, TLineEnding::Lf}}},
        {"the CR of a line as long as the keep size", "abcd\r\n", 4, {{"abcd", 4, TLineEnding::CrLf}}},
        {"a cut line ending in a lone CR", "abcdef\r", 4, {{"abcd", 6, TLineEnding::PartialCr}}},
        {"blank lines",
         "\n\r\n\n",
         16,
         {{"", 0, TLineEnding::Lf}, {"", 0, TLineEnding::CrLf}, {"", 0, TLineEnding::Lf}}},
    };
    for (const TSplitCase& c : cases) {
        // One byte a read puts a boundary between every CR and its LF; the last size lets a single
        // read hand out the whole content.
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), c.content.size() + 1}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(chunk) + " bytes a read");
            TLineReader reader(contentOf(c.content, chunk), c.keep);
            // The same object is refilled for each line, so nothing of a longer earlier line may
            // remain in it.
            TIniLine line;
            std::uint64_t total = 0;
            for (const TSplitLine& expected : c.lines) {
                ASSERT_TRUE(reader.next(line));
                EXPECT_EQ(line.text, expected.text);
                EXPECT_EQ(line.length, expected.length);
                EXPECT_EQ(line.ending, expected.ending);
                total += line.size();
            }
            EXPECT_FALSE(reader.next(line));
            // Line sizes include the endings and the bytes cut from the text, so they add up to
            // the content: "a\r\nb\r" is 3 + 2 = 5. Edit offsets depend on this sum being exact.
            EXPECT_EQ(total, c.content.size());
        }
    }
}

struct TFindCase {
    const char* name;
    std::string content;
    std::string section;
    std::string key;
    // An empty optional means the key was not found, which differs from a key found with an empty
    // value.
    std::optional<std::string> value;
};

TEST(IniGrammar, FindsTheValueOfTheFirstKeyInTheFirstSection) {
    // Unquoting has to come before the cut to 2047. The other way round, the closing quote of the
    // 3000-character value would be lost and the opening one would stay in the result.
    const std::vector<TFindCase> cases = {
        {"plain", "[S]\nk=v\n", "S", "k", "v"},
        {"an empty value is found", "[S]\nk=\n", "S", "k", ""},
        {"names are trimmed and ignore case", "[ s ]\nK=v\n", " S\t", "\tk ", "v"},
        {"quotes go", "[S]\nk='v w'\n", "S", "k", "v w"},
        {"first key wins", "[S]\nk=1\nk=2\n", "S", "k", "1"},
        {"the first section of the name only", "[S]\na=1\n[S]\nk=2\n", "S", "k", std::nullopt},
        {"another section's key", "[T]\nk=1\n", "S", "k", std::nullopt},
        {"key before any section", "k=1\n[S]\n", "S", "k", std::nullopt},
        {"cut to 2047 after unquoting", "[S]\nk=\"" + std::string(3000, 'x') + "\"\n", "S", "k",
         std::string(2047, 'x')},
        {"no content", "", "S", "k", std::nullopt},
    };
    for (const TFindCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findIniValue(contentOf(c.content, 5), c.section, c.key), c.value);
    }
}

struct TEditCase {
    const char* name;
    std::string content;
    std::string section;
    std::string key;
    std::string value;
    // Bytes from cutFrom up to, but not including, resumeAt give way to insertText. Equal offsets
    // make a pure insertion.
    TFileEdit edit;
};

TEST(IniGrammar, PlansTheEditOfAWrite) {
    // Together with a 2047-byte value, this many blanks make a line too long to keep its original
    // head.
    const std::string padding(65530, ' ');
    const std::string longValue(2047, 'v');
    // A replacement cuts the line but not its ending: the first row starts after the 5 bytes of
    // "[S]\r\n" and stops 16 bytes later, at 21. An insertion must first finish an unterminated
    // line, adding just "\n" when a final CR is already there. New lines take CR LF or LF from the
    // content, and LF when it shows no ending. A comment counts as non-blank, so the new key lands
    // at 4 + 4 + 3 = 11, ahead of the blank lines.
    const std::vector<TEditCase> cases = {
        {"replace keeps the key text, the = and the blanks after it",
         "[S]\r\n  Key \t= old ; x\r\nz=1\r\n",
         "s",
         "KEY",
         "new",
         {5, 21, "  Key \t= new"}},
        {"replace on a last line without an ending", "[S]\nk=1", "S", "k", "v", {4, 7, "k=v"}},
        {"names given with blanks", "[S]\nk=1\n", " S\t", "\tk ", "v", {4, 7, "k=v"}},
        {"a head that leaves no room keeps the key text and the =",
         "[S]\nk=" + padding + "old\n",
         "S",
         "k",
         longValue,
         {4, 4 + 2 + 65530 + 3, "k=" + longValue}},
        {"a key text that leaves no room is written bare",
         "[S]\n" + padding + "k=old\n",
         "S",
         "k",
         longValue,
         {4, 4 + 65530 + 5, "k=" + longValue}},
        {"new key after the section's last non-blank line",
         "[S]\na=1\n;c\n\n\n[T]\n",
         "S",
         "k",
         "v",
         {11, 11, "k=v\n"}},
        {"new key after a header without an ending", "[S]", "S", "k", "v", {3, 3, "\nk=v\n"}},
        {"new key in a CR LF file", "[S]\r\na=1\r\n[T]\r\n", "S", "k", "v", {10, 10, "k=v\r\n"}},
        {"new key completes a final CR", "[S]\r\na=1\r", "S", "k", "v", {9, 9, "\nk=v\r\n"}},
        {"new section at the end", "[T]\nb=2\n", "S", "k", "v", {8, 8, "[S]\nk=v\n"}},
        {"new section after a last line without an ending",
         "[T]\nb=2",
         "S",
         "k",
         "v",
         {7, 7, "\n[S]\nk=v\n"}},
        {"new section in the CR LF style of the first line",
         "[T]\r\nb=2",
         "S",
         "k",
         "v",
         {8, 8, "\r\n[S]\r\nk=v\r\n"}},
        {"new section with trimmed names", "", " S ", " k", "v", {0, 0, "[S]\nk=v\n"}},
        {"no content", "", "S", "k", "v", {0, 0, "[S]\nk=v\n"}},
    };
    for (const TEditCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TFileEdit edit = planIniEdit(contentOf(c.content, 7), c.section, c.key, c.value);
        EXPECT_EQ(edit.cutFrom, c.edit.cutFrom);
        EXPECT_EQ(edit.resumeAt, c.edit.resumeAt);
        EXPECT_EQ(edit.insertText, c.edit.insertText);
    }
}

TEST(IniGrammar, PlansTheRemovalOfTheKeyAReadFinds) {
    struct TCase {
        const char* name;
        std::string content;
        std::string key;
        std::optional<TFileEdit> edit;
    };
    // Unlike a replacement, a removal takes the ending too: 5 + 6 + 2 = 13 in the first row. When
    // a read would not find the key there is no edit at all, rather than an empty one.
    const std::vector<TCase> cases = {
        {"the line and its ending", "[S]\r\n a = 1\r\nb=2\r\n", "A", TFileEdit{5, 13, {}}},
        {"the first of two", "[S]\nk=1\nk=2\n", "k", TFileEdit{4, 8, {}}},
        {"a last line without an ending", "[S]\nk=1", "k", TFileEdit{4, 7, {}}},
        {"only in the first section of the name", "[S]\na=1\n[S]\nk=1\n", "k", std::nullopt},
        {"a key of another section", "[T]\nk=1\n[S]\n", "k", std::nullopt},
        {"a commented key", "[S]\n;k=1\n", "k", std::nullopt},
        {"no content", "", "k", std::nullopt},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planIniRemoval(contentOf(c.content, 3), "S", c.key), c.edit);
    }
}

TEST(IniGrammar, ReadingStopsAtTheLineThatDecides) {
    const std::vector<TIniLine> lines = {
        {"[S]", 3, TLineEnding::Lf},
        {"a=1", 3, TLineEnding::Lf},
        {"[T]", 3, TLineEnding::Lf},
        {"k=2", 3, TLineEnding::Lf},
    };
    // A key missing from its section: the next header decides.
    TIniEditPlanner planner("S", "k", "v");
    TIniKeySearch search("S", "k");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(planner.take(lines[i]));
        EXPECT_TRUE(search.take(lines[i].text));
    }
    EXPECT_FALSE(planner.take(lines[2]));
    EXPECT_FALSE(search.take(lines[2].text));
    // Once decided, both keep refusing lines, and k=2 from section T must not change the results
    // checked below.
    EXPECT_FALSE(planner.take(lines[3]));
    EXPECT_FALSE(search.take(lines[3].text));
    // The new key goes after "[S]\n" and "a=1\n", 4 + 4 = 8 bytes in, which is where the header
    // [T] begins.
    EXPECT_EQ(planner.edit(), (TFileEdit{8, 8, "k=v\n"}));
    EXPECT_EQ(search.value(), std::nullopt);

    // The key's own line decides.
    TIniEditPlanner replacing("S", "a", "v");
    TIniKeySearch found("S", "a");
    EXPECT_TRUE(replacing.take(lines[0]));
    EXPECT_TRUE(found.take(lines[0].text));
    EXPECT_FALSE(replacing.take(lines[1]));
    EXPECT_FALSE(found.take(lines[1].text));
    EXPECT_EQ(replacing.edit(), (TFileEdit{4, 7, "a=v"}));
    EXPECT_EQ(found.value(), "1");
}

} // namespace
