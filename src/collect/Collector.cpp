/*
 * Sorts the chosen outputs into two groups and feeds both from the same records: the writer
 * thread's group through a batch handed over in bulk, the loop's group through a view of the
 * record at once. After open(), the after-pass hook and a timer drive the handing over, and
 * close() removes both before it drains what is left.
 */
#include "collect/Collector.h"

namespace vellumark::collect {

namespace {

constexpr std::chrono::seconds kTickInterval{1};

} // namespace

TCollector::TCollector(platform::TEventLoop& loop, const TCollectOptions& options, TReport report)
    : m_loop(loop) {
    const TOutputContext context{loop, std::move(report), options.syslogQueue};
    for (const TChosenOutput& chosen : options.outputs) {
        // m_outputs owns the objects; the two lists hold plain pointers, which stay valid as the
        // vector grows because only the unique_ptrs move.
        m_outputs.push_back(chosen.make(context));
        (m_outputs.back()->onWriterThread() ? m_onWriter : m_onLoop).push_back(m_outputs.back().get());
    }
}

TCollector::~TCollector() {
    if (m_open) {
        m_loop.setAfterPass(nullptr);
        m_loop.stopTimer(m_tick);
    }
}

void TCollector::open() {
    for (const auto& output : m_outputs)
        output->open();
    // The writer's thread starts only once its outputs are open. With none for it, m_writer stays
    // null and nothing is batched.
    if (!m_onWriter.empty())
        m_writer = std::make_unique<TFileWriter>(std::move(m_onWriter));
    m_loop.setAfterPass([this] { afterPass(); });
    m_tick = m_loop.startTimer(kTickInterval, [this] { tick(); });
    m_open = true;
}

void TCollector::finish(const TErrorDetails& record) {
    finishWithExtras(record, TRecordExtras());
}

void TCollector::finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) {
    ++m_received;
    if (m_writer)
        m_batch.add(record, extras);
    if (!m_onLoop.empty()) {
        const TEntryView entry = entryViewOf(record, extras);
        for (TOutput* output : m_onLoop)
            output->add(entry);
    }
}

void TCollector::afterPass() {
    if (m_writer)
        m_writer->submit(m_batch);
    for (TOutput* output : m_onLoop)
        output->afterPass();
}

void TCollector::tick() {
    // Submits first, so that the writer's tick is queued behind the entries already collected.
    afterPass();
    if (m_writer)
        m_writer->tick();
    for (TOutput* output : m_onLoop)
        output->everySecond();
    // Keeps the new timer's id, since close() and the destructor stop the timer by it.
    m_tick = m_loop.startTimer(kTickInterval, [this] { tick(); });
}

void TCollector::reopen() {
    if (m_writer) {
        m_writer->submit(m_batch); // what came before goes to the old files
        m_writer->reopen();
    }
    for (TOutput* output : m_onLoop)
        output->reopen();
}

void TCollector::close(std::chrono::steady_clock::time_point deadline) {
    if (m_open) {
        m_loop.setAfterPass(nullptr);
        m_loop.stopTimer(m_tick);
        m_open = false;
    }
    if (m_writer) {
        m_writer->submit(m_batch);
        m_writer->close(deadline);
    }
    for (TOutput* output : m_onLoop)
        output->close(deadline);
}

} // namespace vellumark::collect
