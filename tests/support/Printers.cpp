#include "support/Printers.h"

namespace vellumark {

void PrintTo(const TSettings& s, std::ostream* os) {
    *os << "{Style " << s.PositionStyle << ", ErrorsRed " << s.ErrorsRed << ", ListenOnStart "
        << s.ListenOnStart << ", StayOnTop " << s.StayOnTop << ", LastX " << s.LastX << ", LastY " << s.LastY
        << ", LastHeight " << s.LastHeight << ", LastWidth " << s.LastWidth << ", GroupIdentical "
        << s.GroupIdentical << ", ShowErrors " << s.ShowErrors << ", ShowWarnings " << s.ShowWarnings
        << ", ShowNotices " << s.ShowNotices << ", StatusBar " << s.StatusBar << "}";
}

} // namespace vellumark

namespace vellumark::platform {

void PrintTo(const TSocketError& e, std::ostream* os) {
    const char* kind = "Other";
    switch (e.kind) {
    case TSocketErrorKind::FailedCall:
        kind = "FailedCall";
        break;
    case TSocketErrorKind::Connection:
        kind = "Connection";
        break;
    case TSocketErrorKind::NoSocket:
        kind = "NoSocket";
        break;
    case TSocketErrorKind::Other:
        break;
    }
    *os << "{" << kind << ", " << e.code << ", \"" << e.call << "\", \"" << e.text << "\"}";
}

} // namespace vellumark::platform
