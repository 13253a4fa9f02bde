/*
 * Runs file reads on detached threads, at most options.readers at once, and hands back a result
 * only while its request is still the newest. Each request gets a generation number and either
 * starts a thread or is parked in the single waiting slot, which a thread empties before it exits.
 * Threads and owner share one TShared under one mutex; file access, beforeRead and prepare run
 * outside it, so the generation is compared again after each.
 */
#include "source/SourceReaders.h"

#include "common/UniqueFd.h"
#include "source/SourceCache.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vellumark {

namespace {

struct TJob {
    std::uint64_t generation = 0;
    std::string path;
    std::uint64_t line = 0;
    TSourceReaders::TDeliver deliver;
    TSourceReaders::TPrepare prepare;
};

} // namespace

// Held through shared_ptr by the owner and by each reader, so a reader stuck in a read can outlive
// the owner and still find its mutex.
struct TSourceReaders::TShared {
    // The cache is built from the options member, as o is moved from by then; options must stay
    // declared before cache.
    explicit TShared(TOptions o) : options(std::move(o)), cache(options.cacheFiles, options.cacheBytes) {}

    const TOptions options;
    mutable std::mutex mutex;
    std::uint64_t generation = 0; // of the newest request
    std::size_t running = 0;
    bool closed = false;
    std::optional<TJob> waiting;
    TSourceCache cache; // under mutex, as everything above
};

namespace {

using TShared = TSourceReaders::TShared;

TSourceResult failed(const TJob& job, std::string message) {
    TSourceResult result;
    result.path = job.path;
    result.line = job.line;
    result.message = std::move(message);
    return result;
}

TSourceResult readWithCache(TShared& shared, const TJob& job) {
    const TReadLimits& limits = shared.options.limits;
    TOpenedSource opened = lookAtSourceFile(job.path);
    const TUniqueFd pathFd(opened.fd);
    if (!pathFd.valid())
        return failed(job, std::move(opened.message));
    {
        const std::lock_guard lock(shared.mutex);
        if (std::optional<TSourceResult> hit = shared.cache.find(job.path, opened.stamp, job.line, limits))
            return std::move(*hit);
    }
    const TUniqueFd fd(openForReading(pathFd.get()));
    if (!fd.valid())
        return failed(job, "Cannot read " + job.path + ": " + std::strerror(errno));
    TSourceResult result = scanSourceFile(fd.get(), job.path, job.line, limits);
    if (result.window) {
        const std::lock_guard lock(shared.mutex);
        // The stamp dates from before the scan, so content changed meanwhile is filed under the
        // older stamp.
        shared.cache.store(job.path, opened.stamp, *result.window);
    }
    return result;
}

void runReader(const std::shared_ptr<TShared>& shared, TJob job) {
    for (;;) {
        {
            std::unique_lock lock(shared->mutex);
            const bool wanted = !shared->closed && job.generation == shared->generation;
            lock.unlock();
            if (wanted) {
                if (shared->options.beforeRead)
                    shared->options.beforeRead(job.path);
                TSourceResult result = readWithCache(*shared, job);
                if (job.prepare) {
                    lock.lock();
                    const bool stillWanted = !shared->closed && job.generation == shared->generation;
                    lock.unlock();
                    if (stillWanted)
                        job.prepare(job.generation, result);
                }
                lock.lock();
                // Check and delivery share one hold of the lock, so once supersede or the
                // destructor returns, no older result can arrive.
                if (!shared->closed && job.generation == shared->generation)
                    job.deliver(job.generation, std::move(result));
            } else {
                lock.lock();
            }
            // Both branches arrive here with the lock held. Testing waiting and lowering running
            // in one hold keeps request from parking a job behind a reader that is already
            // leaving, where nobody would pick it up.
            if (shared->closed || !shared->waiting) {
                --shared->running;
                lock.unlock();
                return; // the job, and what its deliver holds, go on this thread
            }
            job = std::move(*shared->waiting);
            shared->waiting.reset();
        }
    }
}

} // namespace

TSourceReaders::TSourceReaders(TOptions options) : m_shared(std::make_shared<TShared>(std::move(options))) {}

TSourceReaders::~TSourceReaders() {
    const std::lock_guard lock(m_shared->mutex);
    m_shared->closed = true;
    m_shared->waiting.reset();
}

TSourceReaders::TTicket TSourceReaders::request(std::string path, std::uint64_t line, TDeliver deliver,
                                                TPrepare prepare) {
    std::unique_lock lock(m_shared->mutex);
    TJob job{++m_shared->generation, std::move(path), line, std::move(deliver), std::move(prepare)};
    const TTicket ticket{job.generation, TStart::Reading};
    // With readers at 4 and four reads hanging, request 5 is parked and request 6 replaces it, so
    // 5 is never read.
    if (m_shared->running >= m_shared->options.readers) {
        m_shared->waiting = std::move(job);
        return {ticket.generation, TStart::AllReadersBusy};
    }
    m_shared->waiting.reset();
    ++m_shared->running;
    // Copied first because job is moved into the thread's arguments and cannot be relied on if the
    // start fails.
    const TDeliver deliverFailure = job.deliver;
    const TJob failedJob{ticket.generation, job.path, line, {}, {}};
    try {
        std::thread(runReader, m_shared, std::move(job)).detach();
    } catch (const std::exception& e) {
        --m_shared->running;
        deliverFailure(ticket.generation,
                       failed(failedJob, std::string("Cannot start a reader: ") + e.what()));
    }
    return ticket;
}

void TSourceReaders::supersede() {
    const std::lock_guard lock(m_shared->mutex);
    ++m_shared->generation;
    m_shared->waiting.reset();
}

// Before the first request, generation 0 counts as current. Calling this from deliver would lock
// the mutex twice on one thread.
bool TSourceReaders::isCurrent(std::uint64_t generation) const {
    const std::lock_guard lock(m_shared->mutex);
    return !m_shared->closed && generation == m_shared->generation;
}

} // namespace vellumark
