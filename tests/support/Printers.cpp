/*
 * Writes settings, records and socket errors as one-line braced lists for test failure messages.
 * Settings and records are walked through their field tables, so a row added there is printed
 * without a change here. Only record fields go through the byte escaper; the strings of a socket
 * error are written as they are.
 */
#include "support/Printers.h"

#include <cstdio>
#include <string_view>

namespace vellumark {

namespace {

void printBytes(std::string_view bytes, std::ostream& os) {
    os << '"';
    for (const char c : bytes) {
        // Without the unsigned cast, a byte such as 0xE9 could sign-extend and print as more than
        // two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            os << '\\' << c;
        } else if (byte >= 0x20 && byte < 0x7F) {
            os << c;
        } else {
            // Four characters such as \x0A and the terminating null.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            os << escape;
        }
    }
    os << '"';
}

} // namespace

void PrintTo(const TSettings& settings, std::ostream* os) {
    const char* separator = "{";
    for (const TSettingRow& row : settingRows()) {
        *os << separator << row.key << " ";
        // A row points at either an int or a bool member; a null intMember selects the bool.
        if (row.intMember)
            *os << settings.*row.intMember;
        else
            *os << settings.*row.boolMember;
        separator = ", ";
    }
    *os << "}";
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
