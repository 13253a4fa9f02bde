#pragma once

#include "collect/Entry.h"
#include "collect/Output.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vellumark::collect {

// Runs the outputs that write files on a thread of its own, so that reading the reports never
// waits for their text to be made or written. Batches go to the outputs in the order they come,
// each followed by their afterPass(), which writes it with one write per file; reopening and the
// once-a-second flush come in that order too. Behind by more than kMaxQueuedBytes, submit()
// waits: the files then hold the reports back as a slow disk would.
class TFileWriter {
public:
    static constexpr std::size_t kMaxQueuedBytes = std::size_t(32) << 20;

    // The outputs are open already and outlive the writer.
    explicit TFileWriter(std::vector<TOutput*> outputs);
    ~TFileWriter(); // close() with a deadline already past
    TFileWriter(const TFileWriter&) = delete;
    TFileWriter& operator=(const TFileWriter&) = delete;

    // Hands the entries over; batch comes back empty, with the capacity of an earlier one.
    void submit(TEntryBatch& batch);
    // The outputs' everySecond().
    void tick();
    // The outputs open their files again once what came before is written.
    void reopen();
    // Writes everything handed over, ends the thread and closes the outputs.
    void close(std::chrono::steady_clock::time_point deadline);

private:
    enum class TJobKind { Entries, Tick, Reopen };
    struct TJob {
        TJobKind kind;
        TEntryBatch batch;
    };

    void push(TJob job);
    void run();
    void write(const TEntryBatch& batch);

    std::vector<TOutput*> m_outputs;

    std::mutex m_mutex;
    std::condition_variable m_wake; // the thread: work, or the end
    std::condition_variable m_room; // submit(): the queue shrank
    std::deque<TJob> m_jobs;
    std::vector<TEntryBatch> m_spare; // written batches, for their capacity
    std::size_t m_queuedBytes = 0;
    bool m_closing = false;
    std::thread m_thread;
};

} // namespace vellumark::collect
