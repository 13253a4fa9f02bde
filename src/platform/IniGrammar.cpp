/*
 * Finds, sets and removes a key in INI text that arrives as a stream; changes come out as a
 * TFileEdit of byte offsets, and applying it is the caller's task. TLineReader cuts the stream
 * into lines, classifyLine sorts them, and TIniKeySearch or TIniEditPlanner takes them one by one
 * until take returns false. Both must be given the lines from the first on and in order, as
 * sections and offsets are tracked along the way. Reading and removing share TIniKeySearch, so
 * that a removal hits the very line a read finds.
 */
#include "platform/IniGrammar.h"

#include "common/AsciiText.h"

#include <algorithm>
#include <cstring>

namespace vellumark::platform {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// What has to come before inserted text so that it starts on a line of its own, given how the line
// before it ends.
std::string_view endingText(TLineEnding ending, bool crlfStyle) {
    switch (ending) {
    case TLineEnding::None:
        return crlfStyle ? "\r\n" : "\n";
    case TLineEnding::PartialCr:
        return "\n"; // completes the CR the file ends with
    case TLineEnding::Lf:
    case TLineEnding::CrLf:
        return "";
    }
    return "";
}

} // namespace

std::size_t iniLineKeep(std::string_view section, std::string_view key) {
    // Grows with the names, so that long ones do not use up the room for the rest of the line.
    return kIniLineKeep + section.size() + key.size();
}

std::string_view trimBlanks(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// Lines

std::uint64_t TIniLine::endingLength() const {
    switch (ending) {
    case TLineEnding::None:
        return 0;
    case TLineEnding::PartialCr:
    case TLineEnding::Lf:
        return 1;
    case TLineEnding::CrLf:
        return 2;
    }
    return 0;
}

TLineReader::TLineReader(TReadBytes read, std::size_t keep)
    : m_read(std::move(read)), m_keep(keep), m_buffer(kIoChunk) {}

bool TLineReader::next(TIniLine& line) {
    // line.text will be a view of m_text, so it holds only until the next call.
    m_text.clear();
    std::uint64_t total = 0;
    char last = '\0';
    bool sawLf = false;
    while (!sawLf) {
        if (m_pos == m_len && !fill())
            break;
        const char* begin = m_buffer.data() + m_pos;
        const std::size_t available = m_len - m_pos;
        const void* lf = std::memchr(begin, '\n', available);
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : available;
        if (take > 0) {
            // Stores at most m_keep + 1 bytes, while total counts them all. With m_keep 4,
            // "abcdefgh" and CRLF store "abcde", give length 8 and end as the text "abcd".
            const std::size_t room = m_keep + 1 - std::min(m_text.size(), m_keep + 1);
            m_text.append(begin, std::min(take, room));
            // Outlives a refill: when a chunk ends in CR and the next starts with LF, take is 0
            // there and last still holds the CR.
            last = begin[take - 1];
            total += take;
        }
        m_pos += take;
        if (lf) {
            ++m_pos;
            sawLf = true;
        }
    }
    // An empty line has its LF and passes; only a stream with no bytes left ends here. A last line
    // without LF is still returned.
    if (!sawLf && total == 0)
        return false;

    const bool cr = total > 0 && last == '\r';
    if (sawLf)
        line.ending = cr ? TLineEnding::CrLf : TLineEnding::Lf;
    else
        line.ending = cr ? TLineEnding::PartialCr : TLineEnding::None;
    line.length = cr ? total - 1 : total;
    // Takes the CR off the stored text where the line was short enough for it to be stored.
    if (m_text.size() > line.length)
        m_text.resize(static_cast<std::size_t>(line.length));
    if (m_text.size() > m_keep)
        m_text.resize(m_keep);
    line.text = m_text;
    return true;
}

bool TLineReader::fill() {
    const std::size_t n = m_read(m_buffer.data(), m_buffer.size());
    if (n == 0)
        return false;
    m_pos = 0;
    m_len = n;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Line kinds

TLineInfo classifyLine(std::string_view text) {
    TLineInfo info;
    const std::string_view trimmed = trimBlanks(text);
    if (trimmed.empty()) {
        info.kind = TIniLineKind::Blank;
        return info;
    }
    if (trimmed.front() == ';') {
        info.kind = TIniLineKind::Comment;
        return info;
    }
    if (trimmed.front() == '[') {
        // The last "]" closes the name, so "[a]b] x" names "a]b" and what follows is ignored.
        // Without any "]" the line can still be a key: "[x=1" has the name "[x".
        const std::size_t close = trimmed.rfind(']');
        if (close != std::string_view::npos) {
            info.kind = TIniLineKind::Section;
            info.name = trimBlanks(trimmed.substr(1, close - 1));
            return info;
        }
    }
    // Searched in the untrimmed text, as the edit planner needs equalsPos as an offset into the
    // line. The first "=" splits: "a = b=c" gives "a" and "b=c".
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
        info.kind = TIniLineKind::Key;
        info.equalsPos = equals;
        info.name = trimBlanks(text.substr(0, equals));
        info.value = trimBlanks(text.substr(equals + 1));
        return info;
    }
    return info;
}

std::string_view unquote(std::string_view value) {
    // The size check keeps a lone quote, which would otherwise match itself as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// ---------------------------------------------------------------------------------------------
// Reading a key

TIniKeySearch::TIniKeySearch(std::string_view section, std::string_view key)
    : m_section(trimBlanks(section)), m_key(trimBlanks(key)) {}

bool TIniKeySearch::take(std::string_view text) {
    if (m_done)
        return false;
    const TLineInfo info = classifyLine(text);
    if (info.kind == TIniLineKind::Section) {
        // Any header ends the section, even one that repeats its name.
        if (m_inSection)
            m_done = true; // only the first section of that name counts
        else
            m_inSection = equalsIgnoringAsciiCase(info.name, m_section);
    } else if (m_inSection && info.kind == TIniLineKind::Key && equalsIgnoringAsciiCase(info.name, m_key)) {
        // The quotes go before the cut, so they do not count towards the maximum length.
        m_value = std::string(unquote(info.value).substr(0, kIniMaxValueLength));
        m_done = true;
    }
    return !m_done;
}

std::optional<std::string> findIniValue(const TReadBytes& content, std::string_view section,
                                        std::string_view key) {
    TIniKeySearch search(section, key);
    TLineReader reader(content, search.lineKeep());
    TIniLine line;
    while (reader.next(line) && search.take(line.text)) {
    }
    return search.value();
}

// ---------------------------------------------------------------------------------------------
// Writing a key

TIniEditPlanner::TIniEditPlanner(std::string_view section, std::string_view key, std::string_view value)
    : m_section(trimBlanks(section)), m_key(trimBlanks(key)), m_value(value) {}

std::string TIniEditPlanner::newLine() const {
    // Until a line ending has been seen, new lines get LF.
    return m_crlfStyle.value_or(false) ? "\r\n" : "\n";
}

std::string TIniEditPlanner::keyLine() const {
    std::string text(m_key);
    text += '=';
    text += m_value;
    return text + newLine();
}

TFileEdit TIniEditPlanner::insertAfter(std::uint64_t end, TLineEnding ending, const std::string& text) const {
    TFileEdit edit;
    edit.cutFrom = end;
    // Equal to cutFrom, so no old byte is dropped.
    edit.resumeAt = end;
    edit.insertText = std::string(endingText(ending, m_crlfStyle.value_or(false))) + text;
    return edit;
}

bool TIniEditPlanner::take(const TIniLine& line) {
    if (m_edit)
        return false;
    // The first line that has an ending sets the style for all that is inserted; a lone CR at the
    // end of the file counts as CRLF.
    if (!m_crlfStyle && line.ending != TLineEnding::None)
        m_crlfStyle = line.ending != TLineEnding::Lf;
    // From here start is the offset of this line and m_offset that of the next one.
    const std::uint64_t start = m_offset;
    m_offset += line.size();
    m_anyLine = true;
    m_lastEnding = line.ending;

    const TLineInfo info = classifyLine(line.text);
    if (info.kind == TIniLineKind::Section) {
        if (m_inSection) {
            // The section ended without the key, so it goes after the section's last line that is
            // not blank. Setting y=2 in [a] of "[a]\nx=1\n\n[b]\n" inserts at offset 8, which
            // leaves the blank line before [b].
            m_edit = insertAfter(m_anchorEnd, m_anchorEnding, keyLine());
            return false;
        }
        if (equalsIgnoringAsciiCase(info.name, m_section)) {
            m_inSection = true;
            m_anchorEnd = m_offset;
            m_anchorEnding = line.ending;
        }
        return true;
    }
    if (!m_inSection)
        return true;
    if (info.kind == TIniLineKind::Key && equalsIgnoringAsciiCase(info.name, m_key)) {
        // Keep the key text, the "=" and the blanks after it; drop what no longer fits the part
        // of a line a reader looks at.
        const std::size_t keep = lineKeep();
        // For "key = old" and the value "new", equalsPos is 4 and valueStart 6, so the head is
        // "key = " and the nine bytes become "key = new".
        std::size_t valueStart = info.equalsPos + 1;
        while (valueStart < line.text.size() && isBlank(line.text[valueStart]))
            ++valueStart;
        std::string head(line.text.substr(0, valueStart));
        if (head.size() + m_value.size() > keep)
            head = line.text.substr(0, info.equalsPos + 1);
        if (head.size() + m_value.size() > keep)
            head = std::string(info.name) + "=";
        // Stops at line.length, which leaves the old line ending in place.
        m_edit = TFileEdit{start, start + line.length, head + std::string(m_value)};
        return false;
    }
    // Comments move the anchor too, so a new key lands below them.
    if (info.kind != TIniLineKind::Blank) {
        m_anchorEnd = m_offset;
        m_anchorEnding = line.ending;
    }
    return true;
}

TFileEdit TIniEditPlanner::edit() const {
    if (m_edit)
        return *m_edit;
    // The section ran to the end of the content, so no later header triggered the insertion.
    if (m_inSection)
        return insertAfter(m_anchorEnd, m_anchorEnding, keyLine());
    const std::string header = "[" + std::string(m_section) + "]" + newLine();
    // Empty content has no line to finish; Lf makes endingText add nothing, where None would put a
    // line break before the header.
    if (!m_anyLine)
        return insertAfter(0, TLineEnding::Lf, header + keyLine());
    // After a last line "x=1" with no ending, a line break is inserted ahead of the header.
    return insertAfter(m_offset, m_lastEnding, header + keyLine());
}

TFileEdit planIniEdit(const TReadBytes& content, std::string_view section, std::string_view key,
                      std::string_view value) {
    TIniEditPlanner planner(section, key, value);
    TLineReader reader(content, planner.lineKeep());
    TIniLine line;
    while (reader.next(line) && planner.take(line)) {
    }
    return planner.edit();
}

// ---------------------------------------------------------------------------------------------
// Removing a key

std::optional<TFileEdit> planIniRemoval(const TReadBytes& content, std::string_view section,
                                        std::string_view key) {
    TIniKeySearch search(section, key);
    TLineReader reader(content, search.lineKeep());
    TIniLine line;
    std::uint64_t start = 0;
    while (reader.next(line)) {
        // The line that stops the search is not added to start, which therefore stays the offset
        // of that line.
        if (!search.take(line.text))
            break;
        start += line.size();
    }
    // The search also stops at the header after the section, or the content runs out; then there
    // is no value and nothing to remove.
    if (!search.value())
        return std::nullopt;
    // Spans the line and its ending, so no blank line is left behind.
    return TFileEdit{start, start + line.size(), {}};
}

} // namespace vellumark::platform
