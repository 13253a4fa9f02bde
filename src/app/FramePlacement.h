#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QByteArray;
class QWidget;

namespace vellumark {

class THandlerGuard;
struct TSettings;

// Whether a native event of a window is the window manager's announcement of the window's frame
// (its _NET_FRAME_EXTENTS property was set). Qt sends no event of its own then: it only notes,
// as the notification passes, that the frame margins it knows are stale.
bool announcesFrame(const QByteArray& eventType, void* message);

// The main window's placement by the Position choice ("Last position used", "Bottom of screen"),
// by its outer frame as the window system reports it; with any other choice the window system
// places the window, and its outer frame takes the size the window had when it was first shown
// (its design's). A window manager frames the window after
// it is shown and announces the frame in the window's _NET_FRAME_EXTENTS property; the placement
// is made once more from that frame.
class TFramePlacement {
public:
    // The guard runs the placements that follow a frame announced later.
    TFramePlacement(QWidget& window, const TSettings& settings, const THandlerGuard& guard);

    // At the first show, while the window is not on the screen yet.
    void placeOnFirstShow();
    // Every native event of the window passes here first.
    void nativeEvent(const QByteArray& eventType, void* message);

    // The frame as the window system reports it now (not the widget's record of it, which
    // follows only move and resize events).
    QRect outerGeometry() const;

private:
    QMargins windowFrameMargins() const;
    void applyPlacement(const QMargins& margins);
    void checkPlacementMargins();

    QWidget& m_window;
    const TSettings& m_settings;
    const THandlerGuard& m_guard;
    bool m_placementPending = false;
    QMargins m_placementMargins;
    QSize m_designSize;
};

} // namespace vellumark
