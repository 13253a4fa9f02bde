#include "support/Printers.h"

#include <cstdio>
#include <string_view>

namespace vellumark {

namespace {

void printBytes(std::string_view bytes, std::ostream& os) {
    os << '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            os << '\\' << c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            os << c;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            os << escape;
        }
    }
    os << '"';
}

} // namespace

void PrintTo(const TSettings& s, std::ostream* os) {
    *os << "{Style " << s.PositionStyle << ", ErrorsRed " << s.ErrorsRed << ", ListenOnStart "
        << s.ListenOnStart << ", StayOnTop " << s.StayOnTop << ", LastX " << s.LastX << ", LastY " << s.LastY
        << ", LastHeight " << s.LastHeight << ", LastWidth " << s.LastWidth << ", GroupIdentical "
        << s.GroupIdentical << ", ShowErrors " << s.ShowErrors << ", ShowWarnings " << s.ShowWarnings
        << ", ShowNotices " << s.ShowNotices << ", StatusBar " << s.StatusBar << "}";
}

void PrintTo(const TErrorDetails& record, std::ostream* os) {
    const char* separator = "{";
    forEachRow<kRecordFields>([&](auto i) {
        *os << separator << kRecordFields[i].name << " ";
        printBytes(record.*kRecordFields[i].record, *os);
        separator = ", ";
    });
    *os << "}";
}

} // namespace vellumark
