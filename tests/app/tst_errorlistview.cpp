#include "app/ErrorListView.h"
#include "app/TextRowDelegate.h"

#include "support/Stretch.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyledItemDelegate>
#include <QTest>
#include <QWheelEvent>

#include <set>
#include <vector>

using namespace vellumark;
using vellumark::testing::TPaintCounter;

namespace {

const QColor kRed(0xc0, 0x00, 0x00);

// Rows "[Warning] ... rowN ...", every third one red; counts what the view asks of it.
class TRowsModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : m_rows;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        ++dataCalls;
        if (role == Qt::DisplayRole) {
            QString text = QStringLiteral("[Warning] /home/www/scripts/row%1.php3 (3):Division by zero")
                               .arg(index.row());
            if (index.row() == longRow)
                text += QString(400, QLatin1Char('x'));
            return text;
        }
        if (role == Qt::ForegroundRole && index.row() % 3 == 0)
            return kRed;
        return {};
    }

    void append(int count) {
        beginInsertRows(QModelIndex(), m_rows, m_rows + count - 1);
        m_rows += count;
        endInsertRows();
    }

    void changeAll() { emit dataChanged(index(0), index(m_rows - 1)); }

    mutable int dataCalls = 0;
    int longRow = 1; // wider than any view here

private:
    int m_rows = 0;
};

// The rows that the view had painted, through the delegate that it paints with.
class TRecordingDelegate : public TTextRowDelegate {
public:
    using TTextRowDelegate::TTextRowDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        rows.push_back(index.row());
        options.push_back(option);
        TTextRowDelegate::paint(painter, option, index);
    }
    mutable std::vector<int> rows;
    mutable std::vector<QStyleOptionViewItem> options;
};

// A shown view of `rows` rows whose viewport holds ten whole rows and half of an eleventh.
struct TFixture {
    explicit TFixture(int rows) {
        model.append(rows);
        view.setModel(&model);
        view.setSelectionMode(QAbstractItemView::SingleSelection);
        view.setTextElideMode(Qt::ElideNone);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setItemDelegate(&delegate);
        const int frame = 2 * view.frameWidth();
        view.resize(320, 10 * view.rowHeight() + view.rowHeight() / 2 + frame);
        view.show();
        shown = QTest::qWaitForWindowExposed(&view);
    }

    void select(int row) {
        view.selectionModel()->setCurrentIndex(model.index(row), QItemSelectionModel::ClearAndSelect);
    }

    std::set<int> selectedRows() const {
        std::set<int> rows;
        for (const QModelIndex& index : view.selectionModel()->selectedIndexes())
            rows.insert(index.row());
        return rows;
    }

    bool fullyVisible(int row) const {
        return view.viewport()->rect().contains(view.visualRect(model.index(row)));
    }

    // Everything painted from now on is recorded afresh.
    void forgetPaints() {
        QCoreApplication::processEvents();
        delegate.rows.clear();
        delegate.options.clear();
    }

    TRowsModel model;
    TRecordingDelegate delegate;
    TErrorListView view;
    bool shown = false;
};

} // namespace

class TestErrorListView : public QObject {
    Q_OBJECT
private slots:
    void rowGeometry();
    void rowHeightFollowsTheFont();
    void keys_data();
    void keys();
    void mouse();
    void millionRowsWithoutPerRowCost();
    void insertionsPaintOncePerPass();
    void looksAsQtDelegatePaints_data();
    void looksAsQtDelegatePaints();
};

void TestErrorListView::rowGeometry() {
    TFixture f(1000);
    QVERIFY(f.shown);
    TErrorListView& view = f.view;
    const int h = view.rowHeight();
    const int width = view.viewport()->width();
    QVERIFY(h >= view.fontMetrics().height());
    QCOMPARE(view.pageRows(), 10);
    QCOMPARE(view.sizeHintForRow(999), h);
    QCOMPARE(view.sizeHintForRow(1000), -1);

    // The scroll bar counts rows.
    const QScrollBar* bar = view.verticalScrollBar();
    QCOMPARE(bar->maximum(), 1000 - 10);
    QCOMPARE(bar->pageStep(), 10);
    QCOMPARE(bar->singleStep(), 1);

    for (int top : {0, 500, 990}) {
        view.scrollTo(f.model.index(top), QAbstractItemView::PositionAtTop);
        QCOMPARE(view.topRow(), top);
        for (int row : {top, top + 1, top + 9}) {
            const QRect rect = view.visualRect(f.model.index(row));
            QCOMPARE(rect, QRect(0, (row - top) * h, width, h));
            // Every pixel of the band, and only it, is the row's.
            QCOMPARE(view.indexAt(QPoint(0, rect.top())).row(), row);
            QCOMPARE(view.indexAt(QPoint(width - 1, rect.bottom())).row(), row);
            QVERIFY(view.indexAt(QPoint(width / 2, rect.bottom() + 1)).row() != row);
        }
        QVERIFY(!view.indexAt(QPoint(width, 0)).isValid());
        QVERIFY(!view.indexAt(QPoint(0, -1)).isValid());
    }
    // The top row never goes past the last page.
    view.scrollTo(f.model.index(999), QAbstractItemView::PositionAtTop);
    QCOMPARE(view.topRow(), 990);
    view.scrollTo(f.model.index(500), QAbstractItemView::PositionAtCenter);
    QVERIFY(f.fullyVisible(500));
    QCOMPARE(view.topRow(), 500 - 4);
    view.scrollTo(f.model.index(700), QAbstractItemView::EnsureVisible);
    QCOMPARE(view.topRow(), 700 - 9);
    view.scrollTo(f.model.index(695), QAbstractItemView::EnsureVisible);
    QCOMPARE(view.topRow(), 700 - 9); // visible already

    // Below the last row there is nothing.
    TFixture few(3);
    QVERIFY(few.shown);
    QCOMPARE(few.view.verticalScrollBar()->maximum(), 0);
    QCOMPARE(few.view.indexAt(QPoint(5, 2 * h + h / 2)).row(), 2);
    QVERIFY(!few.view.indexAt(QPoint(5, 3 * h)).isValid());
}

void TestErrorListView::rowHeightFollowsTheFont() {
    TFixture f(100);
    QVERIFY(f.shown);
    const int before = f.view.rowHeight();
    QFont big = f.view.font();
    big.setPointSizeF(big.pointSizeF() * 3);
    f.view.setFont(big);
    QVERIFY(f.view.rowHeight() >= QFontMetrics(big).height());
    QVERIFY(f.view.rowHeight() > before);
    QCOMPARE(f.view.visualRect(f.model.index(1)).top(), f.view.rowHeight());
    QCOMPARE(f.view.pageRows(), std::max(1, f.view.viewport()->height() / f.view.rowHeight()));
    QCOMPARE(f.view.verticalScrollBar()->maximum(), 100 - f.view.pageRows());
}

void TestErrorListView::keys_data() {
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("expected");
    QTest::newRow("Up") << 5 << int(Qt::Key_Up) << 4;
    QTest::newRow("Down") << 5 << int(Qt::Key_Down) << 6;
    QTest::newRow("Up at the first row") << 0 << int(Qt::Key_Up) << 0;
    QTest::newRow("Down at the last row") << 99 << int(Qt::Key_Down) << 99;
    QTest::newRow("Home") << 50 << int(Qt::Key_Home) << 0;
    QTest::newRow("End") << 3 << int(Qt::Key_End) << 99;
    QTest::newRow("End at the last row") << 99 << int(Qt::Key_End) << 99;
    QTest::newRow("Page Down") << 0 << int(Qt::Key_PageDown) << 10;
    QTest::newRow("Page Down near the end") << 95 << int(Qt::Key_PageDown) << 99;
    QTest::newRow("Page Up") << 50 << int(Qt::Key_PageUp) << 40;
    QTest::newRow("Page Up near the start") << 4 << int(Qt::Key_PageUp) << 0;
    QTest::newRow("Left (one column)") << 5 << int(Qt::Key_Left) << 5;
    QTest::newRow("Right (one column)") << 5 << int(Qt::Key_Right) << 5;
}

void TestErrorListView::keys() {
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, expected);
    TFixture f(100);
    QVERIFY(f.shown);
    QCOMPARE(f.view.pageRows(), 10);
    f.select(start);
    QSignalSpy changes(f.view.selectionModel(), &QItemSelectionModel::selectionChanged);

    QTest::keyClick(&f.view, Qt::Key(key));
    QCOMPARE(f.view.currentIndex().row(), expected);
    QCOMPARE(f.selectedRows(), std::set<int>({expected}));
    QCOMPARE(changes.count(), expected == start ? 0 : 1);
    QVERIFY(f.fullyVisible(expected));
}

void TestErrorListView::mouse() {
    TFixture f(3);
    QVERIFY(f.shown);
    QSignalSpy clicked(&f.view, &QAbstractItemView::clicked);
    const int h = f.view.rowHeight();

    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, QPoint(10, h + 1));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(clicked.at(0).at(0).value<QModelIndex>().row(), 1);
    QCOMPARE(f.view.currentIndex().row(), 1);
    QCOMPARE(f.selectedRows(), std::set<int>({1}));

    // Past the last row nothing is clicked and the current row stays; the selection is cleared, as
    // QListView clears it.
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, QPoint(10, 5 * h));
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(f.view.currentIndex().row(), 1);
    QCOMPARE(f.selectedRows(), std::set<int>());

    // The wheel scrolls whole rows, as many as the desktop's wheel setting says.
    TFixture tall(100);
    QVERIFY(tall.shown);
    const QPoint at(10, 10);
    QWheelEvent wheel(at, tall.view.viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(tall.view.viewport(), &wheel);
    QCOMPARE(tall.view.topRow(), QApplication::wheelScrollLines());
    QCOMPARE(tall.view.visualRect(tall.model.index(tall.view.topRow())).top(), 0);
}

void TestErrorListView::millionRowsWithoutPerRowCost() {
    TFixture f(0);
    QVERIFY(f.shown);
    f.forgetPaints();
    TPaintCounter viewport(f.view.viewport());

    // Inserting reads no row and paints nothing by itself; the pass that follows paints the rows on
    // the screen, and only those.
    f.model.dataCalls = 0;
    f.model.append(1'000'000);
    QCOMPARE(f.model.dataCalls, 0);
    QCOMPARE(viewport.paints, 0);
    QCOMPARE(f.view.verticalScrollBar()->maximum(), 1'000'000 - 10);
    QCoreApplication::processEvents();
    QCOMPARE(viewport.paints, 1);
    QCOMPARE(f.delegate.rows, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Rows that arrive below the screen only lengthen the scroll bar.
    f.forgetPaints();
    viewport.paints = 0;
    f.model.append(1000);
    QCoreApplication::processEvents();
    QCOMPARE(viewport.paints, 0);
    QCOMPARE(f.view.verticalScrollBar()->maximum(), 1'001'000 - 10);

    // End goes to the last row and paints the last page.
    f.select(0);
    f.forgetPaints();
    QTest::keyClick(&f.view, Qt::Key_End);
    QCOMPARE(f.view.currentIndex().row(), 1'000'999);
    QCOMPARE(f.view.topRow(), 1'001'000 - 10);
    QCoreApplication::processEvents();
    QVERIFY(!f.delegate.rows.empty());
    for (int row : f.delegate.rows)
        QVERIFY2(row >= 1'001'000 - 10, qPrintable(QString::number(row)));
    QVERIFY(f.delegate.rows.size() <= 11);

    // Page Up from there paints one page, not the rows in between.
    f.forgetPaints();
    f.model.dataCalls = 0;
    QTest::keyClick(&f.view, Qt::Key_PageUp);
    QCOMPARE(f.view.currentIndex().row(), 1'000'989);
    QCoreApplication::processEvents();
    QVERIFY(f.delegate.rows.size() <= 11);
    QVERIFY(f.model.dataCalls < 11 * 20);

    // A change of every row repaints the rows on the screen.
    f.forgetPaints();
    f.model.dataCalls = 0;
    f.model.changeAll();
    QCOMPARE(f.model.dataCalls, 0);
    QCoreApplication::processEvents();
    QCOMPARE(f.delegate.rows.size(), std::size_t(11));
}

void TestErrorListView::insertionsPaintOncePerPass() {
    // The newest row made current and scrolled to after every insertion, as the window does.
    TFixture f(100);
    QVERIFY(f.shown);
    f.view.scrollToBottom();
    f.forgetPaints();
    TPaintCounter viewport(f.view.viewport());
    for (int i = 0; i < 100; ++i) {
        f.model.append(3);
        const QModelIndex newest = f.model.index(f.model.rowCount() - 1);
        f.select(newest.row());
        f.view.scrollTo(newest);
    }
    QCOMPARE(viewport.paints, 0);
    QCoreApplication::processEvents();
    QCOMPARE(viewport.paints, 1);
    QCOMPARE(f.view.topRow(), 400 - 10);
    QVERIFY(f.fullyVisible(399));
}

void TestErrorListView::looksAsQtDelegatePaints_data() {
    QTest::addColumn<bool>("focus");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("alternate");
    QTest::addColumn<int>("selected"); // -1: none
    QTest::newRow("plain") << false << true << false << -1;
    QTest::newRow("selected") << false << true << false << 2;
    QTest::newRow("selected red row, focus") << true << true << false << 3;
    QTest::newRow("long row selected, focus") << true << true << false << 1;
    QTest::newRow("alternate rows, focus") << true << true << true << 4;
    QTest::newRow("disabled") << false << false << false << 2;
}

void TestErrorListView::looksAsQtDelegatePaints() {
    QFETCH(bool, focus);
    QFETCH(bool, enabled);
    QFETCH(bool, alternate);
    QFETCH(int, selected);
    TFixture f(8);
    QVERIFY(f.shown);
    f.view.setAlternatingRowColors(alternate);
    f.view.setEnabled(enabled);
    if (focus) {
        QApplication::setActiveWindow(&f.view);
        QVERIFY(QTest::qWaitForWindowActive(&f.view));
        f.view.setFocus();
        QVERIFY(f.view.hasFocus());
    }
    if (selected >= 0)
        f.select(selected);

    const QImage fast = f.view.viewport()->grab().toImage();
    QStyledItemDelegate qt;
    f.view.setItemDelegate(&qt);
    const QImage general = f.view.viewport()->grab().toImage();
    f.view.setItemDelegate(&f.delegate);
    QVERIFY(!fast.isNull());
    QCOMPARE(fast, general);
    // Something was drawn: the red of the model's rows.
    bool red = false;
    const int y0 = f.view.visualRect(f.model.index(0)).top();
    for (int y = y0; y < y0 + f.view.rowHeight() && !red; ++y)
        for (int x = 0; x < fast.width() && !red; ++x)
            red = fast.pixelColor(x, y).red() > 2 * fast.pixelColor(x, y).green() + 40;
    QVERIFY(red);
}

QTEST_MAIN(TestErrorListView)
#include "tst_errorlistview.moc"
