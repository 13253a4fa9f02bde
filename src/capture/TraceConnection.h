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

// Cuts text at line feeds and calls onLine(std::string_view) for each complete line, in order.
// Only LF separates lines: a CR before it stays the line's last character, and empty lines are
// passed on. Returns the number of bytes consumed, i.e. up to and including the last LF; the
// rest is an unfinished line.
template <class OnLine> std::size_t SplitTraceText(std::string_view text, OnLine&& onLine) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p < end) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf)
            break;
        const char* q = static_cast<const char*>(lf);
        onLine(std::string_view(p, static_cast<std::size_t>(q - p)));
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

    std::size_t tailSize() const { return m_tail.size(); }
    // The unfinished data it holds: the unfinished line and the record under construction.
    std::size_t pendingBytes() const { return m_tail.size() + m_interpreter.pendingBytes(); }
    const TTraceInterpreter& interpreter() const { return m_interpreter; }
    const std::optional<TPeerAddress>& peer() const { return m_peer; }

private:
    void lineDone(std::string_view line);

    TTraceInterpreter m_interpreter;
    std::optional<TPeerAddress> m_peer;
    std::string m_tail;      // the unfinished line, at most kMaxLineLength bytes
    bool m_overlong = false; // the unfinished line passed kMaxLineLength: skip to its LF
};

} // namespace vellumark
