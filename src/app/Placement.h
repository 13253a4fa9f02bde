#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace vellumark {

struct TSettings;

// The window's left, top, width and height are those of its outer frame. The window system
// places a window by its frame, but sizes it by its client area: innerSize turns an outer size
// into the size to ask for, given the frame margins of the window.
QSize innerSize(const QSize& outer, const QMargins& frame);

// The client area of a window whose outer frame is outer.
QRect clientGeometry(const QRect& outer, const QMargins& frame);

// "Last position used": the stored outer geometry, unchanged and unchecked against the screen.
QRect lastPositionGeometry(const TSettings& settings);

// "Bottom of screen": a strip kBottomStripHeight pixels high across the screen, its bottom edge
// kBottomStripGap pixels above the screen's bottom edge.
inline constexpr int kBottomStripHeight = 160;
inline constexpr int kBottomStripGap = 28;

// The top of the strip for a window whose outer height is windowHeight (read back after the
// height was set, so a window that cannot be made as low still ends above the gap).
int bottomStripTop(const QRect& screen, int windowHeight);
QRect bottomStripGeometry(const QRect& screen);

} // namespace vellumark
