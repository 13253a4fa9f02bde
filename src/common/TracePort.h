#pragma once

#include <cstdint>

namespace vellumark {

// The TCP port the interpreter's remote debugger reports to, and the program listens on.
inline constexpr std::uint16_t kTracePort = 7869;

} // namespace vellumark
