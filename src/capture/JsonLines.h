#pragma once

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"
#include "capture/TraceInterpreter.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The JSON Lines form of an entry, one object per line, written by the collector and by the window
// and read back by the window. Keys in their order: time, host, pid, peer, type, file, line,
// message, stack (an array of {function, file, line} frames), datetime, and callstack (the
// CallStack bytes themselves, where the frames do not give them back). Text is a JSON string when
// it is UTF-8, else the array of its byte values.
namespace vellumark {

// Appends text as a JSON value (RFC 8259): a string when it is valid UTF-8, with the escapes JSON
// asks for, and DEL, the C1 controls and the bidirectional controls (common/ControlText.h) as
// \u escapes too, so that no control character reaches a terminal that shows the file; otherwise
// an array of its byte values (0-255), as journalctl -o json writes a binary field. Either way the
// bytes come back exactly.
void appendJsonText(std::string& out, std::string_view text);

// A number when text is 0 or a decimal of at most nine digits without a leading zero (so it fits
// any parser's integers and reads back as the same text), otherwise as appendJsonText.
void appendJsonNumberOrText(std::string& out, std::string_view text);

// Who writes an entry, which decides the keys that only one of them fills.
enum class TJsonWriter {
    Collector, // time, host and pid from the report; callstack only where the frames fall short
    Window,    // time, host and pid null (the list keeps none); callstack always
};

// One JSON object and LF. frames are those of entry.CallStack as the interpreter kept them; the
// window, which keeps none, passes those of framesOf().
void appendJsonEntry(std::string& out, const TErrorEntryView& entry,
                     std::span<const TRecordExtras::TFrameLengths> frames, TJsonWriter writer);

// The frames that laid end to end give callStack exactly: every line ended by CR LF read as
// function " (" file " at line " line ")", any text after the last line as a function with no
// place. False (frames then undefined) when a line has no such form, or a piece is longer than
// kMaxValueLength (a report line's value, as the reader takes it).
bool framesOf(std::string_view callStack, std::vector<TRecordExtras::TFrameLengths>& frames);

// Whether the frames laid end to end give callStack byte for byte.
bool framesRebuild(std::string_view callStack, std::span<const TRecordExtras::TFrameLengths> frames);

// Bounds of the reader: a line, the nesting (the entry, its stack, a frame, a frame's byte
// array), and a call stack as the interpreter can grow it (past its bound the function that
// crossed it and one place more still come in).
inline constexpr std::size_t kMaxJsonLineLength = std::size_t(16) << 20;
inline constexpr std::size_t kMaxJsonDepth = 4;
inline constexpr std::size_t kMaxJsonCallStackLength =
    kMaxCallStackLength + 2 * kMaxValueLength + kPlaceOverhead;

// Why a line was not read as an entry.
enum class TJsonFault {
    None,
    NotJson,       // not a JSON object at all (the first such line of a file ends its reading)
    Syntax,        // broken JSON inside an object
    TooLong,       // longer than kMaxJsonLineLength
    TooDeep,       // nested deeper than kMaxJsonDepth
    BadNumber,     // a number not in the form 0|[1-9][0-9]{0,8}
    LoneSurrogate, // a \u escape of half a surrogate pair
    ByteRange,     // a byte array with a value over 255
    BadUtf8,       // invalid UTF-8 in a string
    WrongType,     // a value of a type its key does not take
    FieldTooLong,  // a field past the listener's bound for it
    DuplicateKey,  // a key of the form twice
};

// The reason as a message names it ("a number not in the form the writer uses").
std::string_view jsonFaultText(TJsonFault fault);

// One entry as read: the record and the origin the line names (Stamp, Host, Pid, Peer; no frames).
struct TJsonEntry {
    TErrorDetails record;
    TRecordExtras extras;
};

// Entries as read, packed for a hand-over to another thread: each one's record fields and Peer end
// to end in one buffer, which the taker reads front to back.
class TJsonEntries {
public:
    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Keeps the capacity.
    void clear();
    void push(const TJsonEntry& entry);
    // The record fields and the Peer of one entry; valid until the next push or clear.
    TErrorEntryView operator[](std::size_t index) const;
    // Bytes held, capacity included.
    std::size_t capacity() const { return m_bytes.capacity() + m_entries.capacity() * sizeof(TPacked); }
    // Gives up the buffers.
    void release();

private:
    static constexpr std::size_t kFields = kRecordFields.size() + 1; // the record's and the Peer
    struct TPacked {
        std::size_t offset;
        std::uint32_t length[kFields];
    };
    std::string m_bytes;
    std::vector<TPacked> m_entries;
};

// Reads one line (without its LF; a CR before it is a blank) into entry. Keys the form does not
// know are skipped, their values checked as any other. datetime is taken when present, else made
// from time as the message line would have given it; callstack when present, else the frames of
// stack laid end to end.
TJsonFault readJsonEntry(std::string_view line, TJsonEntry& entry);

} // namespace vellumark
