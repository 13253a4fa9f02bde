// Copy as the desktop sees it: the window on the xcb platform of an X server of its own (Xvfb,
// managed by openbox; run-on-xvfb starts both), the keys pressed and the row menu opened through
// the X server (xdotool), and the clipboard read by another X client (xclip), which asks the
// window for the selection while its event loop runs.

#include "support/Child.h"
#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// Every wait is bounded; the sanitizer builds run slowly on a busy machine.
constexpr int kWaitMs = 20000;

const QByteArray kUntouched = "untouched by the window";

// The file names are bytes: one in UTF-8, one in Latin-1 (not valid UTF-8), which the window
// shows as Latin-1. The notice's message holds a CR of its own.
const std::string kUtf8File = "/www/gr\xc3\xb6\xc3\x9f"
                              "e.php3";
const std::string kLatin1File = "/www/\xe9t\xe9.php3";
const std::string kReports = report("warning", "Division by zero", "/www/a.php3:3",
                                    {{"inner", "/www/a.php3:6"}, {"middle", "/www/a.php3:8"}}) +
                             report("notice", "Uninitialized variable\r (x)", "/www/b.php3:5") +
                             report("error", "Call to unsupported or undefined function nope()",
                                    kUtf8File + ":9", {{"broken", kUtf8File + ":12"}}) +
                             report("warning", "fopen(\"data\") failed", kLatin1File + ":4",
                                    {{"fopen", kLatin1File + ":4"}, {"load", kLatin1File + ":7"}});
constexpr std::size_t kEntries = 4;

// A short-lived X client on the test's display. While it runs, the event loop runs: it may be
// asking this process for the clipboard.
struct TRan {
    bool ok = false;
    QByteArray out;
    QString problem;
};

TRan run(const char* program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    TChild client({.argv = std::move(arguments)});
    TRan result;
    if (!client.started()) {
        result.problem = QString::fromStdString(client.problem());
        return result;
    }
    if (!waitUntil([&] { return client.exitStatus().has_value(); }, kWaitMs)) {
        result.problem = QStringLiteral("%1 did not end").arg(QLatin1String(program));
        return result;
    }
    result.ok = client.exitStatus() == 0;
    result.out = QByteArray::fromStdString(client.output());
    if (!result.ok)
        result.problem = QStringLiteral("%1 failed (exit status %2): %3")
                             .arg(QLatin1String(program))
                             .arg(*client.exitStatus())
                             .arg(QString::fromStdString(client.errors()));
    return result;
}

} // namespace

class TestDesktopCopy : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void ctrlCInTheList_data();
    void ctrlCInTheList();
    void ctrlCInTheCallStackPane_data();
    void ctrlCInTheCallStackPane();
    void rowMenu_data();
    void rowMenu();

private:
    // The clipboard as another client reads it (as UTF-8), nullopt when it cannot.
    std::optional<QByteArray> clipboard();
    // Another client owns the clipboard, with kUntouched on it.
    bool clipboardHeldElsewhere();
    // Keys pressed as a user presses them: through the X server, to the window with the focus.
    bool press(const char* keys);
    // Ctrl+C pressed so, Copy triggered once by it, and then the clipboard as another client reads it.
    std::optional<QByteArray> copiedWithCtrlC();
    // The action has been triggered `times` times since spy was made.
    bool triggered(QSignalSpy& spy, int times = 1);

    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
    std::unique_ptr<TVellumarkForm> m_form;
    std::unique_ptr<TChild> m_otherOwner;
};

void TestDesktopCopy::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    recordErrorBoxes(m_errors);
    useTemporaryConfigHome(m_config);
    m_form = listeningForm(m_errors);
    QVERIFY(m_form->listener().isActive());
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get(), kWaitMs));

    const QString sent = sendAndWait(*m_form, kReports, kEntries, m_errors, kWaitMs);
    QVERIFY2(sent.isEmpty(), qPrintable(sent));
}

void TestDesktopCopy::init() {
    // Every case starts with the window active and the clipboard in another client's hands.
    m_form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_form.get(), kWaitMs));
    QVERIFY(clipboardHeldElsewhere());
}

void TestDesktopCopy::cleanup() {
    m_form->rowMenu()->hide();
    m_otherOwner.reset();
    QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(QLatin1Char('|'))));
}

void TestDesktopCopy::cleanupTestCase() {
    m_form.reset();
    m_config.reset();
}

std::optional<QByteArray> TestDesktopCopy::clipboard() {
    const TRan read = run("xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
    if (!read.ok) {
        qWarning("%s", qPrintable(read.problem));
        return std::nullopt;
    }
    return read.out;
}

bool TestDesktopCopy::clipboardHeldElsewhere() {
    // xclip serves the selection in the foreground until it is killed.
    m_otherOwner = std::make_unique<TChild>(TChildSetup{
        .argv = {"xclip", "-i", "-selection", "clipboard", "-quiet"}, .input = kUntouched.toStdString()});
    if (!m_otherOwner->started()) {
        qWarning("%s", m_otherOwner->problem().c_str());
        return false;
    }
    // It owns the selection once it has read its input; until then another client reads the
    // previous owner's text, or nothing.
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        const TRan read = run("xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
        if (read.ok && read.out == kUntouched)
            return waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }, kWaitMs);
        runFor(20);
    }
    return false;
}

bool TestDesktopCopy::press(const char* keys) {
    const TRan pressed = run("xdotool", {"key", keys});
    if (!pressed.ok)
        qWarning("%s", qPrintable(pressed.problem));
    return pressed.ok;
}

std::optional<QByteArray> TestDesktopCopy::copiedWithCtrlC() {
    QSignalSpy copied(action(*m_form, "Copy1"), &QAction::triggered);
    if (!press("ctrl+c"))
        return std::nullopt;
    if (!triggered(copied)) {
        qWarning("Copy was triggered %d times, not once", int(copied.count()));
        return std::nullopt;
    }
    return clipboard();
}

bool TestDesktopCopy::triggered(QSignalSpy& spy, int times) {
    return waitUntil([&] { return spy.count() >= times; }, kWaitMs) && spy.count() == times;
}

// --- the cases -------------------------------------------------------------------------------

void TestDesktopCopy::ctrlCInTheList_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("read");
    QTest::newRow("with a stack") << 0
                                  << QByteArray("05/10/1999 19:22 [/www/a.php3, 3] - Division by zero\n"
                                                "inner (/www/a.php3 at line 6)\n"
                                                "middle (/www/a.php3 at line 8)");
    QTest::newRow("without a stack, a lone CR dropped")
        << 1 << QByteArray("05/10/1999 19:22 [/www/b.php3, 5] - Uninitialized variable (x)");
    QTest::newRow("a UTF-8 file name") << 2
                                       << QByteArray("05/10/1999 19:22 [/www/gr\xc3\xb6\xc3\x9f"
                                                     "e.php3, 9] - Call to unsupported or "
                                                     "undefined function nope()\n"
                                                     "broken (/www/gr\xc3\xb6\xc3\x9f"
                                                     "e.php3 at line 12)");
    QTest::newRow("a Latin-1 file name")
        << 3
        << QByteArray("05/10/1999 19:22 [/www/\xc3\xa9t\xc3\xa9.php3, 4] - fopen(\"data\") failed\n"
                      "fopen (/www/\xc3\xa9t\xc3\xa9.php3 at line 4)\n"
                      "load (/www/\xc3\xa9t\xc3\xa9.php3 at line 7)");
    QTest::newRow("nothing selected") << -1 << kUntouched;
}

void TestDesktopCopy::ctrlCInTheList() {
    QFETCH(int, row);
    if (row < 0)
        m_form->errorView()->selectionModel()->clear();
    else
        clickRow(*m_form, row);
    QCOMPARE(selectedRow(*m_form), row);
    m_form->errorView()->setFocus();
    const std::optional<QByteArray> read = copiedWithCtrlC();
    QVERIFY(read);
    QTEST(*read, "read");
    QCOMPARE(QGuiApplication::clipboard()->ownsClipboard(), row >= 0);
}

void TestDesktopCopy::ctrlCInTheCallStackPane_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("firstLine");
    QTest::addColumn<int>("lastLine");
    QTest::addColumn<QByteArray>("read");
    QTest::newRow("one line") << 0 << 1 << 1 << QByteArray("middle (/www/a.php3 at line 8)");
    QTest::newRow("two lines, a Latin-1 file name")
        << 3 << 0 << 1
        << QByteArray("fopen (/www/\xc3\xa9t\xc3\xa9.php3 at line 4)\n"
                      "load (/www/\xc3\xa9t\xc3\xa9.php3 at line 7)");
}

void TestDesktopCopy::ctrlCInTheCallStackPane() {
    QFETCH(int, row);
    QFETCH(int, firstLine);
    QFETCH(int, lastLine);
    clickRow(*m_form, row);
    QPlainTextEdit* pane = m_form->callStackPane();
    pane->setFocus();
    QTextCursor cursor(pane->document()->findBlockByNumber(firstLine));
    cursor.setPosition(pane->document()->findBlockByNumber(lastLine).position(), QTextCursor::KeepAnchor);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    pane->setTextCursor(cursor);
    QVERIFY(waitUntil([&] { return QApplication::focusWidget() == pane; }, kWaitMs));

    const std::optional<QByteArray> read = copiedWithCtrlC();
    QVERIFY(read);
    QTEST(*read, "read");
}

void TestDesktopCopy::rowMenu_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QByteArray>("read");
    QTest::newRow("file and line") << 2 << "f" << QByteArray("Copyfileandline1")
                                   << QByteArray("/www/gr\xc3\xb6\xc3\x9f"
                                                 "e.php3:9");
    QTest::newRow("file and line, a Latin-1 file name")
        << 3 << "f" << QByteArray("Copyfileandline1") << QByteArray("/www/\xc3\xa9t\xc3\xa9.php3:4");
    QTest::newRow("message") << 1 << "m" << QByteArray("Copymessage1")
                             << QByteArray("Uninitialized variable (x)");
    QTest::newRow("the entry") << 1 << "c" << QByteArray("Copy2")
                               << QByteArray(
                                      "05/10/1999 19:22 [/www/b.php3, 5] - Uninitialized variable (x)");
}

void TestDesktopCopy::rowMenu() {
    QFETCH(int, row);
    QFETCH(QString, key);
    QFETCH(QByteArray, item);
    // Another row is selected first: the right-click selects the row under the mouse.
    clickRow(*m_form, 0);
    TErrorListView* list = m_form->errorView();
    const QPoint at =
        list->viewport()->mapToGlobal(list->visualRect(m_form->errorModel().index(row)).center());
    // The server takes the move before the click; --sync would wait in vain when the pointer is
    // already there.
    const TRan rightClick =
        run("xdotool", {"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "3"});
    QVERIFY2(rightClick.ok, qPrintable(rightClick.problem));
    QMenu* menu = m_form->rowMenu();
    QVERIFY(waitUntil([&] { return menu->isVisible(); }, kWaitMs));
    QCOMPARE(selectedRow(*m_form), row);

    // The item's mnemonic, pressed in the open menu.
    QSignalSpy chosen(action(*m_form, item.constData()), &QAction::triggered);
    QVERIFY(press(qPrintable(key)));
    QVERIFY(triggered(chosen));
    QVERIFY(waitUntil([&] { return !menu->isVisible(); }, kWaitMs));
    const std::optional<QByteArray> read = clipboard();
    QVERIFY(read);
    QTEST(*read, "read");
}

// Only on the display that run-on-xvfb made for this program: never the user's.
int main(int argc, char** argv) {
    const QByteArray display = qgetenv("VELLUMARK_TEST_DISPLAY");
    if (display.isEmpty() || display != qgetenv("DISPLAY")) {
        std::fprintf(stderr, "%s: run it through tests/app/desktop/run-on-xvfb, on an X server of its own\n",
                     argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    TestDesktopCopy test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopcopy.moc"
