#pragma once

#include <string>

namespace vellumark::bench {

// A report stream as the interpreter writes it: `count` reports of 9 lines each (start, message,
// location, frames, two function + location pairs, end), time stamp and host(pid) before each
// marker, LF line ends. The reports are numbered from `first` on in their messages.
inline std::string makeReportStream(int count, int first = 0) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count) * 620);
    for (int i = first; i < first + count; ++i) {
        const std::string stamp = "2026-12-22 04:52:" + std::to_string(100000 + i % 900000) + " vm(" +
                                  std::to_string(11000 + i % 500) + ") ";
        const std::string n = std::to_string(i);
        out += stamp + "start: warning\n";
        out += stamp + "message: Division by zero in report " + n + "\n";
        out += stamp + "location: /home/www/scripts/nested_warning.php3:" + std::to_string(3 + i % 40) + "\n";
        out += stamp + "frames: 2\n";
        out += stamp + "function: inner\n";
        out += stamp + "location: /home/www/scripts/nested_warning.php3:6\n";
        out += stamp + "function: middle\n";
        out += stamp + "location: /home/www/scripts/nested_warning.php3:8\n";
        out += stamp + "end: warning\n";
    }
    return out;
}

} // namespace vellumark::bench
