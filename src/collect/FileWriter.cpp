#include "collect/FileWriter.h"

#include "collect/Formats.h"

#include <utility>

namespace vellumark::collect {

TFileWriter::TFileWriter(std::vector<std::unique_ptr<TOutputFile>> files, TOutputFile* log, TOutputFile* json)
    : m_files(std::move(files)), m_log(log), m_json(json), m_thread([this] { run(); }) {}

TFileWriter::~TFileWriter() {
    close();
}

void TFileWriter::push(Job job) {
    std::unique_lock lock(m_mutex);
    if (job.kind == Kind::Entries) {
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
    push(Job{Kind::Entries, std::move(next)});
}

void TFileWriter::tick() {
    push(Job{Kind::Tick, {}});
}

void TFileWriter::reopen() {
    push(Job{Kind::Reopen, {}});
}

void TFileWriter::close() {
    {
        const std::lock_guard lock(m_mutex);
        if (m_closing)
            return;
        m_closing = true;
        m_wake.notify_one();
    }
    m_thread.join();
    for (const auto& file : m_files)
        file->close();
}

void TFileWriter::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_closing || !m_jobs.empty(); });
        if (m_jobs.empty())
            return; // closing, with everything written
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        switch (job.kind) {
        case Kind::Entries:
            write(job.batch);
            break;
        case Kind::Tick:
            for (const auto& file : m_files) {
                file->flush();
                file->reportLosses();
            }
            break;
        case Kind::Reopen:
            for (const auto& file : m_files)
                file->reopen();
            break;
        }
        lock.lock();
        if (job.kind == Kind::Entries) {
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
        if (m_log) {
            appendLogEntry(m_log->buffer(), entry);
            m_log->entryAdded();
        }
        if (m_json) {
            appendJsonEntry(m_json->buffer(), entry);
            m_json->entryAdded();
        }
    });
    for (const auto& file : m_files)
        file->flush();
}

} // namespace vellumark::collect
