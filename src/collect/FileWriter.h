#pragma once

#include "collect/Entry.h"
#include "collect/OutputFile.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumark::collect {

// Writes the output files on a thread of its own, so that reading the reports never waits for
// their text to be made or written. Batches are written in the order they come, each with one
// write per file; reopening and flushing come in that order too. Behind by more than
// kMaxQueuedBytes, submit() waits: the files then hold the reports back as a slow disk would.
class TFileWriter {
public:
    static constexpr std::size_t kMaxQueuedBytes = std::size_t(32) << 20;

    // The files are open already; log and json point into files (either may be null).
    TFileWriter(std::vector<std::unique_ptr<TOutputFile>> files, TOutputFile* log, TOutputFile* json);
    ~TFileWriter(); // close()
    TFileWriter(const TFileWriter&) = delete;
    TFileWriter& operator=(const TFileWriter&) = delete;

    // Hands the entries over; batch comes back empty, with the capacity of an earlier one.
    void submit(TEntryBatch& batch);
    // A flush without new entries (for the retry of a batch that failed) and the report of what
    // was lost since the last one.
    void tick();
    // The files are opened again once what came before is written.
    void reopen();
    // Writes everything handed over, closes the files and ends the thread. The files and their
    // counters may be read after it.
    void close();

    const std::vector<std::unique_ptr<TOutputFile>>& files() const { return m_files; }

private:
    enum class Kind { Entries, Tick, Reopen };
    struct Job {
        Kind kind;
        TEntryBatch batch;
    };

    void push(Job job);
    void run();
    void write(const TEntryBatch& batch);

    std::vector<std::unique_ptr<TOutputFile>> m_files;
    TOutputFile* m_log;
    TOutputFile* m_json;

    std::mutex m_mutex;
    std::condition_variable m_wake; // the thread: work, or the end
    std::condition_variable m_room; // submit(): the queue shrank
    std::deque<Job> m_jobs;
    std::vector<TEntryBatch> m_spare; // written batches, for their capacity
    std::size_t m_queuedBytes = 0;
    bool m_closing = false;
    std::thread m_thread;
};

} // namespace vellumark::collect
