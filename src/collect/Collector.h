#pragma once

#include "capture/RecordSink.h"
#include "collect/Entry.h"
#include "collect/FileWriter.h"
#include "collect/Options.h"
#include "collect/OutputFile.h"
#include "collect/SyslogOutput.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellumark::collect {

// The streaming sink: every finished entry goes straight to the outputs chosen, and nothing of it
// is kept once they have it. The entries of one pass of the loop go to the files as one batch,
// written on the file writer's thread; they are written after every pass and at least once a
// second.
class TCollector : public TRecordSink {
public:
    // Report must be safe to call from the file writer's thread too.
    TCollector(platform::TEventLoop& loop, const TCollectOptions& options, Report report);
    ~TCollector() override;
    TCollector(const TCollector&) = delete;
    TCollector& operator=(const TCollector&) = delete;

    // Opens the files and finds the syslog host; throws EVellumarkError naming the one that
    // fails. Then installs the loop's after-pass hook and the once-a-second timer.
    void open();

    bool wantsExtras() const override { return true; }
    void finish(const TErrorDetails& record) override;
    void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override;

    // Hands on what the pass produced.
    void afterPass();
    // SIGHUP: the files are opened again.
    void reopen();
    // At exit: writes what is left, gives syslog until the deadline to take its queue, counts
    // what it did not, and closes everything.
    void close(std::chrono::steady_clock::time_point syslogDeadline);

    std::uint64_t entriesReceived() const { return m_received; }
    // Once closed, with their counters.
    const std::vector<std::unique_ptr<TOutputFile>>& files() const;
    TSyslogOutput* syslog() const { return m_syslog.get(); }

private:
    void tick();

    platform::TEventLoop& m_loop;
    Report m_report;
    std::vector<std::unique_ptr<TOutputFile>> m_files; // until the writer has them
    TOutputFile* m_logFile = nullptr;                  // of the files, when --log was given
    TOutputFile* m_jsonFile = nullptr;                 // of the files, when --json was given
    std::unique_ptr<TFileWriter> m_writer;
    TEntryBatch m_batch;
    std::unique_ptr<TSyslogOutput> m_syslog;
    platform::TEventLoop::TimerId m_tick = 0;
    std::uint64_t m_received = 0;
    bool m_open = false;
};

} // namespace vellumark::collect
