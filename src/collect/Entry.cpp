#include "collect/Entry.h"

#include <cstring>

namespace vellumark::collect {

// One resize of each buffer per entry, then plain copies: this runs on the reading thread.
void TEntryBatch::add(const TErrorDetails& r, const TRecordExtras& x) {
    const std::string* fields[kFields] = {&r.DateTime,  &r.FileName,     &r.LineNumber,
                                          &r.ErrorType, &r.ErrorMessage, &r.CallStack,
                                          &x.Stamp,     &x.Host,         &x.Pid};
    std::size_t total = 0;
    for (const std::string* f : fields)
        total += f->size();
    const std::size_t indexAt = m_index.size();
    m_index.resize(indexAt + kIndexSize);
    std::uint32_t* index = m_index.data() + indexAt;
    const std::size_t bytesAt = m_bytes.size();
    m_bytes.resize(bytesAt + total);
    char* out = m_bytes.data() + bytesAt;
    for (const std::string* f : fields) {
        *index++ = static_cast<std::uint32_t>(f->size());
        if (!f->empty())
            std::memcpy(out, f->data(), f->size());
        out += f->size();
    }
    *index = static_cast<std::uint32_t>(x.Frames.size());
    m_frames.insert(m_frames.end(), x.Frames.begin(), x.Frames.end());
    ++m_count;
}

void TEntryBatch::clear() {
    m_index.clear();
    m_frames.clear();
    m_bytes.clear();
    m_count = 0;
}

} // namespace vellumark::collect
