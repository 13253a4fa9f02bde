#include "collect/OutputFile.h"

#include "common/VellumarkError.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::collect {

namespace {

constexpr mode_t kFileMode = 0640;

// The number of whole lines (ended by LF) in text.
std::uint64_t linesIn(std::string_view text) {
    std::uint64_t lines = 0;
    for (const char c : text)
        lines += c == '\n';
    return lines;
}

} // namespace

TOutputFile::TOutputFile(std::string path, TReport report)
    : m_path(std::move(path)), m_report(std::move(report)) {}

TOutputFile::~TOutputFile() = default;

std::string TOutputFile::name() const {
    return m_path == "-" ? std::string("standard output") : "'" + m_path + "'";
}

TUniqueFd TOutputFile::openPath() const {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the open.
    int fd;
    do {
        fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    kFileMode);
    } while (fd < 0 && errno == EINTR);
    TUniqueFd file(fd);
    if (file.valid()) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return file;
}

void TOutputFile::open() {
    if (m_path == "-") {
        m_fd = STDOUT_FILENO;
        return;
    }
    TUniqueFd file = openPath();
    if (!file.valid())
        throw EVellumarkError("cannot open " + name() + ": " + std::strerror(errno));
    m_file = std::move(file);
    m_fd = m_file.get();
}

void TOutputFile::flush() {
    if (m_pending.empty() || m_fd < 0)
        return;
    // Where this batch starts, to cut a short write off again; -1 for a pipe or a terminal.
    const off_t start = ::lseek(m_fd, 0, SEEK_END);
    std::size_t done = 0;
    int error = 0;
    while (done < m_pending.size()) {
        const ssize_t n = ::write(m_fd, m_pending.data() + done, m_pending.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        error = n < 0 ? errno : ENOSPC;
        break;
    }
    if (done == m_pending.size()) {
        m_written += m_pendingEntries;
        m_pending.clear();
        m_pendingEntries = m_retryEntries = 0;
        m_retryBytes = 0;
        return;
    }

    m_lastError = std::strerror(error);
    if (done > 0 && (start < 0 || ::ftruncate(m_fd, start) != 0)) {
        // What was written cannot be taken back (a pipe): it counts as written, and the rest of a
        // line cut short goes first in the next batch, to make it whole.
        const std::uint64_t entries = linesIn(std::string_view(m_pending).substr(0, done));
        m_written += entries;
        m_pendingEntries -= entries;
        m_pending.erase(0, done);
        m_retryBytes = done >= m_retryBytes ? 0 : m_retryBytes - done;
        m_retryEntries = entries >= m_retryEntries ? 0 : m_retryEntries - entries;
    }
    if (m_retryBytes > 0) {
        m_lost += m_retryEntries;
        m_lostUnreported += m_retryEntries;
        m_pendingEntries -= m_retryEntries;
        m_pending.erase(0, m_retryBytes);
    }
    m_retryBytes = m_pending.size();
    m_retryEntries = m_pendingEntries;
}

void TOutputFile::reopen() {
    if (m_path == "-")
        return;
    flush();
    TUniqueFd file = openPath();
    if (!file.valid()) {
        m_report("cannot reopen " + name() + ": " + std::strerror(errno) +
                 "; still writing to the file opened before");
        return;
    }
    m_file = std::move(file);
    m_fd = m_file.get();
}

void TOutputFile::close() {
    flush();
    if (!m_pending.empty())
        flush(); // the retry that the next pass would have made
    if (m_file.valid()) {
        ::fsync(m_fd);
        if (!m_file.close())
            m_report("closing " + name() + ": " + std::strerror(errno));
    }
    m_fd = -1;
    reportLosses();
}

void TOutputFile::reportLosses() {
    if (m_lostUnreported == 0)
        return;
    m_report(entriesText(m_lostUnreported) + " lost: cannot write to " + name() + ": " + m_lastError);
    m_lostUnreported = 0;
}

} // namespace vellumark::collect
