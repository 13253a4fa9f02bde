#pragma once

#include <QMargins>
#include <QMessageBox>
#include <QPoint>

class QByteArray;
class QShowEvent;

namespace vellumark {

// A message box that opens centred on the screen (its parent's screen, else the primary one)
// rather than over its parent: the program's error boxes, which also open at start-up while the
// main window is not on the screen yet, and the About box. Its outer frame is centred: when the
// window manager frames it only once it is on the screen, it is centred again by that frame.
class TMessageBox : public QMessageBox {
public:
    TMessageBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons,
                QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // Where the outer frame goes, by the frame the box is expected to have.
    QPoint centredFramePosition();
    void centre();
    // After the window manager announced the frame: centred by it, unless moved meanwhile.
    void centreInFrame();

    QMargins m_centredFrame;
    QPoint m_centredAt;
    bool m_centred = false;
};

} // namespace vellumark
