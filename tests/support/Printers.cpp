#include "support/Printers.h"

namespace vellumark {

void PrintTo(const TSettings& settings, std::ostream* os) {
    const char* separator = "{";
    for (const TSettingRow& row : settingRows()) {
        *os << separator << row.key << " ";
        if (row.intMember)
            *os << settings.*row.intMember;
        else
            *os << settings.*row.boolMember;
        separator = ", ";
    }
    *os << "}";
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
