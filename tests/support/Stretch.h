#pragma once

// What a stretch of a scenario cost, and how the window's event loop answered meanwhile: tests
// assert on it, benchmarks print it.

#include <QElapsedTimer>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

namespace vellumark::testing {

// Counts the paint events of an object (a widget, a view's viewport), to show what painted.
class TPaintCounter : public QObject {
public:
    explicit TPaintCounter(QObject* watched) { watched->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

// Every few milliseconds, how long a zero-timer waits for the event loop: a loop stuck in one
// handler makes it wait as long.
class TLoopProbe {
public:
    TLoopProbe();
    int fired() const { return int(m_waitsMs.size()); }
    double longestWaitMs() const;
    // The wait that `share` (0 to 1) of all waits do not exceed.
    double waitMsAt(double share) const;
    void stop() { m_tick.stop(); }

private:
    QTimer m_tick;
    QElapsedTimer m_since;
    bool m_waiting = false;
    std::vector<double> m_waitsMs;
};

struct TStretch {
    double seconds = 0;
    double processCpuSeconds = 0; // every thread of the process
    double threadCpuSeconds = 0;  // the thread that runs the window
    int wakeups = 0;              // of the event loop
    int probes = 0;               // of a TLoopProbe
    double longestWaitMs = 0;
    double p99WaitMs = 0;
    long residentBefore = 0;
    long residentAfter = 0;
};

// Measures from its making until stop().
class TStretchMeter {
public:
    TStretchMeter();
    ~TStretchMeter();
    TStretchMeter(const TStretchMeter&) = delete;
    TStretchMeter& operator=(const TStretchMeter&) = delete;

    TStretch stop();

private:
    QMetaObject::Connection m_counter;
    int m_wakeups = 0;
    QElapsedTimer m_wall;
    double m_processCpu;
    double m_threadCpu;
    long m_resident;
    std::unique_ptr<TLoopProbe> m_probe;
};

} // namespace vellumark::testing
