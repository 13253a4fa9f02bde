#pragma once

#include "capture/RecordSink.h"
#include "collect/Entry.h"
#include "collect/FileWriter.h"
#include "collect/Options.h"
#include "collect/Output.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace vellumark::collect {

// The streaming sink: every finished entry goes straight to the outputs chosen, and nothing of it
// is kept once they have it. The outputs on the file writer's thread get the entries of one pass
// of the loop as one batch, after every pass and at least once a second; the others get each
// entry as it finishes.
class TCollector : public TRecordSink {
public:
    // Report must be safe to call from the file writer's thread too.
    TCollector(platform::TEventLoop& loop, const TCollectOptions& options, TReport report);
    ~TCollector() override;
    TCollector(const TCollector&) = delete;
    TCollector& operator=(const TCollector&) = delete;

    // Opens the outputs; throws EVellumarkError naming the one that fails. Then installs the
    // loop's after-pass hook and the once-a-second timer.
    void open();

    bool wantsExtras() const override { return true; }
    void finish(const TErrorDetails& record) override;
    void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override;

    // Hands on what the pass produced.
    void afterPass();
    // SIGHUP: the outputs open their files again.
    void reopen();
    // At exit: hands on what is left and closes the outputs, which may wait for their receivers
    // until the deadline.
    void close(std::chrono::steady_clock::time_point deadline);

    std::uint64_t entriesReceived() const { return m_received; }
    // In the table's order; once closed, with their counters.
    const std::vector<std::unique_ptr<TOutput>>& outputs() const { return m_outputs; }

private:
    void tick();

    platform::TEventLoop& m_loop;
    std::vector<std::unique_ptr<TOutput>> m_outputs;
    std::vector<TOutput*> m_onLoop;
    std::vector<TOutput*> m_onWriter; // until the writer has them
    std::unique_ptr<TFileWriter> m_writer;
    TEntryBatch m_batch;
    platform::TEventLoop::TTimerId m_tick = 0;
    std::uint64_t m_received = 0;
    bool m_open = false;
};

} // namespace vellumark::collect
