#pragma once

#include "ErrorDetails.h"
#include "ErrorList.h"

#include <cstddef>
#include <string_view>

namespace vellumark {

// Values of the report lines are cut at this many characters.
inline constexpr std::size_t kMaxValueLength = 450;
// ErrorType keeps at most this many characters.
inline constexpr std::size_t kMaxErrorTypeLength = 256;

// Interprets the lines of one connection's report stream. It owns the record under construction
// (CurrentError); finished records go to the shared error list.
class TTraceInterpreter {
public:
    explicit TTraceInterpreter(TErrorList& list) : m_list(list) {}

    // One line without its line feed. Lines that fit no marker are ignored. Throws
    // EVellumarkError from TErrorList::Finish when the list is full; the record then stays open.
    void ParseTraceLine(std::string_view line);

    bool HasCurrentError() const { return m_open; }
    // Meaningful only while HasCurrentError().
    const TErrorDetails& CurrentError() const { return m_current; }
    // Drops the record under construction; it never reaches the list.
    void ReleaseCurrentError() { m_open = false; }

private:
    TErrorList& m_list;
    TErrorDetails m_current;
    bool m_open = false;
};

} // namespace vellumark
