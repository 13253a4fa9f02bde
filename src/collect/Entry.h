#pragma once

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::collect {

// One finished entry as the outputs read it: every field of kEntryFields, and the call stack's
// frames, as views.
struct TEntryView {
    TErrorEntryView fields;
    std::span<const TRecordExtras::TFrameLengths> Frames;
};

inline TEntryView entryViewOf(const TErrorDetails& record, const TRecordExtras& extras) {
    TEntryView entry{viewOf(record), extras.Frames};
    forEachRow<kEntryFields>([&](auto i) {
        if constexpr (kEntryFields[i].extra != nullptr)
            entry.fields.*kEntryFields[i].view = extras.*kEntryFields[i].extra;
    });
    return entry;
}

// Finished entries laid end to end, so that they can be handed to another thread in one go and
// read there without a copy each. Clearing keeps the capacity.
class TEntryBatch {
public:
    void add(const TErrorDetails& record, const TRecordExtras& extras);

    // Calls onEntry(const TEntryView&) for every entry, in the order they were added.
    template <class OnEntry> void forEach(OnEntry&& onEntry) const {
        const std::string_view bytes(m_bytes);
        const std::span<const TRecordExtras::TFrameLengths> frames(m_frames);
        std::size_t byteAt = 0, frameAt = 0;
        for (std::size_t at = 0; at < m_index.size(); at += kIndexSize) {
            TEntryView entry;
            forEachRow<kEntryFields>([&](auto i) {
                entry.fields.*kEntryFields[i].view = bytes.substr(byteAt, m_index[at + i]);
                byteAt += m_index[at + i];
            });
            const std::size_t count = m_index[at + kEntryFieldCount];
            entry.Frames = frames.subspan(frameAt, count);
            onEntry(entry);
            frameAt += count;
        }
    }

    std::size_t count() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::size_t bytes() const { return m_bytes.size(); }
    void clear();

private:
    static constexpr std::size_t kIndexSize = kEntryFieldCount + 1;

    std::vector<std::uint32_t> m_index; // per entry: the length of every field, the frame count
    std::vector<TRecordExtras::TFrameLengths> m_frames;
    std::string m_bytes;
    std::size_t m_count = 0;
};

} // namespace vellumark::collect
