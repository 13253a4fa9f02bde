#include "app/ReportLoader.h"

#include "common/ParallelFor.h"
#include "common/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark {

namespace {

constexpr std::size_t kReadSize = std::size_t(4) << 20;
// A batch goes to the list's writer when it holds this many entries.
constexpr std::size_t kBatchEntries = 4096;
// Lines a parsing thread takes at least.
constexpr std::size_t kLinesPerThread = 512;

} // namespace

std::vector<std::string> loadMessages(const TLoadOutcome& o) {
    std::vector<std::string> messages;
    if (!o.openError.empty()) {
        messages.push_back("Cannot open file " + o.path + ": " + o.openError);
        return messages;
    }
    if (o.notReports) {
        messages.push_back(o.path + " is not a file of Vellumark reports: line 1 is " +
                           std::string(jsonFaultText(TJsonFault::NotJson)));
        return messages;
    }
    if (o.badLines > 0)
        messages.push_back(o.path + ": " + std::to_string(o.badLines) +
                           (o.badLines == 1 ? " line" : " lines") + " skipped; the first is line " +
                           std::to_string(o.firstBadLine) + ": " +
                           std::string(jsonFaultText(o.firstBadFault)));
    if (o.full)
        messages.push_back(o.path + ": " + std::to_string(o.notTaken) +
                           (o.notTaken == 1 ? " entry was" : " entries were") +
                           " not taken; the list is full");
    return messages;
}

TReportLoader::TReportLoader(std::vector<std::string> paths, THooks hooks)
    : m_paths(std::move(paths)), m_hooks(std::move(hooks)), m_thread([this] { run(); }) {}

TReportLoader::~TReportLoader() {
    cancel();
    if (m_thread.joinable())
        m_thread.join();
}

std::string TReportLoader::currentPath() const {
    const std::lock_guard lock(m_pathMutex);
    return m_currentPath;
}

void TReportLoader::run() {
    for (const std::string& path : m_paths) {
        if (m_cancelled.load(std::memory_order_relaxed))
            break;
        {
            const std::lock_guard lock(m_pathMutex);
            m_currentPath = path;
        }
        m_size.store(0, std::memory_order_relaxed);
        m_bytesRead.store(0, std::memory_order_relaxed);
        m_added.store(0, std::memory_order_relaxed);
        TLoadOutcome outcome = load(path);
        const std::lock_guard lock(m_outcomeMutex);
        m_outcomes.push_back(std::move(outcome));
    }
    const std::lock_guard lock(m_outcomeMutex);
    m_finished.store(true, std::memory_order_release);
}

std::vector<TLoadOutcome> TReportLoader::takeOutcomes() {
    const std::lock_guard lock(m_outcomeMutex);
    std::vector<TLoadOutcome> outcomes;
    outcomes.swap(m_outcomes);
    return outcomes;
}

TLoadOutcome TReportLoader::load(const std::string& path) {
    TLoadOutcome outcome;
    outcome.path = path;
    TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
        outcome.openError = std::strerror(EISDIR);
        return outcome;
    }
    if (!fd.valid()) {
        outcome.openError = std::strerror(errno);
        return outcome;
    }
    m_size.store(S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, std::memory_order_relaxed);

    std::vector<TJsonEntry> batch(kBatchEntries);
    std::size_t filled = 0;
    std::uint64_t lineNumber = 0;
    bool stopped = false; // cancelled, not reports, or full (then the rest is only counted)
    const auto flush = [&] {
        if (filled == 0 || outcome.full)
            return;
        const std::size_t taken = m_hooks.append(std::span<const TJsonEntry>(batch.data(), filled));
        outcome.added += taken;
        m_added.store(outcome.added, std::memory_order_relaxed);
        if (taken < filled) {
            outcome.full = true;
            outcome.notTaken += filled - taken;
        }
        filled = 0;
    };
    // The lines of a read are parsed on several threads, then taken in file order.
    struct TLine {
        std::string_view text;
        bool tooLong;
    };
    std::vector<TLine> lines;
    std::vector<TJsonEntry> parsed;
    std::vector<TJsonFault> faults;
    const auto takeLines = [&] {
        parsed.resize(std::max(parsed.size(), lines.size()));
        faults.resize(lines.size());
        parallelFor(lines.size(), kLinesPerThread, 0, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                std::string_view line = lines[i].text;
                if (!line.empty() && line.back() == '\r')
                    line.remove_suffix(1);
                faults[i] = lines[i].tooLong ? TJsonFault::TooLong : readJsonEntry(line, parsed[i]);
            }
        });
        for (std::size_t i = 0; i < lines.size() && !stopped; ++i) {
            ++lineNumber;
            const TJsonFault fault = faults[i];
            if (fault == TJsonFault::None) {
                if (outcome.full) {
                    ++outcome.notTaken;
                    continue;
                }
                std::swap(batch[filled], parsed[i]); // both keep their strings' capacity
                if (++filled == batch.size())
                    flush();
                continue;
            }
            if (lineNumber == 1 && (fault == TJsonFault::NotJson || fault == TJsonFault::BadUtf8)) {
                outcome.notReports = true;
                stopped = true;
                break;
            }
            if (outcome.badLines++ == 0) {
                outcome.firstBadLine = lineNumber;
                outcome.firstBadFault = fault;
            }
        }
        lines.clear();
    };

    std::string carry; // the start of a line that the last read cut
    std::string whole; // that line once its end came
    bool carryTooLong = false;
    std::vector<char> buffer(kReadSize);
    std::uint64_t read = 0;
    while (!stopped) {
        if (m_cancelled.load(std::memory_order_relaxed)) {
            outcome.cancelled = true;
            break;
        }
        if (m_hooks.beforeRead) {
            m_hooks.beforeRead();
            if (m_cancelled.load(std::memory_order_relaxed)) {
                outcome.cancelled = true;
                break;
            }
        }
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            outcome.openError = std::strerror(errno);
            break;
        }
        if (n == 0)
            break;
        read += static_cast<std::uint64_t>(n);
        m_bytesRead.store(read, std::memory_order_relaxed);
        std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
        for (;;) {
            const char* lf = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
            if (lf == nullptr) {
                if (!carryTooLong) {
                    carry.append(rest);
                    if (carry.size() > kMaxJsonLineLength + 1) {
                        carryTooLong = true;
                        carry.clear();
                    }
                }
                break;
            }
            const std::string_view piece = rest.substr(0, static_cast<std::size_t>(lf - rest.data()));
            rest.remove_prefix(piece.size() + 1);
            if (carry.empty() && !carryTooLong) {
                lines.push_back({piece, piece.size() > kMaxJsonLineLength + 1});
            } else {
                // Only the first line of a read can have begun in the one before.
                if (!carryTooLong)
                    carry.append(piece);
                whole.swap(carry);
                lines.push_back({whole, carryTooLong || whole.size() > kMaxJsonLineLength + 1});
                carry.clear();
                carryTooLong = false;
            }
        }
        takeLines();
        // The batch goes out at least once a read, so that the list grows while a file loads.
        if (!stopped)
            flush();
    }
    if (!stopped && !outcome.cancelled && outcome.openError.empty() && (!carry.empty() || carryTooLong)) {
        lines.push_back({carry, carryTooLong});
        takeLines();
    }
    if (!outcome.cancelled && !outcome.notReports)
        flush();
    return outcome;
}

} // namespace vellumark
