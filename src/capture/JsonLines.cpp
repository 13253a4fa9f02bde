/*
 * Writes error entries as lines of JSON, reads such lines back, and packs read entries into one
 * buffer. Writing takes the call stack as text plus the lengths of its pieces, which framesOf
 * finds and framesRebuild checks against the text; where the pieces do not give the text back
 * exactly, the text goes out whole as well. Reading is a single pass of TReader along the line:
 * every check that fails records a fault and returns false up to read(), which hands the fault to
 * the caller. The reader's working buffers belong to the thread and are reused from line to line.
 */
#include "capture/JsonLines.h"

#include "common/Utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace vellumark {

namespace {

using TFrame = TRecordExtras::TFrameLengths;

// ---- writing ----

void appendFrames(std::string& out, std::string_view callStack, std::span<const TFrame> frames) {
    // The pieces are cut from callStack by the lengths in frames. A frame with no place gets null
    // for both file and line, not empty text: the reader adds a place as soon as either of them is
    // something other than null.
    out += '[';
    bool first = true;
    forEachFrame(callStack, frames, [&](const TStackFrame& frame) {
        out += first ? "{\"function\":" : ",{\"function\":";
        first = false;
        appendJsonText(out, frame.Function);
        if (frame.HasLocation) {
            out += ",\"file\":";
            appendJsonText(out, frame.File);
            out += ",\"line\":";
            appendJsonNumberOrText(out, frame.Line);
            out += '}';
        } else {
            out += ",\"file\":null,\"line\":null}";
        }
    });
    out += ']';
}

// ---- reading ----

// The keys of the form, each at most once per object.
enum TKey : unsigned {
    kTime,
    kHost,
    kPid,
    kPeer,
    kType,
    kFile,
    kLine,
    kMessage,
    kStack,
    kDateTime,
    kCallStack,
    kKeys,
};

struct TKeyRow {
    std::string_view key;
    std::size_t cap;
    bool number; // takes a number as well as text
};

// The rows stand in the order of TKey, since rowOf's result is used as a TKey, as a bit number and
// as an index into read()'s table of targets. The cap of "stack" is not used: stack() reads that
// value and applies the call stack's limit itself.
constexpr std::array<TKeyRow, kKeys> kKeyRows = {{
    {"time", kMaxValueLength, false},
    {"host", kMaxValueLength, false},
    {"pid", kMaxValueLength, true},
    {"peer", kMaxValueLength, false},
    {"type", kMaxErrorTypeLength, false},
    {"file", kMaxValueLength, false},
    {"line", kMaxValueLength, true},
    {"message", kMaxValueLength, false},
    {"stack", 0, false},
    {"datetime", kMaxValueLength, false},
    {"callstack", kMaxJsonCallStackLength, false},
}};

// The keys of a frame.
enum TFrameKey : unsigned { kFrameFunction, kFrameFile, kFrameLine, kFrameKeys };
// In the order of TFrameKey, which also indexes the reader's parts.
constexpr std::array<TKeyRow, kFrameKeys> kFrameKeyRows = {{
    {"function", kMaxValueLength, false},
    {"file", kMaxValueLength, false},
    {"line", kMaxValueLength, true},
}};

// Bytes a string holds as they are: neither a control, nor the quote or backslash, nor ASCII's end.
constexpr std::array<bool, 256> kPlainString = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
    return table;
}();

// Whether eight bytes (in any order) are all plain string bytes, as kPlainString says: no byte
// below 0x20, none at 0x80 or above, no quote, no backslash.
constexpr bool plainWord(std::uint64_t w) {
    // Subtracting 1 from a byte that is 0 borrows and sets its top bit, while & ~v drops bytes
    // whose top bit was set already. XOR with a repeated character turns that character into 0:
    // 0x22 ^ 0x22 for a quote. A borrow can mark the byte above a hit wrongly, but only when there
    // is a real hit below it, so the answer for the whole word is still exact.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const auto zeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t below20 = (w - 0x20 * kOnes) & ~w & kHighs;
    return ((w & kHighs) | below20 | zeroByte(w ^ ('"' * kOnes)) | zeroByte(w ^ ('\\' * kOnes))) == 0;
}

// Checks plainWord against kPlainString at compile time, with every byte value tried in the lowest
// byte, where a borrow can run up through the others, and then in the highest.
static_assert([] {
    for (int c = 0; c < 256; ++c) {
        const std::uint64_t filler = 0x4141414141414100u; // "A" seven times
        if (plainWord(filler | static_cast<std::uint64_t>(c)) != kPlainString[static_cast<std::size_t>(c)])
            return false;
        if (plainWord((filler >> 8) | (static_cast<std::uint64_t>(c) << 56)) !=
            kPlainString[static_cast<std::size_t>(c)])
            return false;
    }
    return true;
}());

// Appends c as UTF-8 in one to four bytes. U+20AC takes the third branch: 0xE0 | 2, 0x80 | 0x02
// and 0x80 | 0x2C give E2 82 AC. Halves of surrogate pairs are not checked for here; escape()
// refuses or joins them before it calls.
void appendCodePoint(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A reader's buffers, kept from line to line by the thread that reads them, so that a line costs
// no allocation once the buffers have grown to its fields.
struct TReaderBuffers {
    // Holds a key only when it has escapes or UTF-8, or is too long for the quick path in
    // members().
    std::string key;
    // Takes the strings and numbers of unknown keys, which are checked and then dropped.
    std::string scratch;
    // The frames' text as it is put together. read() may swap it with the record's CallStack, so
    // its storage can change places with the entry's.
    std::string stack;
    std::string parts[kFrameKeys];

    // What a thread keeps between lines; a buffer grown past it for a long line is given up.
    static constexpr std::size_t kKept = std::size_t(64) << 10;
    // clear() would leave the capacity in place; swapping with an empty string gives the memory
    // back. The buffers are listed by hand, so a further frame key needs its part added here.
    void trim() {
        for (std::string* buffer : {&key, &scratch, &stack, &parts[0], &parts[1], &parts[2]})
            if (buffer->capacity() > kKept)
                std::string().swap(*buffer);
    }
};

// A reader serves one line: it holds pointers into the line and references to the buffers, so both
// must outlive it.
class TReader {
public:
    TReader(std::string_view line, TReaderBuffers& buffers)
        : m_p(line.data()), m_end(line.data() + line.size()), m_key(buffers.key), m_scratch(buffers.scratch),
          m_stack(buffers.stack), m_parts(buffers.parts) {}

    // Fills entry from the line. On a fault the entry keeps whatever was read before it, so its
    // contents count only when the result is None.
    TJsonFault read(TJsonEntry& entry) {
        TErrorDetails& record = entry.record;
        TRecordExtras& extras = entry.extras;
        record.clear();
        extras.clear();
        extras.Peer.clear();
        skipBlanks();
        if (m_p == m_end || *m_p != '{')
            return TJsonFault::NotJson;
        ++m_p;
        // Where each key's text goes, in the order of TKey. The null stands at kStack, which is
        // handled before the table is used.
        std::string* const text[kKeys] = {&extras.Stamp,      &extras.Host,         &extras.Pid,
                                          &extras.Peer,       &record.ErrorType,    &record.FileName,
                                          &record.LineNumber, &record.ErrorMessage, nullptr,
                                          &record.DateTime,   &record.CallStack};
        unsigned seen = 0;
        m_stack.clear();
        // The line's object is depth 1, so the values of its keys are at depth 2. Keys the form
        // does not know are skipped and may repeat, as markSeen is reached by known keys alone.
        bool ok = members([&](std::string_view key) {
            const unsigned k = rowOf(key, kKeyRows);
            if (k == kKeys)
                return skipValue(2);
            if (!markSeen(seen, k))
                return false;
            if (k == kStack)
                return stack();
            return value(*text[k], kKeyRows[k], 2);
        });
        // Every path on which members() returns false has gone through fail(), so m_fault is the
        // fault of this line.
        if (!ok)
            return m_fault;
        // Only blanks may follow the closing brace; a second object on the same line is a syntax
        // fault.
        skipBlanks();
        if (m_p != m_end)
            return TJsonFault::Syntax;
        // A datetime key wins over time even when its value is null or empty, because what counts
        // is that the key was seen.
        if (!(seen & (1u << kDateTime)) && (seen & (1u << kTime)))
            assignDateTime(record.DateTime, extras.Stamp);
        // The exact text under callstack wins over the frames, wherever the two stand in the line.
        // Otherwise the joined frames are swapped in without a copy, and m_stack gets the record's
        // old storage, which the next read clears.
        if (!(seen & (1u << kCallStack)))
            record.CallStack.swap(m_stack);
        if (record.CallStack.size() > kMaxJsonCallStackLength)
            return TJsonFault::FieldTooLong;
        return TJsonFault::None;
    }

private:
    // Returns false so that a caller can record the fault and leave in one statement. A later call
    // replaces the earlier fault.
    bool fail(TJsonFault fault) {
        m_fault = fault;
        return false;
    }

    // The row of key, or N for a key the form does not know.
    template <std::size_t N> static unsigned rowOf(std::string_view key, const std::array<TKeyRow, N>& rows) {
        unsigned k = 0;
        while (k < N && key != rows[k].key)
            ++k;
        return k;
    }

    // A known key may come once in an object.
    bool markSeen(unsigned& seen, unsigned row) {
        if (seen & (1u << row))
            return fail(TJsonFault::DuplicateKey);
        seen |= 1u << row;
        return true;
    }

    void skipBlanks() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\r' || *m_p == '\n'))
            ++m_p;
    }

    // Skips blanks, then takes c if it comes next. On a mismatch the blanks stay skipped and m_p
    // is at the byte that did not match, or at the end; stack() relies on this to choose its
    // fault.
    bool take(char c) {
        skipBlanks();
        if (m_p == m_end || *m_p != c)
            return false;
        ++m_p;
        return true;
    }

    // Does not look at what follows the word: "nullx" gets through here and fails when the caller
    // looks for a comma or a closing bracket.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return fail(TJsonFault::Syntax);
        m_p += word.size();
        return true;
    }

    // The members of an object whose "{" was taken, each key handed to onMember, which reads its
    // value.
    template <class OnMember> bool members(OnMember&& onMember) {
        // The empty object is settled before the loop. Inside it a key must follow every comma, so
        // {"a":1,} is a syntax fault.
        if (take('}'))
            return true;
        do {
            skipBlanks();
            if (m_p == m_end || *m_p != '"')
                return fail(TJsonFault::Syntax);
            ++m_p;
            // A key of plain bytes is taken where it stands; one with escapes or UTF-8 is decoded.
            const char* const keyStart = m_p;
            while (m_p < m_end && kPlainString[static_cast<unsigned char>(*m_p)] &&
                   static_cast<std::size_t>(m_p - keyStart) <= kMaxValueLength)
                ++m_p;
            std::string_view key(keyStart, static_cast<std::size_t>(m_p - keyStart));
            if (m_p < m_end && *m_p == '"' && key.size() <= kMaxValueLength) {
                ++m_p;
            } else {
                // Start again from the first byte of the key, so that string() decodes it whole,
                // or finds the fault that stopped the quick scan.
                m_p = keyStart;
                m_key.clear();
                if (!string(m_key, kMaxValueLength + 1))
                    return false;
                // This view lasts only until another key is decoded into m_key, which can happen
                // while a nested value is read. onMember must therefore be done with the key
                // before it reads the value.
                key = m_key;
            }
            if (!take(':'))
                return fail(TJsonFault::Syntax);
            if (!onMember(key))
                return false;
        } while (take(','));
        return take('}') || fail(TJsonFault::Syntax);
    }

    // A string whose opening quote was taken, decoded onto out; past cap bytes, FieldTooLong.
    bool string(std::string& out, std::size_t cap) {
        // Each round copies a run of plain bytes and then deals with the one thing that ended it:
        // the closing quote, a UTF-8 sequence, an escape or a fault. The cap is held against the
        // whole of out, so callers pass it empty.
        for (;;) {
            const char* plain = m_p;
            // Eight bytes at a time while all of them are plain, then byte by byte to the first
            // that is not.
            while (m_end - m_p >= 8) {
                std::uint64_t word;
                // memcpy because m_p may be at any address, where reading through a 64-bit pointer
                // would not be allowed. The byte order does not matter to plainWord.
                std::memcpy(&word, m_p, sizeof word);
                if (!plainWord(word))
                    break;
                m_p += 8;
            }
            while (m_p < m_end && kPlainString[static_cast<unsigned char>(*m_p)])
                ++m_p;
            out.append(plain, static_cast<std::size_t>(m_p - plain));
            // Checked in every round, so a string far over its cap is given up early and not
            // decoded to its end.
            if (out.size() > cap)
                return fail(TJsonFault::FieldTooLong);
            if (m_p == m_end)
                return fail(TJsonFault::Syntax);
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c >= 0x80) {
                // A length of 0 means that no valid sequence starts here; otherwise its bytes are
                // copied unchanged.
                const std::size_t n =
                    utf8SequenceAt(std::string_view(m_p, static_cast<std::size_t>(m_end - m_p)));
                if (n == 0)
                    return fail(TJsonFault::BadUtf8);
                out.append(m_p, n);
                m_p += n;
            } else if (c == '\\') {
                ++m_p;
                if (!escape(out))
                    return false;
            } else {
                return fail(TJsonFault::Syntax); // a control character as it is
            }
            if (out.size() > cap)
                return fail(TJsonFault::FieldTooLong);
        }
    }

    // Reads exactly four hex digits of either case, the highest first: "20AC" goes through 0x2,
    // 0x20 and 0x20A to 0x20AC.
    bool hex4(std::uint32_t& value) {
        if (m_end - m_p < 4)
            return fail(TJsonFault::Syntax);
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *m_p++;
            std::uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return fail(TJsonFault::Syntax);
            value = value * 16 + d;
        }
        return true;
    }

    // Decodes one escape whose backslash the caller has taken, and leaves m_p behind it.
    bool escape(std::string& out) {
        if (m_p == m_end)
            return fail(TJsonFault::Syntax);
        const char c = *m_p++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return fail(TJsonFault::Syntax);
        }
        std::uint32_t code;
        if (!hex4(code))
            return false;
        // The second half of a pair cannot come first.
        if (code >= 0xDC00 && code <= 0xDFFF)
            return fail(TJsonFault::LoneSurrogate);
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                return fail(TJsonFault::LoneSurrogate);
            m_p += 2;
            if (!hex4(low))
                return false;
            if (low < 0xDC00 || low > 0xDFFF)
                return fail(TJsonFault::LoneSurrogate);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendCodePoint(out, code);
        return true;
    }

    // A number of the writer's form, appended as its text.
    bool number(std::string& out) {
        const char* start = m_p;
        // startsNumber() lets a minus through, so that a negative number is reported as BadNumber
        // and not as broken syntax.
        if (m_p < m_end && *m_p == '-')
            return fail(TJsonFault::BadNumber);
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9')
            ++m_p;
        const std::size_t digits = static_cast<std::size_t>(m_p - start);
        if (digits == 0)
            return fail(TJsonFault::Syntax);
        // At most nine digits and no leading zero: "0" is taken, "007" is not. The limit also
        // keeps the value within 32 bits for bytes().
        if (digits > 9 || (start[0] == '0' && digits > 1))
            return fail(TJsonFault::BadNumber);
        if (m_p < m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E'))
            return fail(TJsonFault::BadNumber);
        // The digits are kept as text, so a number and a string with the same digits give the
        // field the same content.
        out.append(start, digits);
        return true;
    }

    static bool startsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

    // A byte array whose "[" was taken, onto out.
    bool bytes(std::string& out, std::size_t cap) {
        // An empty array gives empty text; [72,105] gives "Hi". The bytes are not checked as
        // UTF-8, so this form can hold text that a JSON string cannot.
        if (take(']'))
            return true;
        std::string digits;
        do {
            skipBlanks();
            if (m_p == m_end || !startsNumber(*m_p))
                return fail(TJsonFault::WrongType);
            digits.clear();
            if (!number(digits))
                return false;
            unsigned value = 0;
            // Cannot overflow, as number() passes nine digits at most.
            for (const char d : digits)
                value = value * 10 + static_cast<unsigned>(d - '0');
            if (value > 255)
                return fail(TJsonFault::ByteRange);
            out += static_cast<char>(value);
            if (out.size() > cap)
                return fail(TJsonFault::FieldTooLong);
        } while (take(','));
        return take(']') || fail(TJsonFault::Syntax);
    }

    // A text field's value: a string, a byte array, null (empty), or for some a number.
    bool value(std::string& out, const TKeyRow& row, std::size_t depth) {
        // Cleared first, so that null leaves the field empty and nothing stays from an earlier
        // frame when out is one of the reused parts.
        out.clear();
        skipBlanks();
        if (m_p == m_end)
            return fail(TJsonFault::Syntax);
        const char c = *m_p;
        if (c == '"') {
            ++m_p;
            return string(out, row.cap);
        }
        if (c == '[') {
            if (depth > kMaxJsonDepth)
                return fail(TJsonFault::TooDeep);
            ++m_p;
            return bytes(out, row.cap);
        }
        if (c == 'n')
            return literal("null");
        if (startsNumber(c)) {
            if (!row.number) {
                // The number is still read, so a malformed one is reported as BadNumber and a
                // well-formed one as WrongType.
                std::string ignored;
                return number(ignored) && fail(TJsonFault::WrongType);
            }
            return number(out);
        }
        if (c == '{' && depth > kMaxJsonDepth)
            return fail(TJsonFault::TooDeep);
        // The start of a valid JSON value of another kind is WrongType; a byte that can start no
        // value is Syntax.
        return fail(c == 't' || c == 'f' || c == '{' ? TJsonFault::WrongType : TJsonFault::Syntax);
    }

    // stack: an array of frames, or null; the frames laid end to end go onto m_stack.
    bool stack() {
        skipBlanks();
        if (m_p < m_end && *m_p == 'n')
            return literal("null");
        if (!take('['))
            return fail(TJsonFault::WrongType);
        if (take(']'))
            return true;
        std::string* const parts = m_parts;
        do {
            // take() has skipped the blanks, so m_p is at the byte found in place of the brace.
            if (!take('{'))
                return fail(m_p < m_end && *m_p == '[' ? TJsonFault::WrongType : TJsonFault::Syntax);
            unsigned seen = 0;
            // Stays true while file and line are missing or null; such a frame is its function
            // text alone. One of them with a value is enough to write the place, with the other
            // left empty.
            bool placeNull = true;
            const bool ok = members([&](std::string_view key) {
                const unsigned k = rowOf(key, kFrameKeyRows);
                if (k == kFrameKeys)
                    return skipValue(4);
                if (!markSeen(seen, k))
                    return false;
                skipBlanks();
                // Looked at before value() reads it, since null and an empty string both leave the
                // part empty afterwards.
                const bool isNull = m_p < m_end && *m_p == 'n';
                if (k != kFrameFunction && !isNull)
                    placeNull = false;
                // Depth 4: the line's object, the stack array, the frame and then its value.
                return value(parts[k], kFrameKeyRows[k], 4);
            });
            if (!ok)
                return false;
            // The parts are shared by all frames, so a key this frame did not give must not keep
            // the text of the frame before.
            if (!(seen & (1u << kFrameFunction)))
                parts[kFrameFunction].clear();
            m_stack += parts[kFrameFunction];
            if (!placeNull) {
                if (!(seen & (1u << kFrameFile)))
                    parts[kFrameFile].clear();
                if (!(seen & (1u << kFrameLine)))
                    parts[kFrameLine].clear();
                m_stack += kPlaceOpen;
                m_stack += parts[kFrameFile];
                m_stack += kPlaceAtLine;
                m_stack += parts[kFrameLine];
                m_stack += kPlaceClose;
            }
            // Checked after every frame, so m_stack passes the limit by one frame at most before
            // the line is refused.
            if (m_stack.size() > kMaxJsonCallStackLength)
                return fail(TJsonFault::FieldTooLong);
        } while (take(','));
        return take(']') || fail(TJsonFault::Syntax);
    }

    // Any value of a key the form does not know, checked and dropped; depth is its own.
    bool skipValue(std::size_t depth) {
        // Unknown values obey the same rules as known ones: 1.5 is a BadNumber here too, and
        // invalid UTF-8 is refused.
        skipBlanks();
        if (m_p == m_end)
            return fail(TJsonFault::Syntax);
        const char c = *m_p;
        if (c == '"') {
            ++m_p;
            m_scratch.clear();
            // Decoding never makes a string longer than it stands in the line, and readJsonEntry
            // refuses longer lines, so this cap does not cut a string short.
            return string(m_scratch, kMaxJsonLineLength);
        }
        if (startsNumber(c)) {
            m_scratch.clear();
            return number(m_scratch);
        }
        if (c == 'n')
            return literal("null");
        if (c == 't')
            return literal("true");
        if (c == 'f')
            return literal("false");
        if (c != '[' && c != '{')
            return fail(TJsonFault::Syntax);
        // Tested before descending, which bounds the recursion however many brackets the line
        // opens.
        if (depth > kMaxJsonDepth)
            return fail(TJsonFault::TooDeep);
        ++m_p;
        if (c == '{')
            return members([&](std::string_view) { return skipValue(depth + 1); });
        if (take(']'))
            return true;
        do {
            if (!skipValue(depth + 1))
                return false;
        } while (take(','));
        return take(']') || fail(TJsonFault::Syntax);
    }

    // The next byte to read; it never goes past m_end. The line needs no terminating zero.
    const char* m_p;
    const char* const m_end;
    TJsonFault m_fault = TJsonFault::Syntax;
    std::string& m_key;
    std::string& m_scratch;
    std::string& m_stack;
    std::string* const m_parts; // kFrameKeys of them
};

} // namespace

// Writes the fields of kEntryFields that have a JSON key, in table order, as one object with a
// line end. With the Window writer the extras other than Peer are null.
void appendJsonEntry(std::string& out, const TErrorEntryView& entry, std::span<const TFrame> frames,
                     TJsonWriter writer) {
    // Opens the object in front of the first key and becomes a comma for the rest.
    char separator = '{';
    forEachRow<kEntryFields>([&](auto i) {
        constexpr const TEntryField& field = kEntryFields[i];
        if constexpr (!field.jsonKey.empty()) {
            out += separator;
            separator = ',';
            out += '"';
            out += field.jsonKey;
            out += "\":";
            const std::string_view text = entry.*field.view;
            if constexpr (field.extra != nullptr && field.extra != &TRecordExtras::Peer) {
                if (writer == TJsonWriter::Window) {
                    out += "null";
                    return;
                }
            }
            if constexpr (field.json == TJsonForm::Text)
                appendJsonText(out, text);
            else if constexpr (field.json == TJsonForm::NumberOrText)
                appendJsonNumberOrText(out, text);
            else if (writer == TJsonWriter::Window && frames.empty() && !text.empty())
                out += "null"; // lines that have no frame form
            else
                appendFrames(out, text, frames);
        }
    });
    // The frames alone are enough only if they give back the stored text byte for byte. Otherwise
    // the text is added under callstack, which the reader prefers to stack.
    if (writer == TJsonWriter::Window || !framesRebuild(entry.CallStack, frames)) {
        out += ",\"callstack\":";
        appendJsonText(out, entry.CallStack);
    }
    out += "}\n";
}

// Walks the text by the frames' lengths and checks that the fixed separators stand where the
// lengths put them. The pieces themselves need no comparison, as they are cut from the same text.
bool framesRebuild(std::string_view callStack, std::span<const TFrame> frames) {
    std::size_t at = 0;
    for (const TFrame& frame : frames) {
        at += frame.function;
        if (frame.file == TFrame::kNoLocation)
            continue;
        if (callStack.substr(at, kPlaceOpen.size()) != kPlaceOpen)
            return false;
        at += kPlaceOpen.size() + frame.file;
        if (callStack.substr(at, kPlaceAtLine.size()) != kPlaceAtLine)
            return false;
        at += kPlaceAtLine.size() + frame.line;
        if (callStack.substr(at, kPlaceClose.size()) != kPlaceClose)
            return false;
        at += kPlaceClose.size();
    }
    // Text left over behind the last frame would be lost, so it counts as a mismatch.
    return at == callStack.size();
}

bool framesOf(std::string_view callStack, std::vector<TFrame>& frames) {
    frames.clear();
    std::size_t at = 0;
    while (at < callStack.size()) {
        const std::size_t end = callStack.find("\r\n", at);
        if (end == std::string_view::npos) {
            // A tail without CR LF becomes a frame with no place. A line that does end in CR LF
            // must have one, so such a frame can only be the last.
            if (callStack.size() - at > kMaxValueLength)
                return false;
            frames.push_back({static_cast<std::uint32_t>(callStack.size() - at), TFrame::kNoLocation, 0});
            return true;
        }
        // function " (" file " at line " line ")" CR LF
        const std::string_view line = callStack.substr(at, end - at);
        const std::size_t open = line.find(kPlaceOpen);
        const std::size_t atLine = line.rfind(kPlaceAtLine);
        // The place's opening must end before " at line " starts, and the line must end in ")";
        // without this the unsigned subtractions below could wrap.
        if (open == std::string_view::npos || atLine == std::string_view::npos ||
            atLine < open + kPlaceOpen.size() || !line.ends_with(')'))
            return false;
        const std::size_t lineStart = atLine + kPlaceAtLine.size();
        // No piece longer than a report line's value, as the reader takes them.
        if (open > kMaxValueLength || atLine - open - kPlaceOpen.size() > kMaxValueLength ||
            line.size() - 1 - lineStart > kMaxValueLength)
            return false;
        frames.push_back({static_cast<std::uint32_t>(open),
                          static_cast<std::uint32_t>(atLine - open - kPlaceOpen.size()),
                          static_cast<std::uint32_t>(line.size() - 1 - lineStart)});
        at = end + 2;
    }
    return true;
}

// The switch has no default, so a compiler can warn of an enumerator without a text; the last
// return serves values outside the enum.
std::string_view jsonFaultText(TJsonFault fault) {
    switch (fault) {
    case TJsonFault::None:
        return "no fault";
    case TJsonFault::NotJson:
        return "not a JSON object";
    case TJsonFault::Syntax:
        return "broken JSON";
    case TJsonFault::TooLong:
        return "a line longer than 16 MiB";
    case TJsonFault::TooDeep:
        return "nested too deep";
    case TJsonFault::BadNumber:
        return "a number not in the form the writer uses";
    case TJsonFault::LoneSurrogate:
        return "a \\u escape of half a surrogate pair";
    case TJsonFault::ByteRange:
        return "a byte value over 255";
    case TJsonFault::BadUtf8:
        return "invalid UTF-8";
    case TJsonFault::WrongType:
        return "a value of the wrong type";
    case TJsonFault::FieldTooLong:
        return "a field longer than the listener takes";
    case TJsonFault::DuplicateKey:
        return "a key given twice";
    }
    return "unknown fault";
}

// Empties both but keeps their capacity for the next entries; release() gives the memory back.
void TJsonEntries::clear() {
    m_bytes.clear();
    m_entries.clear();
}

void TJsonEntries::release() {
    std::string().swap(m_bytes);
    std::vector<TPacked>().swap(m_entries);
}

// Lays the record's fields end to end in m_bytes and the peer behind them, the order in which
// operator[] takes them apart. The other extras are not kept.
void TJsonEntries::push(const TJsonEntry& entry) {
    TPacked packed;
    // An offset and not a pointer, because m_bytes may move when it grows.
    packed.offset = m_bytes.size();
    forEachRow<kRecordFields>([&](auto i) {
        const std::string& field = entry.record.*kRecordFields[i].record;
        packed.length[i] = static_cast<std::uint32_t>(field.size());
        m_bytes += field;
    });
    packed.length[kFields - 1] = static_cast<std::uint32_t>(entry.extras.Peer.size());
    m_bytes += entry.extras.Peer;
    m_entries.push_back(packed);
}

// The views point into m_bytes, so a later push(), clear() or release() can leave them dangling.
// The index is not checked.
TErrorEntryView TJsonEntries::operator[](std::size_t index) const {
    const TPacked& packed = m_entries[index];
    const char* at = m_bytes.data() + packed.offset;
    TErrorEntryView view;
    forEachRow<kRecordFields>([&](auto i) {
        view.*kRecordFields[i].view = std::string_view(at, packed.length[i]);
        at += packed.length[i];
    });
    view.Peer = std::string_view(at, packed.length[kFields - 1]);
    return view;
}

// A line over the limit is refused before entry is touched.
TJsonFault readJsonEntry(std::string_view line, TJsonEntry& entry) {
    if (line.size() > kMaxJsonLineLength)
        return TJsonFault::TooLong;
    thread_local TReaderBuffers buffers;
    const TJsonFault fault = TReader(line, buffers).read(entry);
    // Done after faults as well, so one long line does not leave the thread holding large buffers.
    buffers.trim();
    return fault;
}

} // namespace vellumark
