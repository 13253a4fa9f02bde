#pragma once

#include <QFont>
#include <QStyledItemDelegate>

namespace vellumark {

// Paints a row of one line of text as QStyledItemDelegate does, through the style's own panel
// (selection, hover, alternate rows) and focus frame and in the palette's colours, but lays the
// text out once rather than four times: the style's item layout measures the text for every part
// of the row. Rows with an icon, a check box, wrapped or right-to-left text go the general way.
class TTextRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

private:
    // Where the style puts the text of a row of this size and font; the same for every row.
    QRect textArea(const QStyleOptionViewItem& option) const;

    struct TTextArea {
        const QStyle* style = nullptr;
        QSize rowSize;
        QFont font;
        QRect area; // relative to the row's top left corner
    };
    mutable TTextArea m_textArea;
};

} // namespace vellumark
