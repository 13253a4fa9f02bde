#pragma once

#include "BenchSupport.h"
#include "ReportStream.h"

#include "support/Stretch.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"
#include "app/SourcePane.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QString>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace vellumark::bench {

// A settings folder of the benchmark's own (never the user's), removed again with the object, and
// the offscreen platform unless another was chosen. Both go into the environment, so the object
// must exist before the QApplication.
class TBenchSettingsFolder {
public:
    explicit TBenchSettingsFolder(const char* name)
        : m_path(std::string("/tmp/vellumark-") + name + "-XXXXXX") {
        if (!::mkdtemp(m_path.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        ::setenv("XDG_CONFIG_HOME", m_path.c_str(), 1);
        if (!std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~TBenchSettingsFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TBenchSettingsFolder(const TBenchSettingsFolder&) = delete;
    TBenchSettingsFolder& operator=(const TBenchSettingsFolder&) = delete;

private:
    std::string m_path;
};

// What every window benchmark runs in: its settings folder, the application, with the error boxes
// recorded instead of shown (a benchmark reports them rather than waiting for a click). Windows
// must be gone before it.
class TGuiBenchApplication {
public:
    TGuiBenchApplication(const char* name, int& argc, char** argv)
        : m_settings(name), m_application(argc, argv) {
        QApplication::setApplicationName(QStringLiteral("Vellumark"));
        TErrorBox::setRecorder([this](const QString& text) { boxes.push_back(text); });
    }
    ~TGuiBenchApplication() { TErrorBox::setRecorder(nullptr); }
    TGuiBenchApplication(const TGuiBenchApplication&) = delete;
    TGuiBenchApplication& operator=(const TGuiBenchApplication&) = delete;

    std::vector<QString> boxes;

private:
    TBenchSettingsFolder m_settings; // before the application: made before it starts, removed after it
    QApplication m_application;
};

inline double ms(const QElapsedTimer& t) {
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// The CPU time the calling thread has used, in milliseconds.
inline double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs this thread's event loop until done() or timeoutMs, asleep while no event comes (a timer
// wakes it every few milliseconds to look again), so that the thread's CPU time counts its work
// and not the waiting: processEvents with a time limit would spin.
inline bool runEventsUntil(const std::function<bool()>& done, int timeoutMs) {
    QTimer tick;
    tick.start(5);
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// The window with its list, and the steps every window figure is made of: each timed step runs
// until the window has painted its result.
class TWindowBench {
public:
    explicit TWindowBench(TVellumarkForm& form)
        : m_form(form), m_view(form.errorView()), m_paints(m_view->viewport()),
          m_chunk(makeReportStream(10'000)), m_one(makeReportStream(1)) {}

    // Pending events (a pending update paints there), then a synchronous paint of the list and the
    // call-stack pane all the same, so every timed step includes at least one full paint of both
    // (and of the source pane, for a bench that asks for it, while it is shown).
    void settle() {
        QCoreApplication::processEvents();
        m_view->viewport()->repaint();
        m_form.callStackPane()->viewport()->repaint();
        if (m_paintSource && m_form.sourcePane()->isVisible())
            m_form.sourcePane()->text()->viewport()->repaint();
    }
    void paintSourcePane(bool on) { m_paintSource = on; }

    // The time of `step` and the settle after it.
    double timed(const std::function<void()>& step) {
        QElapsedTimer t;
        t.start();
        step();
        settle();
        return ms(t);
    }

    // The median of `runs` timed steps, each after `prepare` (not timed) and a settle.
    double medianOf(int runs, const std::function<void()>& prepare, const std::function<void()>& step) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            prepare();
            settle();
            times.push_back(timed(step));
        }
        return median(times);
    }

    // Fills the core list to `count` entries (realistic records, through the line assembler), and
    // returns the time of the model's flush that announces them, with the repaint.
    double fill(int count) {
        TTraceConnection conn(m_form.errorList());
        const int perChunk = 10'000;
        while (static_cast<int>(m_form.errorList().count()) + perChunk <= count)
            conn.feed(m_chunk);
        while (static_cast<int>(m_form.errorList().count()) < count)
            conn.feed(m_one);
        return timed([&] { m_form.errorModel().flush(); });
    }

    int paints() const { return m_paints.paints; }
    const std::string& oneReport() const { return m_one; }

protected:
    TVellumarkForm& m_form;
    TErrorListView* m_view;
    testing::TPaintCounter m_paints;
    std::string m_chunk;
    std::string m_one;
    bool m_paintSource = false;
};

} // namespace vellumark::bench
