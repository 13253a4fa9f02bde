#pragma once

#include "capture/RecordSink.h"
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
// is kept once they have written or queued it. The files are written after every pass of the loop
// and at least once a second.
class TCollector : public TRecordSink {
public:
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

    // Writes out what the pass produced.
    void afterPass();
    // SIGHUP: the files are opened again.
    void reopen();
    // At exit: writes what is left, gives syslog until the deadline to take its queue, counts
    // what it did not, and closes everything.
    void close(std::chrono::steady_clock::time_point syslogDeadline);

    std::uint64_t entriesReceived() const { return m_received; }
    const std::vector<std::unique_ptr<TOutputFile>>& files() const { return m_files; }
    TSyslogOutput* syslog() const { return m_syslog.get(); }

private:
    void tick();

    platform::TEventLoop& m_loop;
    Report m_report;
    std::vector<std::unique_ptr<TOutputFile>> m_files;
    TOutputFile* m_logFile = nullptr;  // of m_files, when --log was given
    TOutputFile* m_jsonFile = nullptr; // of m_files, when --json was given
    std::unique_ptr<TSyslogOutput> m_syslog;
    platform::TEventLoop::TimerId m_tick = 0;
    std::uint64_t m_received = 0;
    bool m_open = false;
};

} // namespace vellumark::collect
