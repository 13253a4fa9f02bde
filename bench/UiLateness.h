#pragma once

// How late the UI thread answers: what the window's benchmarks sample while a flood or a load runs,
// and again while idle as the reference.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vellumark::bench {

// Lateness samples of the UI thread: a 5 ms timer, and events posted to it every 5 ms by a thread
// of its own, each stamped with the moment it was posted.
class TUiLateness : public QObject {
public:
    using TClock = std::chrono::steady_clock;
    static double msOf(TClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    void start() {
        m_timerLate.clear();
        m_postLate.clear();
        m_last = TClock::now();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const auto now = TClock::now();
            m_timerLate.push_back(std::max(0.0, msOf(now - m_last) - kIntervalMs));
            m_last = now;
        });
        m_timer.start();
        m_stop = false;
        m_poster = std::thread([this] {
            while (!m_stop.load()) {
                QCoreApplication::postEvent(this, new TStamped(TClock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
            }
        });
    }
    void stop() {
        m_timer.stop();
        QObject::disconnect(&m_timer, nullptr, this, nullptr);
        m_stop = true;
        m_poster.join();
        QCoreApplication::removePostedEvents(this);
    }
    std::vector<double> timerLate() const { return m_timerLate; }
    std::vector<double> postLate() const { return m_postLate; }

    static double p99(std::vector<double> v) {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
    static double max(const std::vector<double>& v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    }

protected:
    bool event(QEvent* e) override {
        if (e->type() != kStampedType)
            return QObject::event(e);
        m_postLate.push_back(msOf(TClock::now() - static_cast<TStamped*>(e)->posted));
        return true;
    }

private:
    static constexpr int kIntervalMs = 5;
    static constexpr QEvent::Type kStampedType = QEvent::Type(QEvent::User + 17);
    struct TStamped : QEvent {
        explicit TStamped(TClock::time_point at) : QEvent(kStampedType), posted(at) {}
        TClock::time_point posted;
    };

    QTimer m_timer;
    TClock::time_point m_last;
    std::vector<double> m_timerLate;
    std::vector<double> m_postLate;
    std::atomic<bool> m_stop{false};
    std::thread m_poster;
};

} // namespace vellumark::bench
