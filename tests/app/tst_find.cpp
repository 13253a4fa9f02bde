#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"
#include "app/Text.h"
#include "app/ViewText.h"
#include "capture/ErrorList.h"
#include "settings/Settings.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;

// ThreadSanitizer replaces operator new itself and keeps Qt's allocations out of its reports
// because Qt calls them; through replaced operators they would look like this program's, and
// Qt's own hand-overs between its threads (which TSan cannot see) would be reported. So the
// out-of-memory case runs in the other builds.
#if defined(__SANITIZE_THREAD__)
#define VELLUMARK_FAILING_ALLOCATIONS 0
#else
#define VELLUMARK_FAILING_ALLOCATIONS 1

namespace {

// Running out of memory, on cue: the next allocation of exactly this many bytes fails (0: none
// does). Every operator new of the program comes here.
std::atomic<std::size_t> g_failAllocationOf{0};

void* allocate(std::size_t size) {
    std::size_t failing = g_failAllocationOf.load(std::memory_order_relaxed);
    if (failing != 0 && failing == size && g_failAllocationOf.compare_exchange_strong(failing, 0))
        throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

#endif

namespace {

constexpr int kWaitMs = 5000;

// The stamp of a line sent at 19:<minute> on 5 October 1999.
std::string stampAt(const std::string& minute) {
    return "1999-10-05 19:" + minute + ":000001 vm(1) ";
}

// Five reports, one of each kind: a warning inside two functions, a notice, an error inside a
// function, a parse error and one of a kind the program does not know.
const std::string kFive =
    report("warning", "Division by zero", "/www/a.php3:3",
           {{"inner", "/www/a.php3:6"}, {"middle", "/www/a.php3:8"}}) +
    report("notice", "Uninitialized variable or array index or property (x)", "/www/b.php3:5") +
    report("error", "Call to unsupported or undefined function nope()", "/www/b.php3:9",
           {{"broken", "/www/b.php3:12"}}) +
    report("parse", "parse error", "/www/c.php3:1") + report("unknown", "Something else", "/www/c.php3:2");

const QStringList kFiveRows = {
    "[Warning] /www/a.php3 (3):Division by zero",
    "[Notice] /www/b.php3 (5):Uninitialized variable or array index or property (x)",
    "[Error] /www/b.php3 (9):Call to unsupported or undefined function nope()",
    "[Parse] /www/c.php3 (1):parse error",
    "[Unknown] /www/c.php3 (2):Something else",
};

QString number(qulonglong n) {
    return QLocale().toString(n);
}

} // namespace

class TestFind : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void filterWordsAndCase_data();
    void filterWordsAndCase();
    void filterKeepsSelectionAndTheNewestOnlyWhenShown();
    void filterBarKeys();
    void kinds_data();
    void kinds();
    void grouping();
    void groupingMovesTheSelection();
    void failedLayoutKeepsTheCheckMarks();
    void nextError_data();
    void nextError();
    void selectedRowIsScrolledIntoView();
    void copy_data();
    void copy();
    void copyFromThePaneAndTheRowMenu();
    void viewChoicesAreStoredAndLoaded_data();
    void viewChoicesAreStoredAndLoaded();
    void failedViewStoreShowsTheError();
    void statusBar();
    void statusBarTakesItsHeightFromTheList();

private:
    // A window that listens, shown, with `stream` received on one connection: `entries` of them.
    std::unique_ptr<TVellumarkForm> formWith(const std::string& stream, std::size_t entries);
    void send(TVellumarkForm& form, const std::string& stream, std::size_t entries);
    static QStringList rows(TVellumarkForm& form);

    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
};

void TestFind::initTestCase() {
    initWindowTestCase(m_errors);
}

void TestFind::init() {
    initWindowTest(m_config, m_errors);
}

void TestFind::cleanup() {
    cleanupWindowTest(m_config);
}

void TestFind::send(TVellumarkForm& form, const std::string& stream, std::size_t entries) {
    const QString problem = sendAndWait(form, stream, entries, m_errors, kWaitMs);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

std::unique_ptr<TVellumarkForm> TestFind::formWith(const std::string& stream, std::size_t entries) {
    auto form = listeningForm(m_errors);
    form->show();
    if (!QTest::qWaitForWindowExposed(form.get()))
        return nullptr;
    if (!stream.empty())
        send(*form, stream, entries);
    return form;
}

QStringList TestFind::rows(TVellumarkForm& form) {
    QStringList out;
    for (int row = 0; row < form.errorModel().rowCount(); ++row)
        out << form.errorModel().index(row).data().toString();
    return out;
}

// --- the filter ------------------------------------------------------------------------------

void TestFind::filterWordsAndCase_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("nothing typed") << QString() << QList<int>{0, 1, 2, 3, 4};
    QTest::newRow("a word") << "zero" << QList<int>{0};
    QTest::newRow("case and two words") << "ZERO divISION" << QList<int>{0};
    QTest::newRow("a file") << "b.php3" << QList<int>{1, 2};
    QTest::newRow("the call stack alone") << "broken" << QList<int>{2};
    QTest::newRow("words in different places") << "middle zero" << QList<int>{0};
    QTest::newRow("over the separators") << "(5):uninit" << QList<int>{1};
    QTest::newRow("the kind") << "[parse]" << QList<int>{3};
    QTest::newRow("blanks around") << "   zero  " << QList<int>{0};
    QTest::newRow("no row") << "zero nothing" << QList<int>{};
    QTest::newRow("not the time") << "19:22" << QList<int>{};
}

void TestFind::filterWordsAndCase() {
    QFETCH(QString, typed);
    QFETCH(QList<int>, shown);
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    QVERIFY(!form->filterBar()->isVisible());
    QTest::keyClick(form->errorView(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(form->filterBar()->isVisible());
    QCOMPARE(QApplication::focusWidget(), form->filterEdit());
    QTest::keyClicks(form->filterEdit(), typed);

    QStringList expected;
    for (const int row : shown)
        expected << kFiveRows.at(row);
    QCOMPARE(rows(*form), expected);
    QCOMPARE(form->filterCount()->text(), QStringLiteral("%1 of %2").arg(number(shown.size()), number(5)));
    QVERIFY(m_errors.isEmpty());
}

void TestFind::filterKeepsSelectionAndTheNewestOnlyWhenShown() {
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    QCOMPARE(selectedRow(*form), 4);
    clickRow(*form, 1);
    QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);

    // The selected entry's row is still shown, elsewhere: it stays selected.
    QTest::keyClicks(form->filterEdit(), "b.php3");
    QCOMPARE(rows(*form), QStringList({kFiveRows[1], kFiveRows[2]}));
    QCOMPARE(selectedRow(*form), 0);
    QCOMPARE(form->selectedIndex(), 1);
    // Hidden: nothing is selected.
    QTest::keyClicks(form->filterEdit(), " undefined");
    QCOMPARE(rows(*form), QStringList({kFiveRows[2]}));
    QCOMPARE(selectedRow(*form), -1);
    QCOMPARE(form->selectedIndex(), -1);

    // A new entry the filter hides is not selected; one it shows is, and is scrolled to.
    clickRow(*form, 0);
    send(*form, report("notice", "Another undefined thing", "/www/d.php3:1"), 6);
    QCOMPARE(rows(*form), QStringList({kFiveRows[2]}));
    QCOMPARE(selectedRow(*form), 0);
    send(*form, report("error", "undefined function again", "/www/b.php3:20"), 7);
    QCOMPARE(rows(*form).size(), 2);
    QCOMPARE(selectedRow(*form), 1);
    QCOMPARE(form->selectedIndex(), 6);
    QCOMPARE(form->filterCount()->text(), QStringLiteral("2 of 7"));

    // The same holds for the kinds.
    form->filterEdit()->clear();
    action(*form, "Errors1")->trigger();
    clickRow(*form, 0);
    send(*form, report("error", "Hidden by its kind", "/www/e.php3:1"), 8);
    QCOMPARE(selectedRow(*form), 0);
    QCOMPARE(rows(*form).size(), 4);
}

void TestFind::filterBarKeys() {
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    TErrorListView* list = form->errorView();
    QPlainTextEdit* pane = form->callStackPane();

    // Ctrl+F from anywhere; Return moves to the list's first shown row, as a click would.
    QTest::keyClick(pane, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), form->filterEdit());
    QTest::keyClicks(form->filterEdit(), "php3 (");
    QCOMPARE(rows(*form).size(), 5);
    QTest::keyClicks(form->filterEdit(), "9");
    QCOMPARE(rows(*form), QStringList({kFiveRows[2]}));
    QTest::keyClick(form->filterEdit(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), list);
    QCOMPARE(selectedRow(*form), 0);
    QCOMPARE(pane->toPlainText(), QStringLiteral("broken (/www/b.php3 at line 12)\n"));

    // Esc in the list clears the filter and closes the bar; the selection stays on its entry.
    QTest::keyClick(list, Qt::Key_Escape);
    QVERIFY(!form->filterBar()->isVisible());
    QVERIFY(form->filterEdit()->text().isEmpty());
    QCOMPARE(rows(*form), kFiveRows);
    QCOMPARE(selectedRow(*form), 2);
    QCOMPARE(QApplication::focusWidget(), list);
    // With the bar closed, Esc in the list does nothing of the kind.
    QTest::keyClick(list, Qt::Key_Escape);
    QCOMPARE(rows(*form), kFiveRows);

    // Esc in the bar: the same, and the focus goes to the list.
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(form->filterEdit(), "zero");
    QCOMPARE(rows(*form).size(), 1);
    QTest::keyClick(form->filterEdit(), Qt::Key_Escape);
    QVERIFY(!form->filterBar()->isVisible());
    QCOMPARE(rows(*form), kFiveRows);
    QCOMPARE(QApplication::focusWidget(), list);

    // Return with no row shown only moves the focus.
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(form->filterEdit(), "nothing");
    QTest::keyClick(form->filterEdit(), Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), list);
    QCOMPARE(selectedRow(*form), -1);
    QVERIFY(m_errors.isEmpty());
}

// --- kinds ------------------------------------------------------------------------------------

void TestFind::kinds_data() {
    QTest::addColumn<QStringList>("off");
    QTest::addColumn<QList<int>>("shown");
    QTest::newRow("all") << QStringList() << QList<int>{0, 1, 2, 3, 4};
    QTest::newRow("no errors") << QStringList{"Errors1"} << QList<int>{0, 1, 4};
    QTest::newRow("no warnings") << QStringList{"Warnings1"} << QList<int>{1, 2, 3, 4};
    QTest::newRow("no notices, nor the other kinds") << QStringList{"Notices1"} << QList<int>{0, 2, 3};
    QTest::newRow("errors only") << QStringList{"Warnings1", "Notices1"} << QList<int>{2, 3};
    QTest::newRow("none") << QStringList{"Errors1", "Warnings1", "Notices1"} << QList<int>{};
}

void TestFind::kinds() {
    QFETCH(QStringList, off);
    QFETCH(QList<int>, shown);
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    for (const char* name : {"Errors1", "Warnings1", "Notices1"}) {
        QVERIFY(action(*form, name)->isCheckable());
        QVERIFY(action(*form, name)->isChecked());
    }
    for (const QString& name : off)
        action(*form, qPrintable(name))->trigger();
    QStringList expected;
    for (const int row : shown)
        expected << kFiveRows.at(row);
    QCOMPARE(rows(*form), expected);
    QCOMPARE(form->filterCount()->text(), QStringLiteral("%1 of %2").arg(number(shown.size()), number(5)));
    // Together with a filter.
    QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(form->filterEdit(), "c.php3");
    QStringList filtered;
    for (const int row : shown)
        if (row >= 3)
            filtered << kFiveRows.at(row);
    QCOMPARE(rows(*form), filtered);
}

// --- grouping ---------------------------------------------------------------------------------

void TestFind::grouping() {
    // 1,000 identical notices, each with a stack of its own and the last a minute later, and an
    // error among them.
    std::string stream;
    for (int i = 0; i < 1000; ++i) {
        stream +=
            report("notice", "Uninitialized variable", "/www/loop.php3:5",
                   {{"step", "/www/loop.php3:" + std::to_string(100 + i)}}, stampAt(i == 999 ? "23" : "22"));
        if (i == 400)
            stream += report("error", "Call to undefined function", "/www/loop.php3:9");
    }
    auto form = formWith(stream, 1001);
    QVERIFY(form);
    QAction* group = action(*form, "Groupidenticalreports1");
    QVERIFY(group->isCheckable() && !group->isChecked());
    QCOMPARE(group->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_G));
    QCOMPARE(rows(*form).size(), 1001);

    QTest::keyClick(form->errorView(), Qt::Key_G, Qt::ControlModifier);
    QVERIFY(group->isChecked());
    QCOMPARE(rows(*form), QStringList({"[Notice] /www/loop.php3 (5):Uninitialized variable (×1000)",
                                       "[Error] /www/loop.php3 (9):Call to undefined function"}));
    const QModelIndex first = form->errorModel().index(0);
    QCOMPARE(first.data(Qt::ToolTipRole).toString(),
             QStringLiteral("First: 05/10/1999 19:22\nLast: 05/10/1999 19:23\n%1 reports").arg(number(1000)));
    QCOMPARE(form->filterCount()->text(), QStringLiteral("2 of 2"));

    // The group's row stands for its newest entry.
    clickRow(*form, 0);
    QCOMPARE(form->callStackPane()->toPlainText(), QStringLiteral("step (/www/loop.php3 at line 1099)\n"));
    QCOMPARE(form->selectedIndex(), 1000);

    // Another one joins the group in place and is selected; the error's row stays where it is.
    clickRow(*form, 1);
    send(*form,
         report("notice", "Uninitialized variable", "/www/loop.php3:5", {{"step", "/www/loop.php3:7"}}),
         1002);
    QCOMPARE(rows(*form).at(0), QStringLiteral("[Notice] /www/loop.php3 (5):Uninitialized variable (×1001)"));
    QCOMPARE(rows(*form).size(), 2);
    QCOMPARE(selectedRow(*form), 0);

    // Filter and kinds apply to groups; the count is shown text too.
    QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(form->filterEdit(), "×1001");
    QCOMPARE(rows(*form).size(), 1);
    QCOMPARE(form->filterCount()->text(), QStringLiteral("1 of 2"));
    form->filterEdit()->clear();
    action(*form, "Notices1")->trigger();
    QCOMPARE(rows(*form), QStringList({"[Error] /www/loop.php3 (9):Call to undefined function"}));
}

void TestFind::groupingMovesTheSelection() {
    std::string stream;
    for (int i = 0; i < 5; ++i)
        stream += report("notice", "Uninitialized variable", "/www/loop.php3:5",
                         {{"f", "/www/x.php3:" + std::to_string(i)}}) +
                  report("warning", "Division by zero", "/www/loop.php3:7");
    auto form = formWith(stream, 10);
    QVERIFY(form);
    // The third notice, entry 4.
    clickRow(*form, 4);
    action(*form, "Groupidenticalreports1")->trigger();
    QCOMPARE(rows(*form).size(), 2);
    QCOMPARE(selectedRow(*form), 0);
    // The pane changes only with the user's choice.
    QCOMPARE(form->callStackPane()->toPlainText(), QStringLiteral("f (/www/x.php3 at line 2)\n"));
    // Off again: the group's newest entry, entry 8.
    action(*form, "Groupidenticalreports1")->trigger();
    QCOMPARE(rows(*form).size(), 10);
    QCOMPARE(selectedRow(*form), 8);
    QCOMPARE(form->selectedIndex(), 8);
    QCOMPARE(form->errorView()->currentIndex().row(), 8);
}

void TestFind::failedLayoutKeepsTheCheckMarks() {
#if !VELLUMARK_FAILING_ALLOCATIONS
    QSKIP("allocations cannot be made to fail under ThreadSanitizer");
#else
    // Enough entries that the allocations of a new layout have sizes of their own.
    constexpr std::size_t kEntries = 20011;
    std::string stream;
    for (std::size_t n = 0; n < kEntries; ++n)
        stream += report("notice", "Message " + std::to_string(n), "/www/a.php3:1");
    auto form = formWith(stream, kEntries);
    QVERIFY(form);

    // Grouping asks first for a tag per entry; hiding a kind for a word of bits per 64 rows.
    struct TCase {
        const char* action;
        std::size_t failing;
    };
    for (const TCase& c : {TCase{"Groupidenticalreports1", kEntries * sizeof(std::uint32_t)},
                           TCase{"Notices1", (kEntries + 63) / 64 * sizeof(std::uint64_t)}}) {
        QAction* item = action(*form, c.action);
        const bool before = item->isChecked();
        m_errors.clear();
        g_failAllocationOf = c.failing;
        item->trigger();
        QCOMPARE(g_failAllocationOf.load(), std::size_t(0));
        QCOMPARE(m_errors.size(), 1);
        // The rows stay as they were, and the menu says so.
        QCOMPARE(form->errorModel().rowCount(), int(kEntries));
        QCOMPARE(form->errorModel().shownRows().grouped(), false);
        QVERIFY(form->errorModel().shownRows().kinds().all());
        QCOMPARE(item->isChecked(), before);
    }
#endif
}

// --- next error -------------------------------------------------------------------------------

void TestFind::nextError_data() {
    QTest::addColumn<int>("from"); // -1: nothing selected
    QTest::addColumn<bool>("forward");
    QTest::addColumn<bool>("statusBar");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("message");
    // Rows 2 (error) and 3 (parse) are errors.
    QTest::newRow("F8 from nothing") << -1 << true << true << 2 << QString();
    QTest::newRow("Shift+F8 from nothing") << -1 << false << true << 3 << QString();
    QTest::newRow("F8 to the next") << 2 << true << true << 3 << QString();
    QTest::newRow("F8 past a warning") << 0 << true << true << 2 << QString();
    QTest::newRow("Shift+F8 past a notice") << 4 << false << true << 3 << QString();
    QTest::newRow("no further error below") << 3 << true << true << 3 << kNoFurtherError;
    QTest::newRow("no further error above") << 2 << false << true << 2 << kNoFurtherError;
    QTest::newRow("no wrap from the last row") << 4 << true << true << 4 << kNoFurtherError;
    QTest::newRow("no message without the status bar") << 3 << true << false << 3 << QString();
}

void TestFind::nextError() {
    QFETCH(int, from);
    QFETCH(bool, forward);
    QFETCH(bool, statusBar);
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    QCOMPARE(action(*form, "Nexterror1")->shortcut(), QKeySequence(Qt::Key_F8));
    QCOMPARE(action(*form, "Previouserror1")->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F8));
    if (!statusBar)
        action(*form, "Statusbar1")->trigger();
    QCOMPARE(form->statusBar()->isVisible(), statusBar);
    if (from < 0)
        form->errorView()->selectionModel()->clear();
    else
        clickRow(*form, from);
    QPlainTextEdit* pane = form->callStackPane();
    pane->setPlainText(QStringLiteral("before"));
    pane->setFocus();

    QFETCH(int, selected);
    QTest::keyClick(pane, Qt::Key_F8, forward ? Qt::NoModifier : Qt::ShiftModifier);
    QCOMPARE(selectedRow(*form), selected);
    QTEST(form->statusBar()->currentMessage(), "message");
    QCOMPARE(QApplication::focusWidget(), pane);
    // A row that F8 selects shows its stack, as a click does; no further error changes nothing.
    if (selected != from)
        QCOMPARE(pane->toPlainText(), screenText(form->errorList().entry(std::size_t(selected)).CallStack));
    else
        QCOMPARE(pane->toPlainText(), QStringLiteral("before"));
}

void TestFind::selectedRowIsScrolledIntoView() {
    // Far more rows than the view shows, one error among them.
    std::string stream;
    for (int n = 0; n < 200; ++n)
        stream += report(n == 150 ? "error" : "notice", "Message " + std::to_string(n),
                         "/www/a.php3:" + std::to_string(n + 1));
    auto form = formWith(stream, 200);
    QVERIFY(form);
    TErrorListView* list = form->errorView();
    const auto inView = [&](int row) {
        const QRect rect = list->visualRect(form->errorModel().index(row));
        return rect.isValid() && list->viewport()->rect().contains(rect);
    };
    list->scrollToTop();
    clickRow(*form, 0);
    QVERIFY(!inView(150));
    QTest::keyClick(list, Qt::Key_F8);
    QCOMPARE(selectedRow(*form), 150);
    QVERIFY(inView(150));

    // A new entry that the filter shows is selected, and brought into view.
    QTest::keyClick(form.get(), Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(form->filterEdit(), "message");
    QCOMPARE(form->errorModel().rowCount(), 200);
    list->scrollToTop();
    QVERIFY(!inView(199));
    const std::string newest = report("notice", "Message 200", "/www/b.php3:1");
    send(*form, newest, 201);
    QCOMPARE(selectedRow(*form), 200);
    QVERIFY(inView(200));

    // While grouping, the newest entry may join the group whose row is selected already: that row
    // is brought back into view all the same.
    action(*form, "Groupidenticalreports1")->trigger();
    QCOMPARE(selectedRow(*form), 200);
    list->scrollToTop();
    QVERIFY(!inView(200));
    send(*form, newest, 202);
    QCOMPARE(form->errorModel().rowCount(), 201);
    QCOMPARE(selectedRow(*form), 200);
    QVERIFY(inView(200));
}

// --- copy -------------------------------------------------------------------------------------

void TestFind::copy_data() {
    QTest::addColumn<bool>("grouped");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("copied");
    QTest::newRow("with a stack") << false << 0
                                  << "05/10/1999 19:22 [/www/a.php3, 3] - Division by zero\n"
                                     "inner (/www/a.php3 at line 6)\n"
                                     "middle (/www/a.php3 at line 8)";
    QTest::newRow("without a stack")
        << false << 1
        << "05/10/1999 19:22 [/www/b.php3, 5] - Uninitialized variable or array index or "
           "property (x)";
    QTest::newRow("a group, as its newest entry") << true << 0
                                                  << "05/10/1999 19:24 [/www/a.php3, 3] - Division by zero\n"
                                                     "outer (/www/a.php3 at line 1)";
    QTest::newRow("nothing selected") << false << -1 << "untouched";
}

void TestFind::copy() {
    QFETCH(bool, grouped);
    QFETCH(int, row);
    auto form = formWith(kFive + report("warning", "Division by zero", "/www/a.php3:3",
                                        {{"outer", "/www/a.php3:1"}}, stampAt("24")),
                         6);
    QVERIFY(form);
    QCOMPARE(action(*form, "Copy1")->shortcut(), QKeySequence(QKeySequence::Copy));
    if (grouped)
        action(*form, "Groupidenticalreports1")->trigger();
    if (row < 0)
        form->errorView()->selectionModel()->clear();
    else
        clickRow(*form, row);
    QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
    QTest::keyClick(form->errorView(), Qt::Key_C, Qt::ControlModifier);
    QTEST(QGuiApplication::clipboard()->text(), "copied");
}

void TestFind::copyFromThePaneAndTheRowMenu() {
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    TErrorListView* list = form->errorView();
    QPlainTextEdit* pane = form->callStackPane();

    // Ctrl+C in the pane, with text selected there, copies that text.
    clickRow(*form, 0);
    pane->setFocus();
    pane->selectAll();
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), pane->textCursor().selection().toPlainText());
    QVERIFY(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("inner (")));
    // Without a selection there, the selected entry.
    pane->moveCursor(QTextCursor::Start);
    QTest::keyClick(pane, Qt::Key_C, Qt::ControlModifier);
    QVERIFY(
        QGuiApplication::clipboard()->text().startsWith(QStringLiteral("05/10/1999 19:22 [/www/a.php3, 3]")));

    // A right-click selects the row under the mouse, as a click does, and opens the row's menu.
    const QPoint overRow = list->visualRect(form->errorModel().index(2)).center();
    QContextMenuEvent rightClick(QContextMenuEvent::Mouse, overRow, list->viewport()->mapToGlobal(overRow));
    QApplication::sendEvent(list->viewport(), &rightClick);
    QCOMPARE(selectedRow(*form), 2);
    QCOMPARE(pane->toPlainText(), QStringLiteral("broken (/www/b.php3 at line 12)\n"));
    QMenu* menu = form->rowMenu();
    QVERIFY(menu->isVisible());
    QStringList items;
    for (QAction* item : menu->actions())
        items << item->text();
    QCOMPARE(items, QStringList({"&Copy", "Copy &message", "Copy &file and line"}));
    struct TItem {
        const char* name;
        QString copied;
    };
    const TItem menuItems[] = {
        {"Copymessage1", QStringLiteral("Call to unsupported or undefined function nope()")},
        {"Copyfileandline1", QStringLiteral("/www/b.php3:9")},
        {"Copy2",
         QStringLiteral("05/10/1999 19:22 [/www/b.php3, 9] - Call to unsupported or undefined function "
                        "nope()\nbroken (/www/b.php3 at line 12)")},
    };
    // A newer entry, selected while the menu is open, does not change what the items act on.
    send(*form, report("notice", "newer", "/www/d.php3:4"), 6);
    QCOMPARE(selectedRow(*form), 5);
    for (const TItem& item : menuItems) {
        action(*form, item.name)->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), item.copied);
    }
    menu->hide();

    // From the keyboard, the menu is the selected row's.
    clickRow(*form, 3);
    QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(1, 1), list->mapToGlobal(QPoint(1, 1)));
    QApplication::sendEvent(list, &key);
    QVERIFY(menu->isVisible());
    QCOMPARE(selectedRow(*form), 3);
    action(*form, "Copyfileandline1")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("/www/c.php3:1"));
    menu->hide();

    // Below the last row there is no row, and no menu.
    const QPoint below(5, list->viewport()->height() - 2);
    QContextMenuEvent emptyClick(QContextMenuEvent::Mouse, below, list->viewport()->mapToGlobal(below));
    QApplication::sendEvent(list->viewport(), &emptyClick);
    QVERIFY(!menu->isVisible());
    QCOMPARE(selectedRow(*form), 3);
    QVERIFY(m_errors.isEmpty());
}

// --- settings ---------------------------------------------------------------------------------

void TestFind::viewChoicesAreStoredAndLoaded_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("rowsShown");
    QTest::newRow("grouping") << "Groupidenticalreports1"
                              << "GroupIdentical" << true << 5;
    QTest::newRow("errors") << "Errors1"
                            << "ShowErrors" << false << 3;
    QTest::newRow("warnings") << "Warnings1"
                              << "ShowWarnings" << false << 4;
    QTest::newRow("notices") << "Notices1"
                             << "ShowNotices" << false << 3;
    QTest::newRow("status bar") << "Statusbar1"
                                << "StatusBar" << false << 5;
}

void TestFind::viewChoicesAreStoredAndLoaded() {
    QFETCH(QString, item);
    QFETCH(QString, key);
    QFETCH(bool, stored);
    {
        auto form = formWith(kFive, 5);
        QVERIFY(form);
        // The defaults write nothing.
        QVERIFY(!QFile::exists(settingsPath()) || !readFile(settingsPath()).contains("[View]"));
        action(*form, qPrintable(item))->trigger();
        const QByteArray file = readFile(settingsPath());
        QVERIFY2(file.contains("[View]\n" + key.toLatin1() + '=' + (stored ? '1' : '0') + '\n'),
                 file.constData());
        // A View choice writes its own key alone, none of the settings that the dialog keeps.
        QVERIFY(!file.contains("[General]"));
    }
    // The next start takes the choice.
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    QCOMPARE(action(*form, qPrintable(item))->isChecked(), stored);
    const TSettings loaded = storedSettings();
    if (item == QLatin1String("Groupidenticalreports1"))
        QVERIFY(loaded.GroupIdentical && form->errorModel().shownRows().grouped());
    if (item == QLatin1String("Statusbar1"))
        QVERIFY(!loaded.StatusBar && !form->statusBar()->isVisible());
    QTEST(int(rows(*form).size()), "rowsShown");
    QVERIFY(m_errors.isEmpty());
}

void TestFind::failedViewStoreShowsTheError() {
    // The settings folder cannot be made: its parent is a regular file.
    const QString blocker = m_config->filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));
    auto form = formWith(kFive, 5);
    QVERIFY(form);
    action(*form, "Groupidenticalreports1")->trigger();
    QCOMPARE(m_errors, QStringList({QStringLiteral("Unable to write to ") + settingsPath() + '.'}));
    // The choice takes effect all the same.
    QVERIFY(form->errorModel().shownRows().grouped());
    QVERIFY(action(*form, "Groupidenticalreports1")->isChecked());
}

// --- the status bar ---------------------------------------------------------------------------

void TestFind::statusBar() {
    auto form = formWith(std::string(), 0);
    QVERIFY(form);
    QAction* item = action(*form, "Statusbar1");
    QVERIFY(item->isCheckable() && item->isChecked());
    QVERIFY(form->statusBar()->isVisible());
    const QString port = QString::number(form->listener().localPort());
    auto shows = [&](const QString& text) {
        return waitUntil([&] { return form->statusLabel()->text() == text; }, kWaitMs);
    };
    QVERIFY2(shows("Listening on port " + port + " · 0 connections · 0 entries"),
             qPrintable(form->statusLabel()->text()));

    // Entries, not rows; the connection that is still open; where the selected (newest) entry
    // came from.
    TClient client(form->listener().localPort());
    QVERIFY(sendServing(client, report("notice", "one", "/www/x.php3:1")));
    const QString from = QStringLiteral(" · from 127.0.0.1");
    QVERIFY2(shows("Listening on port " + port + " · 1 connection · 1 entry" + from),
             qPrintable(form->statusLabel()->text()));
    action(*form, "Groupidenticalreports1")->trigger();
    QVERIFY(sendServing(client,
                        report("notice", "one", "/www/x.php3:1") + report("notice", "one", "/www/x.php3:1")));
    QVERIFY2(shows("Listening on port " + port + " · 1 connection · " + number(3) + " entries" + from),
             qPrintable(form->statusLabel()->text()));
    QCOMPARE(form->errorModel().rowCount(), 1);
    client.close();
    QVERIFY2(shows("Listening on port " + port + " · 0 connections · 3 entries" + from),
             qPrintable(form->statusLabel()->text()));

    action(*form, "Listen1")->trigger();
    QVERIFY2(shows("Not listening · 0 connections · 3 entries" + from),
             qPrintable(form->statusLabel()->text()));

    // Rows that the kinds or the filter hide are counted as the filter bar counts them: groups
    // while grouping, with the bar closed too. The selected entry hidden, nothing is selected, and
    // no origin is shown.
    QVERIFY(!form->filterBar()->isVisible());
    action(*form, "Notices1")->trigger();
    QVERIFY2(shows("Not listening · 0 connections · 0 of 1 group shown"),
             qPrintable(form->statusLabel()->text()));
    action(*form, "Groupidenticalreports1")->trigger();
    QVERIFY2(shows("Not listening · 0 connections · 0 of 3 entries shown"),
             qPrintable(form->statusLabel()->text()));
    action(*form, "Notices1")->trigger();
    action(*form, "Find1")->trigger();
    form->filterEdit()->setText(QStringLiteral("nowhere"));
    QVERIFY2(shows("Not listening · 0 connections · 0 of 3 entries shown"),
             qPrintable(form->statusLabel()->text()));
    QCOMPARE(form->filterCount()->text(), QStringLiteral("0 of 3"));
    form->filterEdit()->clear();
    QVERIFY2(shows("Not listening · 0 connections · 3 entries"), qPrintable(form->statusLabel()->text()));
    action(*form, "Newlog1")->trigger();
    QVERIFY2(shows("Not listening · 0 connections · 0 entries"), qPrintable(form->statusLabel()->text()));
}

void TestFind::statusBarTakesItsHeightFromTheList() {
    // The window's outer size is what the settings say, with the status bar and without it.
    writeSettings("[Position]\nStyle=1\nLastX=40\nLastY=30\nLastHeight=300\nLastWidth=500\n");
    for (const bool on : {true, false}) {
        if (!on)
            writeSettings("[Position]\nStyle=1\nLastX=40\nLastY=30\nLastHeight=300\nLastWidth=500\n[View]"
                          "\nStatusBar=0\n");
        auto form = formWith(std::string(), 0);
        QVERIFY(form);
        QCOMPARE(form->statusBar()->isVisible(), on);
        QCOMPARE(form->frameGeometry(), QRect(40, 30, 500, 300));
        const int listHeight = form->errorView()->height();
        const int barHeight = form->statusBar()->height();
        // Switching it over changes the list's height only.
        action(*form, "Statusbar1")->trigger();
        QVERIFY(waitUntil([&] { return form->errorView()->height() != listHeight; }, kWaitMs));
        QCOMPARE(form->frameGeometry(), QRect(40, 30, 500, 300));
        if (on)
            QCOMPARE(form->errorView()->height(), listHeight + barHeight);
        else
            QCOMPARE(form->errorView()->height() + form->statusBar()->height(), listHeight);
    }
}

QTEST_MAIN(TestFind)
#include "tst_find.moc"
