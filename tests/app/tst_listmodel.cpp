/*
 * Checks the model that stands between the captured error list and its view: when entries become
 * rows, how a row's text and colour are made from the stored bytes, and what clearing does. Each
 * test builds its own TErrorList with a TErrorListModel over it. Entries reach the list first and
 * become rows only at a flush, either the one scheduleFlush() queues for the event loop or a
 * direct flush(). The results are then read through Qt's model interface, as a view reads them.
 */
#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <string>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// The defaults make a complete entry, so a test passes only the field it varies. The line number
// is fixed, which is why expected row texts contain "(12)".
TErrorDetails record(std::string type, std::string file = "/www/x.php3", std::string message = "Bad thing") {
    TErrorDetails r;
    r.DateTime = "05/10/1999 19:22";
    r.FileName = std::move(file);
    r.LineNumber = "12";
    r.ErrorType = std::move(type);
    r.ErrorMessage = std::move(message);
    return r;
}

// WCAG relative luminance and contrast ratio.
double luminance(const QColor& c) {
    // Undoes the sRGB gamma of one channel in the range 0 to 1; the low end is linear. For 0xc0
    // the value 0.753 becomes about 0.527.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    // Taking the larger luminance as the numerator makes the order of the arguments irrelevant.
    // The result runs from 1 for equal colours to 1.05 / 0.05 = 21 for black on white.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data is
// not a test: it supplies the rows for the slot with the same name.
class TestListModel : public QObject {
    Q_OBJECT
private slots:
    void rowsArriveInOneBatchPerPass();
    void clearListEmptiesListAndView();
    void typeAheadFindsRowsByTheirStart_data();
    void typeAheadFindsRowsByTheirStart();
    void displayLineDecoding_data();
    void displayLineDecoding();
    void errorRows_data();
    void errorRows();
    void errorRedIsReadable_data();
    void errorRedIsReadable();
};

void TestListModel::rowsArriveInOneBatchPerPass() {
    TErrorList list;
    TErrorListModel model(list);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy flushed(&model, &TErrorListModel::rowsFlushed);

    // Three reads, each finishing an entry, as the socket hands them on within one pass.
    TTraceConnection connection(list);
    // A flush is requested after each entry, so three requests are pending for one pass; they have
    // to collapse into a single insertion.
    for (const char* message : {"one", "two", "three"}) {
        connection.feed(report("warning", message, "/www/x.php3:12"));
        model.scheduleFlush();
    }
    // The list is ahead of the model here: three entries are stored, yet no row exists until the
    // event loop runs.
    QCOMPARE(list.count(), std::size_t(3));
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(model.flushPending());

    QCoreApplication::processEvents();
    QCOMPARE(inserted.count(), 1);
    // rowsInserted carries parent, first and last, so 0 and 2 mean one batch that covers all three
    // rows.
    QCOMPARE(inserted.at(0).at(1).toInt(), 0);
    QCOMPARE(inserted.at(0).at(2).toInt(), 2);
    QCOMPARE(flushed.count(), 1);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.index(2).data().toString(), QStringLiteral("[Warning] /www/x.php3 (12):three"));

    // An explicit flush (before an error box) takes the batch at once; the queued one then finds
    // nothing left.
    connection.feed(report("notice", "four", "/www/x.php3:12"));
    model.scheduleFlush();
    QVERIFY(model.flush());
    QCOMPARE(model.rowCount(), 4);
    QCoreApplication::processEvents();
    // One insertion from the first batch and one from the explicit flush; the queued flush that
    // ran in between added no signal.
    QCOMPARE(inserted.count(), 2);
    QVERIFY(!model.flush());
    QVERIFY(!model.flushPending());
}

void TestListModel::clearListEmptiesListAndView() {
    TErrorList list;
    TErrorListModel model(list);
    list.finish(record("Warning"));
    list.finish(record("Notice"));
    model.flush();
    // Attached after the rows are in, so it counts only what clearList() emits.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.clearList();
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(list.count(), std::size_t(0));
    model.clearList(); // an empty list stays empty
    QCOMPARE(model.rowCount(), 0);
}

void TestListModel::typeAheadFindsRowsByTheirStart_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("found"); // -1: none
    QTest::newRow("a letter: no row starts so") << QStringLiteral("w") << -1;
    // The search starts at row 1 and includes it, so "[" finds row 1 itself and not the row after
    // it.
    QTest::newRow("the bracket") << QStringLiteral("[") << 1;
    QTest::newRow("a kind, in any case") << QStringLiteral("[no") << 2;
    QTest::newRow("a kind no row has") << QStringLiteral("[Parse") << -1;
}

void TestListModel::typeAheadFindsRowsByTheirStart() {
    // What the list's type-ahead asks at each key: the next row from the current one whose text
    // starts with what was typed, wrapping at the end.
    QFETCH(QString, typed);
    QFETCH(int, found);
    TErrorList list;
    TErrorListModel model(list);
    for (const char* type : {"Warning", "Warning", "Notice", "Error"})
        list.finish(record(type));
    model.flush();
    // One hit is asked for, from row 1 on. Without Qt::MatchCaseSensitive the comparison folds
    // case, so "[no" finds "[Notice]" in row 2. "w" finds nothing, because each row's text begins
    // with the bracket.
    const QModelIndexList hits =
        model.match(model.index(1), Qt::DisplayRole, typed, 1, Qt::MatchStartsWith | Qt::MatchWrap);
    QCOMPARE(hits.isEmpty() ? -1 : hits.first().row(), found);
}

void TestListModel::displayLineDecoding_data() {
    QTest::addColumn<QByteArray>("fileName");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ascii") << QByteArray("/www/x.php3") << QStringLiteral("/www/x.php3");
    QTest::newRow("utf-8") << QByteArray("/www/\xc3\xbc.php3") << QStringLiteral("/www/\u00fc.php3");
    // The byte 0xfc cannot occur in UTF-8, so the name is read as Latin-1 instead.
    QTest::newRow("latin-1") << QByteArray("/www/\xfc.php3") << QStringLiteral("/www/\u00fc.php3");
    // 0xc3 opens a two-byte sequence, but the "." after it is no continuation byte, so this name
    // is read as Latin-1 too.
    QTest::newRow("cut utf-8 is latin-1")
        << QByteArray("/www/\xc3.php3") << QStringLiteral("/www/\u00c3.php3");
    // A name that an override would show reversed, and a terminal's escape sequence.
    QTest::newRow("right-to-left override")
        << QByteArray("/www/evil\xe2\x80\xaephp.txt") << QStringLiteral("/www/evil<U+202E>php.txt");
    // The escape byte is shown as the visible symbol U+241B, while the printable rest of the
    // sequence stays as text.
    QTest::newRow("escape sequence") << QByteArray("/www/\x1b[2J.php3")
                                     << QStringLiteral("/www/\u241b[2J.php3");
}

void TestListModel::displayLineDecoding() {
    QFETCH(QByteArray, fileName);
    QFETCH(QString, shown);
    TErrorList list;
    TErrorListModel model(list);
    list.finish(record("Warning", fileName.toStdString()));
    model.flush();
    QCOMPARE(model.index(0).data().toString(),
             QStringLiteral("[Warning] ") + shown + QStringLiteral(" (12):Bad thing"));
    // The core keeps the bytes as received.
    QCOMPARE(QByteArray(list.entry(0).FileName.data(), qsizetype(list.entry(0).FileName.size())), fileName);
}

void TestListModel::errorRows_data() {
    QTest::addColumn<QByteArray>("errorType");
    QTest::addColumn<bool>("isError");
    QTest::newRow("Error") << QByteArray("Error") << true;
    QTest::newRow("Parse") << QByteArray("Parse") << true;
    QTest::newRow("Core-error") << QByteArray("Core-error") << true;
    QTest::newRow("ERROR") << QByteArray("ERROR") << true;
    QTest::newRow("core-ERROR") << QByteArray("core-ERROR") << true;
    QTest::newRow("Warning") << QByteArray("Warning") << false;
    QTest::newRow("Notice") << QByteArray("Notice") << false;
    QTest::newRow("Core-warning") << QByteArray("Core-warning") << false;
    QTest::newRow("Unknown") << QByteArray("Unknown") << false;
    // The type has to match as a whole; beginning with "Error" is not enough.
    QTest::newRow("Errors") << QByteArray("Errors") << false;
    // A report sent with CR LF line ends leaves a CR on its type, and that must not cost the row
    // its colour.
    QTest::newRow("Error with CR") << QByteArray("Error\r") << true;
    QTest::newRow("empty") << QByteArray("") << false;
    // Only ASCII letters fold: a Latin-1 byte is not a letter here.
    QTest::newRow("Parse with a latin-1 letter") << QByteArray("P\xc1rse") << false;
}

void TestListModel::errorRows() {
    QFETCH(QByteArray, errorType);
    QFETCH(bool, isError);

    TErrorList list;
    list.finish(record(errorType.toStdString()));
    TErrorListModel model(list);
    const QColor red(0xc0, 0, 0);
    model.setErrorColour(red);
    model.flush();

    model.setErrorsRed(true);
    // The row was flushed before the setting was switched on, so the colour has to be worked out
    // when the role is asked for.
    const QVariant on = model.index(0).data(Qt::ForegroundRole);
    if (isError)
        QCOMPARE(on.value<QColor>(), red);
    else
        QVERIFY(!on.isValid());

    // Without the setting no row is coloured.
    model.setErrorsRed(false);
    QVERIFY(!model.index(0).data(Qt::ForegroundRole).isValid());
}

void TestListModel::errorRedIsReadable_data() {
    QTest::addColumn<QColor>("base");
    QTest::newRow("white") << QColor(Qt::white);
    QTest::newRow("light grey") << QColor(0xf0, 0xf0, 0xf0);
    QTest::newRow("dark grey") << QColor(0x2b, 0x2b, 0x2b);
    QTest::newRow("black") << QColor(Qt::black);
}

void TestListModel::errorRedIsReadable() {
    QFETCH(QColor, base);
    QPalette palette;
    palette.setColor(QPalette::Base, base);
    // One fixed red could not serve all the bases: 0xc0 red has a contrast of about 6.5 on white
    // but only about 3.2 on black. The colour therefore has to depend on the palette's base.
    const QColor red = errorRed(palette);
    // Red, and at least the contrast asked of body text.
    QVERIFY(red.red() > 2 * std::max(red.green(), red.blue()));
    QVERIFY2(contrast(red, base) >= 4.5, qPrintable(QString::number(contrast(red, base))));
}

QTEST_MAIN(TestListModel)
#include "tst_listmodel.moc"
