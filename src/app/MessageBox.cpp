#include "app/MessageBox.h"

#include "app/FramePlacement.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QWindow>

namespace vellumark {

namespace {

// The frame the window system puts around the box: its own once known, else that of its
// parent's window when that is on the screen (a window manager frames them alike), else none.
QMargins expectedFrame(const QWidget& box) {
    if (const QWindow* own = box.windowHandle(); own && !own->frameMargins().isNull())
        return own->frameMargins();
    const QWidget* parent = box.parentWidget() ? box.parentWidget()->window() : nullptr;
    if (parent && parent->isVisible() && parent->windowHandle())
        return parent->windowHandle()->frameMargins();
    return {};
}

} // namespace

TMessageBox::TMessageBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons,
                         QWidget* parent)
    : QMessageBox(icon, title, text, buttons, parent) {}

void TMessageBox::showEvent(QShowEvent* event) {
    // The box has its final size here, and is not on the screen yet: QDialog has just placed it
    // over its parent.
    QMessageBox::showEvent(event);
    if (!event->spontaneous())
        centre();
}

QPoint TMessageBox::centredFramePosition() {
    const QWidget* parent = parentWidget() ? parentWidget()->window() : nullptr;
    QScreen* target = parent && parent->isVisible() ? parent->screen() : QGuiApplication::primaryScreen();
    m_centredFrame = expectedFrame(*this);
    const QRect screen = target ? target->geometry() : QRect();
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size().grownBy(m_centredFrame), screen)
        .topLeft();
}

void TMessageBox::centre() {
    move(centredFramePosition());
    // The client area: framing the box puts the frame around it and leaves it where it is.
    m_centredAt = geometry().topLeft();
    m_centred = true;
}

void TMessageBox::centreInFrame() {
    QWindow* window = windowHandle();
    if (!isVisible() || !window || geometry().topLeft() != m_centredAt)
        return;
    if (window->frameMargins() == m_centredFrame)
        return;
    // Through the window, which knows its frame now: the widget's record of the frame follows
    // only later, and a move by it would place the client area where the frame belongs.
    window->setFramePosition(centredFramePosition());
}

bool TMessageBox::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    if (m_centred && announcesFrame(eventType, message))
        QMetaObject::invokeMethod(
            this, [this] { centreInFrame(); }, Qt::QueuedConnection);
    return QMessageBox::nativeEvent(eventType, message, result);
}

} // namespace vellumark
