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
