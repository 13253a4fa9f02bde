/*
 * Calls the predicate on the caller's thread, sleeping between calls.
 */
#include "support/Polling.h"

#include <thread>

namespace vellumark::testing {

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate runs before the deadline is checked, so even a zero timeout gets one look.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace vellumark::testing
