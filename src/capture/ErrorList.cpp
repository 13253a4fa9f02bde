#include "capture/ErrorList.h"

#include "capture/ShortCopy.h"

#include "common/ControlText.h"
#include "common/VellumarkError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vellumark {

void appendDisplayLine(std::string& out, const TErrorEntryView& e, TFieldBytes bytes) {
    const std::size_t start = out.size();
    out += '[';
    out += e.ErrorType;
    out += "] ";
    out += e.FileName;
    out += " (";
    out += e.LineNumber;
    out += "):";
    out += e.ErrorMessage;
    // The separators hold no control character, so the line escapes as its fields would one by
    // one; the message ends it, and so does a CR that ends the message.
    if (bytes == TFieldBytes::Escaped)
        escapeLogTextFrom(out, start, TFinalCr::Kept);
}

std::string displayLine(const TErrorEntryView& entry) {
    std::string line;
    line.reserve(8 + entry.ErrorType.size() + entry.FileName.size() + entry.LineNumber.size() +
                 entry.ErrorMessage.size());
    appendDisplayLine(line, entry, TFieldBytes::AsStored);
    return line;
}

void appendLogLine(std::string& out, const TErrorEntryView& e, TFieldBytes bytes) {
    const std::size_t start = out.size();
    out += e.DateTime;
    out += " [";
    out += e.FileName;
    out += ", ";
    out += e.LineNumber;
    out += "] - ";
    out += e.ErrorMessage;
    if (bytes == TFieldBytes::Escaped) // as the display line
        escapeLogTextFrom(out, start, TFinalCr::Kept);
}

std::string logLine(const TErrorEntryView& entry) {
    std::string line;
    line.reserve(10 + entry.DateTime.size() + entry.FileName.size() + entry.LineNumber.size() +
                 entry.ErrorMessage.size());
    appendLogLine(line, entry, TFieldBytes::AsStored);
    return line;
}

TErrorList::TErrorList(TMemory memory) {
    // Blocks of the two sizes that a long list takes again and again, two of each ahead: a flood
    // takes one every few milliseconds, and the reserve cannot make fresh ones faster than that,
    // so more spares only add memory that the end of a flood leaves faulted in and unused. A
    // cleared list's blocks are kept for a while, up to kKeptBytes, for the list that fills again:
    // they cost nothing to fault in then.
    if (memory == TMemory::Reserved)
        m_memory =
            std::make_unique<TMemoryReserve>(std::initializer_list<std::size_t>{kBlockSize, kChunkBytes}, 2,
                                             TMemoryReserve::TKeep{kKeptBytes, std::chrono::seconds(30)});
}

void* TErrorList::take(std::size_t bytes) {
    return m_memory ? m_memory->take(bytes) : TMemoryReserve::allocate(bytes);
}

void TErrorList::give(void* block, std::size_t bytes) {
    if (m_memory)
        m_memory->give(block, bytes);
    else
        TMemoryReserve::release(block);
}

TErrorList::~TErrorList() {
    releaseAll();
}

const TErrorList::TIndexRecord& TErrorList::record(std::size_t index) const {
    if (index >= count())
        throw std::out_of_range("TErrorList::entry");
    // Published before the count that covers it, so the acquire above makes it visible.
    return m_chunks[index / kChunkRows].load(std::memory_order_relaxed)[index % kChunkRows];
}

TErrorKind TErrorList::kind(std::size_t index) const {
    return static_cast<TErrorKind>(record(index).length[kErrorTypeField] >> kKindShift);
}

TErrorEntryView TErrorList::entry(std::size_t index) const {
    const TIndexRecord& r = record(index);
    const char* p = r.bytes;
    // Each view is stored where it goes: views built in a local array and copied out as a whole
    // are read back before their stores have landed, which costs several times the rest.
    TErrorEntryView e;
    forEachRow<kRecordFields>([&](auto i) {
        const std::uint32_t length = r.length[i] & kLengthMask;
        e.*kRecordFields[i].view = std::string_view(p, length);
        p += length;
    });
    if (r.peer != kNoPeer) {
        const TPeerRecord& peer =
            m_peerChunks[r.peer / kPeerChunkRows].load(std::memory_order_relaxed)[r.peer % kPeerChunkRows];
        e.Peer = std::string_view(peer.text, peer.length);
    }
    return e;
}

void TErrorList::fromPeer(const std::optional<TPeerAddress>& peer) {
    if (peer == m_currentPeer)
        return;
    m_currentPeer = peer;
    m_currentPeerIndex = kNoPeer;
}

std::uint32_t TErrorList::currentPeerIndex() {
    if (m_currentPeerIndex != kNoPeer || !m_currentPeer)
        return m_currentPeerIndex;
    const auto found = m_peerIndex.find(*m_currentPeer);
    if (found != m_peerIndex.end())
        return m_currentPeerIndex = found->second;
    const std::size_t n = m_peerCount;
    std::atomic<TPeerRecord*>& slot = m_peerChunks[n / kPeerChunkRows];
    TPeerRecord* chunk = slot.load(std::memory_order_relaxed);
    if (!chunk) {
        chunk = new TPeerRecord[kPeerChunkRows];
        slot.store(chunk, std::memory_order_relaxed);
    }
    const std::string text = m_currentPeer->text();
    TPeerRecord& record = chunk[n % kPeerChunkRows];
    record.length = static_cast<std::uint8_t>(std::min(text.size(), sizeof record.text));
    std::memcpy(record.text, text.data(), record.length);
    m_peerIndex.emplace(*m_currentPeer, static_cast<std::uint32_t>(n));
    ++m_peerCount;
    return m_currentPeerIndex = static_cast<std::uint32_t>(n);
}

void TErrorList::refuse() {
    m_notTaken.store(m_notTaken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    throw EVellumarkError(kListFullMessage);
}

template <class FieldOf> void TErrorList::store(const FieldOf& fieldOf) {
    const std::size_t n = m_count.load(std::memory_order_relaxed);
    if (n >= kMaxListRows)
        refuse();
    TIndexRecord r;
    std::size_t total = 0;
    forEachRow<kRecordFields>([&](auto i) {
        const std::string_view field = fieldOf(i);
        // A field this size cannot come from the interpreter's bounded values; refuse it like a full list.
        if (field.size() > kMaxFieldLength)
            refuse();
        r.length[i] = static_cast<std::uint32_t>(field.size());
        total += field.size();
    });
    if (m_fieldBytes.load(std::memory_order_relaxed) + total > m_byteLimit)
        refuse();
    // Allocate everything before storing anything, so a failed allocation stores no entry (at
    // most a peer that no entry names yet).
    r.peer = currentPeerIndex();
    std::atomic<TIndexRecord*>& chunkSlot = m_chunks[n / kChunkRows];
    TIndexRecord* chunk = chunkSlot.load(std::memory_order_relaxed);
    if (!chunk) {
        chunk = static_cast<TIndexRecord*>(take(kChunkBytes));
        chunkSlot.store(chunk, std::memory_order_relaxed);
    }
    r.length[kErrorTypeField] |= static_cast<std::uint32_t>(errorKindOf(
                                     fieldOf(std::integral_constant<std::size_t, kErrorTypeField>{})))
                                 << kKindShift;
    char* out = reserveBytes(total);
    r.bytes = out;
    forEachRow<kRecordFields>([&](auto i) {
        const std::string_view field = fieldOf(i);
        copyShortBytes(out, field.data(), field.size());
        out += field.size();
    });
    chunk[n % kChunkRows] = r;
    m_fieldBytes.store(m_fieldBytes.load(std::memory_order_relaxed) + total, std::memory_order_relaxed);
    // Publishes the entry, its bytes and its chunk.
    m_count.store(n + 1, std::memory_order_release);
}

void TErrorList::finish(const TErrorDetails& record) {
    store([&](auto i) -> std::string_view { return record.*kRecordFields[i].record; });
}

void TErrorList::finishEntry(const TErrorEntryView& entry) {
    store([&](auto i) -> std::string_view { return entry.*kRecordFields[i].view; });
}

void TErrorList::expect(std::size_t entries, std::size_t fieldBytes) {
    if (!m_memory)
        return;
    const std::size_t n = m_count.load(std::memory_order_relaxed);
    const std::size_t held = m_fieldBytes.load(std::memory_order_relaxed);
    entries = std::min(entries, kMaxListRows - std::min(n, kMaxListRows));
    fieldBytes = std::min(fieldBytes, m_byteLimit - std::min(held, m_byteLimit));
    if (entries == 0 || fieldBytes == 0)
        return;
    // The chunks of the index past those the list has, and the byte blocks past the last one's
    // room (small entries never take a block of another size).
    const std::size_t chunksHeld = (n + kChunkRows - 1) / kChunkRows;
    const std::size_t chunksNeeded = (n + entries + kChunkRows - 1) / kChunkRows - chunksHeld;
    const std::size_t room = m_byteBlocks.empty() ? 0 : m_byteBlocks.back().size - m_lastBlockUsed;
    const std::size_t blocksNeeded =
        fieldBytes <= room ? 0 : (fieldBytes - room + kBlockSize - 1) / kBlockSize;
    m_memory->prepare(kChunkBytes, chunksNeeded);
    m_memory->prepare(kBlockSize, blocksNeeded);
}

char* TErrorList::reserveBytes(std::size_t bytes) {
    if (m_byteBlocks.empty() || m_byteBlocks.back().size - m_lastBlockUsed < bytes) {
        const std::size_t next =
            m_byteBlocks.empty() ? kFirstBlockSize : std::min(kBlockSize, m_byteBlocks.back().size * 2);
        const std::size_t size = std::max(bytes, next);
        if (m_byteBlocks.size() == m_byteBlocks.capacity())
            m_byteBlocks.reserve(m_byteBlocks.capacity() * 2 + 8);
        m_byteBlocks.push_back({static_cast<char*>(take(size)), size});
        m_lastBlockUsed = 0;
    }
    char* out = m_byteBlocks.back().bytes + m_lastBlockUsed;
    m_lastBlockUsed += bytes;
    return out;
}

void TErrorList::releaseAll() {
    for (std::atomic<TIndexRecord*>& chunk : m_chunks)
        if (TIndexRecord* records = chunk.exchange(nullptr, std::memory_order_relaxed))
            give(records, kChunkBytes);
    for (const TBlock& block : m_byteBlocks)
        give(block.bytes, block.size);
    std::vector<TBlock>().swap(m_byteBlocks);
    for (std::atomic<TPeerRecord*>& chunk : m_peerChunks)
        delete[] chunk.exchange(nullptr, std::memory_order_relaxed);
    m_peerIndex.clear();
    m_peerCount = 0;
    m_currentPeerIndex = kNoPeer;
    m_lastBlockUsed = 0;
    m_fieldBytes.store(0, std::memory_order_relaxed);
}

void TErrorList::clear() {
    m_count.store(0, std::memory_order_release);
    m_notTaken.store(0, std::memory_order_relaxed);
    releaseAll();
    m_generation.fetch_add(1, std::memory_order_release);
}

} // namespace vellumark
