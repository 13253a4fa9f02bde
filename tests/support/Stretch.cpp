/*
 * Measures what a stretch of running costs and how promptly the event loop answers during it.
 * TStretchMeter notes the starting counters when made and starts a TLoopProbe; stop() halts the
 * probe and reports the differences. A running QCoreApplication dispatcher is needed first, as its
 * awake signal is counted.
 */
#include "support/Stretch.h"

#include "support/Process.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <algorithm>

namespace vellumark::testing {

TLoopProbe::TLoopProbe() {
    m_tick.setInterval(10);
    QObject::connect(&m_tick, &QTimer::timeout, &m_tick, [this] {
        // A single wait is timed at once: while a zero-timer is pending, further ticks must not
        // restart m_since, or a long stall would look short.
        if (m_waiting)
            return;
        m_waiting = true;
        m_since.start();
        QTimer::singleShot(0, &m_tick, [this] {
            m_waitsMs.push_back(double(m_since.nsecsElapsed()) / 1e6);
            m_waiting = false;
        });
    });
    m_tick.start();
}

double TLoopProbe::longestWaitMs() const {
    return m_waitsMs.empty() ? 0 : *std::max_element(m_waitsMs.begin(), m_waitsMs.end());
}

double TLoopProbe::waitMsAt(double share) const {
    if (m_waitsMs.empty())
        return 0;
    std::vector<double> sorted = m_waitsMs;
    std::sort(sorted.begin(), sorted.end());
    // With 200 waits, 0.99 picks index 198; a share of 1 gives 200, which the min lowers to 199.
    return sorted[std::min(sorted.size() - 1, std::size_t(double(sorted.size()) * share))];
}

TStretchMeter::TStretchMeter()
    : m_counter(QObject::connect(QCoreApplication::eventDispatcher(), &QAbstractEventDispatcher::awake,
                                 [this] { ++m_wakeups; })),
      m_processCpu(cpuSeconds(RUSAGE_SELF)), m_threadCpu(cpuSeconds(RUSAGE_THREAD)),
      m_resident(residentBytes()), m_probe(std::make_unique<TLoopProbe>()) {
    m_wall.start();
}

TStretchMeter::~TStretchMeter() {
    // The connected lambda holds this, so it must not outlive the meter.
    QObject::disconnect(m_counter);
}

TStretch TStretchMeter::stop() {
    TStretch s;
    m_probe->stop();
    s.probes = m_probe->fired();
    s.longestWaitMs = m_probe->longestWaitMs();
    s.p99WaitMs = m_probe->waitMsAt(0.99);
    s.seconds = double(m_wall.nsecsElapsed()) / 1e9;
    s.processCpuSeconds = cpuSeconds(RUSAGE_SELF) - m_processCpu;
    s.threadCpuSeconds = cpuSeconds(RUSAGE_THREAD) - m_threadCpu;
    QObject::disconnect(m_counter);
    s.wakeups = m_wakeups;
    s.residentBefore = m_resident;
    s.residentAfter = residentBytes();
    return s;
}

} // namespace vellumark::testing
