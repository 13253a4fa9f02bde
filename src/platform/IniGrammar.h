#pragma once

// The INI file's grammar: how its bytes fall into lines, what each line is, where a key's value is
// and how a write changes the file. Pure: bytes come in through a TReadBytes, a line at a time, so
// that no file is ever held whole.

#include "platform/FileEdit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::platform {

// How much of a line is kept for judging it; the rest of a longer line is skipped. The key and
// section sizes are added so that a line this service writes always fits whole.
inline constexpr std::size_t kIniLineKeep = 64 * 1024;
inline constexpr std::size_t kIniMaxValueLength = 2047;

std::size_t iniLineKeep(std::string_view section, std::string_view key);

// Without the blanks (spaces, tabs) at either end.
std::string_view trimBlanks(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Lines

// PartialCr: a CR as the content's last byte, with no LF after it.
enum class TLineEnding { None, PartialCr, Lf, CrLf };

struct TIniLine {
    std::string_view text;    // the line without its ending, cut to the keep size
    std::uint64_t length = 0; // the whole line's length without its ending
    TLineEnding ending = TLineEnding::None;

    std::uint64_t endingLength() const;
    // The whole line's length with its ending.
    std::uint64_t size() const { return length + endingLength(); }
};

// Splits a content into lines (lines end at LF; a CR before the LF, or a CR as the content's
// last byte, belongs to the ending). Holds one read chunk and at most keep + 1 bytes of a line.
class TLineReader {
public:
    TLineReader(TReadBytes read, std::size_t keep);

    // The next line, its text valid until the next call; false after the last line.
    bool next(TIniLine& line);

private:
    bool fill();

    TReadBytes m_read;
    std::size_t m_keep;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    std::string m_text;
};

// ---------------------------------------------------------------------------------------------
// Line kinds

enum class TIniLineKind { Blank, Comment, Section, Key, Other };

struct TLineInfo {
    TIniLineKind kind = TIniLineKind::Other;
    std::string_view name;     // section name or key, trimmed
    std::string_view value;    // the key's value, trimmed
    std::size_t equalsPos = 0; // position of the key line's first "=" in the line's text

    bool operator==(const TLineInfo&) const = default;
};

// A section header is a line that, trimmed, starts with "[" and holds a "]": the name is the
// trimmed text between the "[" and the last "]". A key line holds an "=": the key is the trimmed
// text before the first "=", the value the trimmed text after it. Lines starting with ";" are
// comments.
TLineInfo classifyLine(std::string_view text);

// A value in a matching pair of double or single quotes loses them.
std::string_view unquote(std::string_view value);

// ---------------------------------------------------------------------------------------------
// Reading a key

// Looks for a key's value in a file's lines, taken one at a time. Section and key names match
// without regard to ASCII case and are compared without the blanks around them; the first
// matching section and key win. Holds views of the names it is given.
class TIniKeySearch {
public:
    TIniKeySearch(std::string_view section, std::string_view key);

    std::size_t lineKeep() const { return iniLineKeep(m_section, m_key); }

    // Takes the next line's text; false once the search is over.
    bool take(std::string_view text);

    // The value found, unquoted and cut to kIniMaxValueLength.
    const std::optional<std::string>& value() const { return m_value; }

private:
    std::string_view m_section;
    std::string_view m_key;
    bool m_inSection = false;
    bool m_done = false;
    std::optional<std::string> m_value;
};

std::optional<std::string> findIniValue(const TReadBytes& content, std::string_view section,
                                        std::string_view key);

// ---------------------------------------------------------------------------------------------
// Writing a key

// Plans the edit that sets key in section to value, keeping every other byte, from the old
// file's lines taken one at a time. The first key of that name in the first section of that
// name gets the value, keeping its text, its "=" and the blanks after it; a missing key goes
// after its section's last non-blank line, a missing section at the end of the file. Added lines
// end as the file's first line does (LF where no line ends yet). Holds views of the names and
// the value it is given.
class TIniEditPlanner {
public:
    TIniEditPlanner(std::string_view section, std::string_view key, std::string_view value);

    std::size_t lineKeep() const { return iniLineKeep(m_section, m_key); }

    // Takes the file's next line; false once the edit is known and no more lines are needed.
    bool take(const TIniLine& line);

    // The edit, once every line is taken or take has returned false.
    TFileEdit edit() const;

private:
    std::string newLine() const;
    std::string keyLine() const;
    TFileEdit insertAfter(std::uint64_t end, TLineEnding ending, const std::string& text) const;

    std::string_view m_section;
    std::string_view m_key;
    std::string_view m_value;

    std::optional<bool> m_crlfStyle;
    bool m_inSection = false;
    std::uint64_t m_offset = 0; // where the next line starts
    // The line after which a missing key goes: the section's last non-blank line.
    std::uint64_t m_anchorEnd = 0;
    TLineEnding m_anchorEnding = TLineEnding::None;
    // The file's last line, for a section added at the end.
    bool m_anyLine = false;
    TLineEnding m_lastEnding = TLineEnding::None;
    std::optional<TFileEdit> m_edit;
};

TFileEdit planIniEdit(const TReadBytes& content, std::string_view section, std::string_view key,
                      std::string_view value);

// ---------------------------------------------------------------------------------------------
// Removing a key

// The edit that removes the line of the key that a read finds (the first key of that name in the
// first section of that name), with its ending, keeping every other byte; none when no read
// finds the key.
std::optional<TFileEdit> planIniRemoval(const TReadBytes& content, std::string_view section,
                                        std::string_view key);

} // namespace vellumark::platform
