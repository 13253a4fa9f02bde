#include "capture/TraceInterpreter.h"

#include "capture/ShortCopy.h"
#include "common/AsciiText.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vellumark {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The first colon of text at or after from. A place's colons stand a few dozen bytes in, too
// near for a call of the library's search to pay.
std::size_t nextColon(std::string_view text, std::size_t from) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i colon = _mm_set1_epi8(':');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, colon)));
        if (hits != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
#endif
    for (; i < text.size(); ++i)
        if (text[i] == ':')
            return i;
    return npos;
}

// Appends the place of a frame to the call stack as " (" file " at line " line ")\r\n", put
// together on the stack so that the string grows once.
void appendPlace(std::string& callStack, std::string_view file, std::string_view lineNumber) {
    char text[kPlaceOverhead + kMaxValueLength];
    char* at = text;
    const auto put = [&](std::string_view piece) {
        copyShortBytes(at, piece.data(), piece.size());
        at += piece.size();
    };
    // Both come from one value, which is at most kMaxValueLength bytes.
    put(kPlaceOpen);
    put(file);
    put(kPlaceAtLine);
    put(lineNumber);
    put(kPlaceClose);
    callStack.append(text, static_cast<std::size_t>(at - text));
}

// The characters [start, start + length) of the line, cut at its end.
std::string_view piece(std::string_view line, std::size_t start, std::size_t length) {
    if (start >= line.size())
        return {};
    return line.substr(start, length);
}

std::string_view piece(std::string_view line, TStampField field) {
    return piece(line, field.offset, field.length);
}

// The value of the line's marker of that kind (which the line holds).
std::string_view value(std::string_view line, const TLineMarkers& markers, TLineKind kind) {
    return piece(line, markers.at(kind) + valueOffset(kind), kMaxValueLength);
}

// DD/MM/YYYY HH:MM from the time stamp's fields. Of a line too short for the whole stamp, pieces
// beyond its end are empty, and the separators are always written.
template <class Put> void dateTimeOf(Put&& put) {
    put(kStampDay);
    put('/');
    put(kStampMonth);
    put('/');
    put(kStampYear);
    put(' ');
    put(kStampHoursMinutes);
}

constexpr std::size_t kStampLength = kStampHoursMinutes.offset + kStampHoursMinutes.length;
constexpr std::size_t kDateTimeLength =
    kStampDay.length + kStampMonth.length + kStampYear.length + kStampHoursMinutes.length + 3;

} // namespace

void assignDateTime(std::string& out, std::string_view line) {
    char text[kDateTimeLength];
    char* end = text;
    if (line.size() >= kStampLength) {
        // Every message line takes this way: fixed offsets, copied without a call.
        const char* l = line.data();
        dateTimeOf([&](auto part) {
            if constexpr (std::is_same_v<decltype(part), char>)
                *end++ = part;
            else
                for (std::size_t i = 0; i < part.length; ++i)
                    *end++ = l[part.offset + i];
        });
    } else {
        dateTimeOf([&](auto part) {
            if constexpr (std::is_same_v<decltype(part), char>)
                *end++ = part;
            else
                for (const char c : piece(line, part))
                    *end++ = c;
        });
    }
    out.assign(text, static_cast<std::size_t>(end - text));
}

namespace {

// Stamp, host and pid from the text before the message marker's ")": the stamp up to the second
// blank, the host up to the last "(" after it, the pid from there on.
void assignOrigin(TRecordExtras& extras, std::string_view line, std::size_t markerAt) {
    const std::string_view before = line.substr(0, markerAt);
    std::size_t blank = before.find(' ');
    if (blank != npos)
        blank = before.find(' ', blank + 1);
    extras.Stamp.assign(before.substr(0, blank).substr(0, kMaxValueLength));
    extras.Host.clear();
    extras.Pid.clear();
    if (blank == npos)
        return;
    const std::string_view origin = before.substr(blank + 1);
    const std::size_t paren = origin.rfind('(');
    extras.Host.assign(origin.substr(0, paren).substr(0, kMaxValueLength));
    if (paren != npos)
        extras.Pid.assign(origin.substr(paren + 1).substr(0, kMaxValueLength));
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
        markers.noteMarker(q, static_cast<std::size_t>(end - q), static_cast<std::size_t>(q - begin));
        p = q + 1;
    }
    applyTraceLine(line, markers);
}

void TTraceInterpreter::applyTraceLine(std::string_view line, const TLineMarkers& markers) {
    using K = TLineKind;
    if (markers.has(K::Start)) {
        m_current.clear();
        if (m_keepExtras) [[unlikely]]
            startExtras();
        m_open = true;
        std::string_view v = value(line, markers, K::Start).substr(0, kMaxErrorTypeLength);
        m_current.ErrorType.assign(v);
        if (!m_current.ErrorType.empty())
            m_current.ErrorType[0] = asciiUpper(m_current.ErrorType[0]);
        return;
    }
    if (!m_open)
        return;

    if (markers.has(K::End)) {
        // Throws when the list is full; the record then stays open.
        if (m_keepExtras) [[unlikely]]
            m_sink.finishWithExtras(m_current, m_extras);
        else
            m_sink.finish(m_current);
        m_open = false;
        return;
    }

    if (markers.has(K::Message)) {
        m_current.ErrorMessage.assign(value(line, markers, K::Message));
        assignDateTime(m_current.DateTime, line);
        if (m_keepExtras) [[unlikely]]
            assignOrigin(m_extras, line, markers.at(K::Message));
        return;
    }

    if (markers.has(K::Location)) {
        const std::string_view place = value(line, markers, K::Location);
        // Split at the first colon, or at the second when there is one, so that a drive letter
        // does not end the file name.
        std::size_t c = nextColon(place, 0);
        std::string_view file, lineNumber;
        if (c == npos) {
            lineNumber = place;
        } else {
            const std::size_t next = nextColon(place, c + 1);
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
            appendPlace(m_current.CallStack, file, lineNumber);
            if (m_keepExtras) [[unlikely]]
                notePlace(file.size(), lineNumber.size());
        }
        return;
    }

    if (markers.has(K::Function) && m_current.CallStack.size() < kMaxCallStackLength) {
        const std::string_view function = value(line, markers, K::Function);
        m_current.CallStack.append(function);
        if (m_keepExtras) [[unlikely]]
            noteFunction(function.size());
    }
}

// The frames follow CallStack step by step: a function starts a frame, a place fills the newest
// frame when that has none yet and otherwise makes a frame of its own with no function.
void TTraceInterpreter::notePlace(std::size_t fileLength, std::size_t lineLength) {
    if (m_framesCut)
        return;
    using Frame = TRecordExtras::TFrameLengths;
    std::vector<Frame>& frames = m_extras.Frames;
    if (frames.empty() || frames.back().file != Frame::kNoLocation) {
        if (frames.size() == kMaxStackFrames) {
            m_framesCut = true;
            return;
        }
        frames.emplace_back();
    }
    frames.back().file = static_cast<std::uint32_t>(fileLength);
    frames.back().line = static_cast<std::uint32_t>(lineLength);
}

void TTraceInterpreter::noteFunction(std::size_t length) {
    if (m_framesCut)
        return;
    if (m_extras.Frames.size() == kMaxStackFrames) {
        m_framesCut = true;
        return;
    }
    m_extras.Frames.emplace_back().function = static_cast<std::uint32_t>(length);
}

void TTraceInterpreter::startExtras() {
    m_extras.clear();
    m_framesCut = false;
}

} // namespace vellumark
