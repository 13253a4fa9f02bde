#include "app/SourcePane.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

#include <string>

using namespace vellumark;

namespace {

TSourceWindow numberedWindow(std::uint64_t first, std::uint64_t last) {
    TSourceWindow window;
    window.firstLine = first;
    for (std::uint64_t n = first; n <= last; ++n)
        window.lines.push_back("line " + std::to_string(n));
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

} // namespace

class TestSourcePane : public QObject {
    Q_OBJECT
private slots:
    void showsTheLineInTheMiddleMarked();
    void marksInTheColourGiven();
    void linesShowAsTheRowsDo();
    void messagesKeepNoStaleText();
    void readOnlyAndAccessible();
    void doubleClickOpensOnlyAFile();
};

void TestSourcePane::showsTheLineInTheMiddleMarked() {
    TSourcePane pane;
    pane.resize(500, 300);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    for (const std::uint64_t line : {2100u, 1700u, 2599u}) {
        pane.showWindow(QStringLiteral("/home/me/shop/cart.php3"), numberedWindow(1600, 2599), line);
        QCOMPARE(pane.header(), QStringLiteral("/home/me/shop/cart.php3 at line %1").arg(line));
        QCOMPARE(pane.shownFile(), QStringLiteral("/home/me/shop/cart.php3"));
        QCOMPARE(pane.shownLine(), line);
        QCOMPARE(pane.text()->textCursor().block().text(), QStringLiteral("line %1").arg(line));
        const QList<QTextEdit::ExtraSelection> marks = pane.text()->extraSelections();
        QCOMPARE(marks.size(), 1);
        QCOMPARE(marks[0].cursor.block().text(), QStringLiteral("line %1").arg(line));
        QCOMPARE(marks[0].format.background().color(), pane.palette().color(QPalette::Highlight));
        QVERIFY(marks[0].format.property(QTextFormat::FullWidthSelection).toBool());
        const std::uint64_t middle = middleLine(pane);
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
    window.lines = {
        "\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F", "gr\xFC\xDF", "\tx", "ab\tc", "12345678\ty", std::string(10, 'z')};
    window.cut = {false, false, false, false, false, true};
    TSourcePane pane;
    pane.showWindow(QStringLiteral("/a.php3"), window, 8);
    const QStringList lines = pane.text()->toPlainText().split(QLatin1Char('\n'));
    const QStringList expected = {QStringLiteral("grüß"),
                                  QStringLiteral("grüß"),
                                  QStringLiteral("        x"),
                                  QStringLiteral("ab      c"),
                                  QStringLiteral("12345678        y"),
                                  QString(10, QLatin1Char('z')) + QChar(0x2026)};
    QCOMPARE(lines, expected);
    QCOMPARE(pane.text()->firstLineNumber(), 7u);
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
    for (const QString& m : messages) {
        pane.showMessage(m);
        QCOMPARE(pane.text()->toPlainText(), m);
        QCOMPARE(pane.header(), QString());
        QVERIFY(pane.shownFile().isEmpty());
        QCOMPARE(pane.text()->gutterWidth(), 0);
        QVERIFY(pane.text()->extraSelections().isEmpty());
        pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 10), 4);
    }
    pane.showReading();
    QCOMPARE(pane.text()->toPlainText(), QStringLiteral("Reading ..."));
    pane.showReading(true);
    QVERIFY(pane.text()->toPlainText().startsWith(QStringLiteral("Reading ... (")));
    QVERIFY(pane.shownFile().isEmpty());
}

void TestSourcePane::readOnlyAndAccessible() {
    TSourcePane pane;
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 3), 2);
    QVERIFY(pane.text()->isReadOnly());
    pane.text()->setFocus();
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
    QCOMPARE(text->text(0, text->characterCount()), QStringLiteral("This entry has no file"));
}

void TestSourcePane::doubleClickOpensOnlyAFile() {
    TSourcePane pane;
    pane.resize(400, 200);
    pane.show();
    QVERIFY(QTest::qWaitForWindowExposed(&pane));
    QSignalSpy open(&pane, &TSourcePane::openRequested);
    pane.showMessage(QStringLiteral("This entry has no file"));
    QTest::mouseDClick(pane.text()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
    QCOMPARE(open.size(), 0);
    pane.showWindow(QStringLiteral("/a.php3"), numberedWindow(1, 3), 2);
    QTest::mouseDClick(pane.text()->viewport(), Qt::LeftButton, {}, QPoint(20, 5));
    QCOMPARE(open.size(), 1);
}

QTEST_MAIN(TestSourcePane)
#include "tst_sourcepane.moc"
