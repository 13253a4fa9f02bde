/*
 * Draws the common kind of item row, a single left-to-right line of text with no icon or check
 * box, directly with the painter, and leaves other rows to QStyledItemDelegate. For such a row
 * paint draws the background panel, the text and the focus frame in that order, so that each lies
 * over the one before. The text's place comes from textArea, which remembers the style's last
 * answer and asks again only when the style, the row size or the font differs.
 */
#include "app/TextRowDelegate.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyleOptionViewItem>

namespace vellumark {

QRect TTextRowDelegate::textArea(const QStyleOptionViewItem& option) const {
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    if (m_textArea.style != style || m_textArea.rowSize != option.rect.size() ||
        m_textArea.font != option.font) {
        // Its left edge and its height do not depend on the text, as long as it is one line.
        QStyleOptionViewItem row = option;
        // Measured for a row at the origin, so one answer serves rows of the same size anywhere:
        // those at y 40 and y 60 differ only in the final translation. This holds only for rows
        // without an icon or check box, which paint has sent elsewhere before it calls here.
        row.rect = QRect(QPoint(0, 0), option.rect.size());
        row.text = QStringLiteral("Wg");
        m_textArea = {style, option.rect.size(), option.font,
                      style->subElementRect(QStyle::SE_ItemViewItemText, &row, option.widget)};
    }
    return m_textArea.area.translated(option.rect.topLeft());
}

void TTextRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    constexpr auto kGeneral = QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasCheckIndicator |
                              QStyleOptionViewItem::WrapText;
    if ((opt.features & kGeneral) || (opt.state & QStyle::State_Editing) ||
        opt.direction != Qt::LeftToRight || opt.text.contains(QLatin1Char('\n')) ||
        opt.text.contains(QChar::LineSeparator)) {
        // Gets the untouched option, since the base class fills in its own copy from the index.
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QWidget* widget = opt.widget;
    const QStyle* style = widget ? widget->style() : QApplication::style();

    // What QCommonStyle draws for CE_ItemViewItem, in its order.
    painter->save();
    // Keeps text that is not elided inside the row; the restore at the end lifts the clip.
    painter->setClipRect(opt.rect);
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    if (!opt.text.isEmpty()) {
        QPalette::ColorGroup group =
            opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
            group = QPalette::Inactive;
        painter->setPen(opt.palette.color(
            group, opt.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text));
        painter->setFont(opt.font);
        const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
        const QRect area = textArea(opt);
        const int left = area.left() + margin;
        const QFontMetricsF metrics(opt.font);
        QString text = opt.text;
        // The 1 makes up for QRect::right() being left + width - 1. In a row 200 wide from x 0,
        // with margin 3 and the text area at 0, left is 3 and the text gets 199 + 1 - 3 - 3 = 194
        // pixels.
        if (opt.textElideMode != Qt::ElideNone)
            text = QFontMetrics(opt.font).elidedText(text, opt.textElideMode,
                                                     opt.rect.right() + 1 - margin - left);
        // One line, vertically centred as the style aligns it; what is wider than the row is cut
        // off at its edge.
        const int lineHeight = qRound(metrics.ascent() + metrics.descent());
        // With a line height of 15 in an area 20 high, top lies 5 / 2 = 2 pixels down. drawText
        // takes the baseline at this point, hence the ascent added below.
        const int top = area.top() + (area.height() - lineHeight) / 2;
        painter->drawText(QPointF(left, top + metrics.ascent()), text);
    }

    if (opt.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Copies only the QStyleOption part, such as state, palette and direction; the rectangle
        // and background colour are set separately.
        focus.QStyleOption::operator=(opt);
        focus.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &opt, widget);
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        const QPalette::ColorGroup group =
            opt.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        focus.backgroundColor = opt.palette.color(
            group, opt.state & QStyle::State_Selected ? QPalette::Highlight : QPalette::Window);
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
    painter->restore();
}

} // namespace vellumark
