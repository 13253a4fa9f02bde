#pragma once

#include <QAbstractItemView>
#include <QString>

#include <optional>

namespace vellumark {

// A list of one-line rows that are all as high as the font needs, so that the place of row i is
// arithmetic: nothing is laid out or measured per row, and only the rows on the screen are
// painted (through the item delegate, as Qt's views paint theirs). The vertical scroll bar counts
// rows, not pixels. Inserting rows, scrolling and moving the current row cost the same with ten
// rows as with a million. It shows the model's first column; rows wider than the view are cut off
// at its right edge.
class TErrorListView : public QAbstractItemView {
    Q_OBJECT
public:
    explicit TErrorListView(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    int sizeHintForRow(int row) const override;

    // The height of every row, in pixels.
    int rowHeight() const { return m_rowHeight; }
    // The row shown at the top of the viewport (the scroll bar's value).
    int topRow() const;
    // Rows that fit wholly into the viewport, at least one: a page for Page Up and Page Down.
    int pageRows() const;

    // The line the viewport shows while the list has no rows, in the placeholder colour, and
    // the list's accessible description then.
    void setEmptyHint(const QString& hint);
    const QString& emptyHint() const { return m_emptyHint; }
    bool showsEmptyHint() const { return rowCount() == 0 && !m_emptyHint.isEmpty(); }

public slots:
    void reset() override;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;

    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

protected slots:
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    // As QListView, these tell a screen reader of the row that becomes current and of the
    // selection.
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    int rowCount() const;
    QModelIndex rowIndex(int row) const;
    // The row whose band holds viewport ordinate y (rows go on past both ends of the model).
    qint64 rowAtY(int y) const;
    // The viewport band of rows [first, last], clipped to what int holds.
    QRect rowsRect(qint64 first, qint64 last) const;
    // Rows that the viewport shows at least in part.
    int visibleRows() const;
    int measureRowHeight() const;
    void updateScrollRange();
    // Repaints the rows from `first` on, where they are on the screen.
    void updateRowsFrom(int first);
    // Tells a screen reader that the current row is the focused item.
    void announceCurrentRow();
    // Tells a screen reader that the description changed when the hint came or went.
    void updateHintShown();
    void tellDescriptionChanged();
    void paintEmptyHint();

    int m_rowHeight = 1;
    QMetaObject::Connection m_rowsRemoved;
    // Where the mouse hovers over the viewport, for the delegate's hover look.
    std::optional<QPoint> m_hoverPos;
    QString m_emptyHint;
    bool m_hintShown = false;
};

} // namespace vellumark
