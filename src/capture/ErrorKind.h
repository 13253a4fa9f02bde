#pragma once

#include <string_view>

namespace vellumark {

// What an entry's ErrorType says it is. Every place that treats kinds apart (red rows, showing
// kinds, the next-error command, a collector's severity) asks errorKindOf.
enum class TErrorKind { Error, Warning, Notice, Other };

// "Error", "Parse" and "Core-error" are errors, "Warning" and "Core-warning" warnings, "Notice" a
// notice, compared without regard to ASCII case and with a trailing CR (a report sent with CR LF
// line ends) ignored; anything else is Other.
TErrorKind errorKindOf(std::string_view errorType);

} // namespace vellumark
