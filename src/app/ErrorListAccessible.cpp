/*
 * Answers a screen reader's questions about the error list: one object speaks for the whole view,
 * and small row objects speak for single rows. Row objects come from child(), which cellAt(),
 * childAt() and focusChild() also use, so a row asked for twice gives the same object while it
 * stays cached. Qt's accessibility registry owns these objects, so they are deleted by id. Model
 * changes have to reach modelChange(), which keeps the cached row numbers in step with the model.
 * A row object stores no text, only its view and row number, and reads the model when asked.
 */
#include "app/ErrorListAccessible.h"

#include "app/ErrorListView.h"

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

namespace vellumark {

// --- TErrorListAccessible --------------------------------------------------------------------

TErrorListAccessible::TErrorListAccessible(TErrorListView* view)
    : QAccessibleWidget(view, QAccessible::List) {}

// The map holds plain pointers, so clearing it alone would leave the row objects registered with
// Qt after their list is gone.
TErrorListAccessible::~TErrorListAccessible() {
    dropAll();
}

QAccessibleInterface* TErrorListAccessible::create(const QString& className, QObject* object) {
    // Qt tries the class names up the object's inheritance chain, so a null answer lets it go on
    // to another factory or name.
    if (className != QLatin1String(TErrorListView::staticMetaObject.className()))
        return nullptr;
    auto* view = qobject_cast<TErrorListView*>(object);
    return view ? new TErrorListAccessible(view) : nullptr;
}

TErrorListView* TErrorListAccessible::view() const {
    // The cast holds because the constructor accepts nothing but a TErrorListView.
    return static_cast<TErrorListView*>(widget());
}

QModelIndex TErrorListAccessible::rowIndex(int row) const {
    const QAbstractItemModel* model = view()->model();
    if (!model || row < 0)
        return {};
    return model->index(row, 0, view()->rootIndex());
}

int TErrorListAccessible::rowCount() const {
    const QAbstractItemModel* model = view()->model();
    return model ? model->rowCount(view()->rootIndex()) : 0;
}

QAccessible::State TErrorListAccessible::state() const {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = false;
    return state;
}

QString TErrorListAccessible::text(QAccessible::Text t) const {
    // While the list is empty, the hint it shows says what to do.
    if (t == QAccessible::Description && view()->showsEmptyHint())
        return view()->emptyHint();
    return QAccessibleWidget::text(t);
}

int TErrorListAccessible::childCount() const {
    return rowCount();
}

QAccessibleInterface* TErrorListAccessible::child(int index) const {
    // The range is checked against the model before the cache is touched, so an index equal to
    // rowCount() already gives null.
    if (index < 0 || index >= rowCount())
        return nullptr;
    const auto found = m_rows.find(index);
    if (found != m_rows.end()) {
        // The counter rises with each request, so no two cached rows share a lastUse value and
        // trimCache() can order them by it.
        found->second.lastUse = ++m_uses;
        return found->second.item;
    }
    // Trimming comes before the new item exists, so the item about to be returned cannot be among
    // those deleted, and the map never exceeds kCachedRows.
    if (m_rows.size() >= kCachedRows)
        trimCache();
    auto* item = new TErrorRowAccessible(view(), index);
    // Registration hands the object over to Qt; the id is kept because deleting the object later
    // goes through it.
    const QAccessible::Id id = QAccessible::registerAccessibleInterface(item);
    m_rows.emplace(index, TCachedRow{item, id, ++m_uses});
    return item;
}

int TErrorListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    // Every item of this list that exists is in the cache.
    for (const auto& [row, cached] : m_rows)
        if (cached.item == child)
            return row;
    return -1;
}

QAccessibleInterface* TErrorListAccessible::childAt(int x, int y) const {
    // Clients give screen coordinates, while indexAt() works in those of the viewport. A point
    // below the last row gives an invalid index, and so null.
    const QPoint point = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(point);
    return index.isValid() ? child(index.row()) : nullptr;
}

QAccessibleInterface* TErrorListAccessible::focusChild() const {
    const QModelIndex current = view()->currentIndex();
    // The current row outlives a loss of focus, so the view's own focus is tested as well.
    if (view()->hasFocus() && current.isValid())
        return child(current.row());
    return nullptr;
}

void* TErrorListAccessible::interface_cast(QAccessible::InterfaceType t) {
    // The caller casts the void pointer straight to the table interface, so it must point at that
    // base's part of the object, which is not where the QAccessibleWidget part begins.
    if (t == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

QAccessibleInterface* TErrorListAccessible::cellAt(int row, int column) const {
    return column == 0 ? child(row) : nullptr;
}

QList<int> TErrorListAccessible::selectedRows() const {
    QList<int> rows;
    const QItemSelectionModel* selections = view()->selectionModel();
    if (!selections)
        return rows;
    // Ranges, not indexes: a range may span many rows, each listed once.
    for (const QItemSelectionRange& range : selections->selection())
        if (range.isValid() && range.parent() == view()->rootIndex() && range.left() == 0)
            for (int row = range.top(); row <= range.bottom(); ++row)
                rows.append(row);
    // The selection's ranges need not stand in row order: ranges 7 to 9 and then 2 to 2 give 7, 8,
    // 9, 2 before the sort.
    std::sort(rows.begin(), rows.end());
    return rows;
}

int TErrorListAccessible::selectedRowCount() const {
    return static_cast<int>(selectedRows().size());
}

int TErrorListAccessible::selectedCellCount() const {
    // With a single column, each selected row is exactly one selected cell.
    return selectedRowCount();
}

QList<QAccessibleInterface*> TErrorListAccessible::selectedCells() const {
    QList<QAccessibleInterface*> cells;
    for (int row : selectedRows())
        if (QAccessibleInterface* cell = child(row))
            cells.append(cell);
    return cells;
}

bool TErrorListAccessible::isRowSelected(int row) const {
    const QItemSelectionModel* selections = view()->selectionModel();
    const QModelIndex index = rowIndex(row);
    return selections && index.isValid() && selections->isSelected(index);
}

bool TErrorListAccessible::selectRow(int row) {
    // As the user's choice of the row: the window shows its stack.
    const QModelIndex index = rowIndex(row);
    if (!index.isValid() || !view()->selectionModel())
        return false;
    view()->setCurrentIndex(index);
    return true;
}

bool TErrorListAccessible::unselectRow(int row) {
    QItemSelectionModel* selections = view()->selectionModel();
    const QModelIndex index = rowIndex(row);
    if (!selections || !index.isValid() || !selections->isSelected(index))
        return false;
    // Takes the row out of the selection but leaves it the current row. A row that was not
    // selected has already returned false above.
    selections->select(index, QItemSelectionModel::Deselect);
    return true;
}

void TErrorListAccessible::modelChange(QAccessibleTableModelChangeEvent* event) {
    switch (event->modelChangeType()) {
    case QAccessibleTableModelChangeEvent::RowsInserted:
        // Rows 2 to 4 inserted give a shift of 3, so the item cached for row 2 becomes the item of
        // row 5.
        shiftRows(event->firstRow(), event->lastRow() - event->firstRow() + 1);
        break;
    case QAccessibleTableModelChangeEvent::RowsRemoved:
        // The removed rows must go before the others move. With rows 3 to 5 removed, row 6 becomes
        // row 3; if item 3 were still cached, both would claim the same key and one would drop out
        // of the map undeleted.
        dropRows(event->firstRow(), event->lastRow());
        shiftRows(event->lastRow() + 1, -(event->lastRow() - event->firstRow() + 1));
        break;
    case QAccessibleTableModelChangeEvent::DataChanged:
        break; // an item reads its row's text when asked
    case QAccessibleTableModelChangeEvent::ModelReset:
    case QAccessibleTableModelChangeEvent::ColumnsInserted:
    case QAccessibleTableModelChangeEvent::ColumnsRemoved:
        // After these changes nothing tells which old row a new one corresponds to, so no cached
        // item can be kept.
        dropAll();
        break;
    }
}

void TErrorListAccessible::dropRows(int first, int last) {
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it->first >= first && it->first <= last) {
            QAccessible::deleteAccessibleInterface(it->second.id);
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
}

void TErrorListAccessible::shiftRows(int from, int shift) {
    // Rows arrive at the end: nothing below them is cached, and nothing moves.
    if (shift == 0 ||
        std::none_of(m_rows.begin(), m_rows.end(), [&](const auto& row) { return row.first >= from; }))
        return;
    // A second map is filled because renumbering in place could collide: with rows 4 and 5 cached
    // and a shift of 1, item 4 would meet item 5 before that had moved.
    std::unordered_map<int, TCachedRow> moved;
    moved.reserve(m_rows.size());
    for (auto& [row, cached] : m_rows) {
        const int to = row >= from ? row + shift : row;
        // The item finds its text and position by its own row number, so that has to change
        // together with the key.
        cached.item->setRow(to);
        moved.emplace(to, cached);
    }
    m_rows = std::move(moved);
}

void TErrorListAccessible::dropAll() {
    for (const auto& [row, cached] : m_rows)
        QAccessible::deleteAccessibleInterface(cached.id);
    m_rows.clear();
}

// Needs a cache that is not empty, since the middle element is read; child() calls it only when
// the cache is full. With last uses 3, 8, 5 and 9 the middle value is 8, so the items used at 3
// and 5 go and the other two stay.
void TErrorListAccessible::trimCache() const {
    std::vector<std::uint64_t> uses;
    uses.reserve(m_rows.size());
    for (const auto& [row, cached] : m_rows)
        uses.push_back(cached.lastUse);
    const auto middle = uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 2);
    std::nth_element(uses.begin(), middle, uses.end());
    const std::uint64_t oldestKept = *middle;
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (it->second.lastUse < oldestKept) {
            QAccessible::deleteAccessibleInterface(it->second.id);
            it = m_rows.erase(it);
        } else {
            ++it;
        }
    }
}

// --- TErrorRowAccessible ---------------------------------------------------------------------

QModelIndex TErrorRowAccessible::index() const {
    // The QPointer turns null when the view is destroyed, so an item that outlives its view
    // reports itself invalid instead of reaching into it.
    if (!m_view || !m_view->model() || m_row < 0)
        return {};
    return m_view->model()->index(m_row, 0, m_view->rootIndex());
}

bool TErrorRowAccessible::isValid() const {
    return index().isValid();
}

QWindow* TErrorRowAccessible::window() const {
    // The handle is null as long as the top-level widget has no native window.
    return m_view ? m_view->window()->windowHandle() : nullptr;
}

QAccessibleInterface* TErrorRowAccessible::parent() const {
    return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
}

QString TErrorRowAccessible::text(QAccessible::Text t) const {
    const QModelIndex at = index();
    if (!at.isValid())
        return {};
    switch (t) {
    case QAccessible::Name:
        return at.data(Qt::DisplayRole).toString();
    case QAccessible::Description:
        return at.data(Qt::AccessibleDescriptionRole).toString();
    default:
        return {};
    }
}

QRect TErrorRowAccessible::rect() const {
    const QModelIndex at = index();
    if (!at.isValid())
        return {};
    const QRect band = m_view->visualRect(at);
    // visualRect() is relative to the viewport: a row at y 40 in a viewport whose origin is at
    // screen y 300 is reported at 340. The result is not clipped, and state() relies on that to
    // recognise rows scrolled out of sight.
    return band.translated(m_view->viewport()->mapToGlobal(QPoint(0, 0)));
}

bool TErrorRowAccessible::isSelected() const {
    const QModelIndex at = index();
    return at.isValid() && m_view->selectionModel() && m_view->selectionModel()->isSelected(at);
}

QAccessible::State TErrorRowAccessible::state() const {
    QAccessible::State state;
    const QModelIndex at = index();
    if (!at.isValid()) {
        // Returns before m_view is used, because the view may be the very thing that is gone.
        state.invalid = true;
        return state;
    }
    const QRect shown(m_view->viewport()->mapToGlobal(QPoint(0, 0)), m_view->viewport()->size());
    if (!m_view->isVisible() || !shown.intersects(rect()))
        state.invisible = state.offscreen = true;
    if (at.flags() & Qt::ItemIsSelectable)
        state.selectable = state.focusable = true;
    if (!(at.flags() & Qt::ItemIsEnabled))
        state.disabled = true;
    state.selected = isSelected();
    state.focused = m_view->currentIndex() == at;
    return state;
}

void* TErrorRowAccessible::interface_cast(QAccessible::InterfaceType t) {
    // As in the list, the pointer must be to the cell interface's own part of the object.
    if (t == QAccessible::TableCellInterface)
        return static_cast<QAccessibleTableCellInterface*>(this);
    return nullptr;
}

} // namespace vellumark
