/*
 * Tests the pane that shows the source around a reported line, first by itself and then in the
 * main window. The tests of the pane alone hand it made-up windows of lines and check its text,
 * mark, header and scroll position. Those in the main window build a TSourceFixture, which stores
 * a folder mapping before it creates the form; entries then arrive, a click chooses a place, a
 * reader fetches the file on another thread, and the test waits for the pane to show the result.
 * TReads is shared with those readers and lets a test count reads or hold one back.
 */
#include "support/Files.h"
#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"
#include "app/Options.h"
#include "app/SourcePane.h"
#include "common/PeerAddress.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QWindow>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sys/stat.h>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// Makes the lines first to last, both included. The text of each line is its number in the file,
// so a test can tell from the text alone whether the pane picked the right block.
TSourceWindow numberedWindow(std::uint64_t first, std::uint64_t last) {
    TSourceWindow window;
    window.firstLine = first;
    for (std::uint64_t n = first; n <= last; ++n)
        window.lines.push_back("line " + std::to_string(n));
    // The pane expects one flag for each line, so cut must be as long as lines.
    window.cut.assign(window.lines.size(), false);
    return window;
}

// The number of the line in the middle of the pane's view.
std::uint64_t middleLine(const TSourcePane& pane) {
    QPlainTextEdit* text = pane.text();
    const QPoint middle(10, text->viewport()->height() / 2);
    return pane.text()->firstLineNumber() +
           static_cast<std::uint64_t>(text->cursorForPosition(middle).blockNumber());
}

// An upper limit, as a wait ends as soon as its condition holds. It is shorter than the 20 seconds
// for which a reader can be held, so a held read cannot end by itself during a single wait.
constexpr int kWaitMs = 10000;

// A file of lines "line 1", "line 2", ...
void writeNumbered(const std::string& path, int lines) {
    // Each line ends with a newline, and none follows the last one, so 88 lines written count as
    // 88. The file is closed, and so complete, when the function returns.
    std::ofstream out(path);
    for (int n = 1; n <= lines; ++n)
        out << "line " << n << "\n";
}

// An editor that writes the arguments it was started with, each ended by a NUL, to $RECORD_TO.
const char kRecorder[] = "#!/bin/sh\n"
                         "printf '%s\\0' \"$@\" > \"$RECORD_TO.part\"\n"
                         "mv \"$RECORD_TO.part\" \"$RECORD_TO\"\n";

// What the window's readers were asked to look at, and a file they hold back until released.
struct TReads {
    // Guards paths, which readers on several threads may fill at the same time.
    std::mutex mutex;
    std::set<std::string> paths;
    // Atomic, because the tests read it on their own thread while readers raise it.
    std::atomic<int> count{0};
    // The end of the path to hold back; empty holds none. Readers look at it without the lock, so
    // a test sets it before it causes the first read.
    std::string held;
    std::atomic<bool> released{false};
};

// The window on loopback with a source tree: /var/www is mapped to the folder www, which holds
// cart.php3 (200 lines) and lib.php3 (50 lines).
class TSourceFixture {
public:
    // The order matters: the files and the settings must be there before the form is made, so that
    // it starts with the mapping. extraIni follows the [Source] section and can open a section of
    // its own. errors is kept by reference and must outlive the fixture.
    TSourceFixture(const QStringList& errors, const std::string& extraIni = {}) : m_errors(errors) {
        std::filesystem::create_directories(www());
        writeNumbered(www() + "/cart.php3", 200);
        writeNumbered(www() + "/lib.php3", 50);
        writeSettings(
            QByteArray::fromStdString("[Source]\nServer1=/var/www\nLocal1=" + www() + "\n" + extraIni));
        form = listeningForm(errors);
        // viewSourceTogglesTheDock calculates with this height of 600 pixels.
        form->resize(800, 600);
        form->show();
        // Runs on the reader's thread before the file is read. It holds its own share of the
        // TReads object, so the object stays valid for a reader that ends after the fixture is
        // gone.
        form->setBeforeSourceRead([reads = reads](const std::string& path) {
            {
                // The lock covers just the insertion. Kept during the wait below, it would also
                // stop the readers of other files, and dropsAStaleRead needs those to go on.
                const std::lock_guard lock(reads->mutex);
                reads->paths.insert(path);
            }
            ++reads->count;
            // Polls every 5 milliseconds until the test releases the read, and gives up after 20
            // seconds so that a failed test cannot hang for good.
            if (!reads->held.empty() && path.ends_with(reads->held)) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!reads->released && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Lets a held reader go before the members are destroyed, so that closing the form does not
    // have to sit out the 20 seconds.
    ~TSourceFixture() { reads->released = true; }

    std::string www() const { return m_folder.file("www"); }
    QString local(const std::string& name) const { return QString::fromStdString(www() + "/" + name); }
    std::string file(const std::string& name) const { return m_folder.file(name); }
    // Sends the reports; empty when they arrived.
    QString send(const std::string& stream, std::size_t entries) {
        // entries is the total the list should then hold, not the number sent now:
        // followsTheUsersChoiceOnly sends two reports with 2 and one more with 3.
        return sendAndWait(*form, stream, entries, m_errors);
    }
    // Whether the pane came to show file at line.
    bool shows(const QString& file, std::uint64_t line) {
        // qWaitFor keeps the event loop running, which is what lets a reader's result reach the
        // pane. File and line must match together, since two places often share a file.
        return QTest::qWaitFor(
            [&] {
                return form->sourcePane()->shownFile() == file && form->sourcePane()->shownLine() == line;
            },
            kWaitMs);
    }
    bool says(const QString& text) {
        // Compares the whole text, so source lines left beside a message would make it fail.
        return QTest::qWaitFor([&] { return paneText() == text; }, kWaitMs);
    }
    QString paneText() const { return form->sourcePane()->text()->toPlainText(); }
    // Clicks the line of the call-stack pane that begins with prefix.
    void clickFrame(const QString& prefix, bool twice = false) {
        QPlainTextEdit* stack = form->callStackPane();
        // Takes the first line that matches. If there is none the test is marked as failed,
        // instead of going on as though something had been clicked.
        for (QTextBlock b = stack->document()->begin(); b.isValid(); b = b.next()) {
            if (!b.text().startsWith(prefix))
                continue;
            QTextCursor cursor(b);
            // cursorRect is the thin caret before the first character, in the viewport's
            // coordinates; 4 pixels to the right the point lies on the text itself.
            const QPoint at = stack->cursorRect(cursor).center() + QPoint(4, 0);
            if (twice)
                QTest::mouseDClick(stack->viewport(), Qt::LeftButton, {}, at);
            else
                QTest::mouseClick(stack->viewport(), Qt::LeftButton, {}, at);
            return;
        }
        QFAIL(qPrintable(QStringLiteral("no frame line ") + prefix));
    }

    std::shared_ptr<TReads> reads = std::make_shared<TReads>();
    std::unique_ptr<TVellumarkForm> form;

private:
    const QStringList& m_errors;
    TTempFolder m_folder;
};

// A recorded editor start: the arguments, once the editor has written them.
QStringList takeRecord(const QString& record) {
    // The recorder writes to a .part file and then renames it, so once the record exists it is
    // complete. The texts in brackets returned on failure turn up in the caller's failed
    // comparison.
    if (!QTest::qWaitFor([&] { return QFile::exists(record); }, kWaitMs))
        return {QStringLiteral("(nothing recorded)")};
    QFile f(record);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("(unreadable)")};
    const QByteArray bytes = f.readAll();
    // Without this the next call would find the old record at once and take it for a new start of
    // the editor.
    f.remove();
    QStringList out;
    for (const QByteArray& a : bytes.split('\0'))
        out << QString::fromUtf8(a);
    // Every argument ends with a NUL, so the split leaves an empty piece after the last: two
    // arguments give three pieces.
    out.removeLast();
    return out;
}

} // namespace

// initTestCase runs once before all tests although it is declared among them, and init and cleanup
// also surround the tests that use a pane without the main window.
class TestSourcePane : public QObject {
    Q_OBJECT
private slots:
    void showsTheLineInTheMiddleMarked();
    void marksInTheColourGiven();
    void linesShowAsTheRowsDo();
    void longLinesAreCutForTheScreen();
    void messagesKeepNoStaleText();
    void sameWindowMovesOnlyTheMark();
    void textPreparedOnAnotherThreadShowsTheSame();
    void readOnlyAndAccessible();
    void doubleClickOpensOnlyAFile();

    // The pane in the main window.
    void initTestCase();
    void init();
    void cleanup();
    void followsTheUsersChoiceOnly();
    void saysWhyThereIsNothingToShow();
    void dropsAStaleRead();
    void viewSourceTogglesTheDock();
    void editorOpensTheShownLine();
    void noEditorOpensTheSourcePage();
    void sourceChoicesTakeEffectAtOnce();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    // The fixture keeps a reference to this list, so it belongs to the class and not to a single
    // test.
    QStringList m_errors;
};

void TestSourcePane::initTestCase() {
    initWindowTestCase(m_errors);
}

void TestSourcePane::init() {
    initWindowTest(m_config, m_errors);
}

void TestSourcePane::cleanup() {
    cleanupWindowTest(m_config);
}

void TestSourcePane::showsTheLineInTheMiddleMarked() {
    TSourcePane pane;
    pane.resize(500, 300);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    // A line halfway down, one nearer the start, and the last line of the window. The last can
    // stand in the middle only if the view scrolls past the end of the text.
    for (const std::uint64_t line : {2100u, 1700u, 2599u}) {
        pane.showWindow(QStringLiteral("/home/me/shop/cart.php3"), numberedWindow(1600, 2599), line);
        QCOMPARE(pane.header(), QStringLiteral("/home/me/shop/cart.php3 at line %1").arg(line));
        QCOMPARE(pane.shownFile(), QStringLiteral("/home/me/shop/cart.php3"));
        QCOMPARE(pane.shownLine(), line);
        QCOMPARE(pane.text()->textCursor().block().text(), QStringLiteral("line %1").arg(line));
        const QList<QTextEdit::ExtraSelection> marks = pane.text()->extraSelections();
        // Exactly one mark: the one from the previous round of the loop must have been replaced,
        // not added to.
        QCOMPARE(marks.size(), 1);
        QCOMPARE(marks[0].cursor.block().text(), QStringLiteral("line %1").arg(line));
        QCOMPARE(marks[0].format.background().color(), pane.palette().color(QPalette::Highlight));
        QVERIFY(marks[0].format.property(QTextFormat::FullWidthSelection).toBool());
        const std::uint64_t middle = middleLine(pane);
        // Allows one line either way, as the middle of the view may fall between two lines.
        // Written as sums, because subtracting from an unsigned number could wrap around.
        QVERIFY2(middle + 1 >= line && middle <= line + 1, qPrintable(QString::number(middle)));
    }
    // The gutter is as wide as the largest number needs, and the first line sits at the top.
    QVERIFY(pane.text()->gutterWidth() >= 4 * pane.text()->fontMetrics().horizontalAdvance(QLatin1Char('9')));
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 40), 1);
    QCOMPARE(pane.text()->verticalScrollBar()->value(), 0);
    QCOMPARE(pane.text()->cursorForPosition(QPoint(10, 2)).block().text(), QStringLiteral("line 1"));
    QVERIFY(pane.text()->gutterWidth() < 4 * pane.text()->fontMetrics().horizontalAdvance(QLatin1Char('9')));
}

void TestSourcePane::marksInTheColourGiven() {
    TSourcePane pane;
    const QColor red(0xC0, 0, 0);
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 10), 4, red);
    const QList<QTextEdit::ExtraSelection> marks = pane.text()->extraSelections();
    QCOMPARE(marks.size(), 1);
    const QColor background = marks[0].format.background().color();
    // QColor::rgb() leaves out the transparency, which is checked on its own below: the mark must
    // let what lies behind it show through.
    QCOMPARE(background.rgb(), red.rgb());
    QVERIFY(background.alpha() < 255);
    // Line 0 marks none, and names no line.
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 10), 0, red);
    QVERIFY(pane.text()->extraSelections().isEmpty());
    QCOMPARE(pane.header(), QStringLiteral("/a.php3"));
}

void TestSourcePane::linesShowAsTheRowsDo() {
    TSourceWindow window;
    window.firstLine = 7;
    // The first two lines are the same word in UTF-8, after a byte order mark, and in Latin-1.
    // They show alike, so the encoding is decided for each line and not for the whole window.
    window.lines = {
        "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", "gr\xFC\xDF", "\tx", "ab\tc", "12345678\ty", std::string(10, 'z')};
    // The last line has just 10 characters, so its ellipsis can come from this flag alone and not
    // from its length.
    window.cut = {false, false, false, false, false, true};
    TSourcePane pane;
    pane.showWindow(QStringLiteral("/a.php3"), window, 8);
    const QStringList lines = pane.text()->toPlainText().split(QLatin1Char('\n'));
    // A tab fills up to the next multiple of 8 columns: after "ab" it becomes 6 blanks, while
    // after the 8 characters of "12345678" it becomes a full 8.
    const QStringList expected = {QStringLiteral("grüß"),
                                  QStringLiteral("grüß"),
                                  QStringLiteral("        x"),
                                  QStringLiteral("ab      c"),
                                  QStringLiteral("12345678        y"),
                                  QString(10, QLatin1Char('z')) + QChar(0x2026)};
    QCOMPARE(lines, expected);
    QCOMPARE(pane.text()->firstLineNumber(), 7u);
}

void TestSourcePane::longLinesAreCutForTheScreen() {
    const QChar ellipsis(0x2026);
    const std::string emoji = "\xF0\x9F\x98\x80"; // one character, two UTF-16 units
    std::string emojis = "a";
    // The leading "a" shifts every pair by one unit, so that an even limit splits one. With a
    // limit of 10, the "a" and four pairs take 9 units; the fifth pair would need units 10 and 11
    // and is dropped.
    for (int i = 0; i < 1500; ++i)
        emojis += emoji;
    std::string umlauts;
    for (int i = 0; i < 3000; ++i)
        umlauts += "\xC3\xBC";
    struct TCase {
        const char* name;
        std::string bytes;
        bool cutByReader;
        QString shown;
    };
    // The limit applies to the line as shown, not to its bytes: 3000 two-byte characters count as
    // 3000, and 300 tabs as 2400 columns. A line of exactly the limit gets no ellipsis, and one
    // that the reader had cut already gets one, not two.
    const TCase cases[] = {
        {"as long as shown", std::string(kMaxShownLineChars, 'x'), false, QString(kMaxShownLineChars, u'x')},
        {"one more", std::string(kMaxShownLineChars + 1, 'x'), false,
         QString(kMaxShownLineChars, u'x') + ellipsis},
        {"cut by the reader too", std::string(64 * 1024, 'x'), true,
         QString(kMaxShownLineChars, u'x') + ellipsis},
        {"two-byte characters", umlauts, false, QString(kMaxShownLineChars, QChar(0xFC)) + ellipsis},
        {"tabs count as their columns", std::string(300, '\t'), false,
         QString(kMaxShownLineChars, u' ') + ellipsis},
        // The cut falls inside a surrogate pair: the pair goes whole.
        {"no half character", emojis, false,
         QStringLiteral("a") + QString::fromStdString(emoji).repeated((kMaxShownLineChars - 2) / 2) +
             ellipsis},
    };
    for (const TCase& c : cases)
        QCOMPARE(shownSourceLine(c.bytes, c.cutByReader), c.shown);
    // Latin-1 bytes past the slice the decoder is given do not turn the line into UTF-8.
    std::string latin(kMaxShownLineChars * 5, 'a');
    // The byte that is not UTF-8 stands at the very end, far behind the part that is shown, so the
    // expected text is the plain start of the line.
    latin.back() = '\xFC';
    QCOMPARE(shownSourceLine(latin, false), QString(kMaxShownLineChars, u'a') + ellipsis);
}

void TestSourcePane::messagesKeepNoStaleText() {
    TSourcePane pane;
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 10), 4);
    const QString messages[] = {
        QStringLiteral("No local copy of /var/www/shop/cart.php3: map its folder in Options > Source"),
        QStringLiteral("Cannot read /home/me/shop/cart.php3: Permission denied"),
        QStringLiteral("/home/me/shop/cart.php3 is not a regular file"),
        QStringLiteral("Line 120 is past the end of the file (88 lines)"),
        QStringLiteral("This entry has no file"),
    };
    // Each round ends by showing a window again, so every message has a header, a gutter and a
    // mark to clear away, not just the first.
    for (const QString& m : messages) {
        pane.showMessage(m);
        QCOMPARE(pane.text()->toPlainText(), m);
        QCOMPARE(pane.header(), QString());
        QVERIFY(pane.shownFile().isEmpty());
        QCOMPARE(pane.text()->gutterWidth(), 0);
        QVERIFY(pane.text()->extraSelections().isEmpty());
        pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 10), 4);
    }
    // A read shows no file at once, and says so once it has taken a while.
    pane.showReading();
    QVERIFY(pane.shownFile().isEmpty());
    QTRY_COMPARE(pane.text()->toPlainText(), QStringLiteral("Reading ..."));
    QCOMPARE(pane.header(), QString());
    pane.showReading(true);
    // Compares the beginning alone, because the text in brackets is not what is tested here.
    QTRY_VERIFY(pane.text()->toPlainText().startsWith(QStringLiteral("Reading ... (")));
    // A read that ends first shows its window without the message in between.
    pane.showReading();
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 10), 4);
    // Twice the delay, so that a "Reading ..." still pending would have appeared by now and
    // replaced the window.
    QTest::qWait(2 * TSourcePane::kReadingDelayMs);
    QCOMPARE(pane.shownFile(), QStringLiteral("/a.php3"));
    QVERIFY(pane.text()->toPlainText().startsWith(QStringLiteral("line 1\n")));
}

void TestSourcePane::sameWindowMovesOnlyTheMark() {
    TSourcePane pane;
    // The text is the same document at the same revision, or it was shown anew.
    const auto unchanged = [&pane](const QPointer<QTextDocument>& document, int revision) {
        // The order of the two conditions matters: a QPointer becomes null when its document is
        // deleted, the first comparison then fails, and revision() is not called on it.
        return pane.text()->document() == document && document->revision() == revision;
    };
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 300), 10);
    QPointer<QTextDocument> document = pane.text()->document();
    const int revision = document->revision();
    pane.showReading();
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 300), 200);
    // Keeping the document spares laying out all the lines again when the next entry lies in the
    // same part of the file. The showReading before must not have emptied it either.
    QVERIFY(unchanged(document, revision));
    QCOMPARE(pane.text()->extraSelections().at(0).cursor.block().text(), QStringLiteral("line 200"));
    QCOMPARE(pane.header(), QStringLiteral("/a.php3 at line 200"));
    // Another file, or the same one changed, is shown anew.
    pane.showWindow(QStringLiteral("/b.php3"), numberedWindow(1, 300), 200);
    QVERIFY(!unchanged(document, revision));
    TSourceWindow changed = numberedWindow(1, 300);
    changed.lines[149] = "changed";
    // Fetched anew, because showing the other file may have replaced the document.
    document = pane.text()->document();
    const int before = document->revision();
    pane.showWindow(QStringLiteral("/b.php3"), changed, 150);
    QVERIFY(!unchanged(document, before));
    QCOMPARE(pane.text()->textCursor().block().text(), QStringLiteral("changed"));
    // After a message the window is shown anew too.
    pane.showMessage(QStringLiteral("This entry has no file"));
    pane.showWindow(QStringLiteral("/b.php3"), changed, 150);
    QCOMPARE(pane.text()->textCursor().block().text(), QStringLiteral("changed"));
}

void TestSourcePane::textPreparedOnAnotherThreadShowsTheSame() {
    TSourceWindow window = numberedWindow(1, 1000);
    window.lines[499] = "\tab\tc";
    window.lines[500] = std::string(3000, 'x');
    window.cut[501] = true;
    TSourcePane here;
    TSourcePane there;
    for (TSourcePane* pane : {&here, &there}) {
        // Both panes get the same size, as the scroll position and the cursor's rectangle compared
        // below depend on it.
        pane->resize(600, 300);
        pane->show();
        QVERIFY(QTest::qWaitForWindowExposed(pane));
    }
    here.showWindow(QStringLiteral("/a.php3"), window, 500);
    TPreparedSourceText prepared;
    // join comes straight after the start, so the window, the pane's font and prepared are not
    // touched by two threads at once.
    std::thread([&] { prepared = prepareSourceText(window, there.text()->font()); }).join();
    // Taken before the document is moved into the pane; afterwards prepared no longer holds it.
    QPointer<QTextDocument> document = prepared.document.get();
    there.showWindow(QStringLiteral("/a.php3"), window, 500, {}, std::move(prepared));
    QCOMPARE(there.text()->document(), document.data());
    // A QObject can be moved to another thread only from the one it lives in, so the preparing
    // side must already have handed the document over; the pane could not fetch it.
    QCOMPARE(document->thread(), there.thread());
    QCOMPARE(there.text()->toPlainText(), here.text()->toPlainText());
    QCOMPARE(document->defaultFont(), here.text()->document()->defaultFont());
    QCOMPARE(there.text()->textCursor().block().text(), QStringLiteral("        ab      c"));
    QCOMPARE(there.text()->verticalScrollBar()->value(), here.text()->verticalScrollBar()->value());
    QCOMPARE(there.text()->cursorRect(), here.text()->cursorRect());
    QCOMPARE(there.header(), here.header());
    // The next window replaces it, and it goes.
    there.showWindow(QStringLiteral("/b.php3"), numberedWindow(1, 10), 4);
    // The pane took over the document, so it also has to delete it. That need not happen at once,
    // hence the wait.
    QTRY_VERIFY(document.isNull());
    QCOMPARE(there.text()->textCursor().block().text(), QStringLiteral("line 4"));
}

void TestSourcePane::readOnlyAndAccessible() {
    TSourcePane pane;
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 3), 2);
    QVERIFY(pane.text()->isReadOnly());
    pane.text()->setFocus();
    // Typing, Delete and paste are three separate ways to change a text, and each must leave the
    // lines as they were.
    QTest::keyClicks(pane.text(), QStringLiteral("typed"));
    QTest::keyClick(pane.text(), Qt::Key_Delete);
    QTest::keyClick(pane.text(), Qt::Key_V, Qt::ControlModifier);
    QCOMPARE(pane.text()->toPlainText(), QStringLiteral("line 1\nline 2\nline 3"));

    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(pane.text());
    QVERIFY(face);
    QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Source"));
    QAccessibleTextInterface* text = face->textInterface();
    QVERIFY(text);
    QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("line 1\nline 2\nline 3"));
    pane.showMessage(QStringLiteral("This entry has no file"));
    // Asks the interface fetched before the message: a screen reader that holds on to it must get
    // the new text, not the old lines.
    QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("This entry has no file"));
}

void TestSourcePane::doubleClickOpensOnlyAFile() {
    TSourcePane pane;
    pane.resize(400, 200);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QSignalSpy open(&pane, &TSourcePane::openRequested);
    pane.showMessage(QStringLiteral("This entry has no file"));
    // The same point is used for both double-clicks and lies on the first line each time, so what
    // differs is whether a file is shown.
    QTest::mouseDClick(pane.text()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
    QCOMPARE(open.size(), 0);
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 3), 2);
    QTest::mouseDClick(pane.text()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
    QCOMPARE(open.size(), 1);
}

void TestSourcePane::followsTheUsersChoiceOnly() {
    TSourceFixture f(m_errors);
    f.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
    QCOMPARE(f.send(report("warning", "w", "/var/www/cart.php3:120", {{"helper", "/var/www/lib.php3:7"}}) +
                        report("error", "e", "/var/www/cart.php3:40"),
                    2),
             QString());
    // The newest entry is selected by the program: nothing is read for it.
    QTest::qWait(100);
    // A read that should not happen cannot be waited for, so the test gives it 100 milliseconds
    // and then looks at the count.
    QCOMPARE(f.reads->count.load(), 0);
    QVERIFY(f.paneText().isEmpty());
    QVERIFY(!action(*f.form, "Openineditor1")->isEnabled());

    // Row 0 is the warning and row 1 the error, in the order in which they were sent.
    clickRow(*f.form, 0);
    QVERIFY2(f.shows(f.local("cart.php3"), 120), qPrintable(f.paneText().left(200)));
    TSourcePane* pane = f.form->sourcePane();
    QCOMPARE(pane->header(), f.local("cart.php3") + QStringLiteral(" at line 120"));
    QCOMPARE(pane->text()->textCursor().block().text(), QStringLiteral("line 120"));
    QCOMPARE(pane->text()->extraSelections().size(), 1);
    QCOMPARE(pane->text()->extraSelections()[0].format.background().color(),
             pane->palette().color(QPalette::Highlight));
    QVERIFY(action(*f.form, "Openineditor1")->isEnabled());

    // An error is marked in the error colour while errors are red (the default).
    clickRow(*f.form, 1);
    QVERIFY(f.shows(f.local("cart.php3"), 40));
    QCOMPARE(pane->text()->textCursor().block().text(), QStringLiteral("line 40"));
    // Compared without transparency, as the mark of an error may be translucent.
    QCOMPARE(pane->text()->extraSelections()[0].format.background().color().rgb(),
             errorRed(f.form->errorView()->palette()).rgb());

    // A frame line shows its own place; selecting an entry goes back to the entry's.
    clickRow(*f.form, 0);
    QVERIFY(f.shows(f.local("cart.php3"), 120));
    f.clickFrame(QStringLiteral("helper"));
    QVERIFY2(f.shows(f.local("lib.php3"), 7), qPrintable(f.paneText().left(200)));
    QCOMPARE(pane->text()->textCursor().block().text(), QStringLiteral("line 7"));
    clickRow(*f.form, 1);
    QVERIFY(f.shows(f.local("cart.php3"), 40));
    clickRow(*f.form, 0);
    QVERIFY(f.shows(f.local("cart.php3"), 120));

    // More reports arrive and are selected as the newest: the pane stays and reads nothing.
    const int reads = f.reads->count.load();
    QCOMPARE(f.send(report("notice", "n", "/var/www/lib.php3:3"), 3), QString());
    QTest::qWait(100);
    QCOMPARE(f.reads->count.load(), reads);
    QCOMPARE(pane->shownFile(), f.local("cart.php3"));
    QCOMPARE(pane->shownLine(), 120u);
    QVERIFY(m_errors.isEmpty());
}

void TestSourcePane::saysWhyThereIsNothingToShow() {
    TSourceFixture f(m_errors);
    // A folder named like a source file, so that it passes the mapping and fails only when it is
    // to be read.
    std::filesystem::create_directories(f.www() + "/folder.php3");
    writeNumbered(f.www() + "/short.php3", 88);
    const std::string missing = f.file("missing.php3");
    struct TCase {
        const char* peer;
        std::string file;
        std::string line;
        QString message;
    };
    const QString noCopy = QStringLiteral("No local copy of %1: map its folder in Options > Source");
    // The peer decides about a path without a mapping: from another machine, or when relative, it
    // has no local copy, while an absolute path from this machine is tried as reported. The path
    // with ".." begins with the mapped folder but climbs out of it, so comparing the beginning
    // alone would not be enough to refuse it.
    const TCase cases[] = {
        {"192.0.2.7", "/srv/shop/cart.php3", "3", noCopy.arg("/srv/shop/cart.php3")},
        {"127.0.0.1", "cart.php3", "3", noCopy.arg("cart.php3")},
        {"192.0.2.7", "(null)", "0", QStringLiteral("This entry has no file")},
        {"192.0.2.7", "-", "0", QStringLiteral("This entry has no file")},
        {"192.0.2.7", "/var/www/../../etc/passwd", "1",
         QStringLiteral("/var/www/../../etc/passwd lies outside the mapped folder")},
        {"192.0.2.7", "/var/www/short.php3", "120",
         QStringLiteral("Line 120 is past the end of the file (88 lines)")},
        {"192.0.2.7", "/var/www/folder.php3", "1",
         f.local("folder.php3") + QStringLiteral(" is not a regular file")},
        // Unmapped, from this machine: the path as reported.
        {"::1", missing, "1",
         QString::fromStdString("Cannot read " + missing + ": No such file or directory")},
    };
    TErrorList& list = f.form->errorList();
    f.form->listener().call([&](TTraceListener&) {
        for (const TCase& c : cases) {
            // Comes before finish, as the peer belongs to the entry that finish adds. One entry
            // for each case makes row i the row of case i.
            list.fromPeer(parsePeerAddress(c.peer));
            list.finish(record("Warning", c.file, c.line, "w"));
        }
    });
    // Brings the new entries into the model at once, so that the rows are there to be clicked.
    f.form->errorModel().flush();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // From a file shown, so that each message is seen to replace it.
        f.form->sourcePane()->showWindow(QStringLiteral("/stale.php3"),
                                         TSourceWindow{1, {"stale"}, {false}, true}, 1);
        clickRow(*f.form, static_cast<int>(i));
        QVERIFY2(f.says(cases[i].message),
                 qPrintable(cases[i].message + QStringLiteral(" | ") + f.paneText()));
        QVERIFY(f.form->sourcePane()->shownFile().isEmpty());
        QVERIFY(f.form->sourcePane()->header().isEmpty());
        QVERIFY(!action(*f.form, "Openineditor1")->isEnabled());
    }
    QVERIFY(m_errors.isEmpty());
}

void TestSourcePane::dropsAStaleRead() {
    TSourceFixture f(m_errors);
    // Set before the first click, as the readers look at it without a lock.
    f.reads->held = "lib.php3";
    QCOMPARE(
        f.send(report("warning", "w", "/var/www/lib.php3:5") + report("warning", "w", "/var/www/cart.php3:9"),
               2),
        QString());
    clickRow(*f.form, 0);
    // The message can appear only because the read waits on another thread while the window's own
    // goes on working.
    QVERIFY(f.says(QStringLiteral("Reading ...")));
    QVERIFY(!action(*f.form, "Openineditor1")->isEnabled());
    clickRow(*f.form, 1);
    // Shown while the first read is still held, so a slow file does not keep the next one waiting.
    QVERIFY(f.shows(f.local("cart.php3"), 9));
    // The held read ends after the pane moved on: its result is not shown.
    f.reads->released = true;
    // The held reader looks every 5 milliseconds, so 200 are ample for its late result to arrive,
    // and for the pane to show it if it did not ignore it.
    QTest::qWait(200);
    QCOMPARE(f.form->sourcePane()->shownFile(), f.local("cart.php3"));
    QCOMPARE(f.form->sourcePane()->shownLine(), 9u);
    QVERIFY(m_errors.isEmpty());
}

void TestSourcePane::viewSourceTogglesTheDock() {
    {
        // The stored height of 250 is more than a third of the 600 pixels, so the dock should
        // start at 200.
        TSourceFixture f(m_errors, "[View]\nSourceHeight=250\n");
        QCOMPARE(f.send(report("warning", "w", "/var/www/cart.php3:9"), 1), QString());
        f.form->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
        QDockWidget* dock = f.form->sourceDock();
        QVERIFY(dock->isVisible());
        QVERIFY(!dock->features().testFlag(QDockWidget::DockWidgetFloatable));
        // At most a third of the window's 600 pixels; the stored height stays what it was.
        QVERIFY2(QTest::qWaitFor([&] { return std::abs(dock->height() - 200) <= 2; }, kWaitMs),
                 qPrintable(QString::number(dock->height())));
        // The user drags the separator above the dock up: that height is kept.
        const QPoint separator(f.form->width() / 2,
                               (f.form->centralWidget()->geometry().bottom() + dock->geometry().top()) / 2 +
                                   1);
        // The separator is drawn by the main window and is no widget of its own, so the mouse
        // events go to the native window, in its coordinates.
        QWindow* window = f.form->windowHandle();
        QTest::mousePress(window, Qt::LeftButton, {}, separator);
        // Moves in two steps, as a real drag does, and ends 60 pixels higher: 200 becomes about
        // 260, with a few pixels allowed for the separator.
        QTest::mouseMove(window, separator - QPoint(0, 30));
        QTest::mouseMove(window, separator - QPoint(0, 60));
        QTest::mouseRelease(window, Qt::LeftButton, {}, separator - QPoint(0, 60));
        QVERIFY2(QTest::qWaitFor([&] { return std::abs(dock->height() - 260) <= 4; }, kWaitMs),
                 qPrintable(QString::number(dock->height())));
        const int dragged = dock->height();

        QAction* source = action(*f.form, "Source1");
        source->trigger();
        QVERIFY(!dock->isVisible());
        // Read from the file straight after the action, so the choice is stored at once and not
        // when the window closes.
        QVERIFY(!storedSettings().SourcePane);
        // A hidden pane reads nothing.
        clickRow(*f.form, 0);
        QTest::qWait(100);
        QCOMPARE(f.reads->count.load(), 0);
        // Shown again, it shows the selected entry's place.
        source->trigger();
        QVERIFY(dock->isVisible());
        QVERIFY(storedSettings().SourcePane);
        // The click on the hidden pane was not lost: the entry is still selected, and showing the
        // dock causes the read that was left out.
        QVERIFY(f.shows(f.local("cart.php3"), 9));
        source->trigger();
        f.form->close();
        // The dock was hidden just before the window closed, so the height stored must be the one
        // dragged to, not that of a hidden dock.
        QCOMPARE(storedSettings().SourceHeight, dragged);
    }
    // The next window starts with the pane hidden.
    TVellumarkForm form("127.0.0.1", 0);
    QVERIFY(!action(form, "Source1")->isChecked());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QVERIFY(!form.sourceDock()->isVisible());
    QVERIFY(m_errors.isEmpty());
}

void TestSourcePane::editorOpensTheShownLine() {
    TSourceFixture f(m_errors);
    const std::string editor = f.file("edit");
    // The stream is a temporary and closes at the end of this statement. Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(editor) << kRecorder;
    ::chmod(editor.c_str(), 0755);
    const QString record = QString::fromStdString(f.file("record"));
    // The editor inherits the environment of the test, and its script finds the place for the
    // record there.
    qputenv("RECORD_TO", QFile::encodeName(record));
    // Set after the fixture, so that creating the form cannot replace it. %l and %f are filled in
    // for each start, as the records below show.
    Settings.Editor = editor + " --line %l %f";
    f.form->show();
    QVERIFY(QTest::qWaitForWindowExposed(f.form.get()));
    QApplication::setActiveWindow(f.form.get());
    QVERIFY(QTest::qWaitForWindowActive(f.form.get()));
    QCOMPARE(f.send(report("warning", "w", "/var/www/cart.php3:120", {{"helper", "/var/www/lib.php3:7"}}), 1),
             QString());

    // F4 on the place shown.
    clickRow(*f.form, 0);
    QVERIFY(f.shows(f.local("cart.php3"), 120));
    // The key goes to the list and not to the pane, so F4 must work while the focus is on the
    // entries.
    QTest::keyClick(f.form->errorView(), Qt::Key_F4);
    QCOMPARE(takeRecord(record), (QStringList{"--line", "120", f.local("cart.php3")}));
    // Return on the row; a double-click on a frame line, which opens its place once it is read.
    QTest::keyClick(f.form->errorView(), Qt::Key_Return);
    QCOMPARE(takeRecord(record), (QStringList{"--line", "120", f.local("cart.php3")}));
    // A double-click on the row: the click reads the place again, and the editor starts once it is read.
    TErrorListView* list = f.form->errorView();
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                       list->visualRect(f.form->errorModel().index(0)).center());
    QCOMPARE(takeRecord(record), (QStringList{"--line", "120", f.local("cart.php3")}));
    f.clickFrame(QStringLiteral("helper"), true);
    QCOMPARE(takeRecord(record), (QStringList{"--line", "7", f.local("lib.php3")}));
    // A double-click in the pane opens what it shows.
    QVERIFY(f.shows(f.local("lib.php3"), 7));
    QTest::mouseDClick(f.form->sourcePane()->text()->viewport(), Qt::LeftButton, {}, QPoint(30, 10));
    QCOMPARE(takeRecord(record), (QStringList{"--line", "7", f.local("lib.php3")}));
    QVERIFY(m_errors.isEmpty());

    // An editor that cannot be started: the error box, with the reason.
    Settings.Editor = "/no/such/editor %f";
    action(*f.form, "Openineditor1")->trigger();
    QCOMPARE(m_errors.size(), 1);
    // Nothing is recorded here, as no process starts; the message names the program without its
    // arguments and then gives the system's reason.
    QVERIFY2(m_errors[0].startsWith(QStringLiteral("Cannot start the editor: /no/such/editor: ")),
             qPrintable(m_errors[0]));
    QVERIFY2(m_errors[0].contains(QStringLiteral("No such file or directory")), qPrintable(m_errors[0]));
    // The tests share one process, so the variable would otherwise stay set for those that follow.
    qunsetenv("RECORD_TO");
}

void TestSourcePane::noEditorOpensTheSourcePage() {
    TSourceFixture f(m_errors);
    const QByteArray visual = qgetenv("VISUAL");
    const QByteArray editor = qgetenv("EDITOR");
    // The setting and both variables have to be empty: the Source page's help names VISUAL and
    // EDITOR too, and the machine running the test may have them set.
    qunsetenv("VISUAL");
    qunsetenv("EDITOR");
    Settings.Editor.clear();
    TfrmOptions options(f.form.get(), f.file("php"), Settings);
    // The form does not own the dialog, which lives on the stack. Declared after the fixture, it
    // is destroyed first and takes itself off its parent's list of children.
    f.form->setOptionsDialog(&options);
    auto* pages = options.findChild<QTabWidget*>();
    QVERIFY(pages);
    // Starts on the first page, so that the page seen later is one the action has chosen.
    pages->setCurrentIndex(0);
    QCOMPARE(f.send(report("warning", "w", "/var/www/cart.php3:12"), 1), QString());
    clickRow(*f.form, 0);
    QVERIFY(f.shows(f.local("cart.php3"), 12));
    QString shownPage;
    // Set up before the action, because the dialog is modal and trigger returns only after it is
    // closed. shownPage stays empty, and the comparison fails, if some other dialog comes up.
    onNextModal([&](QWidget* modal) {
        if (modal == &options)
            shownPage = pages->tabText(pages->currentIndex());
    });
    action(*f.form, "Openineditor1")->trigger();
    QCOMPARE(shownPage, QStringLiteral("Source"));
    // qgetenv returns a null array for a variable that was not set, as distinct from an empty one,
    // so an unset variable stays unset.
    if (!visual.isNull())
        qputenv("VISUAL", visual);
    if (!editor.isNull())
        qputenv("EDITOR", editor);
    QVERIFY(m_errors.isEmpty());
}

void TestSourcePane::sourceChoicesTakeEffectAtOnce() {
    TSourceFixture f(m_errors);
    TfrmOptions options(f.form.get(), f.file("php"), Settings);
    f.form->setOptionsDialog(&options);
    f.form->listener().call([&](TTraceListener&) {
        f.form->errorList().fromPeer(parsePeerAddress("192.0.2.7"));
        f.form->errorList().finish(record("Warning", "/srv/other/cart.php3", "30", "w"));
    });
    f.form->errorModel().flush();
    // The peer is another machine and the folder has no mapping yet, so the pane can only say that
    // there is no local copy.
    clickRow(*f.form, 0);
    QVERIFY(
        f.says(QStringLiteral("No local copy of /srv/other/cart.php3: map its folder in Options > Source")));
    // The dialog stores a mapping of that folder: the pane reads the entry's file at once.
    TSettings choices = Settings;
    choices.SourceServers = {"/srv/other"};
    choices.SourceLocals = {f.www()};
    // Sends the signal as the dialog does after storing. No row is clicked again, so the pane must
    // look up the selected entry anew by itself.
    emit options.sourceChoicesStored(choices);
    QVERIFY(f.shows(f.local("cart.php3"), 30));
    // The form takes the choices over into the global Settings, so a read that comes later uses
    // the new mapping too.
    QCOMPARE(Settings.SourceServers, choices.SourceServers);
    QVERIFY(m_errors.isEmpty());
}

QTEST_MAIN(TestSourcePane)
#include "tst_sourcepane.moc"
