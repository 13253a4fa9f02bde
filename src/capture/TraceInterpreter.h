#pragma once

#include "ErrorDetails.h"
#include "ErrorList.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vellumark {

// Values of the report lines are cut at this many characters.
inline constexpr std::size_t kMaxValueLength = 450;
// ErrorType keeps at most this many characters.
inline constexpr std::size_t kMaxErrorTypeLength = 256;
// A call stack stops growing once it holds this many bytes (about 10,000 frames): the frames that
// come after are dropped whole, so a peer that never ends its report cannot grow memory without end.
inline constexpr std::size_t kMaxCallStackLength = std::size_t(1) << 20;

// Where the markers of one line stand: the index of each kind's first occurrence, or kNoMarker.
// Filled by NoteMarker for every ")" of the line, in order.
struct TLineMarkers {
    enum Kind { Start, End, Message, Location, Function, Kinds };
    static constexpr std::uint32_t kNoMarker = 0xFFFFFFFFu;
    std::uint32_t first[Kinds] = {kNoMarker, kNoMarker, kNoMarker, kNoMarker, kNoMarker};

    bool hasStart() const { return first[Start] != kNoMarker; }

    // q points at a ")" at index `index` of a line; `available` bytes are readable from q on
    // (the line's own bytes up to its end). Records the marker that begins there, if any.
    void NoteMarker(const char* q, std::size_t available, std::size_t index) {
        if (available < 6 || q[1] != ' ')
            return;
        // Tested by how often each line kind comes: location, function, then the rest.
        int kind = -1;
        const char c = q[2];
        if (c == 'l') {
            if (available >= 11 && std::memcmp(q + 3, "ocation:", 8) == 0)
                kind = Location;
        } else if (c == 'f') {
            if (available >= 11 && std::memcmp(q + 3, "unction:", 8) == 0)
                kind = Function;
        } else if (c == 's') {
            if (available >= 8 && std::memcmp(q + 3, "tart:", 5) == 0)
                kind = Start;
        } else if (c == 'm') {
            if (available >= 10 && std::memcmp(q + 3, "essage:", 7) == 0)
                kind = Message;
        } else if (c == 'e') {
            if (std::memcmp(q + 3, "nd:", 3) == 0)
                kind = End;
        }
        if (kind >= 0 && first[kind] == kNoMarker)
            first[kind] = static_cast<std::uint32_t>(index);
    }
};

// Interprets the lines of one connection's report stream. It owns the record under construction
// (CurrentError); finished records go to the shared error list.
class TTraceInterpreter {
public:
    explicit TTraceInterpreter(TErrorList& list) : m_list(list) {}

    // One line without its line feed. Lines that fit no marker are ignored. Throws
    // EVellumarkError from TErrorList::Finish when the list is full; the record then stays open.
    void ParseTraceLine(std::string_view line);

    // The same for a line whose markers were already found (by a scan over a whole read).
    void ApplyTraceLine(std::string_view line, const TLineMarkers& markers);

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
