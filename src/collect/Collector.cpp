#include "collect/Collector.h"

namespace vellumark::collect {

namespace {

constexpr std::chrono::seconds kTickInterval{1};

} // namespace

TCollector::TCollector(platform::TEventLoop& loop, const TCollectOptions& options, Report report)
    : m_loop(loop), m_report(std::move(report)) {
    if (options.logFile) {
        m_files.push_back(std::make_unique<TOutputFile>(*options.logFile, m_report));
        m_logFile = m_files.back().get();
    }
    if (options.jsonFile) {
        m_files.push_back(std::make_unique<TOutputFile>(*options.jsonFile, m_report));
        m_jsonFile = m_files.back().get();
    }
    if (options.syslog)
        m_syslog = std::make_unique<TSyslogOutput>(m_loop, *options.syslog, options.syslogQueue, m_report);
}

TCollector::~TCollector() {
    if (m_open) {
        m_loop.setAfterPass(nullptr);
        m_loop.stopTimer(m_tick);
    }
}

void TCollector::open() {
    for (const auto& file : m_files)
        file->open();
    if (m_syslog) {
        m_syslog->resolve();
        m_syslog->start();
    }
    if (!m_files.empty())
        m_writer = std::make_unique<TFileWriter>(std::move(m_files), m_logFile, m_jsonFile);
    m_loop.setAfterPass([this] { afterPass(); });
    m_tick = m_loop.startTimer(kTickInterval, [this] { tick(); });
    m_open = true;
}

const std::vector<std::unique_ptr<TOutputFile>>& TCollector::files() const {
    return m_writer ? m_writer->files() : m_files;
}

void TCollector::finish(const TErrorDetails& record) {
    finishWithExtras(record, TRecordExtras());
}

void TCollector::finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) {
    ++m_received;
    if (m_writer)
        m_batch.add(record, extras);
    if (m_syslog)
        m_syslog->add(record, extras, std::chrono::system_clock::now());
}

void TCollector::afterPass() {
    if (m_writer)
        m_writer->submit(m_batch);
    if (m_syslog)
        m_syslog->send();
}

void TCollector::tick() {
    afterPass();
    if (m_writer)
        m_writer->tick();
    m_tick = m_loop.startTimer(kTickInterval, [this] { tick(); });
}

void TCollector::reopen() {
    if (m_writer) {
        m_writer->submit(m_batch); // what came before goes to the old files
        m_writer->reopen();
    }
}

void TCollector::close(std::chrono::steady_clock::time_point syslogDeadline) {
    if (m_open) {
        m_loop.setAfterPass(nullptr);
        m_loop.stopTimer(m_tick);
        m_open = false;
    }
    if (m_writer) {
        m_writer->submit(m_batch);
        m_writer->close();
    }
    if (m_syslog) {
        m_syslog->send();
        while (m_syslog->queued() > 0 && std::chrono::steady_clock::now() < syslogDeadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(syslogDeadline -
                                                                           std::chrono::steady_clock::now());
            m_loop.runOnce(std::min(left, std::chrono::milliseconds(100)));
            m_syslog->send();
        }
        m_syslog->close();
    }
}

} // namespace vellumark::collect
