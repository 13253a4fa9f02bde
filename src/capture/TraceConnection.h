#pragma once

#include "capture/RecordSink.h"
#include "capture/TraceInterpreter.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vellumark {

// A line longer than this keeps its first kMaxLineLength bytes; the rest up to its line feed is
// discarded, wherever the reads split it.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// The interpreter sends at most this many bytes of a line. It cuts a longer one there and sends
// no line feed, so that its next line arrives glued onto the cut one.
inline constexpr std::size_t kCutLineLength = 1023;

// Whether the bytes of a line from its kCutLineLength-th byte on begin a line of the interpreter's
// own: a time stamp YYYY-MM-DD HH:MM:uuuuuu, a blank, the host, the pid in parentheses, a blank and
// a line kind's word with its colon. Pending: the bytes there so far fit, but more are needed to
// tell.
enum class TGlueCheck { Glued, Single, Pending };

// `rest` holds the line's bytes from that place on; `complete` says that it is all of them.
TGlueCheck checkGlued(std::string_view rest, bool complete);

// Calls onPiece for each line that the interpreter glued together in `line` (a whole line, up to
// its line feed), in order: the first kCutLineLength bytes, as long as a line of the interpreter's
// own starts right after them, then the rest.
template <class OnPiece> void cutGluedLines(std::string_view line, OnPiece&& onPiece) {
    while (line.size() > kCutLineLength &&
           checkGlued(line.substr(kCutLineLength), true) == TGlueCheck::Glued) {
        onPiece(line.substr(0, kCutLineLength));
        line.remove_prefix(kCutLineLength);
    }
    onPiece(line);
}

// Cuts text into lines and calls onLine(std::string_view) for each complete line, in order. A
// line ends at a line feed, and where the interpreter glued its next line onto a cut one (see
// cutGluedLines). A CR before the LF stays the line's last character, and empty lines are passed
// on. Returns the number of bytes consumed, i.e. up to and including the last LF; the rest is an
// unfinished line.
template <class OnLine> std::size_t SplitTraceText(std::string_view text, OnLine&& onLine) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf)
            break;
        const char* q = static_cast<const char*>(lf);
        cutGluedLines(std::string_view(p, static_cast<std::size_t>(q - p)), onLine);
        p = q + 1;
    }
    return static_cast<std::size_t>(p - begin);
}

// One accepted connection: reassembles lines across reads and interprets them with the
// connection's own record under construction.
class TTraceConnection {
public:
    // peer: the address it came from, which the sink is told before each read is interpreted.
    explicit TTraceConnection(TRecordSink& sink, std::optional<TPeerAddress> peer = std::nullopt)
        : m_interpreter(sink), m_peer(peer) {
        if (m_peer)
            m_interpreter.setPeer(m_peer->text());
    }

    // The bytes of one read. Throws EVellumarkError when the list is full; the rest of this read
    // and the unfinished tail are then dropped, and the next read starts afresh.
    void feed(std::string_view bytes);

    // The peer closed: a non-empty unfinished line is interpreted as a last line, then the
    // record still under construction is released.
    void close();

    // The bytes of the unfinished line that are kept for the next read.
    std::size_t tailSize() const { return m_tail.size(); }
    // The unfinished data it holds: the unfinished line and the record under construction.
    std::size_t pendingBytes() const { return m_tail.size() + m_interpreter.pendingBytes(); }
    const TTraceInterpreter& interpreter() const { return m_interpreter; }
    const std::optional<TPeerAddress>& peer() const { return m_peer; }

private:
    void lineDone(std::string_view line);
    // Adds `piece` (no LF in it) to the unfinished line; `ends`: a LF follows it, and the line is
    // interpreted.
    void extendTail(std::string_view piece, bool ends);
    void dropTail();

    TTraceInterpreter m_interpreter;
    std::optional<TPeerAddress> m_peer;
    std::string m_tail;      // the unfinished line, at most kMaxLineLength bytes
    bool m_overlong = false; // the unfinished line passed kMaxLineLength: skip to its LF
    // The unfinished line is known not to hold a glued line at kCutLineLength.
    bool m_single = false;
};

} // namespace vellumark
