#include "TraceConnection.h"

namespace vellumark {

void TTraceConnection::lineDone(std::string_view line) {
    m_interpreter.ParseTraceLine(line.substr(0, kMaxLineLength));
}

void TTraceConnection::Feed(std::string_view bytes) {
    // Keeps at most kMaxLineLength bytes of the unfinished line.
    auto keep = [this](std::string_view piece) {
        if (m_overlong)
            return;
        const std::size_t room = kMaxLineLength - m_tail.size();
        if (piece.size() > room) {
            m_tail.append(piece.substr(0, room));
            m_overlong = true;
        } else {
            m_tail.append(piece);
        }
    };

    try {
        std::string_view rest = bytes;
        if (!m_tail.empty() || m_overlong) {
            const void* lf = std::memchr(rest.data(), '\n', rest.size());
            if (!lf) {
                keep(rest);
                return;
            }
            const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data());
            keep(rest.substr(0, k));
            std::string line;
            line.swap(m_tail);
            m_overlong = false;
            lineDone(line);
            line.clear();
            if (m_tail.capacity() < line.capacity())
                m_tail.swap(line); // keep the buffer for the next unfinished line
            rest.remove_prefix(k + 1);
        }
        const std::size_t consumed = SplitTraceText(rest, [this](std::string_view line) { lineDone(line); });
        keep(rest.substr(consumed));
    } catch (...) {
        // The rest of this read is not interpreted; the next read starts afresh.
        m_tail.clear();
        m_overlong = false;
        throw;
    }
}

void TTraceConnection::Close() {
    std::string last;
    last.swap(m_tail);
    m_overlong = false;
    try {
        if (!last.empty())
            lineDone(last);
    } catch (...) {
        m_interpreter.ReleaseCurrentError();
        throw;
    }
    m_interpreter.ReleaseCurrentError();
}

} // namespace vellumark
