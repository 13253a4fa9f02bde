#include "collect/Collector.h"

#include "collect/Formats.h"

namespace vellumark::collect {

namespace {

constexpr std::chrono::seconds kTickInterval{1};

} // namespace

TCollector::TCollector(platform::TEventLoop& loop, const TCollectOptions& options, Report report)
    : m_loop(loop), m_report(std::move(report)) {
    if (options.logFile)
        m_files.push_back(std::make_unique<TOutputFile>(*options.logFile, m_report));
    if (options.jsonFile)
        m_files.push_back(std::make_unique<TOutputFile>(*options.jsonFile, m_report));
    if (options.syslog)
        m_syslog = std::make_unique<TSyslogOutput>(m_loop, *options.syslog, options.syslogQueue, m_report);
    m_logFile = options.logFile ? m_files.front().get() : nullptr;
    m_jsonFile = options.jsonFile ? m_files.back().get() : nullptr;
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
    m_loop.setAfterPass([this] { afterPass(); });
    m_tick = m_loop.startTimer(kTickInterval, [this] { tick(); });
    m_open = true;
}

void TCollector::finish(const TErrorDetails& record) {
    finishWithExtras(record, TRecordExtras());
}

void TCollector::finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) {
    ++m_received;
    if (m_logFile) {
        appendLogEntry(m_logFile->buffer(), record);
        m_logFile->entryAdded();
    }
    if (m_jsonFile) {
        appendJsonEntry(m_jsonFile->buffer(), record, extras);
        m_jsonFile->entryAdded();
    }
    if (m_syslog)
        m_syslog->add(record, extras, std::chrono::system_clock::now());
}

void TCollector::afterPass() {
    for (const auto& file : m_files)
        file->flush();
    if (m_syslog)
        m_syslog->send();
}

void TCollector::tick() {
    afterPass();
    for (const auto& file : m_files)
        file->reportLosses();
    m_tick = m_loop.startTimer(kTickInterval, [this] { tick(); });
}

void TCollector::reopen() {
    for (const auto& file : m_files)
        file->reopen();
}

void TCollector::close(std::chrono::steady_clock::time_point syslogDeadline) {
    if (m_open) {
        m_loop.setAfterPass(nullptr);
        m_loop.stopTimer(m_tick);
        m_open = false;
    }
    for (const auto& file : m_files)
        file->close();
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
