/*
 * Drives the whole main window the way its users and the interpreters do: reports arrive over real
 * loopback sockets, menu actions are triggered, and modal dialogs are filled in from handlers
 * installed beforehand. A test mostly makes a form, sends bytes through a client, waits until the
 * model or the listener reaches the expected count, and then compares rows, panes, files or stored
 * settings. Error boxes are normally recorded as texts in m_errors instead of being shown, so a
 * test can also state that none appeared. Settings are written before the form is made, because
 * its constructor already acts on them.
 */
#include "support/Process.h"
#include "support/WindowTests.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/LogExport.h"
#include "app/Main.h"
#include "app/Options.h"
#include "app/Placement.h"
#include "app/SourcePane.h"
#include "app/Splitter.h"
#include "capture/ErrorList.h"
#include "settings/Settings.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>
#include <QToolTip>
#include <QWindow>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// How long a test waits for the window to take what it was sent.
constexpr int kWaitMs = 5000;

// Distance from the bottom of the screen to the top of the strip: 160 px of window and 28 px of
// gap make 188. On a screen 768 px high the strip starts at y = 580.
constexpr int kStripTopGap = kBottomStripHeight + kBottomStripGap;

// A window's outer frame as the window system reports it, once it has stayed the same a while: a
// window manager frames a window after it is shown, and the program may place it again then.
QRect settledFrame(const QWidget& window) {
    constexpr int kSettledMs = 300;
    // Starts as a null rectangle, so the first real frame counts as a change and starts the quiet
    // period afresh.
    QRect last;
    QElapsedTimer since;
    since.start();
    waitUntil(
        [&] {
            // Needs a native window, so the widget must have been shown before this is called.
            const QRect now = window.windowHandle()->frameGeometry();
            if (now != last) {
                last = now;
                // Each change restarts the clock; only an unbroken 300 ms without movement ends
                // the wait.
                since.restart();
            }
            return since.elapsed() >= kSettledMs;
        },
        kWaitMs);
    // If the frame never settles, the last one seen is returned after kWaitMs and the caller's own
    // comparison decides.
    return last;
}

} // namespace

// Qt Test calls initTestCase() once, but init() and cleanup() around each test and, for a test
// with data, around each of its rows. Rows therefore do not share the form they build.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void placementArithmetic_data();
    void placementArithmetic();
    void windowAsDesigned();
    void endToEnd();
    void reportsArriveIntact_data();
    void reportsArriveIntact();
    void lineWithoutLineFeed();
    void crLfReportOnScreen();
    void connectCloseCycles();
    void listenOnTakenPort_data();
    void listenOnTakenPort();
    void startupSettings_data();
    void startupSettings();
    void listenOffKeepsOpenConnection();
    void placementAndStoredGeometry_data();
    void placementAndStoredGeometry();
    void closeWhenGeometryCannotBeStored();
    void splitterDrag_data();
    void splitterDrag();
    void splitterKeepsPaneWidthOnResize();
    void fullList();
    void aboutAndOptions();
    void boxesCentredOnTheScreen_data();
    void boxesCentredOnTheScreen();

private:
    // Temporary folder handed to the set-up and clean-up helpers. Tests also put regular files in
    // it to stand where a settings folder would have to be made.
    std::unique_ptr<QTemporaryDir> m_config;
    // Texts of the error boxes that the recorder caught, in the order they came. It is handed to
    // the helpers by reference, so it has to outlive the recorder.
    QStringList m_errors;
};

void TestMainWindow::initTestCase() {
    initWindowTestCase(m_errors);
}

void TestMainWindow::init() {
    initWindowTest(m_config, m_errors);
}

void TestMainWindow::cleanup() {
    cleanupWindowTest(m_config);
}

void TestMainWindow::placementArithmetic_data() {
    QTest::addColumn<int>("style");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("outer");
    QTest::addColumn<QSize>("inner");
    // The outer top is 768 - 28 - 160 = 580. With no frame margins the inner size equals the outer
    // one.
    QTest::newRow("strip on 1024x768, unframed")
        << 2 << QRect(0, 0, 1024, 768) << QMargins() << QRect(0, 580, 1024, 160) << QSize(1024, 160);
    // The frame is taken out of the strip and not added to it: 1024 - 4 - 4 = 1016 wide and 160 -
    // 24 - 4 = 132 high.
    QTest::newRow("strip on 1024x768, framed") << 2 << QRect(0, 0, 1024, 768) << QMargins(4, 24, 4, 4)
                                               << QRect(0, 580, 1024, 160) << QSize(1016, 132);
    // The strip follows the screen's own origin, so x is 1920 and not 0. The top is 1024 - 188 =
    // 836, and the inner size is 1280 - 1 - 3 by 160 - 2 - 4.
    QTest::newRow("strip on a screen right of another")
        << 2 << QRect(1920, 0, 1280, 1024) << QMargins(1, 2, 3, 4) << QRect(1920, 836, 1280, 160)
        << QSize(1276, 154);
    // Stored values describe the outer frame, so the inner size is 500 - 8 = 492 by 250 - 28 =
    // 222.
    QTest::newRow("stored geometry, framed")
        << 1 << QRect(0, 0, 1024, 768) << QMargins(4, 24, 4, 4) << QRect(10, 20, 500, 250) << QSize(492, 222);
    // The arithmetic gives stored values back unchanged, even when they lie outside the screen.
    QTest::newRow("stored geometry off the screen")
        << 1 << QRect(0, 0, 1024, 768) << QMargins() << QRect(-5000, 20, 500, 250) << QSize(500, 250);
}

void TestMainWindow::placementArithmetic() {
    QFETCH(int, style);
    QFETCH(QRect, screen);
    QFETCH(QMargins, frame);
    QFETCH(QRect, outer);
    QFETCH(QSize, inner);
    if (style == 2) {
        // Only style 2 derives its place from the screen. QRect::bottom() is the last row inside
        // the rectangle, which is why the sums in this file add 1 to it.
        QCOMPARE(bottomStripGeometry(screen), outer);
        // A window that could not be made as low as the strip still ends 28 px above the bottom.
        QCOMPARE(bottomStripTop(screen, 200), screen.bottom() + 1 - 228);
    } else {
        // For the stored position the screen plays no part: the four numbers go in and must come
        // out as the same rectangle.
        TSettings settings;
        settings.LastX = outer.x();
        settings.LastY = outer.y();
        settings.LastWidth = outer.width();
        settings.LastHeight = outer.height();
        QCOMPARE(lastPositionGeometry(settings), outer);
    }
    // Holds for both styles: the inner size is the outer size less the frame's margins.
    QCOMPARE(innerSize(outer.size(), frame), inner);
}

void TestMainWindow::windowAsDesigned() {
    // Port 0 lets the system choose a free port if the form ever listens, so the test cannot
    // collide with a running program.
    TVellumarkForm form("127.0.0.1", 0);
    QCOMPARE(form.objectName(), QStringLiteral("VellumarkForm"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Vellumark"));

    // The menu as designed: captions, mnemonics, order, the separators' names.
    auto* menuBar = form.findChild<QMenuBar*>(QStringLiteral("MainMenu1"));
    QVERIFY(menuBar);
    QStringList menus;
    QStringList items;
    // Flattens the menus into one list of "name=caption", with "=-" for a separator, so a single
    // comparison covers order, names and mnemonics. An item moved to another menu shows up as
    // well, unless it only crosses the border between two neighbouring menus.
    for (QAction* menuAction : menuBar->actions()) {
        menus << menuAction->text();
        for (QAction* item : menuAction->menu()->actions())
            items << (item->isSeparator() ? item->objectName() + QStringLiteral("=-")
                                          : item->objectName() + QLatin1Char('=') + item->text());
    }
    QCOMPARE(menus, QStringList({"&File", "&Edit", "&View", "&Help"}));
    QCOMPARE(items, QStringList({"Newlog1=&New log",
                                 "Open1=&Open...",
                                 "Savelogas1=&Save log as...",
                                 "Listen1=&Listen",
                                 "N1=-",
                                 "Options1=Options",
                                 "N2=-",
                                 "Exit1=E&xit",
                                 "Copy1=&Copy",
                                 "Find1=&Find...",
                                 "Openineditor1=Open in &editor",
                                 "Groupidenticalreports1=&Group identical reports",
                                 "N3=-",
                                 "Errors1=E&rrors",
                                 "Warnings1=&Warnings",
                                 "Notices1=N&otices",
                                 "N4=-",
                                 "Nexterror1=&Next error",
                                 "Previouserror1=&Previous error",
                                 "N5=-",
                                 "Statusbar1=&Status bar",
                                 "Source1=S&ource",
                                 "AboutVellumark1=&About Vellumark"}));
    QVERIFY(action(form, "Listen1")->isCheckable());
    QVERIFY(!action(form, "Listen1")->isChecked());
    QVERIFY(action(form, "Source1")->isCheckable());
    QVERIFY(action(form, "Source1")->isChecked());
    QCOMPARE(action(form, "Openineditor1")->shortcut(), QKeySequence(Qt::Key_F4));
    QVERIFY(!action(form, "Openineditor1")->isEnabled());

    auto* list = form.findChild<TErrorListView*>(QStringLiteral("lbxErrors"));
    auto* pane = form.findChild<QPlainTextEdit*>(QStringLiteral("lbxCallStack"));
    // findChild() gives null when either the name or the class does not fit, so this has to pass
    // before the pointers are used.
    QVERIFY(list && pane && form.findChild<TSplitter*>(QStringLiteral("Splitter1")));
    QCOMPARE(list->textElideMode(), Qt::ElideNone);
    QCOMPARE(list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(list->toolTip(), QStringLiteral("Vellumark"));
    QVERIFY(pane->isReadOnly());
    QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(pane->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(pane->toolTip(), QStringLiteral("Call Stack"));
    QVERIFY(pane->toPlainText().isEmpty());

    // The names a screen reader reads; the tooltips stay the design's.
    QCOMPARE(list->accessibleName(), QStringLiteral("Entries"));
    QCOMPARE(pane->accessibleName(), QStringLiteral("Call stack"));
    QCOMPARE(form.filterEdit()->accessibleName(), QStringLiteral("Filter"));
    QCOMPARE(form.filterEdit()->placeholderText(), QStringLiteral("Filter"));
    QCOMPARE(form.findChild<QStatusBar*>(QStringLiteral("StatusBar1"))->accessibleName(),
             QStringLiteral("Status"));
    // The button that QLineEdit makes for clearing has no object name to search for, so it is
    // found by its class.
    const auto* clear = form.filterEdit()->findChild<QToolButton*>();
    QVERIFY(clear);
    QCOMPARE(clear->text(), QStringLiteral("Clear filter"));
    // The empty list says what to do; Listen would listen on the program's port.
    QCOMPARE(list->emptyHint(),
             QStringLiteral("Not listening. File > Listen receives reports on port 7869."));
    QVERIFY(list->showsEmptyHint());

    // The pane has the focus when the window opens; Tab leads on to the list.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QApplication::setActiveWindow(&form);
    // Keyboard focus means something only in the active window, so the focus checks have to wait
    // for activation.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), pane);
    // The designed width of the pane; the splitter tests start from the same 192 px.
    QCOMPARE(pane->width(), 192);
    // The focus checks form a chain, each key going to the widget that the previous check found
    // focused. A change in the tab order therefore fails at the first wrong step.
    QTest::keyClick(pane, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), list);
    // The filter, then the source pane's text, then round to the call stack; and back.
    QTest::keyClick(list, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(QApplication::focusWidget(), form.filterEdit());
    QTest::keyClick(form.filterEdit(), Qt::Key_Tab);
    QWidget* source = form.sourcePane()->text();
    QCOMPARE(QApplication::focusWidget(), source);
    QCOMPARE(source->accessibleName(), QStringLiteral("Source"));
    QTest::keyClick(source, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), pane);
    QTest::keyClick(pane, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), source);
    QTest::keyClick(source, Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), form.filterEdit());
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::endToEnd() {
    auto form = listeningForm(m_errors);
    QVERIFY(form->listener().isActive());
    // The system picked the port, so clients have to ask the listener for it.
    const std::uint16_t port = form->listener().localPort();
    QVERIFY(port != 0);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    TErrorListView* list = form->errorView();
    QPlainTextEdit* pane = form->callStackPane();

    // One report, one write per line, as the interpreter sends it.
    {
        // The client lives only in this block, so its connection ends before the checks below.
        TClient client(port);
        QVERIFY(client.connected());
        for (const std::string& line : linesOf(readSample("nested_warning.txt")))
            QVERIFY(client.send(line));
        QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }, kWaitMs));
    }
    const QString nested =
        QStringLiteral("[Warning] /home/www/scripts/nested_warning.php3 (3):Division by zero");
    const QString nestedStack = QStringLiteral("inner (/home/www/scripts/nested_warning.php3 at line 6)\n"
                                               "middle (/home/www/scripts/nested_warning.php3 at line 8)\n");
    QCOMPARE(form->errorModel().index(0).data().toString(), nested);
    // The newest entry is current, but the pane shows nothing until the user selects a row.
    QCOMPARE(list->currentIndex().row(), 0);
    QVERIFY(pane->toPlainText().isEmpty());

    // A click on the row that the program made current shows its call stack.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(form->errorModel().index(0)).center());
    QCOMPARE(pane->toPlainText(), nestedStack);

    // Over its rows the list shows its own hint.
    const QPoint overRow = list->visualRect(form->errorModel().index(0)).center();
    // The event is built by hand so that the test need not wait for the hover delay. The list's
    // viewport receives it, since visualRect() gives viewport coordinates.
    QHelpEvent tip(QEvent::ToolTip, overRow, list->viewport()->mapToGlobal(overRow));
    QApplication::sendEvent(list->viewport(), &tip);
    QCOMPARE(QToolTip::text(), QStringLiteral("Vellumark"));
    QToolTip::hideText();

    // A second report becomes current and is scrolled to; the pane keeps the stack shown.
    {
        TClient client(port);
        QVERIFY(client.send(readSample("toplevel.txt")));
        QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 2; }, kWaitMs));
    }
    QCOMPARE(form->errorModel().index(1).data().toString(),
             QStringLiteral("[Warning] /home/www/scripts/toplevel.php3 (3):Division by zero"));
    // The new row takes over as current while the pane still shows the stack of row 0; arriving
    // reports must not replace what the user is reading.
    QCOMPARE(list->currentIndex().row(), 1);
    QCOMPARE(form->selectedIndex(), 1);
    QCOMPARE(pane->toPlainText(), nestedStack);

    // The keyboard moves the selection and the pane follows.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(form->errorModel().index(1)).center());
    // This report has no call stack, so the click empties the pane. That also makes the next step
    // meaningful, because the stack shown there must come from the key press.
    QCOMPARE(pane->toPlainText(), QString());
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->currentIndex().row(), 0);
    QCOMPARE(pane->toPlainText(), nestedStack);

    // Save log as: the dialog as set up, driven like a user would.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("trace.log"));
    // The temporary QFile is destroyed at the end of the statement, which closes it and leaves an
    // empty file behind.
    QFile(logPath).open(QIODevice::WriteOnly); // an existing file is replaced without a question
    // Filled in while the dialog is open and compared after it has closed. A failing QVERIFY
    // inside a handler returns only from the handler, not from the test.
    QString title;
    QStringList filters;
    QString selectedFilter;
    QString suffix;
    bool confirms = true;
    QString directory;
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        QCOMPARE(dialog->objectName(), QStringLiteral("SaveDialog1"));
        QCOMPARE(dialog->parentWidget(), form.get());
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        selectedFilter = dialog->selectedNameFilter();
        suffix = dialog->defaultSuffix();
        confirms = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        directory = dialog->directory().absolutePath();
        // Typed, as a user does: selectFile() leaves the name field alone while it has the focus.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(logPath);
        // The call is virtual, so going through QDialog reaches a public name and still runs the
        // file dialog's own accept().
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    // Returns only when the dialog has closed, so the handler has to be installed before this
    // line.
    action(*form, "Savelogas1")->trigger();
    QCOMPARE(title, QStringLiteral("Save Vellumark Log"));
    QCOMPARE(filters, QStringList({"Log files (*.log)", "Text files (*.txt)", "Vellumark reports (*.jsonl)",
                                   "All files (*)"}));
    QCOMPARE(selectedFilter, QStringLiteral("Log files (*.log)"));
    QCOMPARE(suffix, QStringLiteral("log"));
    QVERIFY(!confirms);
    QCOMPARE(directory, QDir::homePath());
    QVERIFY(m_errors.isEmpty());
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(),
             QByteArray("22/12/2026 04:52 [/home/www/scripts/nested_warning.php3, 3] - Division by zero\r\n"
                        "22/12/2026 04:52 [/home/www/scripts/toplevel.php3, 3] - Division by zero\r\n"));

    // The next save starts from the path chosen last; a file that cannot be created is reported
    // and the list stays as it was.
    QString offered;
    // The log just written is a regular file, so no file can be created below it.
    const QString impossible = logPath + QStringLiteral("/below-a-file.log");
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        // Read before the name is typed over, to catch what the window itself proposed.
        offered = dialog->selectedFiles().value(0);
        // Typed as a name below the folder shown: "trace.log/below-a-file.log".
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QFileInfo(logPath).fileName() + QStringLiteral("/below-a-file.log"));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    action(*form, "Savelogas1")->trigger();
    QCOMPARE(offered, logPath);
    // The box shows the text of the failed save followed by a full stop, and exactly one box
    // appears for one attempt.
    QCOMPARE(m_errors, QStringList({QStringLiteral("Cannot create file ") + impossible + QLatin1Char('.')}));
    QCOMPARE(form->errorModel().rowCount(), 2);

    // The dialog opens again in the last folder that exists, where a name typed alone is saved.
    m_errors.clear();
    // The failed path was remembered, but its "folder" is trace.log, a regular file. The dialog
    // falls back to the nearest folder that exists and still offers the failed name.
    QString reopenedIn;
    const QString bare = dir.filePath(QStringLiteral("bare.log"));
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        reopenedIn = dialog->directory().absolutePath();
        offered = dialog->selectedFiles().value(0);
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("bare.log"));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    action(*form, "Savelogas1")->trigger();
    QCOMPARE(reopenedIn, dir.path());
    QCOMPARE(offered, dir.filePath(QStringLiteral("below-a-file.log")));
    QVERIFY(m_errors.isEmpty());
    QCOMPARE(form->lastSavePath(), bare);
    // The list has not changed since the first save, so both files must hold the same bytes.
    QCOMPARE(readFile(bare), readFile(logPath));

    // The reports' file type: a name typed without a suffix gets .jsonl and the list's reports.
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        dialog->selectNameFilter(QStringLiteral("Vellumark reports (*.jsonl)"));
        // Selecting a filter from code does not emit this signal as a user's choice does, so the
        // test emits it itself; the window learns of the new file type that way.
        emit dialog->filterSelected(QStringLiteral("Vellumark reports (*.jsonl)"));
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QStringLiteral("kept"));
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    action(*form, "Savelogas1")->trigger();
    QVERIFY(m_errors.isEmpty());
    const QByteArray reports = readFile(dir.filePath(QStringLiteral("kept.jsonl")));
    // One line for each report, each ended by a line feed, so two entries give two.
    QCOMPARE(reports.count('\n'), 2);
    QVERIFY(reports.startsWith("{\"time\":null,\"host\":null,\"pid\":null,\"peer\":"));
    QVERIFY(reports.contains(
        "\"type\":\"Warning\",\"file\":\"/home/www/scripts/nested_warning.php3\",\"line\":3,"));

    // A cancelled dialog writes nothing.
    m_errors.clear();
    // Rejecting goes through QDialog, as Cancel or Esc would. Any error box afterwards would show
    // that a save had been tried.
    onNextModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    action(*form, "Savelogas1")->trigger();
    QVERIFY(m_errors.isEmpty());

    // New log empties the list and keeps the pane.
    action(*form, "Newlog1")->trigger();
    // Both sides are checked, since the view's rows and the core's entries are counted separately
    // and could disagree.
    QCOMPARE(form->errorModel().rowCount(), 0);
    QCOMPARE(form->errorList().count(), std::size_t(0));
    QCOMPARE(pane->toPlainText(), nestedStack);
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::reportsArriveIntact_data() {
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("bytesPerWrite"); // 0: one write per line
    QTest::newRow("one write per line") << 1 << 0;
    QTest::newRow("one byte per write") << 1 << 1;
    QTest::newRow("50 connections, lines interleaved") << 50 << 0;
    // Pieces of 7 bytes fall across line ends and field borders, so each connection has to keep
    // its own unfinished line while 49 others are read.
    QTest::newRow("50 connections, 7 bytes per write interleaved") << 50 << 7;
}

void TestMainWindow::reportsArriveIntact() {
    QFETCH(int, connections);
    QFETCH(int, bytesPerWrite);
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->listener().localPort();

    // Each connection sends every sample once, made distinct by its number.
    std::string all;
    for (const char* name : {"two_errors.txt", "nested_warning.txt", "toplevel.txt", "parse_error.txt",
                             "fatal_in_function.txt", "fqdn_hostname.txt"})
        all += readSample(name);
    std::vector<std::vector<std::string>> pieces(static_cast<std::size_t>(connections));
    std::vector<TEntry> expected;
    for (int c = 0; c < connections; ++c) {
        // The number goes into the file paths, so a line credited to the wrong connection changes
        // an entry and fails the comparison.
        const std::string stream = inFolder(all, "c" + std::to_string(c));
        appendInterpreted(expected, stream);
        pieces[std::size_t(c)] =
            bytesPerWrite == 0 ? linesOf(stream) : piecesOf(stream, std::size_t(bytesPerWrite));
    }
    // Guards the test itself: the six samples hold eight entries, so 50 connections must give 400.
    // Without it, a sample that read as empty would weaken the test unnoticed.
    QCOMPARE(expected.size(), std::size_t(connections) * 8);

    // One at a time, each accepted before the next.
    std::vector<std::unique_ptr<TClient>> clients;
    // Uses the number of assemblers to see that the window has taken each connection before the
    // next is opened. An empty text means that all went well.
    const std::string connecting = connectEach(
        port, connections, clients, [&] { return form->assemblerCount(); }, kWaitMs);
    QVERIFY2(connecting.empty(), connecting.c_str());
    // Round robin: the next piece of every connection, then let the window read.
    const std::size_t rounds = std::max_element(pieces.begin(), pieces.end(), [](auto& a, auto& b) {
                                   // The number of rounds is set by the connection with the most
                                   // pieces; shorter ones drop out through the size check in the
                                   // loop.
                                   return a.size() < b.size();
                               })->size();
    for (std::size_t round = 0; round < rounds; ++round) {
        for (int c = 0; c < connections; ++c)
            if (round < pieces[std::size_t(c)].size())
                QVERIFY(clients[std::size_t(c)]->send(pieces[std::size_t(c)][round]));
        // With several connections the window reads after each round, which interleaves their
        // pieces. A single connection is read at rounds 0, 64, 128 and so on, so its small writes
        // can pile up into larger reads.
        if (connections > 1 || round % 64 == 0)
            QCoreApplication::processEvents();
    }
    for (auto& client : clients)
        client->close();
    QVERIFY(waitUntil([&] { return form->assemblerCount() == 0; }, 20000));
    // The assemblers go when the connections end, but the last rows may still wait for a flush, so
    // the rows get a wait of their own.
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == int(expected.size()); }, 20000));

    std::vector<TEntry> shown = shownEntries(*form);
    if (connections == 1) {
        QCOMPARE(shown, expected); // in arrival order
    } else {
        // Between connections the order depends on the network and the event loop, so only the set
        // of entries is compared, with duplicates counted.
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(shown, expected);
    }
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::lineWithoutLineFeed() {
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->listener().localPort();
    TClient flood(port);
    QVERIFY(flood.connected());
    const std::string chunk(1 << 20, 'x');
    // 100 MiB, sent in pieces of up to 1 MiB without a single line feed. If the window stored the
    // whole line, its unfinished tail would grow to that size.
    const std::size_t total = 100u << 20;
    std::size_t sent = 0;
    std::size_t largestTail = 0;
    bool otherTaken = false;
    QElapsedTimer timer;
    timer.start();
    // The time limit turns a stalled connection into a failure of the comparison with total,
    // instead of an endless loop.
    while (sent < total && timer.elapsed() < 120000) {
        // A call may take only part of the piece, so progress is counted by the result. The last
        // piece is cut so that sent ends at exactly total.
        const ssize_t n =
            flood.sendSome(std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)));
        QVERIFY(n >= 0);
        sent += std::size_t(n);
        QCoreApplication::processEvents();
        // Sampled in each pass, so a peak that has gone again by the end still counts.
        largestTail = std::max(largestTail, form->largestTail());
        // Half-way through another interpreter reports; it is taken while the flood goes on.
        if (!otherTaken && sent >= total / 2) {
            TClient other(port);
            QVERIFY(other.send(readSample("toplevel.txt")));
            other.close();
            QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }, kWaitMs));
            // Makes sure that the second interpreter reports only once, although the condition on
            // sent stays true for the rest of the loop.
            otherTaken = true;
        }
    }
    QCOMPARE(sent, total);
    QVERIFY(otherTaken);
    // Shows that the measurement saw something; the upper limit alone would also pass if the tail
    // were always reported as 0.
    QVERIFY(largestTail > 0);
    QVERIFY2(largestTail <= kMaxLineLength, qPrintable(QString::number(largestTail)));

    // After its line feed the same connection reports as usual.
    QVERIFY(flood.send("\n" + readSample("parse_error.txt")));
    flood.close();
    QVERIFY(
        waitUntil([&] { return form->errorModel().rowCount() == 2 && form->assemblerCount() == 0; }, 30000));
    // Row 0 belongs to the other interpreter and row 1 to the flooding connection, so the overlong
    // line itself has produced no row.
    QCOMPARE(form->errorModel().index(1).data().toString(),
             QStringLiteral("[Parse] /home/www/scripts/parse_error.php3 (3):parse error"));
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::crLfReportOnScreen() {
    // A sender on another system ends its lines with CR LF: each field keeps a CR at its end.
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    {
        TClient client(form->listener().localPort());
        // Turns each LF of the sample into CR LF before sending, which makes the report look like
        // one from such a sender.
        QVERIFY(client.send(QByteArray::fromStdString(readSample("fatal_in_function.txt"))
                                .replace("\n", "\r\n")
                                .toStdString()));
        QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }, kWaitMs));
    }
    const TErrorEntryView stored = form->errorList().entry(0);
    QCOMPARE(stored.ErrorType, std::string_view("Error\r"));
    // One frame carries three CRs: after the function name, after the line number and at its own
    // line end. Each came from the end of a received line or from the frame's closing CR LF.
    QCOMPARE(stored.CallStack,
             std::string_view("broken\r (/home/www/scripts/fatal_in_function.php3 at line 6\r)\r\n"));

    // On screen a lone CR is nothing: the row reads as the LF report's, and it is an error row.
    const QModelIndex row = form->errorModel().index(0);
    QCOMPARE(row.data().toString(),
             QStringLiteral("[Error] /home/www/scripts/fatal_in_function.php3 (3):Call to unsupported or "
                            "undefined function no_such_function()"));
    // The type is stored as "Error\r" and still has to count as an error, or reports from such
    // senders would lose their colour.
    QVERIFY(row.data(Qt::ForegroundRole).isValid());
    TErrorListView* list = form->errorView();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row).center());
    QCOMPARE(form->callStackPane()->toPlainText(),
             QStringLiteral("broken (/home/www/scripts/fatal_in_function.php3 at line 6)\n"));
    // One frame line and the empty block after its line feed. A CR treated as a line break would
    // raise the number.
    QCOMPARE(form->callStackPane()->document()->blockCount(), 2);

    // The saved log keeps the message's CR before the line's own CR LF; the line number's CR,
    // which would take a terminal back over the start of the line, is written as #015.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("crlf.log"));
    saveLog(path, form->errorList());
    QCOMPARE(readFile(path),
             QByteArray("22/12/2026 04:52 [/home/www/scripts/fatal_in_function.php3, 3#015] - Call "
                        "to unsupported or undefined function no_such_function()\r\r\n"));
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::connectCloseCycles() {
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->listener().localPort();
    const std::string report = readSample("toplevel.txt");
    // Warm up once, so that descriptors the event loop opens on first use are not counted.
    {
        TClient client(port);
        QVERIFY(client.send(report));
    }
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1 && form->assemblerCount() == 0; },
                      kWaitMs));
    // Taken only after the warm-up connection has gone, so the baseline holds no descriptor of a
    // connection.
    const std::size_t before = openDescriptors().size();

    // In groups of four; every other connection closes without sending.
    constexpr int kCycles = 2000;
    constexpr int kGroup = 4;
    // Starts at 1 for the warm-up report. Half of the 2000 cycles send one, so the list ends with
    // 1001 rows.
    int reports = 1;
    for (int done = 0; done < kCycles; done += kGroup) {
        for (int i = 0; i < kGroup; ++i) {
            TClient client(port);
            QVERIFY(client.connected());
            // Within a group of four, clients 0 and 2 report while 1 and 3 connect and close in
            // silence, so both ways of ending are mixed throughout.
            if ((done + i) % 2 == 0) {
                QVERIFY(client.send(report));
                ++reports;
            }
        }
        // Waiting after each group keeps few connections open at a time and lets a failure name
        // the cycle where it began.
        QVERIFY2(waitUntil([&] { return form->errorModel().rowCount() == reports; }, kWaitMs),
                 qPrintable(QStringLiteral("cycle %1").arg(done)));
    }
    // The result is dropped deliberately: the three comparisons below repeat the conditions one by
    // one and so show which count did not return.
    waitUntil(
        [&] {
            return form->listener().connectionCount() == 0 && form->assemblerCount() == 0 &&
                   openDescriptors().size() == before;
        },
        kWaitMs);
    QCOMPARE(form->listener().connectionCount(), std::size_t(0));
    QCOMPARE(form->assemblerCount(), std::size_t(0));
    QCOMPARE(openDescriptors().size(), before);
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::listenOnTakenPort_data() {
    QTest::addColumn<bool>("atStart");
    QTest::newRow("Listen command") << false;
    QTest::newRow("ListenOnStart") << true;
}

void TestMainWindow::listenOnTakenPort() {
    QFETCH(bool, atStart);
    // Holds a port for the whole first half of the test, so the form's attempt to bind the same
    // one must fail.
    TLoopbackListener blocker(1);
    QVERIFY(blocker.listening());
    if (atStart)
        writeSettings("[General]\nListenOnStart=1\n");
    // With ListenOnStart the attempt, and with it the box, happens inside this constructor.
    TVellumarkForm form("127.0.0.1", blocker.port());
    QAction* listen = action(form, "Listen1");
    if (!atStart) {
        // Without that setting, creating the form must not touch the port; the error may come only
        // from the command.
        QVERIFY(m_errors.isEmpty());
        listen->trigger();
    }
    // The text is built from the platform's own message and number for a taken port; on Linux the
    // number is 98.
    const QString expected = QStringLiteral("Windows socket error: %1 (%2), on API 'bind'")
                                 .arg(QString::fromLocal8Bit(std::strerror(EADDRINUSE)))
                                 .arg(EADDRINUSE);
    QCOMPARE(m_errors, QStringList({expected}));
    // The menu mark follows the real state: a Listen that failed must not stay checked, or the
    // next click would switch off instead of trying again.
    QVERIFY(!listen->isChecked());
    QVERIFY(!form.listener().isActive());
    const QString notListening =
        QStringLiteral("Not listening. File > Listen receives reports on port %1.").arg(blocker.port());
    QCOMPARE(form.errorView()->emptyHint(), notListening);

    // The next Listen tries again.
    blocker.close();
    listen->trigger();
    QVERIFY(listen->isChecked());
    QVERIFY(form.listener().isActive());
    QCOMPARE(form.listener().localPort(), blocker.port());
    QCOMPARE(form.errorView()->emptyHint(),
             QStringLiteral("Listening on port %1. Reports appear here.").arg(blocker.port()));
    // This third trigger switches listening off again, and the hint has to go back to its first
    // wording.
    listen->trigger();
    QCOMPARE(form.errorView()->emptyHint(), notListening);
    // Still the one box of the failed attempt; the successful start and the stop added none.
    QCOMPARE(m_errors.size(), 1);
}

void TestMainWindow::startupSettings_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("onTop");
    QTest::addColumn<bool>("errorsRed");
    // The defaults: not listening, not on top, errors red. An empty text means that no file is
    // written at all.
    QTest::newRow("no settings file") << QByteArray() << false << false << true;
    QTest::newRow("stay on top, errors not red")
        << QByteArray("[General]\nErrorsRed=0\nListenOnStart=0\nStayOnTop=1\n") << false << true << false;
    // The program's own port is tried in tst_ownport, in a network namespace of its own.
    QTest::newRow("listen on start") << QByteArray("[General]\nListenOnStart=1\n") << true << false << true;
}

void TestMainWindow::startupSettings() {
    QFETCH(QByteArray, ini);
    QFETCH(bool, listening);
    QFETCH(bool, onTop);
    QFETCH(bool, errorsRed);
    // Has to come before the form, whose constructor applies the settings.
    if (!ini.isEmpty())
        writeSettings(ini);
    TVellumarkForm form("127.0.0.1", 0);
    QCOMPARE(m_errors, QStringList());
    QCOMPARE(form.listener().isActive(), listening);
    QCOMPARE(action(form, "Listen1")->isChecked(), listening);
    QCOMPARE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
    QCOMPARE(form.errorModel().errorsRed(), errorsRed);
    // Only a listening window can receive a report, so the row's colour is checked just for that
    // case.
    if (listening) {
        TClient client(form.listener().localPort());
        QVERIFY(client.send(readSample("fatal_in_function.txt")));
        QVERIFY(waitUntil([&] { return form.errorModel().rowCount() == 1; }, kWaitMs));
        const QModelIndex row = form.errorModel().index(0);
        QCOMPARE(row.data().toString(),
                 QStringLiteral("[Error] /home/www/scripts/fatal_in_function.php3 (3):Call to unsupported or "
                                "undefined function no_such_function()"));
        QCOMPARE(row.data(Qt::ForegroundRole).isValid(), errorsRed);
    }
}

void TestMainWindow::listenOffKeepsOpenConnection() {
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->listener().localPort();
    const std::vector<std::string> lines = linesOf(readSample("nested_warning.txt"));
    QAction* listen = action(*form, "Listen1");

    TClient sender(port);
    // The first three lines leave an entry open, so switching off happens in the middle of a
    // report.
    QVERIFY(sender.send(lines[0] + lines[1] + lines[2]));
    QVERIFY(waitUntil([&] { return form->assemblerCount() == 1; }, kWaitMs));
    // An assembler exists as soon as the connection is taken; the pause gives the lines already
    // sent time to be read.
    runFor(50);

    // Switched off between two lines: the sender's connection stays open.
    listen->trigger();
    QVERIFY(!listen->isChecked());
    QVERIFY(!form->listener().isActive());
    // The two counts part here: the assembler, and with it the half-read report, is dropped at
    // once, while the socket stays with the listener. The sender therefore sees no broken
    // connection.
    QCOMPARE(form->assemblerCount(), std::size_t(0));
    QCOMPARE(form->listener().connectionCount(), std::size_t(1));
    for (std::size_t i = 3; i < lines.size(); ++i)
        QVERIFY(sender.send(lines[i]));
    // That nothing happens cannot be waited for as a condition, so the window gets a fixed time in
    // which a wrong row would appear.
    runFor(100);
    QVERIFY(!sender.peerClosed());
    QCOMPARE(form->errorModel().rowCount(), 0);

    // Listening again takes new connections; the old one stays dropped.
    listen->trigger();
    QVERIFY(form->listener().isActive());
    // A complete report on the old connection. It must be ignored even though listening is on
    // again.
    QVERIFY(sender.send(readSample("toplevel.txt")));
    TClient fresh(form->listener().localPort());
    QVERIFY(fresh.send(readSample("parse_error.txt")));
    fresh.close();
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }, kWaitMs));
    // The expected row has come; the extra time would let a row from the old connection follow it
    // and break the count.
    runFor(100);
    QCOMPARE(form->errorModel().rowCount(), 1);
    QCOMPARE(form->errorModel().index(0).data().toString(),
             QStringLiteral("[Parse] /home/www/scripts/parse_error.php3 (3):parse error"));
    QVERIFY(!sender.peerClosed());

    // It ends when the sender closes it.
    sender.close();
    // The listener keeps reading the end of the dropped connection, so its count falls when the
    // sender closes and no descriptor stays behind.
    QVERIFY(waitUntil([&] { return form->listener().connectionCount() == 0; }, kWaitMs));
    QCOMPARE(form->errorModel().rowCount(), 1);
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::placementAndStoredGeometry_data() {
    QTest::addColumn<int>("style");
    QTest::addColumn<QRect>("stored");
    const QRect stored(130, 90, 510, 333);
    QTest::newRow("0 screen centre") << 0 << stored;
    QTest::newRow("1 last position") << 1 << stored;
    // Smaller than the menu bar, the status bar and the filter bar ask for.
    QTest::newRow("1 last position, a small size") << 1 << QRect(100, 100, 80, 60);
    QTest::newRow("2 bottom of screen") << 2 << stored;
    // Values other than 1 and 2 take the same branch as 0: the designed size, not the stored
    // rectangle.
    QTest::newRow("3") << 3 << stored;
    QTest::newRow("-1") << -1 << stored;
}

void TestMainWindow::placementAndStoredGeometry() {
    QFETCH(int, style);
    QFETCH(QRect, stored);
    // The height comes before the width in this text, so the fourth argument is the height.
    // Swapping the two would store a 333 by 510 window.
    writeSettings(QStringLiteral("[Position]\nStyle=%1\nLastX=%2\nLastY=%3\nLastHeight=%4\nLastWidth=%5\n")
                      .arg(style)
                      .arg(stored.x())
                      .arg(stored.y())
                      .arg(stored.height())
                      .arg(stored.width())
                      .toLatin1());
    // The full screen is used, not the part left free by panels, because the strip is measured
    // from the real bottom edge.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QRect frame;
    {
        TVellumarkForm form("127.0.0.1", 0);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The window may be framed and placed again after it is exposed, so its frame is read only
        // after a short run of the event loop.
        runFor(50);
        frame = form.frameGeometry();
        // The offscreen platform frames its windows, so a wrong outer/inner sum shows here.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            QVERIFY(form.frameGeometry() != form.geometry());
        if (style == 1) {
            // Also holds for the 80 by 60 row: the minimum sizes of the bars must not enlarge a
            // window whose size was stored.
            QCOMPARE(frame, stored);
        } else if (style == 2) {
            // The strip's outer top is 188 px above the bottom edge and its frame spans the full
            // width of the screen.
            QCOMPARE(frame, QRect(screen.left(), screen.bottom() + 1 - kStripTopGap, screen.width(), 160));
        } else {
            QCOMPARE(frame.size(), QSize(620, 426)); // the designed size, where the window system put it
            QVERIFY(frame != stored);
        }
        // Closing is what writes the geometry, so the frame has to be read before it.
        QVERIFY(form.close());
    }
    QVERIFY(m_errors.isEmpty());
    // Every close stores the outer frame, whatever the style; restoring it does not grow it.
    const TSettings after = storedSettings();
    // With style 1 this closes the circle: the frame equals what was stored before, so opening and
    // closing repeatedly does not make the window creep or grow.
    QCOMPARE(QRect(after.LastX, after.LastY, after.LastWidth, after.LastHeight), frame);
    // Even a value such as -1 has to survive unchanged; closing writes the position without
    // correcting the style.
    QCOMPARE(after.PositionStyle, style);
}

void TestMainWindow::closeWhenGeometryCannotBeStored() {
    // The settings folder cannot be made: its parent is a regular file.
    const QString blocker = m_config->filePath(QStringLiteral("not-a-folder"));
    {
        // Opened and closed in a block of its own, so the file exists on disk before the
        // environment points at it.
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Set before the form is made, so that the path tried at closing leads through a regular file.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker));
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    {
        TClient client(form->listener().localPort());
        QVERIFY(client.send(readSample("toplevel.txt")));
        QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }, kWaitMs));
    }
    // A failed store must not keep the window open: it reports one box and closes all the same.
    action(*form, "Exit1")->trigger();
    QVERIFY(!form->isVisible());
    QCOMPARE(m_errors.size(), 1);
    QCOMPARE(m_errors.first(), QStringLiteral("Unable to write to ") + settingsPath() + '.');
    // Closing also empties the list, so neither the core nor the view keeps entries of a window
    // that has gone.
    QCOMPARE(form->errorList().count(), std::size_t(0));
    QCOMPARE(form->errorModel().rowCount(), 0);
    // Listening and the connections ended with the window.
    QVERIFY(!form->listener().isActive());
    QCOMPARE(form->listener().connectionCount(), std::size_t(0));
}

void TestMainWindow::splitterDrag_data() {
    QTest::addColumn<int>("paneTarget"); // the pane width the mouse is released at
    QTest::addColumn<bool>("escape");
    QTest::addColumn<int>("paneWidth");
    QTest::newRow("wider") << 300 << false << 300;
    QTest::newRow("narrower") << 100 << false << 100;
    QTest::newRow("31 keeps it open") << 31 << false << 31;
    // Together with the row above this fixes the limit: 31 px is still a pane, while 30 px or less
    // snaps shut to 0.
    QTest::newRow("30 closes it") << 30 << false << 0;
    QTest::newRow("5 closes it") << 5 << false << 0;
    // The negative number stands for "all but 30", since the total width is known only once the
    // window is shown. The target lies far beyond the left edge, so the limit on the list's side
    // applies.
    QTest::newRow("the list keeps 30") << 10000 << false << -30;
    // The release that follows Esc must not apply the drag, so the pane keeps its first width.
    QTest::newRow("Esc cancels") << 100 << true << 192;
}

void TestMainWindow::splitterDrag() {
    QFETCH(int, paneTarget);
    QFETCH(bool, escape);
    QFETCH(int, paneWidth);
    TVellumarkForm form("127.0.0.1", 0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    TSplitter* splitter = form.splitter();
    // QSplitter's handle 0 is never visible; handle 1 is the one between the list and the pane.
    QSplitterHandle* handle = splitter->handle(1);
    // The width that both sides share, without the handle, so the two sizes always add up to it.
    const int total = splitter->width() - splitter->handleWidth();
    QCOMPARE(splitter->sizes().at(1), 192);
    if (paneWidth < 0)
        paneWidth = total - 30;

    const int y = handle->height() / 2;
    QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(1, y));
    // A pane of width w needs the handle at total - w. Subtracting handle->x() turns that into the
    // handle's own coordinates, and the 1 is where the press gripped it. With a total of 600 the
    // handle is at 408; a target of 100 gives 600 - 100 - 408 + 1 = 93, a move of 92 px, which is
    // 192 - 100.
    const int targetX = total - paneTarget - handle->x() + 1;
    QTest::mouseMove(handle, QPoint(targetX, y));
    // Only the line moves while dragging.
    QCOMPARE(splitter->sizes().at(1), 192);
    if (escape)
        QTest::keyClick(handle, Qt::Key_Escape);
    // The handle has not moved during the drag, so the same point in its coordinates is still
    // right for the release.
    QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(targetX, y));
    QCOMPARE(splitter->sizes().at(1), paneWidth);
    QCOMPARE(splitter->sizes().at(0), total - paneWidth);
    // A closed pane is moved out of the splitter's sight; an open one has the width given.
    if (paneWidth == 0)
        QVERIFY(!splitter->rect().intersects(form.callStackPane()->geometry()));
    else
        QCOMPARE(form.callStackPane()->width(), paneWidth);
}

void TestMainWindow::splitterKeepsPaneWidthOnResize() {
    TVellumarkForm form("127.0.0.1", 0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const int list = form.errorView()->width();
    form.resize(form.width() + 150, form.height());
    // The layout may follow later than resize(), so the list's width is waited for; the pane is
    // compared only after that.
    QVERIFY(waitUntil([&] { return form.errorView()->width() == list + 150; }, kWaitMs));
    QCOMPARE(form.callStackPane()->width(), 192);
    // Counted from the width already enlarged by 150, so the list ends 150 px below where it
    // started. The pane gives up nothing in either direction.
    form.resize(form.width() - 300, form.height());
    QVERIFY(waitUntil([&] { return form.errorView()->width() == list - 150; }, kWaitMs));
    QCOMPARE(form.callStackPane()->width(), 192);
}

void TestMainWindow::fullList() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // All but one row taken already.
    const TErrorDetails filler{.ErrorType = "Notice"};
    form->listener().call([&](TTraceListener&) {
        // Stops one short of the limit, which leaves room for exactly one more entry.
        for (std::size_t i = 0; i + 1 < kMaxListRows; ++i)
            form->errorList().finish(filler);
    });
    form->errorModel().flush();

    // The box sees a view that agrees with the list.
    QList<int> rowsAtBox;
    // Replaces the usual recorder to note the row count at the very moment of the box; a check
    // made later could not tell whether the rows had been flushed before it.
    TErrorBox::setRecorder([&](const QString& text) {
        m_errors << text;
        rowsAtBox << form->errorModel().rowCount();
    });
    // The first report takes the last free row, and the second is the one that no longer fits.
    const std::string two = readSample("toplevel.txt") + readSample("parse_error.txt");
    TClient client(form->listener().localPort());
    QVERIFY(client.send(two));
    QVERIFY(waitUntil([&] { return !m_errors.isEmpty(); }, 20000));
    // Puts the usual recorder back. The one above refers to local variables and must not outlive
    // this test.
    recordErrorBoxes(m_errors);
    QCOMPARE(m_errors, QStringList({"Unable to insert a line."}));
    QCOMPARE(rowsAtBox, QList<int>({int(kMaxListRows)}));
    QCOMPARE(form->errorList().count(), kMaxListRows);
    // The last entry is the first of the two reports, so the refused one has not overwritten it.
    QCOMPARE(form->errorList().entry(kMaxListRows - 1).ErrorType, std::string_view("Warning"));
    QCOMPARE(form->errorView()->currentIndex().row(), int(kMaxListRows) - 1);

    // After New log the same connection reports again.
    action(*form, "Newlog1")->trigger();
    QCOMPARE(form->errorModel().rowCount(), 0);
    // The connection was not dropped when the list was full; once the list is empty it delivers
    // both reports again.
    QVERIFY(client.send(two));
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 2; }, kWaitMs));
    QCOMPARE(m_errors.size(), 1);
}

void TestMainWindow::aboutAndOptions() {
    TVellumarkForm form("127.0.0.1", 0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
    QWidget* parent = nullptr;
    onNextModal([&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        QVERIFY(box);
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        parent = box->parentWidget();
        // A style may put a mnemonic mark into the standard button's caption, so it is removed
        // before comparing.
        for (QAbstractButton* button : box->buttons())
            buttons << button->text().remove(QLatin1Char('&'));
        // Esc has to close the box, or trigger() below would not return.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    action(form, "AboutVellumark1")->trigger();
    QCOMPARE(title, QStringLiteral("Information"));
    QCOMPARE(icon, QMessageBox::Information);
    QCOMPARE(buttons, QStringList({"OK"}));
    QCOMPARE(parent, &form);
    const QStringList lines = text.split(QLatin1Char('\n'));
    // Three lines: the name with its version, an empty one, and a last one that only has to say
    // something.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("Vellumark v1.0"));
    QCOMPARE(lines.at(1), QString());
    QVERIFY(!lines.at(2).isEmpty());

    // Options shows the dialog it was given, modally; without one it does nothing.
    action(form, "Options1")->trigger();
    // Declared after the form, so it is destroyed first and leaves its parent's list of children.
    // In the other order the form would try to delete an object on the stack.
    QDialog options(&form);
    form.setOptionsDialog(&options);
    bool shown = false;
    onNextModal([&](QWidget* modal) {
        // Compares the address, so a different dialog opened by the command would not pass.
        shown = modal == &options;
        options.reject();
    });
    action(form, "Options1")->trigger();
    QVERIFY(shown);
    QVERIFY(m_errors.isEmpty());
}

void TestMainWindow::boxesCentredOnTheScreen_data() {
    QTest::addColumn<QString>("box");
    QTest::newRow("port in use at start") << "listen";
    QTest::newRow("settings not stored at start") << "store";
    QTest::newRow("About box over a window off the centre") << "about";
}

void TestMainWindow::boxesCentredOnTheScreen() {
    QFETCH(QString, box);
    // The real boxes, not the recorder.
    TErrorBox::setRecorder(nullptr);
    QRect frame;
    QString text;
    // Installed before the form exists, because in the "listen" case the box opens inside the
    // form's constructor.
    onNextModal([&](QWidget* modal) {
        // Measured once the frame has come to rest; right after showing, a window manager may
        // still add a frame or move the box.
        frame = settledFrame(*modal);
        if (auto* shown = qobject_cast<QMessageBox*>(modal))
            text = shown->text();
    });

    TLoopbackListener blocker(1);
    QVERIFY(blocker.listening());
    QTemporaryDir interpreter;
    QVERIFY(interpreter.isValid());
    if (box == QLatin1String("listen"))
        writeSettings("[General]\nListenOnStart=1\n");
    // Neither box has a main window on the screen to open over: the window is being made.
    TVellumarkForm form("127.0.0.1", blocker.port());
    if (box == QLatin1String("store")) {
        // The dialog stores its defaults at its creation, into a folder that cannot be made.
        QVERIFY(
            writeFile(interpreter.filePath(QStringLiteral("php3.ini")), "[Debugger]\ndebugger.port=80\n"));
        QVERIFY(writeFile(m_config->filePath(QStringLiteral("plain")), "a regular file"));
        // Changed only after the form has been made, so the failing store belongs to the options
        // dialog and not to the form.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config->filePath(QStringLiteral("plain"))));
        Settings.PositionStyle = -1;
        // Creating the dialog is enough to bring up the box; it is neither shown nor run here.
        TfrmOptions options(&form, interpreter.path().toStdString());
    }
    if (box == QLatin1String("about")) {
        // Small and in the upper left corner, so a box centred on its parent window would land far
        // from the middle of the screen.
        form.setGeometry(10, 10, 300, 200);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        action(form, "AboutVellumark1")->trigger();
    }
    // The other tests rely on boxes being recorded, so the recorder is set again before the
    // checks, which may leave the function early.
    recordErrorBoxes(m_errors);
    // Shows that a box did appear; otherwise the comparison below would work on an empty frame.
    QVERIFY(!text.isEmpty());
    const QPoint offCentre = frame.center() - QGuiApplication::primaryScreen()->geometry().center();
    // Centres are whole pixels, so a box of odd or even size may be off by rounding. The limit is
    // on the sum of both distances: (1,1) passes and (2,1) does not.
    QVERIFY2(offCentre.manhattanLength() <= 2,
             qPrintable(QStringLiteral("%1: %2,%3").arg(text).arg(offCentre.x()).arg(offCentre.y())));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
