// Finding in the window with a full list: 1,000,000 entries (10,000 distinct reports, each a
// hundred times), the window shown at a desktop size on the offscreen platform, and the time of
// each step from the user's key or menu item until the window has painted the result. Medians of
// several runs, next to the time of one repaint of the list and the pane in the same run.
#include "BenchSupport.h"
#include "GuiBenchSupport.h"
#include "ReportStream.h"

#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTest>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using vellumark::TVellumarkForm;
using vellumark::bench::median;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 7;
constexpr int kBatch = 1'000;

bool g_failed = false;

void fail(const std::string& what) {
    std::printf("findgui: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

class TBench : public vellumark::bench::TWindowBench {
public:
    using TWindowBench::TWindowBench;

    QAction* action(const char* name) const { return m_form.findChild<QAction*>(QString::fromLatin1(name)); }

    double medianOf(const std::function<void()>& prepare, const std::function<void()>& step) {
        return TWindowBench::medianOf(kRuns, prepare, step);
    }

    // The UI thread's part of `count` arrivals of the first report, already in the list: the model
    // takes them into the rows, the newest is selected and scrolled to, the pending paint runs.
    double arrival(int count) {
        settle();
        const int before = shownCount(0);
        const int paintsBefore = paints();
        QElapsedTimer t;
        t.start();
        m_form.errorModel().flush();
        QCoreApplication::processEvents();
        const double elapsed = vellumark::bench::ms(t);
        if (shownCount(0) != before + count)
            fail("the count of an arriving entry's group did not go up by the arrivals");
        if (paints() == paintsBefore)
            fail("the list did not paint an arrival within the pass that announced it");
        return elapsed;
    }

    // The count that the row showing `entry` gives in its "(×N)", 1 without one, 0 when hidden.
    int shownCount(std::size_t entry) const {
        const auto row = m_form.errorModel().shownRows().rowOfEntry(entry);
        if (!row)
            return 0;
        static const QRegularExpression suffix(QStringLiteral(" \\(×(\\d+)\\)$"));
        const QRegularExpressionMatch match =
            suffix.match(m_form.errorModel().index(static_cast<int>(*row)).data().toString());
        return match.hasMatch() ? match.captured(1).toInt() : 1;
    }

    void typeFilter(const QString& text) {
        QLineEdit* edit = m_form.filterEdit();
        edit->clear();
        settle();
        QTest::keyClicks(edit, text);
    }
};

void report(const char* what, double ms, double repaint, const char* target) {
    std::printf("findgui: %-66s %8.2f ms  %6.1f x a repaint  (target %s)\n", what, ms, ms / repaint, target);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    vellumark::bench::TGuiBenchApplication application("findgui", argc, argv);
    std::vector<QString>& boxes = application.boxes;

    TVellumarkForm form("127.0.0.1", 0);
    form.resize(1000, 700);
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        fail("the window was not exposed");
    TBench bench(form);
    // Room for the arrivals timed last.
    bench.fill(kEntries - 2 * kRuns * (kBatch + 1));
    const double repaint = bench.medianOf([] {}, [] {});
    std::printf("findgui: %zu entries; one repaint of the list and the pane %.2f ms\n",
                form.errorList().count(), repaint);

    QTest::keyClick(form.errorView(), Qt::Key_F, Qt::ControlModifier);
    report("typing the first character (\"z\", every row tested)",
           bench.medianOf([&] { bench.typeFilter(QString()); },
                          [&] { QTest::keyClick(form.filterEdit(), 'z'); }),
           repaint, "<= 50 ms");
    report("typing a character more (\"zer\" to \"zero\")",
           bench.medianOf([&] { bench.typeFilter(QStringLiteral("zer")); },
                          [&] { QTest::keyClick(form.filterEdit(), 'o'); }),
           repaint, "<= 50 ms");
    report("two words, 1,100 rows to 100 (\"zero report 123\" to \"...4\")",
           bench.medianOf([&] { bench.typeFilter(QStringLiteral("zero report 123")); },
                          [&] { QTest::keyClick(form.filterEdit(), '4'); }),
           repaint, "<= 50 ms");
    if (form.errorModel().rowCount() != static_cast<int>(form.errorList().count() / 10'000))
        fail("the filter did not leave the rows of report 1234 alone");
    bench.typeFilter(QString());
    QTest::keyClick(form.filterEdit(), Qt::Key_Escape);

    QAction* group = bench.action("Groupidenticalreports1");
    report("grouping on (Ctrl+G)",
           bench.medianOf(
               [&] {
                   if (group->isChecked())
                       group->trigger();
               },
               [&] { group->trigger(); }),
           repaint, "<= 100 ms");
    if (form.errorModel().rowCount() != 10'000)
        fail("grouping did not make 10,000 rows");
    report("grouping off (Ctrl+G)",
           bench.medianOf(
               [&] {
                   if (!group->isChecked())
                       group->trigger();
               },
               [&] { group->trigger(); }),
           repaint, "<= 100 ms");

    // F8 from the first row over every row: there is no error.
    QAction* next = bench.action("Nexterror1");
    report("F8 over 1,000,000 rows without an error",
           bench.medianOf([&] { form.errorView()->setCurrentIndex(form.errorModel().index(0)); },
                          [&] { next->trigger(); }),
           repaint, "<= 5 ms");

    // Arrivals with a filter and grouping on: the UI thread's part, as the list's own figures
    // take it (the batch taken into the rows, the newest selected and scrolled to, the pending
    // paint).
    bench.typeFilter(QStringLiteral("zero"));
    group->trigger();
    vellumark::TTraceConnection connection(form.errorList());
    const std::string& one = bench.oneReport();
    std::vector<double> single, batch;
    for (int i = 0; i < kRuns; ++i) {
        connection.feed(one);
        single.push_back(bench.arrival(1));
        for (int k = 0; k < kBatch; ++k)
            connection.feed(one);
        batch.push_back(bench.arrival(kBatch));
    }
    report("one arriving entry, grouped and filtered", median(single), repaint, "<= 2 ms");
    report("an arriving batch of 1,000 entries, grouped and filtered", median(batch), repaint, "<= 2 ms");

    if (!boxes.empty())
        fail(std::to_string(boxes.size()) + " error boxes, the first: " + boxes.front().toStdString());
    return g_failed ? 1 : 0;
}
