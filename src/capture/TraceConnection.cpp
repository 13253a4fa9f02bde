#include "capture/TraceConnection.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vellumark {

namespace {

// One pass over the bytes that finds both the line feeds and the closing parentheses, noting the
// markers of each line as it goes. Calls onLine(line, markers) for every complete line and returns
// the number of bytes consumed (up to and including the last LF). Gives the same lines as
// SplitTraceText and the same markers as TTraceInterpreter::ParseTraceLine's own search.
class TLineScanner {
public:
    explicit TLineScanner(std::string_view text) : m_begin(text.data()), m_size(text.size()) {}

    template <class OnLine> std::size_t run(OnLine&& onLine) {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2"))
            return runAvx2(onLine);
#endif
        return runPlain(onLine);
    }

private:
    template <class OnLine> void lineEnd(std::size_t pos, OnLine& onLine) {
        onLine(std::string_view(m_begin + m_lineStart, pos - m_lineStart), m_markers);
        m_lineStart = pos + 1;
        m_markers = TLineMarkers();
    }

    void paren(std::size_t pos) {
        // A marker cannot hold a LF, so reading on to the end of the text is as good as to the
        // end of the line.
        m_markers.noteMarker(m_begin + pos, m_size - pos, pos - m_lineStart);
    }

    template <class OnLine> void event(std::size_t pos, OnLine& onLine) {
        if (m_begin[pos] == '\n')
            lineEnd(pos, onLine);
        else if (!m_markers.hasStart())
            paren(pos);
    }

    // The events of one block at base: line feeds in lf, parentheses in parens (bit i = byte i).
    template <class OnLine, class Mask> void block(std::size_t base, Mask lf, Mask parens, OnLine& onLine) {
        while (lf) {
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(lf));
            Mask before = parens & ((Mask(1) << at) - 1u);
            parens &= ~before;
            for (; before && !m_markers.hasStart(); before &= before - 1)
                paren(base + static_cast<std::size_t>(__builtin_ctzll(before)));
            lineEnd(base + at, onLine);
            lf &= lf - 1;
        }
        for (; parens && !m_markers.hasStart(); parens &= parens - 1)
            paren(base + static_cast<std::size_t>(__builtin_ctzll(parens)));
    }

    template <class OnLine> std::size_t tail(std::size_t i, OnLine& onLine) {
        for (; i < m_size; ++i)
            if (m_begin[i] == '\n' || m_begin[i] == ')')
                event(i, onLine);
        return m_lineStart;
    }

    template <class OnLine> std::size_t runPlain(OnLine& onLine) {
        std::size_t i = 0;
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8('\n');
        const __m128i paren = _mm_set1_epi8(')');
        for (; i + 16 <= m_size; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_begin + i));
            block(i, static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))),
                  static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, paren))), onLine);
        }
#endif
        return tail(i, onLine);
    }

#if defined(__x86_64__)
    template <class OnLine> __attribute__((target("avx2"))) std::size_t runAvx2(OnLine& onLine) {
        std::size_t i = 0;
        const __m256i lf = _mm256_set1_epi8('\n');
        const __m256i paren = _mm256_set1_epi8(')');
        for (; i + 64 <= m_size; i += 64) {
            const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m_begin + i));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m_begin + i + 32));
            const auto mask = [](__m256i x, __m256i y) __attribute__((target("avx2"))) {
                return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(x))) |
                       static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(y))) << 32;
            };
            block(i, mask(_mm256_cmpeq_epi8(a, lf), _mm256_cmpeq_epi8(b, lf)),
                  mask(_mm256_cmpeq_epi8(a, paren), _mm256_cmpeq_epi8(b, paren)), onLine);
        }
        return tail(i, onLine);
    }
#endif

    const char* m_begin;
    std::size_t m_size;
    std::size_t m_lineStart = 0;
    TLineMarkers m_markers;
};

template <class OnLine> std::size_t scanTraceLines(std::string_view text, OnLine&& onLine) {
    return TLineScanner(text).run(onLine);
}

} // namespace

void TTraceConnection::lineDone(std::string_view line) {
    m_interpreter.ParseTraceLine(line.substr(0, kMaxLineLength));
}

void TTraceConnection::feed(std::string_view bytes) {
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

    m_interpreter.sink().fromPeer(m_peer);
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
        const std::size_t consumed =
            scanTraceLines(rest, [this](std::string_view line, const TLineMarkers& markers) {
                if (line.size() > kMaxLineLength)
                    lineDone(line); // markers past the bound do not count: search again
                else
                    m_interpreter.applyTraceLine(line, markers);
            });
        keep(rest.substr(consumed));
    } catch (...) {
        // The rest of this read is not interpreted; the next read starts afresh.
        m_tail.clear();
        m_overlong = false;
        throw;
    }
}

void TTraceConnection::close() {
    std::string last;
    last.swap(m_tail);
    m_overlong = false;
    m_interpreter.sink().fromPeer(m_peer);
    try {
        if (!last.empty())
            lineDone(last);
    } catch (...) {
        m_interpreter.releaseCurrentError();
        throw;
    }
    m_interpreter.releaseCurrentError();
}

} // namespace vellumark
