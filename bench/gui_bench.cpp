// The window with a full list: 1,000,000 entries in the error list, the window shown at a desktop
// size on the offscreen platform, and the time of what a user does with it, each until the window
// has painted the result (the pending events, then QWidget::repaint of the list and the call-stack
// pane). Arriving entries are timed from the moment they are in the list: what the UI thread does
// to show them (the rows announced to the view, the newest made current and scrolled to, painted).
// Medians of several runs, each next to one repaint of the list and the pane in the same run;
// selecting is timed again with a filter and with grouping on. Selecting is timed with the source
// pane shown (until it shows the entry's line, its file's window in the readers' cache) and again
// with it hidden, with the UI thread's own CPU time beside the first.
#include "BenchSupport.h"
#include "GuiBenchSupport.h"
#include "ReportStream.h"

#include "support/Waiting.h"

#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"
#include "app/SourcePane.h"
#include "app/Text.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using vellumark::bench::median;
using vellumark::bench::ms;
using vellumark::bench::threadCpuMs;
using vellumark::testing::waitUntil;

using vellumark::TVellumarkForm;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 9;
constexpr int kNewLogRuns = 5;
// Entries that arrive within one display frame during a flood.
constexpr int kBatch = 1'000;
constexpr double kBatchTargetMs = 2;
constexpr double kSelectTargetMs = 5;
constexpr double kTargetMs = 50;
constexpr int kWaitMs = 30'000;

bool g_failed = false;

void fail(const std::string& what) {
    std::printf("gui: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// Counts the key presses that reach a widget.
class TKeyCounter : public QObject {
public:
    explicit TKeyCounter(QObject* watched) { watched->installEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress)
            ++presses;
        return QObject::eventFilter(watched, event);
    }
};

class TBench : public vellumark::bench::TWindowBench {
public:
    using TWindowBench::TWindowBench;

    // A key pressed in the list, and the event loop run until the list has it: with a screen
    // reader's stack running, Qt hands every key to the accessibility registry first and gets it
    // back over the bus a little later (part of what the user waits for).
    void press(Qt::Key key) {
        const int before = m_keys.presses;
        QTest::keyClick(m_view, key);
        QElapsedTimer bound;
        bound.start();
        while (m_keys.presses == before && bound.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }

    // Appends `count` entries to the list, as the reading side does, without announcing them.
    void append(vellumark::TTraceConnection& conn, int count) {
        for (int i = 0; i < count; ++i)
            conn.feed(m_one);
    }

    // The UI thread's part of an arriving batch: the entries are in the list already; the model
    // announces them, the newest row becomes current and is scrolled into view, and the pending
    // events run until the list has painted.
    double arrivingBatch(vellumark::TTraceConnection& conn, int count) {
        append(conn, count);
        const int before = m_form.errorModel().rowCount();
        const int paintsBefore = m_paints.paints;
        QElapsedTimer t;
        t.start();
        m_form.errorModel().flush();
        QCoreApplication::processEvents();
        const double elapsed = ms(t);
        if (m_form.errorModel().rowCount() != before + count)
            fail("an arriving batch did not reach the view");
        if (m_view->currentIndex().row() != before + count - 1)
            fail("the newest entry of a batch is not the current row");
        if (m_paints.paints == paintsBefore)
            fail("the list did not paint an arriving batch within the pass that announced it");
        return elapsed;
    }

    void selectRow(int row) {
        m_view->selectionModel()->setCurrentIndex(m_form.errorModel().index(row),
                                                  QItemSelectionModel::ClearAndSelect);
        settle();
    }

    QString expectedCallStack(int row) const {
        const std::size_t entry = m_form.errorModel().shownRows().entryAt(static_cast<std::size_t>(row));
        return vellumark::screenText(m_form.errorList().entry(entry).CallStack);
    }

    bool showsRow(int row) const {
        return m_view->currentIndex().row() == row &&
               m_form.callStackPane()->toPlainText() == expectedCallStack(row);
    }

    // Whether timed steps last until the source pane shows the line of the row reached.
    void waitForSource(bool on) { m_waitSource = on; }
    // The UI thread's CPU time of the last timed step.
    double lastCpu() const { return m_lastCpu; }

    bool sourceShowsRow(int row) const {
        const std::size_t entry = m_form.errorModel().shownRows().entryAt(static_cast<std::size_t>(row));
        const std::string line(m_form.errorList().entry(entry).LineNumber);
        const vellumark::TSourcePane* pane = m_form.sourcePane();
        return !pane->shownFile().isEmpty() && pane->shownLine() == std::stoull(line);
    }

    // Until the source pane shows the current row's line, while timed steps wait for it.
    void awaitSource() {
        if (!m_waitSource)
            return;
        if (!vellumark::bench::runEventsUntil([&] { return sourceShowsRow(m_view->currentIndex().row()); },
                                              kWaitMs))
            fail("the source pane did not show the line of the row selected");
    }

    // Until the pane shows what an earlier selection asked for (not timed). The pane keeps it:
    // the row reached next has another line, which the timed step waits for.
    void settleSource() { awaitSource(); }

    // The time of `step` from the first row (the view at the top, the pane cleared) until the view
    // has painted the result; `failure` unless the last row is then current with its call stack.
    double firstToLast(const std::function<void()>& step, const char* failure) {
        const int last = m_form.errorModel().rowCount() - 1;
        selectRow(0);
        m_view->scrollToTop();
        settle();
        m_form.callStackPane()->clear();
        settleSource();
        settle();
        QElapsedTimer t;
        t.start();
        const double cpu = threadCpuMs();
        step();
        awaitSource();
        settle();
        const double elapsed = ms(t);
        m_lastCpu = threadCpuMs() - cpu;
        if (!showsRow(last))
            fail(failure);
        return elapsed;
    }

    // A click on the last row: the selection moves (running lbxErrorsClick through the selection
    // change) and the click runs lbxErrorsClick again, as a mouse click does; the view scrolls to
    // the row and paints.
    double selectLastByClick() {
        const int last = m_form.errorModel().rowCount() - 1;
        return firstToLast(
            [&] {
                m_view->selectionModel()->setCurrentIndex(m_form.errorModel().index(last),
                                                          QItemSelectionModel::ClearAndSelect);
                m_form.lbxErrorsClick();
            },
            "selecting the last row did not show its call stack");
    }

    // The End key from the first row.
    double selectLastByKey() {
        return firstToLast([&] { press(Qt::Key_End); },
                           "the End key did not select the last row and show its call stack");
    }

    // One PageDown key press from the current row (the call stack of the new row shown).
    double pageDown() {
        const int before = m_view->currentIndex().row();
        settleSource();
        settle();
        QElapsedTimer t;
        t.start();
        const double cpu = threadCpuMs();
        press(Qt::Key_PageDown);
        awaitSource();
        settle();
        const double elapsed = ms(t);
        m_lastCpu = threadCpuMs() - cpu;
        if (m_view->currentIndex().row() <= before || !showsRow(m_view->currentIndex().row()))
            fail("PageDown did not move the current row");
        return elapsed;
    }

    // A typed letter that no row starts with (every row starts with "["): the view looks for a row
    // that starts with what was typed.
    double typedLetter() {
        selectRow(0);
        QElapsedTimer t;
        t.start();
        press(Qt::Key_X);
        settle();
        const double elapsed = ms(t);
        if (m_view->currentIndex().row() != 0)
            fail("a letter that no row starts with moved the current row");
        return elapsed;
    }

    // One page step of the scroll bar (the selection stays).
    double scrollPage() {
        QScrollBar* bar = m_view->verticalScrollBar();
        const int before = bar->value();
        QElapsedTimer t;
        t.start();
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        settle();
        const double elapsed = ms(t);
        if (bar->value() <= before)
            fail("the scroll bar did not move a page");
        return elapsed;
    }

    double newLog() {
        QElapsedTimer t;
        t.start();
        m_form.Newlog1Click();
        if (!waitUntil([&] { return m_view->model()->rowCount() == 0; }, kWaitMs))
            fail("New log did not empty the view");
        settle();
        const double elapsed = ms(t);
        if (m_form.errorList().count() != 0)
            fail("New log did not empty the list");
        return elapsed;
    }

private:
    TKeyCounter m_keys{m_view};
    bool m_waitSource = false;
    double m_lastCpu = 0;
};

// target 0: a figure without a target. Each figure is given as a multiple of `repaint` too.
void report(const char* what, const std::vector<double>& runs, double target, double repaint) {
    const double m = median(runs);
    std::printf("gui: %s: %.2f ms, %.1f x a repaint (median of %zu", what, m, m / repaint, runs.size());
    if (target > 0)
        std::printf("; target <= %g ms)", target);
    else
        std::printf(")");
    std::printf("; runs");
    for (double r : runs)
        std::printf(" %.2f", r);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    vellumark::bench::TGuiBenchApplication application("gui", argc, argv);
    std::vector<QString>& boxes = application.boxes;

    // The reports' script, in a local folder that the settings map its server folder to.
    char sourceFolder[] = "/tmp/vellumark-gui-tree-XXXXXX";
    if (!::mkdtemp(sourceFolder)) {
        std::perror("mkdtemp");
        return 1;
    }
    {
        std::filesystem::create_directories(std::string(sourceFolder) + "/scripts");
        std::ofstream script(std::string(sourceFolder) + "/scripts/nested_warning.php3");
        for (int n = 1; n <= 2000; ++n)
            script << "    $total[" << n << "] = $price * $quantity + $shipping; // line " << n << "\n";
        const std::string ini = std::string(std::getenv("XDG_CONFIG_HOME")) + "/vellumark/Vellumark.ini";
        std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
        std::ofstream(ini) << "[Source]\nServer1=/home/www\nLocal1=" << sourceFolder << "\n";
    }

    TVellumarkForm form("127.0.0.1", 0);
    form.resize(1000, 700);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        fail("the window was not exposed");
    TBench bench(form);
    bench.settle();
    std::printf("gui: window %dx%d, list viewport %dx%d, %d rows visible\n", form.width(), form.height(),
                form.errorView()->viewport()->width(), form.errorView()->viewport()->height(),
                form.errorView()->viewport()->height() / std::max(1, form.errorView()->sizeHintForRow(0) > 0
                                                                         ? form.errorView()->sizeHintForRow(0)
                                                                         : form.fontMetrics().height()));

    // Entries arriving into a list that is nearly full, single reports and the batches of a
    // flood.
    const int filled = kEntries - kRuns * (kBatch + 1);
    const double firstFlush = bench.fill(filled);
    std::printf("gui: first flush of %d rows into the view (and paint): %.1f ms\n", filled, firstFlush);
    // The reference of every figure, in the same run: one repaint of the list and the pane.
    const double repaint = bench.medianOf(
        kRuns, [] {}, [] {});
    std::printf("gui: one repaint of the list and the pane at %d rows: %.2f ms (median of %d)\n", filled,
                repaint, kRuns);
    {
        std::vector<double> single, batch;
        vellumark::TTraceConnection conn(form.errorList());
        for (int i = 0; i < kRuns; ++i) {
            single.push_back(bench.arrivingBatch(conn, 1));
            batch.push_back(bench.arrivingBatch(conn, kBatch));
        }
        report("UI-thread time for one arriving entry at 990,000+ rows (rows announced, newest current "
               "and scrolled to, paint)",
               single, kBatchTargetMs, repaint);
        report("UI-thread time for one arriving batch of 1,000 entries at 990,000+ rows (rows announced, "
               "newest current and scrolled to, paint)",
               batch, kBatchTargetMs, repaint);
    }
    if (static_cast<int>(form.errorList().count()) != kEntries)
        fail("the list does not hold 1,000,000 entries");

    // Selecting the last row, End and PageDown: over every row, then with the filter "zero" typed into
    // the find bar (every row stays), then with grouping on as well (a row per distinct report).
    const auto selecting = [&](const std::string& rows, bool cpuToo = false) {
        std::vector<double> click, key, page, clickCpu, keyCpu, pageCpu;
        for (int i = 0; i < kRuns; ++i) {
            click.push_back(bench.selectLastByClick());
            clickCpu.push_back(bench.lastCpu());
        }
        const std::string clickName =
            "select the last of " + rows +
            " and show its call stack (click: current index + lbxErrorsClick, paint)";
        report(clickName.c_str(), click, kSelectTargetMs, repaint);
        for (int i = 0; i < kRuns; ++i) {
            key.push_back(bench.selectLastByKey());
            keyCpu.push_back(bench.lastCpu());
        }
        const std::string keyName = "select the last of " + rows + " with the End key (paint)";
        report(keyName.c_str(), key, kSelectTargetMs, repaint);
        bench.selectRow(0);
        for (int i = 0; i < kRuns; ++i) {
            page.push_back(bench.pageDown());
            pageCpu.push_back(bench.lastCpu());
        }
        const std::string pageName = "PageDown in " + rows + " (current row, call stack, paint)";
        report(pageName.c_str(), page, kSelectTargetMs, repaint);
        if (cpuToo) {
            report(("UI-thread CPU time of: " + clickName).c_str(), clickCpu, kSelectTargetMs, repaint);
            report(("UI-thread CPU time of: " + keyName).c_str(), keyCpu, kSelectTargetMs, repaint);
            report(("UI-thread CPU time of: " + pageName).c_str(), pageCpu, kSelectTargetMs, repaint);
        }
    };
    // With the source pane shown, until it shows the line (the file's window cached after the
    // first read), then with it hidden, in the same run.
    bench.paintSourcePane(true);
    bench.waitForSource(true);
    selecting("1,000,000 rows, the source pane shown", true);
    bench.waitForSource(false);
    QAction* sourcePane = form.findChild<QAction*>(QStringLiteral("Source1"));
    sourcePane->trigger();
    bench.settle();
    if (sourcePane->isChecked() || form.sourcePane()->isVisible())
        fail("View > Source did not hide the source pane");
    selecting("1,000,000 rows, the source pane hidden");
    sourcePane->trigger();
    bench.settle();
    form.findChild<QAction*>(QStringLiteral("Find1"))->trigger();
    QTest::keyClicks(form.filterEdit(), QStringLiteral("zero"));
    bench.settle();
    if (form.errorModel().rowCount() != kEntries)
        fail("the filter \"zero\" did not keep every row");
    selecting("1,000,000 rows with the filter \"zero\"");
    QAction* group = form.findChild<QAction*>(QStringLiteral("Groupidenticalreports1"));
    group->trigger();
    bench.settle();
    const int groups = form.errorModel().rowCount();
    if (!group->isChecked() || groups >= kEntries)
        fail("grouping did not group the rows");
    selecting(std::to_string(groups) + " groups of 1,000,000 entries with the filter \"zero\"");
    group->trigger();
    form.filterEdit()->clear();
    QTest::keyClick(form.filterEdit(), Qt::Key_Escape);
    bench.settle();
    if (form.errorModel().rowCount() != kEntries)
        fail("the rows did not come back after the filter and grouping");

    std::vector<double> scroll, letter, newLog;
    bench.selectRow(0);
    for (int i = 0; i < kRuns; ++i)
        scroll.push_back(bench.scrollPage());
    report("scroll bar page step in 1,000,000 rows (paint)", scroll, kTargetMs, repaint);
    for (int i = 0; i < 3; ++i)
        letter.push_back(bench.typedLetter());
    report("a typed letter that no row starts with, in 1,000,000 rows (paint)", letter, 0, repaint);

    for (int i = 0; i < kNewLogRuns; ++i) {
        if (i > 0)
            bench.fill(kEntries);
        newLog.push_back(bench.newLog());
    }
    report("New log with 1,000,000 rows (until the view is empty, paint)", newLog, kTargetMs, repaint);
    std::printf("gui: %d paint events of the list during the run\n", bench.paints());

    std::error_code ignored;
    std::filesystem::remove_all(sourceFolder, ignored);
    if (!boxes.empty())
        fail(std::to_string(boxes.size()) + " error boxes, the first: " + boxes.front().toStdString());
    return g_failed ? 1 : 0;
}
