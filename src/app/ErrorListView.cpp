#include "app/ErrorListView.h"

#include "app/ErrorListAccessible.h"
#include "app/TextRowDelegate.h"

#include <QAccessible>

#include <QEvent>
#include <QFocusEvent>
#include <QHoverEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace vellumark {

namespace {

// Rectangles of rows far off the screen are clamped to this distance, so that QRect's arithmetic
// cannot overflow; no row within a million rows of the top is near it.
constexpr qint64 kFarAway = qint64(1) << 29;

int clampToInt(qint64 value) {
    return static_cast<int>(std::clamp(value, -kFarAway, kFarAway));
}

} // namespace

// --- TErrorListView --------------------------------------------------------------------------

TErrorListView::TErrorListView(QWidget* parent) : QAbstractItemView(parent) {
    // Qt's accessibility factory knows its own views only; ours is registered before the first
    // list exists, so that a screen reader never sees a plain widget in its place.
    static const bool accessible = [] {
        QAccessible::installFactory(&TErrorListAccessible::create);
        return true;
    }();
    (void)accessible;
    // The scroll bar's unit is a row whatever the style prefers, so that its range stays small.
    setVerticalScrollMode(ScrollPerItem);
    setHorizontalScrollMode(ScrollPerItem);
    verticalScrollBar()->setSingleStep(1);
    QAbstractItemDelegate* general = itemDelegate();
    setItemDelegate(new TTextRowDelegate(this));
    delete general;
    m_rowHeight = measureRowHeight();
}

void TErrorListView::setModel(QAbstractItemModel* model) {
    disconnect(m_rowsRemoved);
    QAbstractItemView::setModel(model);
    // QAbstractItemView has no virtual for removed rows; the range and the rows below change.
    if (model)
        m_rowsRemoved = connect(model, &QAbstractItemModel::rowsRemoved, this,
                                [this](const QModelIndex& parent, int first) {
                                    if (parent != rootIndex())
                                        return;
                                    updateScrollRange();
                                    updateRowsFrom(first);
                                    updateHintShown();
                                });
    updateHintShown();
}

// --- geometry --------------------------------------------------------------------------------

int TErrorListView::rowCount() const {
    const QAbstractItemModel* model = this->model();
    return model ? model->rowCount(rootIndex()) : 0;
}

QModelIndex TErrorListView::rowIndex(int row) const {
    return model()->index(row, 0, rootIndex());
}

int TErrorListView::topRow() const {
    return verticalScrollBar()->value();
}

int TErrorListView::pageRows() const {
    return std::max(1, viewport()->height() / m_rowHeight);
}

int TErrorListView::visibleRows() const {
    return std::max(1, (viewport()->height() + m_rowHeight - 1) / m_rowHeight);
}

qint64 TErrorListView::rowAtY(int y) const {
    const qint64 band = y >= 0 ? y / m_rowHeight : -((qint64(-y) + m_rowHeight - 1) / m_rowHeight);
    return topRow() + band;
}

QRect TErrorListView::rowsRect(qint64 first, qint64 last) const {
    const qint64 top = (first - topRow()) * m_rowHeight;
    const qint64 bottom = (last - topRow() + 1) * m_rowHeight - 1;
    return QRect(QPoint(0, clampToInt(top)), QPoint(viewport()->width() - 1, clampToInt(bottom)));
}

int TErrorListView::measureRowHeight() const {
    // What the delegate asks of the style for any one line of text: the height depends on the
    // font, not on the text, so every row has it and none needs to be measured.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = QStringLiteral("[Warning] Wg");
    const QSize size = style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this);
    return std::max({1, size.height(), fontMetrics().height()});
}

QRect TErrorListView::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() || index.column() != 0)
        return {};
    return rowsRect(index.row(), index.row());
}

QModelIndex TErrorListView::indexAt(const QPoint& point) const {
    if (point.x() < 0 || point.x() >= viewport()->width() || point.y() < 0)
        return {};
    const qint64 row = rowAtY(point.y());
    if (row >= rowCount())
        return {};
    return rowIndex(static_cast<int>(row));
}

int TErrorListView::sizeHintForRow(int row) const {
    return row >= 0 && row < rowCount() ? m_rowHeight : -1;
}

int TErrorListView::horizontalOffset() const {
    return 0;
}

int TErrorListView::verticalOffset() const {
    return clampToInt(qint64(topRow()) * m_rowHeight);
}

bool TErrorListView::isIndexHidden(const QModelIndex&) const {
    return false;
}

void TErrorListView::updateScrollRange() {
    const int page = pageRows();
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(page);
    bar->setRange(0, std::max(0, rowCount() - page));
}

void TErrorListView::updateGeometries() {
    // The row height follows the font and the style alone: it is measured when they change.
    updateScrollRange();
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

void TErrorListView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        m_rowHeight = measureRowHeight();
        updateScrollRange();
        viewport()->update();
    }
    QAbstractItemView::changeEvent(event);
}

// --- scrolling -------------------------------------------------------------------------------

void TErrorListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex())
        return;
    const qint64 row = index.row();
    const qint64 page = pageRows();
    qint64 top = topRow();
    switch (hint) {
    case EnsureVisible:
        if (row < top)
            top = row;
        else if (row >= top + page)
            top = row - page + 1;
        break;
    case PositionAtTop:
        top = row;
        break;
    case PositionAtBottom:
        top = row - page + 1;
        break;
    case PositionAtCenter:
        top = row - (page - 1) / 2;
        break;
    }
    // The scroll bar keeps the value within its range.
    verticalScrollBar()->setValue(
        static_cast<int>(std::clamp<qint64>(top, 0, std::numeric_limits<int>::max())));
}

void TErrorListView::scrollContentsBy(int, int dy) {
    // dy counts rows. A short scroll moves the pixels that stay on the screen and paints only the
    // rows that come into view.
    if (dy == 0)
        return;
    if (std::abs(qint64(dy)) < visibleRows())
        viewport()->scroll(0, dy * m_rowHeight);
    else
        viewport()->update();
}

// --- keyboard and selection ------------------------------------------------------------------

QModelIndex TErrorListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers) {
    const int rows = rowCount();
    if (rows == 0)
        return {};
    const QModelIndex current = currentIndex();
    if (!current.isValid() || current.parent() != rootIndex())
        return rowIndex(0);
    qint64 row = current.row();
    switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        ++row;
        break;
    case MovePageUp:
        row -= pageRows();
        break;
    case MovePageDown:
        row += pageRows();
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = rows - 1;
        break;
    case MoveLeft:
    case MoveRight:
        break; // one column: nothing to the side
    }
    return rowIndex(static_cast<int>(std::clamp<qint64>(row, 0, rows - 1)));
}

void TErrorListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    if (!selectionModel())
        return;
    // Rows are bands across the whole width: the rows whose bands the rectangle touches.
    const QRect area = rect.normalized();
    const qint64 first = std::max<qint64>(0, rowAtY(area.top()));
    const qint64 last = std::min<qint64>(rowCount() - 1, rowAtY(area.bottom()));
    QItemSelection selection;
    if (first <= last)
        selection.select(rowIndex(static_cast<int>(first)), rowIndex(static_cast<int>(last)));
    selectionModel()->select(selection, command);
}

QRegion TErrorListView::visualRegionForSelection(const QItemSelection& selection) const {
    // Only the part on the screen: a range may span many rows.
    const qint64 top = topRow();
    const qint64 bottom = top + visibleRows() - 1;
    QRegion region;
    for (const QItemSelectionRange& range : selection) {
        if (!range.isValid() || range.parent() != rootIndex() || range.left() > 0)
            continue;
        const qint64 first = std::max<qint64>(range.top(), top);
        const qint64 last = std::min<qint64>(range.bottom(), bottom);
        if (first <= last)
            region += rowsRect(first, last);
    }
    return region;
}

// --- model changes ---------------------------------------------------------------------------

void TErrorListView::reset() {
    QAbstractItemView::reset();
    updateScrollRange();
    viewport()->update();
    updateHintShown();
}

void TErrorListView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    if (parent != rootIndex())
        return;
    // Rows below the screen only lengthen the scroll bar; nothing is painted here, only marked.
    updateScrollRange();
    updateRowsFrom(start);
    updateHintShown();
}

void TErrorListView::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                 const QList<int>& roles) {
    // QAbstractItemView visits every row of a range; the screen shows a few of them.
    if (topLeft.isValid() && bottomRight.isValid() && topLeft != bottomRight &&
        topLeft.parent() == rootIndex() && bottomRight.parent() == rootIndex()) {
        const qint64 first = std::max<qint64>(topLeft.row(), topRow());
        const qint64 last = std::min<qint64>(bottomRight.row(), qint64(topRow()) + visibleRows() - 1);
        if (first <= last && isVisible())
            viewport()->update(rowsRect(first, last));
        updateEditorData();
        return;
    }
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
}

void TErrorListView::updateRowsFrom(int first) {
    const qint64 top = topRow();
    const qint64 offScreen = top + visibleRows();
    if (first >= offScreen)
        return;
    viewport()->update(rowsRect(std::max<qint64>(first, top), offScreen - 1));
}

// --- the empty list's hint and the screen reader's events ------------------------------------

void TErrorListView::setEmptyHint(const QString& hint) {
    if (hint == m_emptyHint)
        return;
    m_emptyHint = hint;
    if (rowCount() != 0)
        return;
    viewport()->update();
    m_hintShown = showsEmptyHint();
    tellDescriptionChanged();
}

void TErrorListView::updateHintShown() {
    const bool shown = showsEmptyHint();
    if (shown == m_hintShown)
        return;
    m_hintShown = shown;
    tellDescriptionChanged();
}

void TErrorListView::tellDescriptionChanged() {
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

void TErrorListView::paintEmptyHint() {
    if (m_emptyHint.isEmpty())
        return;
    // Where the first row would be, with the margin the rows' text has.
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const QRect line = rowsRect(0, 0).adjusted(margin, 0, -margin, 0);
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::PlaceholderText));
    painter.drawText(line, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(m_emptyHint, Qt::ElideRight, line.width()));
}

void TErrorListView::announceCurrentRow() {
    const QModelIndex current = currentIndex();
    if (!QAccessible::isActive() || !current.isValid() || !hasFocus())
        return;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(current.row());
    QAccessible::updateAccessibility(&event);
}

void TErrorListView::focusInEvent(QFocusEvent* event) {
    QAbstractItemView::focusInEvent(event);
    // Qt tells of the list itself taking the focus after this returns; the row follows it, as
    // the item within the list that a screen reader goes on to read.
    if (QAccessible::isActive())
        QMetaObject::invokeMethod(this, &TErrorListView::announceCurrentRow, Qt::QueuedConnection);
}

void TErrorListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QAbstractItemView::currentChanged(current, previous);
    announceCurrentRow();
}

void TErrorListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    if (QAccessible::isActive()) {
        // The first row of each, as QListView tells them.
        const auto tell = [this](const QItemSelection& rows, QAccessible::Event type) {
            for (const QItemSelectionRange& range : rows) {
                if (!range.isValid() || range.parent() != rootIndex() || range.left() > 0)
                    continue;
                QAccessibleEvent event(this, type);
                event.setChild(range.top());
                QAccessible::updateAccessibility(&event);
                return;
            }
        };
        tell(selected, QAccessible::SelectionAdd);
        tell(deselected, QAccessible::SelectionRemove);
    }
    QAbstractItemView::selectionChanged(selected, deselected);
}

// --- painting --------------------------------------------------------------------------------

bool TErrorListView::viewportEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        m_hoverPos = static_cast<QHoverEvent*>(event)->position().toPoint();
        break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
        m_hoverPos.reset();
        break;
    default:
        break;
    }
    return QAbstractItemView::viewportEvent(event);
}

void TErrorListView::paintEvent(QPaintEvent* event) {
    const int rows = rowCount();
    if (rows == 0) {
        paintEmptyHint();
        return;
    }
    const QRect area = event->rect();
    const qint64 first = std::max<qint64>(0, rowAtY(area.top()));
    const qint64 last = std::min<qint64>(rows - 1, rowAtY(area.bottom()));
    if (first > last)
        return;

    // The states as QListView sets them, so that the delegate and the style draw selection,
    // focus, hover and disabled rows as in every other view.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QStyle::State baseState = option.state;
    const bool enabled = baseState & QStyle::State_Enabled;
    const QModelIndex current = currentIndex();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const bool editing = state() == EditingState;
    const qint64 hoverRow =
        m_hoverPos && viewport()->testAttribute(Qt::WA_Hover) ? rowAtY(m_hoverPos->y()) : -1;
    const QItemSelectionModel* selections = selectionModel();
    const QAbstractItemModel* itemModel = model();

    QPainter painter(viewport());
    for (qint64 row = first; row <= last; ++row) {
        const QModelIndex index = rowIndex(static_cast<int>(row));
        option.rect = rowsRect(row, row);
        option.state = baseState;
        if (selections && selections->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (enabled) {
            const bool rowEnabled = itemModel->flags(index) & Qt::ItemIsEnabled;
            option.state.setFlag(QStyle::State_Enabled, rowEnabled);
            option.palette.setCurrentColorGroup(rowEnabled ? QPalette::Normal : QPalette::Disabled);
        }
        if (focus && index == current) {
            option.state |= QStyle::State_HasFocus;
            if (editing)
                option.state |= QStyle::State_Editing;
        }
        option.state.setFlag(QStyle::State_MouseOver, row == hoverRow);
        option.features.setFlag(QStyleOptionViewItem::Alternate, alternatingRowColors() && (row & 1));
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}

} // namespace vellumark
