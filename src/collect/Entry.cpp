/*
 * Packs entries into three flat buffers: field lengths and a frame count in one, frames in
 * another, text in the third. No offsets are stored, so forEach() finds an entry by adding up the
 * lengths before it, and both must walk kEntryFields in the same order.
 */
#include "collect/Entry.h"

#include <cstring>

namespace vellumark::collect {

// One resize of each buffer per entry, then plain copies: this runs on the reading thread.
void TEntryBatch::add(const TErrorDetails& record, const TRecordExtras& extras) {
    const TEntryView entry = entryViewOf(record, extras);
    std::size_t total = 0;
    forEachRow<kEntryFields>([&](auto i) { total += (entry.fields.*kEntryFields[i].view).size(); });
    const std::size_t indexAt = m_index.size();
    m_index.resize(indexAt + kIndexSize);
    std::uint32_t* index = m_index.data() + indexAt;
    const std::size_t bytesAt = m_bytes.size();
    // Pointers into a buffer are taken only after its resize, which may move the storage.
    m_bytes.resize(bytesAt + total);
    char* out = m_bytes.data() + bytesAt;
    forEachRow<kEntryFields>([&](auto i) {
        const std::string_view field = entry.fields.*kEntryFields[i].view;
        *index++ = static_cast<std::uint32_t>(field.size());
        // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
        if (!field.empty())
            std::memcpy(out, field.data(), field.size());
        out += field.size();
    });
    *index = static_cast<std::uint32_t>(extras.Frames.size());
    m_frames.insert(m_frames.end(), extras.Frames.begin(), extras.Frames.end());
    ++m_count;
}

void TEntryBatch::clear() {
    m_index.clear();
    m_frames.clear();
    m_bytes.clear();
    m_count = 0;
}

} // namespace vellumark::collect
