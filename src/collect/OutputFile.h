#pragma once

#include "collect/Output.h"
#include "common/UniqueFd.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark::collect {

// An output file that entries are appended to, or standard output ("-"). Whole entries are
// buffered and written with one write per flush. A write that stops short (a full disk, the file
// size limit) is cut off again, so the file always ends with a whole line; its entries are tried
// once more at the next flush, and when that fails too they are counted as lost.
class TOutputFile {
public:
    TOutputFile(std::string path, TReport report);
    ~TOutputFile();
    TOutputFile(const TOutputFile&) = delete;
    TOutputFile& operator=(const TOutputFile&) = delete;

    // Opens the file for appending, creating it when it is missing. Throws EVellumarkError
    // naming the file.
    void open();

    const std::string& path() const { return m_path; }
    std::string name() const; // for messages: the path in quotes, or "standard output"

    // An entry's text is appended to buffer() and then counted by entryAdded().
    std::string& buffer() { return m_pending; }
    void entryAdded() { ++m_pendingEntries; }
    bool hasPending() const { return !m_pending.empty(); }

    void flush();
    // Logrotate's convention: what is pending goes to the old file, then the path is opened
    // again. When that fails, one line is reported and the old file stays in use.
    void reopen();
    // The last flush at exit: a batch that fails is tried once more at once. Then closes.
    void close();

    // One line for the entries lost since the last report, if any.
    void reportLosses();

    std::uint64_t entriesWritten() const { return m_written; }
    std::uint64_t entriesLost() const { return m_lost; }

private:
    TUniqueFd openPath() const;

    std::string m_path;
    TReport m_report;
    TUniqueFd m_file;
    int m_fd = -1; // m_file's, or standard output's
    std::string m_pending;
    std::uint64_t m_pendingEntries = 0;
    // The first bytes and entries of m_pending already failed once: they are lost when the next
    // flush fails too.
    std::size_t m_retryBytes = 0;
    std::uint64_t m_retryEntries = 0;
    std::uint64_t m_written = 0;
    std::uint64_t m_lost = 0;
    std::uint64_t m_lostUnreported = 0;
    std::string m_lastError;
};

} // namespace vellumark::collect
