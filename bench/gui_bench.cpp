// The window with a full list: 1,000,000 entries in the error list, the window shown at a desktop
// size on the offscreen platform, and the time of what a user does with it, each until the window
// has painted the result (the pending events, then QWidget::repaint of the list and the call-stack
// pane). Medians of several runs.
#include "BenchSupport.h"
#include "ReportStream.h"

#include "support/Waiting.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/Main.h"
#include "app/Text.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using vellumark::bench::median;
using vellumark::testing::runFor;
using vellumark::testing::waitUntil;

using vellumark::TVellumarkForm;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 9;
constexpr int kNewLogRuns = 5;
constexpr double kTargetMs = 50;
constexpr int kWaitMs = 30'000;

bool g_failed = false;

void fail(const std::string& what) {
    std::printf("gui: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// Counts the paint events of the list's viewport, to show that every timed step painted.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return QObject::eventFilter(watched, event);
    }
};

class Bench {
public:
    explicit Bench(TVellumarkForm& form)
        : m_form(form), m_view(form.errorView()), m_chunk(vellumark::bench::makeReportStream(10'000)),
          m_one(vellumark::bench::makeReportStream(1)) {
        m_view->viewport()->installEventFilter(&m_paints);
    }

    // Fills the core list to `count` entries (realistic records, through the line assembler), and
    // returns the time of the model's flush that announces them, with the repaint.
    double fill(int count) {
        vellumark::TTraceConnection conn(m_form.errorList());
        const int perChunk = 10'000;
        while (static_cast<int>(m_form.errorList().count()) + perChunk <= count)
            conn.feed(m_chunk);
        while (static_cast<int>(m_form.errorList().count()) < count)
            conn.feed(m_one);
        QElapsedTimer t;
        t.start();
        m_form.errorModel().flush();
        settle();
        return ms(t);
    }

    // Pending events (a pending update paints there), then a synchronous paint of the list and the
    // call-stack pane all the same, so every timed step includes at least one full paint of both.
    void settle() {
        QCoreApplication::processEvents();
        m_view->viewport()->repaint();
        m_form.callStackPane()->viewport()->repaint();
    }

    // A report arrives while the list is nearly full: read, flushed on the next pass of the event
    // loop (the newest row made current and scrolled into view), painted.
    double newEntry(vellumark::TTraceConnection& conn) {
        const int before = m_form.errorModel().rowCount();
        QElapsedTimer t;
        t.start();
        conn.feed(m_one);
        m_form.errorModel().scheduleFlush();
        if (!waitUntil([&] { return m_form.errorModel().rowCount() == before + 1; }, kWaitMs))
            fail("a new entry did not reach the view");
        settle();
        return ms(t);
    }

    void selectRow(int row) {
        m_view->selectionModel()->setCurrentIndex(m_form.errorModel().index(row),
                                                  QItemSelectionModel::ClearAndSelect);
        settle();
    }

    QString expectedCallStack(int row) const {
        return vellumark::screenText(m_form.errorList().entry(static_cast<std::size_t>(row)).CallStack);
    }

    bool showsRow(int row) const {
        return m_view->currentIndex().row() == row &&
               m_form.callStackPane()->toPlainText() == expectedCallStack(row);
    }

    // The time of `step` from the first row (the view at the top, the pane cleared) until the view
    // has painted the result; `failure` unless the last row is then current with its call stack.
    double firstToLast(const std::function<void()>& step, const char* failure) {
        const int last = m_form.errorModel().rowCount() - 1;
        selectRow(0);
        m_view->scrollToTop();
        settle();
        m_form.callStackPane()->clear();
        QElapsedTimer t;
        t.start();
        step();
        settle();
        const double elapsed = ms(t);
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
        return firstToLast([&] { QTest::keyClick(m_view, Qt::Key_End); },
                           "the End key did not select the last row and show its call stack");
    }

    // One PageDown key press from the current row (the call stack of the new row shown).
    double pageDown() {
        const int before = m_view->currentIndex().row();
        QElapsedTimer t;
        t.start();
        QTest::keyClick(m_view, Qt::Key_PageDown);
        settle();
        const double elapsed = ms(t);
        if (m_view->currentIndex().row() <= before || !showsRow(m_view->currentIndex().row()))
            fail("PageDown did not move the current row");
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

    int paints() const { return m_paints.paints; }
    const std::string& oneReport() const { return m_one; }

private:
    static double ms(const QElapsedTimer& t) { return static_cast<double>(t.nsecsElapsed()) / 1e6; }

    TVellumarkForm& m_form;
    QListView* m_view;
    PaintCounter m_paints;
    std::string m_chunk;
    std::string m_one;
};

void report(const char* what, const std::vector<double>& runs, bool target) {
    std::printf("gui: %s: %.2f ms (median of %zu", what, median(runs), runs.size());
    if (target)
        std::printf("; target < %.0f ms)", kTargetMs);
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
    const std::string configDir = vellumark::bench::prepareGuiBenchmark("gui");
    if (configDir.empty())
        return 1;

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Vellumark"));
        std::vector<QString> boxes;
        vellumark::ErrorBox::setRecorder([&](const QString& text) { boxes.push_back(text); });

        TVellumarkForm form("127.0.0.1", 0);
        form.resize(1000, 700);
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            fail("the window was not exposed");
        Bench bench(form);
        bench.settle();
        std::printf("gui: window %dx%d, list viewport %dx%d, %d rows visible\n", form.width(), form.height(),
                    form.errorView()->viewport()->width(), form.errorView()->viewport()->height(),
                    form.errorView()->viewport()->height() /
                        std::max(1, form.errorView()->sizeHintForRow(0) > 0
                                        ? form.errorView()->sizeHintForRow(0)
                                        : form.fontMetrics().height()));

        // Entries arriving one at a time into a list that is nearly full: each flush makes the
        // view lay out its rows again.
        const double firstFlush = bench.fill(kEntries - kRuns);
        std::printf("gui: first flush of %d rows into the view (and paint): %.1f ms\n", kEntries - kRuns,
                    firstFlush);
        {
            std::vector<double> runs;
            vellumark::TTraceConnection conn(form.errorList());
            // After a costly batch the model waits four times its cost before the next one (so that a
            // flood leaves the thread to the user): an entry that comes after a pause, as single
            // reports do, is shown at once; one that follows right behind another waits its turn.
            for (int i = 0; i < kRuns; ++i) {
                runFor(400);
                runs.push_back(bench.newEntry(conn));
            }
            report("a new entry arrives at a list of 999,991+ rows after a pause (flush, newest row current, "
                   "paint)",
                   runs, true);
        }
        if (static_cast<int>(form.errorList().count()) != kEntries)
            fail("the list does not hold 1,000,000 entries");

        std::vector<double> click, key, page, scroll, newLog;
        for (int i = 0; i < kRuns; ++i)
            click.push_back(bench.selectLastByClick());
        report("select the last of 1,000,000 rows and show its call stack (click: current index + "
               "lbxErrorsClick, paint)",
               click, true);
        for (int i = 0; i < kRuns; ++i)
            key.push_back(bench.selectLastByKey());
        report("select the last of 1,000,000 rows with the End key (paint)", key, true);

        bench.selectRow(0);
        for (int i = 0; i < kRuns; ++i)
            page.push_back(bench.pageDown());
        report("PageDown in 1,000,000 rows (current row, call stack, paint)", page, true);
        for (int i = 0; i < kRuns; ++i)
            scroll.push_back(bench.scrollPage());
        report("scroll bar page step in 1,000,000 rows (paint)", scroll, true);

        for (int i = 0; i < kNewLogRuns; ++i) {
            if (i > 0)
                bench.fill(kEntries);
            newLog.push_back(bench.newLog());
        }
        report("New log with 1,000,000 rows (until the view is empty, paint)", newLog, true);
        std::printf("gui: %d paint events of the list during the run\n", bench.paints());

        if (!boxes.empty())
            fail(std::to_string(boxes.size()) + " error boxes, the first: " + boxes.front().toStdString());
        vellumark::ErrorBox::setRecorder(nullptr);
        status = g_failed ? 1 : 0;
    }
    std::filesystem::remove_all(configDir);
    return status;
}
