#include "app/Placement.h"

#include "settings/Settings.h"

#include <algorithm>

namespace vellumark {

QSize InnerSize(const QSize& outer, const QMargins& frame) {
    return QSize(std::max(0, outer.width() - frame.left() - frame.right()),
                 std::max(0, outer.height() - frame.top() - frame.bottom()));
}

QRect ClientGeometry(const QRect& outer, const QMargins& frame) {
    return QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), InnerSize(outer.size(), frame));
}

QRect LastPositionGeometry(const TSettings& settings) {
    return QRect(settings.LastX, settings.LastY, settings.LastWidth, settings.LastHeight);
}

int BottomStripTop(const QRect& screen, int windowHeight) {
    return screen.top() + screen.height() - (windowHeight + kBottomStripGap);
}

QRect BottomStripGeometry(const QRect& screen) {
    return QRect(screen.left(), BottomStripTop(screen, kBottomStripHeight), screen.width(),
                 kBottomStripHeight);
}

} // namespace vellumark
