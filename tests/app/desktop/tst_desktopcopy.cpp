// Copy as the desktop sees it: the window on the xcb platform of an X server of its own (Xvfb,
// managed by openbox; run-on-xvfb starts both), the keys pressed and the row menu opened through
// the X server (xdotool), and the clipboard read by another X client (xclip), which asks the
// window for the selection while its event loop runs.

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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// Every wait is bounded; the sanitizer builds run slowly on a busy machine.
constexpr int kWaitMs = 20000;

const QByteArray kUntouched = "untouched by the window";

using Frames = std::vector<std::pair<std::string, std::string>>; // function, FILE:LINE

std::string report(const std::string& kind, const std::string& message, const std::string& place,
                   const Frames& frames = {}) {
    std::string out =
        traceLine("start: " + kind) + traceLine("message: " + message) + traceLine("location: " + place);
    if (!frames.empty())
        out += traceLine("frames: " + std::to_string(frames.size()));
    for (const auto& [function, at] : frames)
        out += traceLine("function: " + function) + traceLine("location: " + at);
    return out + traceLine("end: " + kind);
}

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

// Another X client on the test's display, started with posix_spawnp rather than QProcess: Qt
// starts its children vfork-style, and the child then runs in this process's memory long enough
// to leave ThreadSanitizer's state for the main thread changed (it stops seeing that thread's
// locks and joins, and reports races that are none). posix_spawn is one ThreadSanitizer follows.
class XClient {
public:
    XClient(const char* program, std::vector<std::string> arguments, const QByteArray& input)
        : m_name(program) {
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The child's standard input, output and error; this end reads without blocking.
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            m_problem = std::string("pipe: ") + std::strerror(errno);
            for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                if (fd >= 0)
                    ::close(fd);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        const int spawned = ::posix_spawnp(&m_pid, program, &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_out = out[0];
        m_err = err[0];
        ::fcntl(m_out, F_SETFL, O_NONBLOCK);
        ::fcntl(m_err, F_SETFL, O_NONBLOCK);
        if (spawned != 0) {
            m_pid = -1;
            m_problem = m_name + " did not start: " + std::strerror(spawned);
        } else if (::write(in[1], input.constData(), static_cast<std::size_t>(input.size())) !=
                   static_cast<ssize_t>(input.size())) {
            // The input is short: the pipe takes it whole.
            m_problem = "writing to " + m_name + ": " + std::strerror(errno);
        }
        ::close(in[1]);
    }
    ~XClient() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (const int fd : {m_out, m_err})
            if (fd >= 0)
                ::close(fd);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool started() const { return m_pid > 0 && m_problem.empty(); }
    const std::string& problem() const { return m_problem; }
    const QByteArray& output() const { return m_output; }

    // Waits, running the event loop, until the client has ended; true when it succeeded.
    bool finish() {
        if (!started())
            return false;
        int status = 0;
        bool ended = false;
        waitUntil(
            [&] {
                drain();
                ended = ended || ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                return ended;
            },
            kWaitMs);
        if (!ended) {
            m_problem = m_name + " did not end";
            return false;
        }
        m_pid = -1;
        drain();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            m_problem =
                m_name + " failed (wait status " + std::to_string(status) + "): " + m_errors.toStdString();
            return false;
        }
        return true;
    }

    // Takes in what the client wrote so far, so that a long-running one never blocks on a full pipe.
    void drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0)
            m_output.append(buffer, n);
        while ((n = ::read(m_err, buffer, sizeof buffer)) > 0)
            m_errors.append(buffer, n);
    }

private:
    std::string m_name;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_problem;
    QByteArray m_output;
    QByteArray m_errors;
};

// A short-lived X client. While it runs, the event loop runs: it may be asking this process for
// the clipboard.
struct Ran {
    bool ok = false;
    QByteArray out;
    QString problem;
};

Ran run(const char* program, std::vector<std::string> arguments) {
    XClient client(program, std::move(arguments), {});
    Ran result;
    result.ok = client.finish();
    result.out = client.output();
    result.problem = QString::fromStdString(client.problem());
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
    // The action has been triggered `times` times since spy was made.
    bool triggered(QSignalSpy& spy, int times = 1);
    void click(int row);
    int selectedRow() const;

    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
    std::unique_ptr<TVellumarkForm> m_form;
    std::unique_ptr<XClient> m_otherOwner;
};

void TestDesktopCopy::initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    recordErrorBoxes(m_errors);
    useTemporaryConfigHome(m_config);
    m_form = listeningForm(m_errors);
    QVERIFY(m_form->listener().isActive());
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get(), kWaitMs));

    Client client(m_form->listener().localPort());
    QVERIFY(client.connected());
    QVERIFY(sendServing(client, kReports));
    QVERIFY2(waitUntil([&] { return m_form->errorModel().entryCount() == kEntries; }, kWaitMs),
             qPrintable(m_errors.join(QLatin1Char('|'))));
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
    if (m_otherOwner)
        m_otherOwner->drain(); // xclip notes each request it serves
    const Ran read = run("xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
    if (!read.ok) {
        qWarning("%s", qPrintable(read.problem));
        return std::nullopt;
    }
    return read.out;
}

bool TestDesktopCopy::clipboardHeldElsewhere() {
    // xclip serves the selection in the foreground until it is killed.
    m_otherOwner = std::make_unique<XClient>(
        "xclip", std::vector<std::string>{"-i", "-selection", "clipboard", "-quiet"}, kUntouched);
    if (!m_otherOwner->started()) {
        qWarning("%s", m_otherOwner->problem().c_str());
        return false;
    }
    // It owns the selection once it has read its input; until then another client reads the
    // previous owner's text, or nothing.
    const QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        const Ran read = run("xclip", {"-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
        if (read.ok && read.out == kUntouched)
            return waitUntil([] { return !QGuiApplication::clipboard()->ownsClipboard(); }, kWaitMs);
        runFor(20);
    }
    return false;
}

bool TestDesktopCopy::press(const char* keys) {
    const Ran pressed = run("xdotool", {"key", keys});
    if (!pressed.ok)
        qWarning("%s", qPrintable(pressed.problem));
    return pressed.ok;
}

bool TestDesktopCopy::triggered(QSignalSpy& spy, int times) {
    return waitUntil([&] { return spy.count() >= times; }, kWaitMs) && spy.count() == times;
}

void TestDesktopCopy::click(int row) {
    TErrorListView* list = m_form->errorView();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(m_form->errorModel().index(row)).center());
}

int TestDesktopCopy::selectedRow() const {
    const QModelIndexList selected = m_form->errorView()->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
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
        click(row);
    QCOMPARE(selectedRow(), row);
    m_form->errorView()->setFocus();
    QSignalSpy copied(action(*m_form, "Copy1"), &QAction::triggered);
    QVERIFY(press("ctrl+c"));
    QVERIFY(triggered(copied));
    const std::optional<QByteArray> read = clipboard();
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
    click(row);
    QPlainTextEdit* pane = m_form->callStackPane();
    pane->setFocus();
    QTextCursor cursor(pane->document()->findBlockByNumber(firstLine));
    cursor.setPosition(pane->document()->findBlockByNumber(lastLine).position(), QTextCursor::KeepAnchor);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    pane->setTextCursor(cursor);
    QVERIFY(QTest::qWaitFor([&] { return QApplication::focusWidget() == pane; }, kWaitMs));

    QSignalSpy copied(action(*m_form, "Copy1"), &QAction::triggered);
    QVERIFY(press("ctrl+c"));
    QVERIFY(triggered(copied));
    const std::optional<QByteArray> read = clipboard();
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
    click(0);
    TErrorListView* list = m_form->errorView();
    const QPoint at =
        list->viewport()->mapToGlobal(list->visualRect(m_form->errorModel().index(row)).center());
    // The server takes the move before the click; --sync would wait in vain when the pointer is
    // already there.
    const Ran rightClick =
        run("xdotool", {"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "3"});
    QVERIFY2(rightClick.ok, qPrintable(rightClick.problem));
    QMenu* menu = m_form->rowMenu();
    QVERIFY(QTest::qWaitFor([&] { return menu->isVisible(); }, kWaitMs));
    QCOMPARE(selectedRow(), row);

    // The item's mnemonic, pressed in the open menu.
    QSignalSpy chosen(action(*m_form, item.constData()), &QAction::triggered);
    QVERIFY(press(qPrintable(key)));
    QVERIFY(triggered(chosen));
    QVERIFY(QTest::qWaitFor([&] { return !menu->isVisible(); }, kWaitMs));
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
