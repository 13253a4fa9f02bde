#include "capture/ErrorList.h"

#include "common/VellumarkError.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace vellumark {

TErrorDetails TErrorEntryView::toDetails() const {
    TErrorDetails d;
    d.DateTime.assign(DateTime);
    d.FileName.assign(FileName);
    d.LineNumber.assign(LineNumber);
    d.ErrorType.assign(ErrorType);
    d.ErrorMessage.assign(ErrorMessage);
    d.CallStack.assign(CallStack);
    return d;
}

void appendDisplayLine(std::string& out, const TErrorEntryView& e) {
    out += '[';
    out += e.ErrorType;
    out += "] ";
    out += e.FileName;
    out += " (";
    out += e.LineNumber;
    out += "):";
    out += e.ErrorMessage;
}

std::string displayLine(const TErrorEntryView& entry) {
    std::string line;
    line.reserve(8 + entry.ErrorType.size() + entry.FileName.size() + entry.LineNumber.size() +
                 entry.ErrorMessage.size());
    appendDisplayLine(line, entry);
    return line;
}

void appendLogLine(std::string& out, const TErrorEntryView& e) {
    out += e.DateTime;
    out += " [";
    out += e.FileName;
    out += ", ";
    out += e.LineNumber;
    out += "] - ";
    out += e.ErrorMessage;
}

std::string logLine(const TErrorEntryView& entry) {
    std::string line;
    line.reserve(10 + entry.DateTime.size() + entry.FileName.size() + entry.LineNumber.size() +
                 entry.ErrorMessage.size());
    appendLogLine(line, entry);
    return line;
}

void TErrorList::FreeBlock::operator()(char* p) const {
    std::free(p);
}

TErrorList::Block TErrorList::allocateBlock(std::size_t bytes) {
    void* p = nullptr;
    if (bytes % kBlockSize == 0) {
        p = std::aligned_alloc(kBlockSize, bytes);
#ifdef MADV_HUGEPAGE
        if (p)
            ::madvise(p, bytes, MADV_HUGEPAGE); // a hint only: without it the block works the same
#endif
    } else {
        p = std::malloc(bytes);
    }
    if (!p)
        throw std::bad_alloc();
    return Block(static_cast<char*>(p));
}

TErrorEntryView TErrorList::entry(std::size_t index) const {
    const IndexRecord& r = m_index.at(index);
    const char* p = m_byteBlocks[r.block].get() + r.offset;
    // Each view is stored where it goes: views built in a local array and copied out as a whole
    // are read back before their stores have landed, which costs several times the rest.
    TErrorEntryView e;
    std::string_view* const fields[6] = {&e.DateTime,  &e.FileName,     &e.LineNumber,
                                         &e.ErrorType, &e.ErrorMessage, &e.CallStack};
    for (int i = 0; i < 6; ++i) {
        *fields[i] = std::string_view(p, r.length[i]);
        p += r.length[i];
    }
    return e;
}

void TErrorList::setSelectedIndex(int index) {
    if (index < -1 || index >= static_cast<int>(m_index.size()))
        index = -1;
    m_selected = index;
}

void TErrorList::finish(const TErrorDetails& record) {
    const std::string* fields[6] = {&record.DateTime,  &record.FileName,     &record.LineNumber,
                                    &record.ErrorType, &record.ErrorMessage, &record.CallStack};
    if (full())
        throw EVellumarkError("Unable to insert a line");
    IndexRecord r;
    std::size_t total = 0;
    for (int i = 0; i < 6; ++i) {
        // A field this size cannot come from the interpreter's bounded values; refuse it like a full list.
        if (fields[i]->size() > std::numeric_limits<std::uint32_t>::max() / 8)
            throw EVellumarkError("Unable to insert a line");
        r.length[i] = static_cast<std::uint32_t>(fields[i]->size());
        total += fields[i]->size();
    }
    // Allocate everything before storing anything, so a failed allocation stores nothing.
    if (m_index.size() == m_index.capacity())
        m_index.reserve(std::max<std::size_t>(1024, m_index.capacity() * 2));
    char* out = reserveBytes(total, r.block, r.offset);
    for (const std::string* f : fields) {
        if (!f->empty())
            std::memcpy(out, f->data(), f->size());
        out += f->size();
    }
    m_fieldBytes += total;
    m_index.push_back(r);
    m_selected = static_cast<int>(m_index.size()) - 1;
}

char* TErrorList::reserveBytes(std::size_t bytes, std::uint32_t& block, std::uint32_t& offset) {
    if (m_byteBlocks.empty() || m_lastBlockSize - m_lastBlockUsed < bytes) {
        const std::size_t next =
            m_byteBlocks.empty() ? kFirstBlockSize : std::min(kBlockSize, m_lastBlockSize * 2);
        const std::size_t size = std::max(bytes, next);
        if (m_byteBlocks.size() == m_byteBlocks.capacity())
            m_byteBlocks.reserve(m_byteBlocks.capacity() * 2 + 8);
        m_byteBlocks.push_back(allocateBlock(size));
        m_lastBlockSize = size;
        m_lastBlockUsed = 0;
    }
    block = static_cast<std::uint32_t>(m_byteBlocks.size() - 1);
    offset = static_cast<std::uint32_t>(m_lastBlockUsed);
    m_lastBlockUsed += bytes;
    return m_byteBlocks.back().get() + offset;
}

void TErrorList::clear() {
    std::vector<Block>().swap(m_byteBlocks);
    std::vector<IndexRecord>().swap(m_index);
    m_lastBlockUsed = m_lastBlockSize = m_fieldBytes = 0;
    m_selected = -1;
}

} // namespace vellumark
