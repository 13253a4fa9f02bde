#pragma once

#include "capture/ErrorDetails.h"
#include "capture/RecordSink.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark {

// The list control holds at most this many rows; finishing a record past it fails.
inline constexpr std::size_t kMaxListRows = 1'000'000;

// The six fields of one finished entry, as views into the list's buffer. Valid until the list
// is cleared or grows.
struct TErrorEntryView {
    std::string_view DateTime;
    std::string_view FileName;
    std::string_view LineNumber;
    std::string_view ErrorType;
    std::string_view ErrorMessage;
    std::string_view CallStack;

    TErrorDetails toDetails() const;
};

// "[" ErrorType "] " FileName " (" LineNumber "):" ErrorMessage
std::string displayLine(const TErrorEntryView& entry);
void appendDisplayLine(std::string& out, const TErrorEntryView& entry);

// DateTime " [" FileName ", " LineNumber "] - " ErrorMessage  (no line ending)
std::string logLine(const TErrorEntryView& entry);
void appendLogLine(std::string& out, const TErrorEntryView& entry);

// Finished entries in arrival order. The field bytes of all entries live in one growing buffer;
// an entry costs its bytes plus a small index record. Display lines are built on demand.
class TErrorList : public TRecordSink {
public:
    std::size_t count() const { return m_index.size(); }
    bool full() const { return m_index.size() >= kMaxListRows; }

    // Throws std::out_of_range for an index past the end.
    TErrorEntryView entry(std::size_t index) const;

    // -1 when nothing is selected.
    int selectedIndex() const { return m_selected; }
    void setSelectedIndex(int index);

    // Appends the record as the new last entry and selects it. Throws EVellumarkError
    // "Unable to insert a line" when the list already holds kMaxListRows entries.
    void finish(const TErrorDetails& record) override;

    // Releases every entry; the selection becomes -1.
    void clear();

    // Bytes of field text held, for measurements.
    std::size_t fieldBytes() const { return m_fieldBytes; }

private:
    struct FreeBlock {
        void operator()(char* p) const;
    };
    using Block = std::unique_ptr<char, FreeBlock>;
    static Block allocateBlock(std::size_t bytes);

    // Field bytes live in blocks that grow from kFirstBlockSize to kBlockSize (huge-page sized, so
    // filling a million entries takes few page faults). An entry's bytes never span two blocks (a
    // larger entry gets a block of its own), so appending never moves what is stored.
    static constexpr std::size_t kFirstBlockSize = std::size_t(64) << 10;
    static constexpr std::size_t kBlockSize = std::size_t(2) << 20;
    struct IndexRecord {
        std::uint32_t block;
        std::uint32_t offset;
        std::uint32_t length[6];
    };

    char* reserveBytes(std::size_t bytes, std::uint32_t& block, std::uint32_t& offset);

    std::vector<Block> m_byteBlocks;
    std::size_t m_lastBlockUsed = 0;
    std::size_t m_lastBlockSize = 0;
    std::size_t m_fieldBytes = 0;
    std::vector<IndexRecord> m_index;
    int m_selected = -1;
};

} // namespace vellumark
