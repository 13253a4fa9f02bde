/*
 * Passes jobs from the submitting thread to one worker through a queue under m_mutex, and runs the
 * outputs outside that lock. Entries, ticks and reopenings share the queue, which keeps them in
 * order. Written batches return through m_spare, so their buffers are used again.
 */
#include "collect/FileWriter.h"

#include <utility>

namespace vellumark::collect {

// m_thread is the last member declared, so the mutex, conditions and queue that run() uses exist
// before it starts.
TFileWriter::TFileWriter(std::vector<TOutput*> outputs)
    : m_outputs(std::move(outputs)), m_thread([this] { run(); }) {}

TFileWriter::~TFileWriter() {
    close(std::chrono::steady_clock::time_point());
}

void TFileWriter::push(TJob job) {
    std::unique_lock lock(m_mutex);
    if (job.kind == TJobKind::Entries) {
        // The limit is checked before the batch is counted, so one batch may overshoot it: with 30
        // MiB queued, 5 MiB more goes in at once, and the next batch waits.
        m_room.wait(lock, [this] { return m_queuedBytes <= kMaxQueuedBytes; });
        m_queuedBytes += job.batch.bytes();
    }
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
}

void TFileWriter::submit(TEntryBatch& batch) {
    if (batch.empty())
        return;
    TEntryBatch next;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_spare.empty()) {
            next = std::move(m_spare.back());
            m_spare.pop_back();
        }
    }
    std::swap(batch, next);
    push(TJob{TJobKind::Entries, std::move(next)});
}

void TFileWriter::tick() {
    push(TJob{TJobKind::Tick, {}});
}

void TFileWriter::reopen() {
    push(TJob{TJobKind::Reopen, {}});
}

void TFileWriter::close(std::chrono::steady_clock::time_point deadline) {
    {
        const std::lock_guard lock(m_mutex);
        // The destructor closes again after an explicit close(), and must not join twice.
        if (m_closing)
            return;
        m_closing = true;
        m_wake.notify_one();
    }
    // Joining first lets the queue drain and leaves the outputs to this thread alone.
    m_thread.join();
    for (TOutput* output : m_outputs)
        output->close(deadline);
}

void TFileWriter::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
        if (m_jobs.empty())
            return; // closing, with everything written
        TJob job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        switch (job.kind) {
        case TJobKind::Entries:
            write(job.batch);
            break;
        case TJobKind::Tick:
            for (TOutput* output : m_outputs)
                output->everySecond();
            break;
        case TJobKind::Reopen:
            for (TOutput* output : m_outputs)
                output->reopen();
            break;
        }
        lock.lock();
        if (job.kind == TJobKind::Entries) {
            // Subtracted only after writing, so a batch in work still counts towards the limit,
            // and before clear(), which would make bytes() zero.
            m_queuedBytes -= job.batch.bytes();
            job.batch.clear();
            if (m_spare.size() < 2)
                m_spare.push_back(std::move(job.batch));
            m_room.notify_all();
        }
    }
}

void TFileWriter::write(const TEntryBatch& batch) {
    batch.forEach([this](const TEntryView& entry) {
        for (TOutput* output : m_outputs)
            output->add(entry);
    });
    for (TOutput* output : m_outputs)
        output->afterPass();
}

} // namespace vellumark::collect
