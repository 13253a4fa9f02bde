#include "TraceInterpreter.h"

#include "AsciiText.h"

#include <cstring>

namespace vellumark {

namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::uint32_t kNone = TLineMarkers::kNoMarker;

// The characters [start, start + length) of the line, cut at its end.
std::string_view piece(std::string_view line, std::size_t start, std::size_t length) {
    if (start >= line.size())
        return {};
    return line.substr(start, length);
}

std::string_view value(std::string_view line, std::size_t markerIndex, std::size_t offset) {
    return piece(line, markerIndex + offset, kMaxValueLength);
}

} // namespace

void TTraceInterpreter::ParseTraceLine(std::string_view line) {
    // One pass over the closing parentheses of the line: the markers are tested in a fixed order
    // wherever they stand, so a start marker anywhere wins, then end, message, location, function.
    TLineMarkers markers;
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* p = begin;
    while (p < end && !markers.hasStart()) {
        const void* hit = std::memchr(p, ')', static_cast<std::size_t>(end - p));
        if (!hit)
            break;
        const char* q = static_cast<const char*>(hit);
        markers.NoteMarker(q, static_cast<std::size_t>(end - q), static_cast<std::size_t>(q - begin));
        p = q + 1;
    }
    ApplyTraceLine(line, markers);
}

void TTraceInterpreter::ApplyTraceLine(std::string_view line, const TLineMarkers& markers) {
    const std::uint32_t* first = markers.first;
    using K = TLineMarkers;
    if (first[K::Start] != kNone) {
        m_current.clear();
        m_open = true;
        std::string_view v = value(line, first[K::Start], 9).substr(0, kMaxErrorTypeLength);
        m_current.ErrorType.assign(v);
        if (!m_current.ErrorType.empty())
            m_current.ErrorType[0] = AsciiUpper(m_current.ErrorType[0]);
        return;
    }
    if (!m_open)
        return;

    if (first[K::End] != kNone) {
        m_list.Finish(m_current); // throws when the list is full; the record then stays open
        m_open = false;
        return;
    }

    if (first[K::Message] != kNone) {
        m_current.ErrorMessage.assign(value(line, first[K::Message], 11));
        // DD/MM/YYYY HH:MM from the fixed positions of the time stamp.
        std::string& dt = m_current.DateTime;
        if (line.size() >= 16) {
            const char* l = line.data();
            const char stamp[16] = {l[8], l[9], '/', l[5],  l[6],  '/',   l[0],  l[1],
                                    l[2], l[3], ' ', l[11], l[12], l[13], l[14], l[15]};
            dt.assign(stamp, sizeof stamp);
        } else {
            dt.assign(piece(line, 8, 2));
            dt += '/';
            dt += piece(line, 5, 2);
            dt += '/';
            dt += piece(line, 0, 4);
            dt += ' ';
            dt += piece(line, 11, 5);
        }
        return;
    }

    if (first[K::Location] != kNone) {
        const std::string_view place = value(line, first[K::Location], 12);
        // Split at the first colon, or at the second when there is one, so that a drive letter
        // does not end the file name.
        std::size_t c = place.find(':');
        std::string_view file, lineNumber;
        if (c == npos) {
            lineNumber = place;
        } else {
            const std::size_t next = place.find(':', c + 1);
            if (next != npos)
                c = next;
            file = place.substr(0, c);
            lineNumber = place.substr(c + 1);
        }
        if (m_current.FileName.empty()) {
            m_current.FileName.assign(file);
            m_current.LineNumber.assign(lineNumber);
        } else if (m_current.CallStack.size() < kMaxCallStackLength || !m_current.CallStack.ends_with('\n')) {
            // Past the bound only the place of the last function kept still comes in.
            std::string& cs = m_current.CallStack;
            cs += " (";
            cs += file;
            cs += " at line ";
            cs += lineNumber;
            cs += ")\r\n";
        }
        return;
    }

    if (first[K::Function] != kNone && m_current.CallStack.size() < kMaxCallStackLength)
        m_current.CallStack.append(value(line, first[K::Function], 12));
}

} // namespace vellumark
