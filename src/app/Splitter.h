#pragma once

#include <QPointer>
#include <QSplitter>
#include <QSplitterHandle>

namespace vellumark {

// A splitter whose handle follows the window's own rules rather than QSplitter's: dragging only
// shows a line, and the panes are resized when the mouse is released; the last pane keeps at
// least kMinPaneWidth pixels unless it is dragged to that width or less, which closes it; the
// first pane keeps at least kMinPaneWidth pixels; Esc cancels a drag. Meant for two panes side
// by side, the second one (on the right) being the one that closes.
class TSplitter : public QSplitter {
    Q_OBJECT
public:
    static constexpr int kMinPaneWidth = 30;

    explicit TSplitter(QWidget* parent = nullptr);

    // The handle position (the width of the first pane) that a drag to pos ends at.
    int legalDragPosition(int pos) const;
    // Applies a drag that ended at pos.
    void finishDrag(int pos);
    // Shows the drag line at pos, or hides it for -1.
    void showDragLine(int pos) { setRubberBand(pos); }

protected:
    QSplitterHandle* createHandle() override;
};

class TSplitterHandle : public QSplitterHandle {
    Q_OBJECT
public:
    TSplitterHandle(Qt::Orientation orientation, TSplitter* parent);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int dragPosition(QMouseEvent* event) const;
    void endDrag();

    TSplitter* m_splitter;
    bool m_dragging = false;
    int m_pressOffset = 0;
    int m_position = 0;
    QPointer<QWidget> m_focusBefore;
};

} // namespace vellumark
