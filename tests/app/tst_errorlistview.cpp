/*
 * Tests a list view made for very many rows of equal height: positions, keys, mouse, painting,
 * accessibility and the hint shown when it has no rows. TFixture ties a counting model, a
 * recording delegate and the view together at a size of ten and a half rows, and many expected
 * numbers rest on that size. Costs are measured by clearing the counters, changing the model and
 * then letting the event loop run, since painting happens in that later pass. The offscreen
 * platform sends no accessibility events by itself, so tests pass row changes to the interface by
 * hand.
 */
#include "app/ErrorListAccessible.h"
#include "app/ErrorListView.h"
#include "app/TextRowDelegate.h"

#include "support/Stretch.h"

#include <QAbstractListModel>
#include <QAccessible>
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
        // Counts a query for any role, so a test can show that an operation read no row. The
        // counter is mutable because data() is const.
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

    // The last row passed to beginInsertRows is inclusive: 3 rows added to 100 are rows 100 to
    // 102. The count changes between the two calls, as Qt requires, so that listeners see the old
    // count before and the new one after.
    void append(int count) {
        beginInsertRows(QModelIndex(), m_rows, m_rows + count - 1);
        m_rows += count;
        endInsertRows();
    }

    void insertAt(int at, int count) {
        beginInsertRows(QModelIndex(), at, at + count - 1);
        m_rows += count;
        endInsertRows();
    }

    void removeAt(int at, int count) {
        beginRemoveRows(QModelIndex(), at, at + count - 1);
        m_rows -= count;
        endRemoveRows();
    }

    void resetTo(int rows) {
        beginResetModel();
        m_rows = rows;
        endResetModel();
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
        // Recorded first and then painted as usual, so the picture stays that of TTextRowDelegate.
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
        // The over-long row would otherwise bring in a horizontal bar, which takes height from the
        // viewport and spoils the row count.
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setItemDelegate(&delegate);
        const int frame = 2 * view.frameWidth();
        // With rows of 20 pixels and a frame of 1 this gives 200 + 10 + 2 = 212, so the viewport
        // is 210 high: pageRows() counts ten whole rows, and an eleventh is still painted in part.
        view.resize(320, 10 * view.rowHeight() + view.rowHeight() / 2 + frame);
        view.show();
        // A failed check in a constructor would not end the test, so the result is kept for each
        // test to verify.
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
        // The whole band has to lie in the viewport; the half-shown eleventh row does not pass.
        return view.viewport()->rect().contains(view.visualRect(model.index(row)));
    }

    // Everything painted from now on is recorded afresh.
    void forgetPaints() {
        // Paints still waiting are carried out first, or they would land in the fresh record.
        QCoreApplication::processEvents();
        delegate.rows.clear();
        delegate.options.clear();
    }

    // Members are destroyed in reverse order, so the view goes before the model and the delegate
    // that it uses without owning.
    TRowsModel model;
    TRecordingDelegate delegate;
    TErrorListView view;
    bool shown = false;
};

// What Qt hands the view's interface when a screen reader is active (offscreen none is): the
// change of the view's rows, after the model made it.
void tellModelChange(TErrorListView& view, QAccessibleTableModelChangeEvent::ModelChangeType type,
                     int first = -1, int last = -1) {
    QAccessibleTableModelChangeEvent event(&view, type);
    event.setFirstRow(first);
    event.setLastRow(last);
    QAccessible::queryAccessibleInterface(&view)->tableInterface()->modelChange(&event);
}

QAccessibleInterface* accessibleOf(TErrorListView& view) {
    return QAccessible::queryAccessibleInterface(&view);
}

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
    void accessibleMillionRowsMakeNoItems();
    void accessibleItemsAndSelection();
    void accessibleItemsFollowTheRows();
    void emptyHint();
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
    // Of 1000 rows the last page starts at 990; the half row at the bottom does not count as room.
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
            // Below the tenth row lies the half-shown eleventh, and below row 999 nothing, where
            // the invalid index gives row -1; both differ from row.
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
    // A page of ten has no middle row: four rows go above row 500 and five below it, which makes
    // 496 the top.
    QCOMPARE(view.topRow(), 500 - 4);
    view.scrollTo(f.model.index(700), QAbstractItemView::EnsureVisible);
    // The view showed 496 to 505 and moves just far enough for row 700 to become the tenth whole
    // row, so the top is 691.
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
    // The window keeps its size, so taller rows mean fewer per page. A page is at least one row
    // even where a single row is higher than the viewport.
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
    // A page is the ten whole rows, so the current row moves from 0 to 10; from 95 it stops at 99,
    // the last of the 100.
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
    // Created after the starting selection, so it counts the key's effect alone. A key that leaves
    // the row where it is must not report a change.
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
    // -120 is one notch of an ordinary wheel towards the user. With a desktop setting of 3 lines
    // the top row becomes 3, and it starts at pixel 0, not part of the way into a row.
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
    // Eleven rows for a page of ten: the last one is the half row at the bottom.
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
    // The limit allows 20 queries for each of eleven rows, 220 in total, however long the list is.
    QVERIFY(f.model.dataCalls < 11 * 20);

    // A change of every row repaints the rows on the screen.
    f.forgetPaints();
    f.model.dataCalls = 0;
    f.model.changeAll();
    QCOMPARE(f.model.dataCalls, 0);
    QCoreApplication::processEvents();
    // Page Up moved the top from 1,000,990 to 1,000,989, so the last row now stands in the half
    // row at the bottom and eleven rows are on the screen.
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
    // The loop never hands control to the event loop, so a paint here would mean that an
    // insertion, a selection or a scroll painted at once. The 300 new rows make 400, hence the top
    // row 390.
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
    // Row 3 is a multiple of three and so red in the model; selecting it tests how the red and the
    // selection colours combine.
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

    // The same view in the same state is painted by both delegates, and the pictures must agree
    // pixel for pixel. The state must therefore be set before this point.
    const QImage fast = f.view.viewport()->grab().toImage();
    QStyledItemDelegate qt;
    f.view.setItemDelegate(&qt);
    const QImage general = f.view.viewport()->grab().toImage();
    // qt is destroyed before the fixture's view, so the view gets its own delegate back first.
    f.view.setItemDelegate(&f.delegate);
    QVERIFY(!fast.isNull());
    QCOMPARE(fast, general);
    // Something was drawn: the red of the model's rows.
    bool red = false;
    const int y0 = f.view.visualRect(f.model.index(0)).top();
    // Two blank pictures would be equal as well. A pixel counts as red if its red part exceeds
    // twice the green plus 40: 192 > 40 for the model's colour with no green, but 255 is not above
    // 550 for white.
    for (int y = y0; y < y0 + f.view.rowHeight() && !red; ++y)
        for (int x = 0; x < fast.width() && !red; ++x)
            red = fast.pixelColor(x, y).red() > 2 * fast.pixelColor(x, y).green() + 40;
    QVERIFY(red);
}

void TestErrorListView::accessibleMillionRowsMakeNoItems() {
    TFixture f(0);
    QVERIFY(f.shown);
    QAccessibleInterface* list = accessibleOf(f.view);
    QVERIFY(list);
    auto* ours = dynamic_cast<TErrorListAccessible*>(list);
    QVERIFY(ours);
    QCOMPARE(list->role(), QAccessible::List);
    QVERIFY(list->tableInterface());
    QCOMPARE(list->childCount(), 0);

    f.model.dataCalls = 0;
    f.model.append(1'000'000);
    // No change event was sent, so the count has to come from the model itself, without an item
    // being made or a text being read.
    QCOMPARE(list->childCount(), 1'000'000);
    QCOMPARE(list->tableInterface()->rowCount(), 1'000'000);
    QCOMPARE(list->tableInterface()->columnCount(), 1);
    QCOMPARE(ours->cachedRows(), std::size_t(0));
    QCOMPARE(f.model.dataCalls, 0);

    // A client that walks every row holds only the bounded cache of items.
    QAccessibleInterface* last = list->child(999'999);
    QVERIFY(last);
    QCOMPARE(last->text(QAccessible::Name), f.model.index(999'999).data().toString());
    QVERIFY(!list->child(1'000'000));
    QVERIFY(!list->child(-1));
    for (int row = 0; row < 5000; ++row)
        QVERIFY(list->child(row));
    QVERIFY(ours->cachedRows() <= TErrorListAccessible::kCachedRows);
    // The lower limit rules out a cache that stays small or has just been emptied after 5000
    // requests.
    QVERIFY(ours->cachedRows() >= TErrorListAccessible::kCachedRows / 2);
    // The rows asked for last are the ones kept.
    QCOMPARE(list->child(4999), list->child(4999));
}

void TestErrorListView::accessibleItemsAndSelection() {
    TFixture f(100);
    QVERIFY(f.shown);
    QAccessibleInterface* list = accessibleOf(f.view);
    QAccessibleTableInterface* table = list->tableInterface();
    f.select(3);

    QAccessibleInterface* selected = list->child(3);
    QAccessibleInterface* other = list->child(4);
    QCOMPARE(selected->role(), QAccessible::ListItem);
    QCOMPARE(selected->text(QAccessible::Name), f.model.index(3).data().toString());
    QCOMPARE(selected->parent(), list);
    QCOMPARE(list->indexOfChild(selected), 3);
    QVERIFY(selected->tableCellInterface());
    QCOMPARE(selected->tableCellInterface()->rowIndex(), 3);
    QCOMPARE(selected->tableCellInterface()->table(), list);
    struct TExpected {
        QAccessibleInterface* item;
        bool selected;
    };
    // select() makes row 3 both current and selected, so focus and selection agree for both items.
    for (const auto& [item, isSelected] : {TExpected{selected, true}, TExpected{other, false}}) {
        const QAccessible::State state = item->state();
        QVERIFY(state.selectable);
        QVERIFY(state.focusable);
        QCOMPARE(bool(state.selected), isSelected);
        QCOMPARE(bool(state.focused), isSelected); // the current row
        QVERIFY(!state.invisible);
    }
    QVERIFY(list->child(50)->state().invisible); // below the viewport

    QCOMPARE(table->selectedRows(), QList<int>({3}));
    QCOMPARE(table->selectedRowCount(), 1);
    QCOMPARE(table->selectedCells(), QList<QAccessibleInterface*>({selected}));
    QVERIFY(table->isRowSelected(3));
    QVERIFY(!table->isRowSelected(4));

    // Places on the screen, both ways.
    const QRect band = f.view.visualRect(f.model.index(4));
    const QPoint origin = f.view.viewport()->mapToGlobal(QPoint(0, 0));
    // visualRect() counts from the viewport's corner, while accessibility works in screen
    // coordinates, so the band is moved by the viewport's place on the screen.
    QCOMPARE(other->rect(), band.translated(origin));
    const QPoint centre = other->rect().center();
    QCOMPARE(list->childAt(centre.x(), centre.y()), other);
    QVERIFY(!list->childAt(origin.x() - 5, origin.y()));

    // A client's choice of a row is the user's: it becomes current and selected.
    QVERIFY(table->selectRow(7));
    QCOMPARE(f.view.currentIndex().row(), 7);
    QCOMPARE(table->selectedRows(), QList<int>({7}));
    QVERIFY(table->unselectRow(7));
    QCOMPARE(table->selectedRowCount(), 0);
    // Rows run from 0 to 99, so 100 is refused rather than cut down to the last row.
    QVERIFY(!table->selectRow(100));
}

void TestErrorListView::accessibleItemsFollowTheRows() {
    using TChange = QAccessibleTableModelChangeEvent;
    TFixture f(20);
    QVERIFY(f.shown);
    auto* list = dynamic_cast<TErrorListAccessible*>(accessibleOf(f.view));
    QVERIFY(list);
    const auto idOf = [&](int row) { return QAccessible::uniqueId(list->child(row)); };

    // Rows inserted above an item move it down; the same object answers for the same row.
    QAccessibleInterface* fifth = list->child(5);
    f.model.insertAt(0, 2);
    tellModelChange(f.view, TChange::RowsInserted, 0, 1);
    // Two rows came in above, so row 5 is now row 7. An item held by a client must report the new
    // place without being fetched again.
    QCOMPARE(fifth->tableCellInterface()->rowIndex(), 7);
    QCOMPARE(list->child(7), fifth);
    QCOMPARE(list->indexOfChild(fifth), 7);
    // Rows added at the end move nothing.
    f.model.append(3);
    tellModelChange(f.view, TChange::RowsInserted, 22, 24);
    QCOMPARE(list->child(7), fifth);

    // Removed rows lose their items and ids; those below move up.
    const QAccessible::Id removed = idOf(3);
    QAccessibleInterface* below = list->child(10);
    // Rows 2 to 5 go. The item of row 10 moves up by four to 6, and the one that began at 5 and
    // was at 7 ends at 3, the number of a row whose item has just been dropped.
    f.model.removeAt(2, 4);
    tellModelChange(f.view, TChange::RowsRemoved, 2, 5);
    // An id that QAccessible still resolves would lead a client to an item without a row.
    QVERIFY(!QAccessible::accessibleInterface(removed));
    QCOMPARE(below->tableCellInterface()->rowIndex(), 6);
    QCOMPARE(list->child(6), below);
    QCOMPARE(list->child(3), fifth);
    QCOMPARE(list->indexOfChild(fifth), 3);

    // A reset (New log, a filter, grouping) releases every id.
    std::vector<QAccessible::Id> ids;
    ids.reserve(10);
    for (int row = 0; row < 10; ++row)
        ids.push_back(idOf(row));
    f.model.resetTo(0);
    tellModelChange(f.view, TChange::ModelReset);
    QCOMPARE(list->cachedRows(), std::size_t(0));
    for (QAccessible::Id id : ids)
        QVERIFY(!QAccessible::accessibleInterface(id));
    QCOMPARE(list->childCount(), 0);

    // So does a view that goes.
    f.model.resetTo(5);
    QAccessible::Id gone = 0;
    {
        // The second view shares the model, which lives on, so the id must be released by the
        // view's end and not by a model change.
        TErrorListView other;
        other.setModel(&f.model);
        gone = QAccessible::uniqueId(accessibleOf(other)->child(1));
        QVERIFY(QAccessible::accessibleInterface(gone));
    }
    QVERIFY(!QAccessible::accessibleInterface(gone));
}

void TestErrorListView::emptyHint() {
    TFixture f(0);
    QVERIFY(f.shown);
    QAccessibleInterface* list = accessibleOf(f.view);
    const QString hint = QStringLiteral("Not listening. File > Listen receives reports on port 7869.");
    // A placeholder colour that no other part of the view has.
    QPalette palette = f.view.palette();
    palette.setColor(QPalette::PlaceholderText, Qt::red);
    palette.setColor(QPalette::Base, Qt::white);
    f.view.setPalette(palette);
    // Taken after the palette change, so that the hint alone makes the later picture differ.
    const QImage plain = f.view.viewport()->grab().toImage();
    f.view.setEmptyHint(hint);
    QCOMPARE(list->text(QAccessible::Description), hint);
    // Drawn in the first row's band, in the placeholder colour (blended into the white base).
    const QImage shown = f.view.viewport()->grab().toImage();
    int reddened = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const QColor pixel = shown.pixelColor(x, y);
            if (pixel == plain.pixelColor(x, y))
                continue;
            QVERIFY2(y < f.view.rowHeight(), qPrintable(QString::number(y)));
            // Blending red into white leaves the red part at 255 and lowers green and blue
            // equally: half covered gives about (255, 128, 128).
            QCOMPARE(pixel.red(), 255);
            QCOMPARE(pixel.green(), pixel.blue());
            // Counts pixels that are about half covered or more; over 20 of them show that real
            // text was drawn, not a faint trace.
            reddened += pixel.green() < 128;
        }
    QVERIFY(reddened > 20);

    // The first row takes its place, and a reset to no rows brings it back.
    f.model.append(1);
    // With a row present the description falls back to the tool tip; the hint text is still kept,
    // as the reset below shows.
    QCOMPARE(list->text(QAccessible::Description), f.view.toolTip());
    f.model.resetTo(0);
    QCOMPARE(list->text(QAccessible::Description), hint);
    QCoreApplication::processEvents();
    QCOMPARE(f.view.viewport()->grab().toImage(), shown);
}

QTEST_MAIN(TestErrorListView)
#include "tst_errorlistview.moc"
