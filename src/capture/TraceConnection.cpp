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

namespace {

// A line of the interpreter's own begins with its time stamp (d: a digit) and a blank, then the
// host and the pid in parentheses, a blank and one of these words.
constexpr std::string_view kStampForm = "dddd-dd-dd dd:dd:dddddd ";
constexpr std::string_view kLineWords[] = {"start:", "end:", "message:", "location:", "function:", "frames:"};
// A host name has at most 64 bytes on Linux (the interpreter itself sends at most 32, or "(null)");
// a pid has at most 10 digits.
constexpr std::size_t kMaxGluedHost = 64;
constexpr std::size_t kMaxGluedPid = 10;
// The blank after "(pid)" stands before this index.
constexpr std::size_t kOriginEnd = kStampForm.size() + kMaxGluedHost + kMaxGluedPid + 3;
constexpr std::size_t kLongestWord = [] {
    std::size_t longest = 0;
    for (std::string_view word : kLineWords)
        longest = word.size() > longest ? word.size() : longest;
    return longest;
}();
// checkGlued decides once it has this many bytes.
constexpr std::size_t kGlueCheckLength = kOriginEnd + kLongestWord;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

TGlueCheck checkGlued(std::string_view rest, bool complete) {
    const TGlueCheck runsOut = complete ? TGlueCheck::Single : TGlueCheck::Pending;
    for (std::size_t i = 0; i < kStampForm.size(); ++i) {
        if (i == rest.size())
            return runsOut;
        if (kStampForm[i] == 'd' ? !isDigit(rest[i]) : rest[i] != kStampForm[i])
            return TGlueCheck::Single;
    }
    const std::size_t origin = kStampForm.size();
    std::size_t blank = origin;
    for (;; ++blank) {
        if (blank == kOriginEnd)
            return TGlueCheck::Single;
        if (blank == rest.size())
            return runsOut;
        if (rest[blank] == ' ')
            break;
    }
    // Between the stamp and the blank: the host, "(", the pid's digits, ")". The host itself may
    // hold parentheses: the interpreter sends "(null)" for one it cannot tell.
    if (rest[blank - 1] != ')')
        return TGlueCheck::Single;
    std::size_t digits = blank - 1;
    while (digits > origin && isDigit(rest[digits - 1]))
        --digits;
    const std::size_t pidLength = blank - 1 - digits;
    const std::size_t open = digits - 1; // where the "(" must stand
    if (pidLength == 0 || pidLength > kMaxGluedPid || digits < origin + 2 || rest[open] != '(' ||
        open - origin > kMaxGluedHost)
        return TGlueCheck::Single;
    const std::string_view word = rest.substr(blank + 1);
    bool mayFit = false;
    for (std::string_view candidate : kLineWords) {
        if (word.starts_with(candidate))
            return TGlueCheck::Glued;
        mayFit = mayFit || candidate.starts_with(word);
    }
    return mayFit ? runsOut : TGlueCheck::Single;
}

void TTraceConnection::lineDone(std::string_view line) {
    m_interpreter.ParseTraceLine(line.substr(0, kMaxLineLength));
}

void TTraceConnection::dropTail() {
    m_tail.clear();
    m_overlong = false;
    m_single = false;
}

void TTraceConnection::extendTail(std::string_view piece, bool ends) {
    // Until the bytes after the first kCutLineLength tell whether a glued line starts there, the
    // unfinished line takes no more than those; a glued line is then split off and looked at again.
    while (!m_single && m_tail.size() + piece.size() > kCutLineLength) {
        const std::size_t take = std::min(piece.size(), kCutLineLength + kGlueCheckLength - m_tail.size());
        m_tail.append(piece.substr(0, take));
        piece.remove_prefix(take);
        const TGlueCheck check =
            checkGlued(std::string_view(m_tail).substr(kCutLineLength), ends && piece.empty());
        if (check == TGlueCheck::Pending) // only when piece is used up: kGlueCheckLength bytes decide
            break;
        if (check == TGlueCheck::Single) {
            m_single = true;
            break;
        }
        lineDone(std::string_view(m_tail).substr(0, kCutLineLength));
        m_tail.erase(0, kCutLineLength);
    }

    // Keeps at most kMaxLineLength bytes of the unfinished line.
    if (!m_overlong) {
        const std::size_t room = kMaxLineLength - m_tail.size();
        m_overlong = piece.size() > room;
        m_tail.append(piece.substr(0, room));
    }
    if (!ends)
        return;
    std::string line;
    line.swap(m_tail);
    m_overlong = false;
    m_single = false;
    lineDone(line);
    line.clear();
    if (m_tail.capacity() < line.capacity())
        m_tail.swap(line); // keep the buffer for the next unfinished line
}

void TTraceConnection::feed(std::string_view bytes) {
    m_interpreter.sink().fromPeer(m_peer);
    try {
        std::string_view rest = bytes;
        if (!m_tail.empty() || m_overlong) {
            const void* lf = std::memchr(rest.data(), '\n', rest.size());
            if (!lf) {
                extendTail(rest, false);
                return;
            }
            const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data());
            extendTail(rest.substr(0, k), true);
            rest.remove_prefix(k + 1);
        }
        const std::size_t consumed =
            scanTraceLines(rest, [this](std::string_view line, const TLineMarkers& markers) {
                if (line.size() > kCutLineLength) [[unlikely]] // the markers may belong to a glued line
                    cutGluedLines(line, [this](std::string_view piece) { lineDone(piece); });
                else
                    m_interpreter.applyTraceLine(line, markers);
            });
        extendTail(rest.substr(consumed), false);
    } catch (...) {
        // The rest of this read is not interpreted; the next read starts afresh.
        dropTail();
        throw;
    }
}

void TTraceConnection::close() {
    m_interpreter.sink().fromPeer(m_peer);
    try {
        if (!m_tail.empty())
            extendTail({}, true);
    } catch (...) {
        dropTail();
        m_interpreter.releaseCurrentError();
        throw;
    }
    m_interpreter.releaseCurrentError();
}

} // namespace vellumark
