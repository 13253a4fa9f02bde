#pragma once

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"
#include "capture/RecordSink.h"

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
// A record keeps at most this many frames in its extras: enough for every call stack within that
// bound whose frames each have a place. Only frames without one (which may cost no byte of
// CallStack at all) can reach it; the frames after it are then left out of the extras, not of
// CallStack.
inline constexpr std::size_t kMaxStackFrames = kMaxCallStackLength / kPlaceOverhead + 1;

// The kinds of report line, in the order a line is tested for their markers: the first kind
// whose marker occurs anywhere in the line decides.
enum class TLineKind { Start, End, Message, Location, Function };
inline constexpr std::size_t kLineKinds = 5;

// Each kind's marker, exactly as searched for. After the marker's colon comes one separator,
// then the value.
inline constexpr std::string_view kMarkerText[kLineKinds] = {
    ") start:", ") end:", ") message:", ") location:", ") function:"};

// noteMarker tells the markers apart by the letter after ") ".
static_assert([] {
    for (std::size_t i = 0; i < kLineKinds; ++i) {
        if (!kMarkerText[i].starts_with(") ") || !kMarkerText[i].ends_with(':'))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (kMarkerText[i][2] == kMarkerText[j][2])
                return false;
    }
    return true;
}());

constexpr std::string_view markerText(TLineKind kind) {
    return kMarkerText[static_cast<std::size_t>(kind)];
}

// Where a kind's value starts, counted from its marker's ")".
constexpr std::size_t valueOffset(TLineKind kind) {
    return markerText(kind).size() + 1;
}

// The time stamp that starts every line, YYYY-MM-DD HH:MM...: the fields by offset and length.
struct TStampField {
    std::size_t offset;
    std::size_t length;
};
inline constexpr TStampField kStampYear{0, 4};
inline constexpr TStampField kStampMonth{5, 2};
inline constexpr TStampField kStampDay{8, 2};
inline constexpr TStampField kStampHoursMinutes{11, 5};

// DD/MM/YYYY HH:MM from the time stamp at the start of line, as a message line gives DateTime:
// pieces past the line's end are empty, and the separators are always written.
void assignDateTime(std::string& out, std::string_view line);

// Where the markers of one line stand: the index of each kind's first occurrence, or kNoMarker.
// Filled by noteMarker for every ")" of the line, in order.
struct TLineMarkers {
    static constexpr std::uint32_t kNoMarker = 0xFFFFFFFFu;
    std::uint32_t first[kLineKinds] = {kNoMarker, kNoMarker, kNoMarker, kNoMarker, kNoMarker};

    std::uint32_t at(TLineKind kind) const { return first[static_cast<std::size_t>(kind)]; }
    bool has(TLineKind kind) const { return at(kind) != kNoMarker; }
    bool hasStart() const { return has(TLineKind::Start); }

    // q points at a ")" at index `index` of a line; `available` bytes are readable from q on
    // (the line's own bytes up to its end). Records the marker that begins there, if any.
    void noteMarker(const char* q, std::size_t available, std::size_t index) {
        if (available < kShortestMarker || q[1] != ' ')
            return;
        // Every marker is ") " and a word whose first letter tells which one it can be. Tested by
        // how often each line kind comes: location, function, then the rest.
        const char letter = q[2];
        if (letter == markerText(TLineKind::Location)[2])
            note<TLineKind::Location>(q, available, index);
        else if (letter == markerText(TLineKind::Function)[2])
            note<TLineKind::Function>(q, available, index);
        else if (letter == markerText(TLineKind::Start)[2])
            note<TLineKind::Start>(q, available, index);
        else if (letter == markerText(TLineKind::Message)[2])
            note<TLineKind::Message>(q, available, index);
        else if (letter == markerText(TLineKind::End)[2])
            note<TLineKind::End>(q, available, index);
    }

private:
    static constexpr std::size_t kShortestMarker = [] {
        std::size_t shortest = kMarkerText[0].size();
        for (std::string_view text : kMarkerText)
            shortest = text.size() < shortest ? text.size() : shortest;
        return shortest;
    }();

    template <TLineKind kind>
    [[gnu::always_inline]] void note(const char* q, std::size_t available, std::size_t index) {
        constexpr std::string_view text = markerText(kind);
        // The first three bytes were compared by noteMarker.
        if (available >= text.size() && std::memcmp(q + 3, text.data() + 3, text.size() - 3) == 0 &&
            !has(kind))
            first[static_cast<std::size_t>(kind)] = static_cast<std::uint32_t>(index);
    }
};

// Interprets the lines of one connection's report stream. It owns the record under construction
// (CurrentError); finished records go to the sink (the shared error list). For a sink that wants
// them it also keeps the record's extras.
class TTraceInterpreter {
public:
    explicit TTraceInterpreter(TRecordSink& sink) : m_sink(sink), m_keepExtras(sink.wantsExtras()) {}

    // One line without its line feed. Lines that fit no marker are ignored. Throws
    // EVellumarkError from the sink's finish() when the list is full; the record then stays open.
    void ParseTraceLine(std::string_view line);

    // The same for a line whose markers were already found (by a scan over a whole read).
    void applyTraceLine(std::string_view line, const TLineMarkers& markers);

    bool hasCurrentError() const { return m_open; }
    // Meaningful only while hasCurrentError().
    const TErrorDetails& CurrentError() const { return m_current; }
    // The extras of CurrentError; always empty for a sink that does not want them.
    const TRecordExtras& currentExtras() const { return m_extras; }
    // Drops the record under construction; it never reaches the list.
    void releaseCurrentError() { m_open = false; }

    // The bytes of the record under construction (its fields and the lengths of its frames); 0
    // while none is open.
    std::size_t pendingBytes() const {
        if (!m_open)
            return 0;
        std::size_t bytes = m_extras.Frames.size() * sizeof(TRecordExtras::TFrameLengths);
        forEachRow<kRecordFields>([&](auto i) { bytes += (m_current.*kRecordFields[i].record).size(); });
        return bytes;
    }

    // The connection's address, as the extras of every record give it.
    void setPeer(std::string_view text) {
        if (m_keepExtras)
            m_extras.Peer.assign(text);
    }
    TRecordSink& sink() const { return m_sink; }

private:
    // The extras' side of a start line, a place and a function added to CallStack.
    void startExtras();
    void notePlace(std::size_t fileLength, std::size_t lineLength);
    void noteFunction(std::size_t length);

    TRecordSink& m_sink;
    const bool m_keepExtras;
    TErrorDetails m_current;
    TRecordExtras m_extras;
    bool m_framesCut = false; // a frame was left out: the later ones are too
    bool m_open = false;
};

} // namespace vellumark
