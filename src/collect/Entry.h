#pragma once

#include "capture/ErrorDetails.h"
#include "capture/ErrorList.h"
#include "capture/RecordExtras.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::collect {

// One finished entry as the outputs read it: the six fields and the extras, as views.
struct TEntryView {
    TErrorEntryView fields;
    std::string_view Stamp;
    std::string_view Host;
    std::string_view Pid;
    std::span<const TRecordExtras::FrameLengths> Frames;
};

inline TEntryView entryViewOf(const TErrorDetails& r, const TRecordExtras& x) {
    return {{r.DateTime, r.FileName, r.LineNumber, r.ErrorType, r.ErrorMessage, r.CallStack},
            x.Stamp,
            x.Host,
            x.Pid,
            x.Frames};
}

// Finished entries laid end to end, so that they can be handed to another thread in one go and
// read there without a copy each. Clearing keeps the capacity.
class TEntryBatch {
public:
    void add(const TErrorDetails& record, const TRecordExtras& extras);

    // Calls onEntry(const TEntryView&) for every entry, in the order they were added.
    template <class OnEntry> void forEach(OnEntry&& onEntry) const {
        const std::string_view bytes(m_bytes);
        std::size_t byteAt = 0, frameAt = 0;
        for (std::size_t at = 0; at < m_index.size(); at += kIndexSize) {
            std::string_view f[kFields];
            for (std::size_t i = 0; i < kFields; ++i) {
                f[i] = bytes.substr(byteAt, m_index[at + i]);
                byteAt += m_index[at + i];
            }
            const std::size_t frames = m_index[at + kFields];
            onEntry(
                TEntryView{{f[0], f[1], f[2], f[3], f[4], f[5]},
                           f[6],
                           f[7],
                           f[8],
                           std::span<const TRecordExtras::FrameLengths>(m_frames).subspan(frameAt, frames)});
            frameAt += frames;
        }
    }

    std::size_t count() const { return m_count; }
    bool empty() const { return m_count == 0; }
    std::size_t bytes() const { return m_bytes.size(); }
    void clear();

private:
    static constexpr std::size_t kFields = 9;
    static constexpr std::size_t kIndexSize = kFields + 1;

    std::vector<std::uint32_t> m_index; // per entry: the nine field lengths, the frame count
    std::vector<TRecordExtras::FrameLengths> m_frames;
    std::string m_bytes;
    std::size_t m_count = 0;
};

} // namespace vellumark::collect
