#include "TraceInterpreter.h"

#include <cstring>

namespace vellumark {

namespace {

enum Kind { kStart, kEnd, kMessage, kLocation, kFunction, kKinds };

constexpr std::size_t npos = std::string_view::npos;

// The characters [start, start + length) of the line, cut at its end.
std::string_view piece(std::string_view line, std::size_t start, std::size_t length) {
    if (start >= line.size())
        return {};
    return line.substr(start, length);
}

std::string_view value(std::string_view line, std::size_t markerIndex, std::size_t offset) {
    return piece(line, markerIndex + offset, kMaxValueLength);
}

bool at(const char* p, std::size_t available, const char* marker, std::size_t length) {
    return available >= length && std::memcmp(p, marker, length) == 0;
}

} // namespace

void TTraceInterpreter::ParseTraceLine(std::string_view line) {
    // One pass over the closing parentheses of the line. The markers are tested in a fixed order
    // wherever they stand, so a start marker anywhere wins, then end, message, location, function.
    std::size_t first[kKinds] = {npos, npos, npos, npos, npos};
    const char* const begin = line.data();
    const char* const end = begin + line.size();
    const char* p = begin;
    while (p < end) {
        const void* hit = std::memchr(p, ')', static_cast<std::size_t>(end - p));
        if (!hit)
            break;
        const char* q = static_cast<const char*>(hit);
        const std::size_t available = static_cast<std::size_t>(end - q);
        const std::size_t index = static_cast<std::size_t>(q - begin);
        p = q + 1;
        if (available < 6 || q[1] != ' ')
            continue;
        if (at(q, available, ") start:", 8)) {
            first[kStart] = index;
            break; // nothing can outrank it
        }
        int kind = -1;
        if (at(q, available, ") end:", 6))
            kind = kEnd;
        else if (at(q, available, ") message:", 10))
            kind = kMessage;
        else if (at(q, available, ") location:", 11))
            kind = kLocation;
        else if (at(q, available, ") function:", 11))
            kind = kFunction;
        if (kind >= 0 && first[kind] == npos)
            first[kind] = index;
    }

    if (first[kStart] != npos) {
        m_current.clear();
        m_open = true;
        std::string_view v = value(line, first[kStart], 9).substr(0, kMaxErrorTypeLength);
        m_current.ErrorType.assign(v);
        if (!m_current.ErrorType.empty()) {
            char& c = m_current.ErrorType[0];
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return;
    }
    if (!m_open)
        return;

    if (first[kEnd] != npos) {
        m_list.Finish(m_current); // throws when the list is full; the record then stays open
        m_open = false;
        return;
    }

    if (first[kMessage] != npos) {
        m_current.ErrorMessage.assign(value(line, first[kMessage], 11));
        std::string& dt = m_current.DateTime;
        dt.assign(piece(line, 8, 2));
        dt += '/';
        dt += piece(line, 5, 2);
        dt += '/';
        dt += piece(line, 0, 4);
        dt += ' ';
        dt += piece(line, 11, 5);
        return;
    }

    if (first[kLocation] != npos) {
        const std::string_view place = value(line, first[kLocation], 12);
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
        } else {
            std::string& cs = m_current.CallStack;
            cs += " (";
            cs += file;
            cs += " at line ";
            cs += lineNumber;
            cs += ")\r\n";
        }
        return;
    }

    if (first[kFunction] != npos)
        m_current.CallStack.append(value(line, first[kFunction], 12));
}

} // namespace vellumark
