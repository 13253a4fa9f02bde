#pragma once

// Waiting without an event loop, for what another thread or process changes: sleeps between
// looks, and gives up at a deadline.

#include <chrono>
#include <functional>

namespace vellumark::testing {

// Looks every interval until done holds, for at most timeout; whether it holds.
bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(1));

} // namespace vellumark::testing
