#include "app/FramePlacement.h"

#include "app/ErrorBox.h"
#include "app/Placement.h"
#include "settings/Settings.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

namespace vellumark {

namespace {

// How long after the first show a frame that the window manager announces still corrects the
// placement; a frame announced later (a window manager started afterwards) leaves the window
// where it is.
constexpr int kPlacementSettleMs = 10000;

// The atom of the window manager's frame extents on the X display, XCB_ATOM_NONE off X11.
xcb_atom_t lookUpFrameExtentsAtom() {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return XCB_ATOM_NONE;
    static constexpr char kName[] = "_NET_FRAME_EXTENTS";
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, false, sizeof kName - 1, kName), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// The display is the one the application opened: looked up once.
xcb_atom_t frameExtentsAtom() {
    static const xcb_atom_t atom = lookUpFrameExtentsAtom();
    return atom;
}

} // namespace

bool announcesFrame(const QByteArray& eventType, void* message) {
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & ~0x80) != XCB_PROPERTY_NOTIFY)
        return false;
    const xcb_atom_t atom = frameExtentsAtom();
    return atom != XCB_ATOM_NONE && reinterpret_cast<const xcb_property_notify_event_t*>(event)->atom == atom;
}

TFramePlacement::TFramePlacement(QWidget& window, const TSettings& settings, const THandlerGuard& guard)
    : m_window(window), m_settings(settings), m_guard(guard) {}

void TFramePlacement::placeOnFirstShow() {
    // The window's design gives the size of its outer frame; the window system sizes the client
    // area, so it is made smaller by the frame.
    m_designSize = m_window.size();
    // Without a window manager, or with one that framed the window already, this is the
    // placement; a window manager that frames it later announces its frame.
    applyPlacement(windowFrameMargins());
    if (frameExtentsAtom() == XCB_ATOM_NONE)
        return;
    m_placementPending = true;
    QTimer::singleShot(kPlacementSettleMs, &m_window, [this] { m_placementPending = false; });
}

QMargins TFramePlacement::windowFrameMargins() const {
    if (const QWindow* window = m_window.windowHandle())
        return window->frameMargins();
    return QMargins();
}

QRect TFramePlacement::outerGeometry() const {
    if (const QWindow* window = m_window.windowHandle())
        return window->frameGeometry();
    return m_window.frameGeometry();
}

void TFramePlacement::applyPlacement(const QMargins& margins) {
    m_placementMargins = margins;
    if (m_settings.PositionStyle != 1 && m_settings.PositionStyle != 2) {
        // The position is the window system's choice; the size is the design's.
        m_window.resize(innerSize(m_designSize, margins));
        return;
    }
    if (m_settings.PositionStyle == 1) {
        m_window.setGeometry(clientGeometry(lastPositionGeometry(m_settings), margins));
        return;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->geometry();
    QRect outer = bottomStripGeometry(area);
    // The height the window takes (not less than its minimum), read back before the top is set,
    // so that the strip still ends above the gap.
    const QSize inner =
        innerSize(outer.size(), margins).expandedTo(m_window.minimumSize()).boundedTo(m_window.maximumSize());
    outer.setHeight(inner.height() + margins.top() + margins.bottom());
    outer.moveTop(bottomStripTop(area, outer.height()));
    m_window.setGeometry(clientGeometry(outer, margins));
}

void TFramePlacement::checkPlacementMargins() {
    if (!m_placementPending || !m_window.isVisible())
        return;
    m_placementPending = false;
    // A window the user maximised or minimised meanwhile keeps the state they chose.
    if (m_window.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    const QMargins margins = windowFrameMargins();
    if (margins != m_placementMargins)
        m_guard.run([&] { applyPlacement(margins); });
}

void TFramePlacement::nativeEvent(const QByteArray& eventType, void* message) {
    // Other notifications are no moment to look at the frame: before the property is set, Qt
    // measures the frame from the window tree, which is still being built.
    if (m_placementPending && announcesFrame(eventType, message))
        QMetaObject::invokeMethod(
            &m_window, [this] { checkPlacementMargins(); }, Qt::QueuedConnection);
}

} // namespace vellumark
