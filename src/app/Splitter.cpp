/*
 * Turns a drag of the handle into a line that follows the mouse and one resize at the end. A press
 * starts the drag and a move redraws the line; the release hands the final position to finishDrag,
 * while Esc ends the drag with the sizes untouched. Positions are the first pane's width, counted
 * from the left edge of the contents rectangle, and pass through legalDragPosition before the line
 * is drawn, so it shows where the handle will land.
 */
#include "app/Splitter.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

#include <algorithm>

namespace vellumark {

TSplitter::TSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setOpaqueResize(false);
    setChildrenCollapsible(false);
}

QSplitterHandle* TSplitter::createHandle() {
    return new TSplitterHandle(orientation(), this);
}

int TSplitter::legalDragPosition(int pos) const {
    const int total = contentsRect().width();
    const int closed = std::max(0, total - handleWidth()); // the handle at the right edge
    // With 400 pixels of contents and a 5-pixel handle, closed is 395: a drag to 365 leaves 30 and
    // snaps to 395, one to 364 stays, one to 10 becomes 30.
    if (closed - pos <= kMinPaneWidth)
        return closed;
    return std::max(pos, std::min(kMinPaneWidth, closed));
}

void TSplitter::finishDrag(int pos) {
    if (count() < 2)
        return;
    const int position = legalDragPosition(pos);
    const int total = std::max(0, contentsRect().width() - handleWidth());
    // Only the last pane may close; QSplitter keeps every pane at its minimum width otherwise.
    setCollapsible(count() - 1, true);
    setSizes({position, total - position});
}

TSplitterHandle::TSplitterHandle(Qt::Orientation orientation, TSplitter* parent)
    : QSplitterHandle(orientation, parent), m_splitter(parent) {}

int TSplitterHandle::dragPosition(QMouseEvent* event) const {
    const int x = mapToParent(event->position().toPoint()).x() - m_pressOffset;
    return m_splitter->legalDragPosition(x - m_splitter->contentsRect().left());
}

void TSplitterHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_dragging = true;
    // Set before dragPosition, which subtracts it so that the handle keeps its place under the
    // mouse.
    m_pressOffset = event->position().toPoint().x();
    m_position = dragPosition(event);
    m_splitter->showDragLine(m_position + m_splitter->contentsRect().left());
    // Esc must reach the handle during the drag; give the focus back afterwards.
    m_focusBefore = QApplication::focusWidget();
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void TSplitterHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!m_dragging) {
        event->ignore();
        return;
    }
    m_position = dragPosition(event);
    m_splitter->showDragLine(m_position + m_splitter->contentsRect().left());
    event->accept();
}

void TSplitterHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (!m_dragging || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_position = dragPosition(event);
    endDrag();
    m_splitter->finishDrag(m_position);
    event->accept();
}

void TSplitterHandle::keyPressEvent(QKeyEvent* event) {
    if (m_dragging && event->key() == Qt::Key_Escape) {
        endDrag();
        event->accept();
        return;
    }
    QSplitterHandle::keyPressEvent(event);
}

void TSplitterHandle::endDrag() {
    m_dragging = false;
    m_splitter->showDragLine(-1);
    // Focus goes back only while the handle still has it, so a widget that took it meanwhile keeps
    // it; the QPointer is null if the earlier widget is gone.
    if (m_focusBefore && hasFocus())
        m_focusBefore->setFocus(Qt::OtherFocusReason);
    m_focusBefore = nullptr;
}

} // namespace vellumark
