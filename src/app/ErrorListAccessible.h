#pragma once

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class QModelIndex;

namespace vellumark {

class TErrorListView;
class TErrorRowAccessible;

// What a screen reader sees of TErrorListView: a list with one item per row, through the table
// interface as Qt's own list views offer it (one column, no headers). The items are made only
// when a client asks for one and kept by row, at most kCachedRows of them: a million rows cost
// nothing while no client asks, and a bounded number of small objects while one does. An item
// that goes (New log, a filter, grouping, the bound) is removed from the accessibility cache with
// its id.
class TErrorListAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    static constexpr std::size_t kCachedRows = 1024;

    explicit TErrorListAccessible(TErrorListView* view);
    ~TErrorListAccessible() override;
    TErrorListAccessible(const TErrorListAccessible&) = delete;
    TErrorListAccessible& operator=(const TErrorListAccessible&) = delete;

    // The factory for QAccessible::installFactory.
    static QAccessibleInterface* create(const QString& className, QObject* object);

    // QAccessibleInterface
    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override;
    int selectedCellCount() const override;
    QList<QAccessibleInterface*> selectedCells() const override;
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override;
    int columnCount() const override { return 1; }
    int rowCount() const override;
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override;
    bool selectRow(int row) override;
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override;
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent* event) override;

    // The item objects that exist now.
    std::size_t cachedRows() const { return m_rows.size(); }

private:
    TErrorListView* view() const;
    QModelIndex rowIndex(int row) const;
    // Removes the items of rows [first, last] and moves those below by `shift`.
    void dropRows(int first, int last);
    void shiftRows(int from, int shift);
    void dropAll();
    // Removes the least recently asked-for half of the items.
    void trimCache() const;

    struct TCachedRow {
        TErrorRowAccessible* item;
        QAccessible::Id id;
        std::uint64_t lastUse;
    };
    mutable std::unordered_map<int, TCachedRow> m_rows;
    mutable std::uint64_t m_uses = 0;
};

// One row of the list: a list item named by the row's shown text.
class TErrorRowAccessible : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    TErrorRowAccessible(TErrorListView* view, int row) : m_view(view), m_row(row) {}

    int row() const { return m_row; }
    void setRow(int row) { m_row = row; }

    // QAccessibleInterface
    bool isValid() const override;
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    // QAccessibleTableCellInterface
    bool isSelected() const override;
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    int rowIndex() const override { return m_row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    QModelIndex index() const;

    QPointer<TErrorListView> m_view;
    int m_row;
};

} // namespace vellumark
