#pragma once

#include "capture/ErrorDetails.h"
#include "capture/ErrorKind.h"
#include "capture/MemoryReserve.h"
#include "capture/RecordSink.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumark {

// The list control holds at most this many rows; finishing a record past it fails.
inline constexpr std::size_t kMaxListRows = 1'000'000;
// Nor more than this many bytes of field text, whatever the senders send.
inline constexpr std::size_t kMaxListBytes = std::size_t(1) << 30;
// What finishing a record into a full list throws.
inline constexpr const char* kListFullMessage = "Unable to insert a line";

// How a line holds the fields' bytes: as they are stored (for the window, which shows them by
// its own rule), or as a text log holds a sender's text (common/ControlText.h: every control
// character as '#' and three octal digits, but the CR that ends the message, the line's last
// field, when it arrived with CR LF).
enum class TFieldBytes : std::uint8_t { AsStored, Escaped };

// "[" ErrorType "] " FileName " (" LineNumber "):" ErrorMessage
std::string displayLine(const TErrorEntryView& entry); // the bytes as stored
void appendDisplayLine(std::string& out, const TErrorEntryView& entry, TFieldBytes bytes);

// DateTime " [" FileName ", " LineNumber "] - " ErrorMessage  (no line ending)
std::string logLine(const TErrorEntryView& entry); // the bytes as stored
void appendLogLine(std::string& out, const TErrorEntryView& entry, TFieldBytes bytes);

// Finished entries in arrival order, written by one thread (the one that reads the reports) while
// others read them. Entries are only ever appended, and neither their bytes nor their index
// records move once written: a reader may use every entry below a count() it read, for as long as
// the list is not cleared. finish() and clear() belong to the writing thread; a clear must not
// meet a reader (the window has the listener's thread clear while it waits). An entry costs its
// field bytes plus a small index record; display lines are built on demand.
class TErrorList : public TRecordSink {
public:
    // Where the list's memory comes from: straight from the C library, or from a reserve of its
    // own that has it faulted in ahead of the writer (for a list that floods of reports fill).
    enum class TMemory { Direct, Reserved };

    explicit TErrorList(TMemory memory = TMemory::Direct);
    ~TErrorList() override;
    TErrorList(const TErrorList&) = delete;
    TErrorList& operator=(const TErrorList&) = delete;

    // The entries published so far; what they hold is visible to the thread that read the count.
    std::size_t count() const { return m_count.load(std::memory_order_acquire); }

    // Throws std::out_of_range for an index past the end.
    TErrorEntryView entry(std::size_t index) const;
    // errorKindOf(entry(index).ErrorType), worked out once when the entry was stored; reads the
    // index alone. Throws std::out_of_range for an index past the end.
    TErrorKind kind(std::size_t index) const;

    // Changes at every clear, so that a reader can tell that the entries it knew are gone.
    std::uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    // Appends the record as the new last entry, from the peer last told. Throws EVellumarkError
    // "Unable to insert a line" when the list already holds kMaxListRows entries, or the record's
    // fields would take its field bytes past the byte limit; that record is counted as not taken.
    void finish(const TErrorDetails& record) override;
    // The same for an entry read from elsewhere (a file), its fields taken where they are; its
    // Peer is not read: the peer is the one last told.
    void finishEntry(const TErrorEntryView& entry);
    // The records a full list refused since it was made or last cleared; read from any thread.
    std::uint64_t notTaken() const { return m_notTaken.load(std::memory_order_relaxed); }
    // kMaxListBytes unless a test sets a smaller bound (on the writing thread).
    void setByteLimit(std::size_t bytes) { m_byteLimit = bytes; }
    // Each entry keeps where it came from as an index into a table of the peers seen, which its
    // view's Peer shows; entries from no known peer show none.
    void fromPeer(const std::optional<TPeerAddress>& peer) override;
    // The peers of the entries, each once.
    std::size_t peerCount() const { return m_peerCount; }

    // Tells a reserved list that about `entries` more entries with `fieldBytes` bytes of field text
    // are about to come in a row (a file being loaded), so that its memory prepares the blocks
    // for them ahead: no more than the list's bounds leave room for. On the writing thread; a
    // direct list does nothing.
    void expect(std::size_t entries, std::size_t fieldBytes);

    // Releases every entry.
    void clear();

    // Bytes of field text held, for measurements.
    std::size_t fieldBytes() const { return m_fieldBytes.load(std::memory_order_relaxed); }

private:
    // Field bytes live in blocks that grow from kFirstBlockSize to kBlockSize (huge-page sized, so
    // filling a million entries takes few page faults). An entry's bytes never span two blocks (a
    // larger entry gets a block of its own), so appending never moves what is stored.
    static constexpr std::size_t kFirstBlockSize = std::size_t(64) << 10;
    static constexpr std::size_t kBlockSize = std::size_t(2) << 20;
    // What a reserved list's memory keeps of a cleared list, beyond the spares.
    static constexpr std::size_t kKeptBytes = std::size_t(128) << 20;
    // A field's length needs 29 bits at most (longer fields are refused); the top bits of the
    // ErrorType's length hold the entry's kind.
    struct TIndexRecord {
        const char* bytes;
        std::uint32_t length[kRecordFields.size()]; // in the order of kRecordFields
        std::uint32_t peer;                         // in the table of peers; kNoPeer for none
    };
    static constexpr std::uint32_t kNoPeer = std::numeric_limits<std::uint32_t>::max();
    // The peers seen, as their text; a peer is added by the first entry that comes from it, so
    // there are never more than entries. Chunks that never move, as the index's.
    struct TPeerRecord {
        char text[47];
        std::uint8_t length;
    };
    static constexpr std::size_t kPeerChunkRows = 1024;
    static constexpr std::size_t kPeerChunks = (kMaxListRows + kPeerChunkRows - 1) / kPeerChunkRows;
    std::uint32_t currentPeerIndex();
    static constexpr std::uint32_t kMaxFieldLength = std::numeric_limits<std::uint32_t>::max() / 8;
    static constexpr std::uint32_t kLengthMask = kMaxFieldLength;
    static constexpr int kKindShift = 30;
    static_assert(kLengthMask < (std::uint32_t(1) << kKindShift));
    static constexpr std::size_t kErrorTypeField = recordFieldIndex(&TErrorDetails::ErrorType);
    const TIndexRecord& record(std::size_t index) const;
    // The index lives in chunks of kChunkRows records that are never moved or resized; the table
    // of chunks is as long as the longest list.
    static constexpr std::size_t kChunkRows = 4096;
    static constexpr std::size_t kChunkBytes = kChunkRows * sizeof(TIndexRecord);
    static constexpr std::size_t kChunks = (kMaxListRows + kChunkRows - 1) / kChunkRows;
    struct TBlock {
        char* bytes;
        std::size_t size;
    };

    [[noreturn]] void refuse();
    // finish()'s work, the record's fields as fieldOf(i) gives them (in the order of kRecordFields).
    template <class FieldOf> void store(const FieldOf& fieldOf);
    void* take(std::size_t bytes);
    void give(void* block, std::size_t bytes);
    char* reserveBytes(std::size_t bytes);
    void releaseAll();

    std::unique_ptr<TMemoryReserve> m_memory; // null: straight from the C library
    std::array<std::atomic<TIndexRecord*>, kChunks> m_chunks{};
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::size_t> m_fieldBytes{0};
    std::atomic<std::uint64_t> m_notTaken{0};
    std::size_t m_byteLimit = kMaxListBytes;
    std::array<std::atomic<TPeerRecord*>, kPeerChunks> m_peerChunks{};
    // The writer's alone.
    std::unordered_map<TPeerAddress, std::uint32_t, TPeerAddressHash> m_peerIndex;
    std::optional<TPeerAddress> m_currentPeer;
    std::uint32_t m_currentPeerIndex = kNoPeer; // kNoPeer also while the current peer has none yet
    std::size_t m_peerCount = 0;
    std::vector<TBlock> m_byteBlocks;
    std::size_t m_lastBlockUsed = 0;
};

} // namespace vellumark
