#pragma once

#include "capture/JsonLines.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vellumark {

class TFileLoad;

// How the load of one file ended, for the message after it.
struct TLoadOutcome {
    std::string path;
    std::string openError;      // why the file could not be opened (or read); empty when it was
    bool notReports = false;    // its first line is not JSON: nothing was read past it
    std::uint64_t added = 0;    // entries the list took
    std::uint64_t badLines = 0; // lines skipped
    std::uint64_t firstBadLine = 0;
    TJsonFault firstBadFault = TJsonFault::None;
    bool full = false;          // the list's bounds stopped the load
    std::uint64_t notTaken = 0; // the file's entries the full list did not take
    bool cancelled = false;
};

// The messages after a load, in order; none for a file that loaded whole without a bad line.
std::vector<std::string> loadMessages(const TLoadOutcome& outcome);

// Reads files of reports (JSON Lines) on a thread of its own, one after the other, and hands their
// entries in batches to `append`, which adds them to the list through its one writer and returns
// how many the list took (fewer: the list is full). The reading thread never touches the list; the
// window polls the progress and the outcomes.
class TReportLoader {
public:
    struct THooks {
        // On the loading thread: takes the entries of one read, in batches in file order, and
        // returns how many of them the list took.
        std::function<std::size_t(std::span<const TJsonEntries>)> append;
        // On the loading thread, once per file that takes several reads, before its first
        // entries are appended: about how many entries and bytes of field text the whole file
        // holds, told from its first read and its size. May be empty.
        std::function<void(std::size_t entries, std::size_t fieldBytes)> expect;
        // On a reading thread before every read of the file: lets a test hold the load back.
        std::function<void()> beforeRead;
    };

    TReportLoader(std::vector<std::string> paths, THooks hooks);
    // Cancels and waits for the thread.
    ~TReportLoader();
    TReportLoader(const TReportLoader&) = delete;
    TReportLoader& operator=(const TReportLoader&) = delete;

    // The load stops before its next batch; what was added stays.
    void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }

    // Progress, from any thread: the file being read, its size, the bytes read of it and the
    // entries added from it.
    std::string currentPath() const;
    std::uint64_t currentSize() const { return m_size.load(std::memory_order_relaxed); }
    std::uint64_t bytesRead() const { return m_bytesRead.load(std::memory_order_relaxed); }
    std::uint64_t entriesAdded() const { return m_added.load(std::memory_order_relaxed); }

    // From any thread: the outcomes of the files whose load ended since the last call, in order,
    // and whether the last file's has been among them.
    std::vector<TLoadOutcome> takeOutcomes();
    bool finished() const { return m_finished.load(std::memory_order_acquire); }

private:
    friend class TFileLoad;
    void run();
    TLoadOutcome load(const std::string& path);

    std::vector<std::string> m_paths;
    THooks m_hooks;
    std::atomic<bool> m_cancelled{false};
    mutable std::mutex m_pathMutex;
    std::string m_currentPath; // guarded by m_pathMutex
    std::atomic<std::uint64_t> m_size{0};
    std::atomic<std::uint64_t> m_bytesRead{0};
    std::atomic<std::uint64_t> m_added{0};
    std::mutex m_outcomeMutex;
    std::vector<TLoadOutcome> m_outcomes; // guarded by m_outcomeMutex
    std::atomic<bool> m_finished{false};
    std::thread m_thread; // last: starts once the rest exists
};

} // namespace vellumark
