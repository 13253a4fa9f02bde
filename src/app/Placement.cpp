/*
 * Computes window rectangles from screen geometry, frame margins and stored settings by plain
 * arithmetic, keeping no state and moving no window itself.
 */
#include "app/Placement.h"

#include "settings/Settings.h"

#include <algorithm>

namespace vellumark {

QSize innerSize(const QSize& outer, const QMargins& frame) {
    // Margins larger than the outer size give 0 here, not a negative width or height.
    return QSize(std::max(0, outer.width() - frame.left() - frame.right()),
                 std::max(0, outer.height() - frame.top() - frame.bottom()));
}

QRect clientGeometry(const QRect& outer, const QMargins& frame) {
    return QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), innerSize(outer.size(), frame));
}

QRect lastPositionGeometry(const TSettings& settings) {
    return QRect(settings.LastX, settings.LastY, settings.LastWidth, settings.LastHeight);
}

int bottomStripTop(const QRect& screen, int windowHeight) {
    // With screen top 0, screen height 1080 and windowHeight 160 the top is 1080 - 188 = 892, so
    // the window ends at 1052.
    return screen.top() + screen.height() - (windowHeight + kBottomStripGap);
}

QRect bottomStripGeometry(const QRect& screen) {
    return QRect(screen.left(), bottomStripTop(screen, kBottomStripHeight), screen.width(),
                 kBottomStripHeight);
}

} // namespace vellumark
