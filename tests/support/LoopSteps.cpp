/*
 * Steps an event loop on the calling thread up to a steady-clock deadline, so one thread can be
 * both peer and server.
 */
#include "support/LoopSteps.h"

#include <algorithm>
#include <chrono>

namespace vellumark::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{5};

// Rounded up, so that 0.3 ms left becomes a wait of 1 ms and not a spin with 0; a deadline already
// past gives 0.
std::chrono::milliseconds left(Clock::time_point deadline) {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

} // namespace

bool waitUntil(platform::TEventLoop& loop, const std::function<bool()>& done, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Tested before the deadline, so a condition that already holds succeeds even with a timeout
    // of 0.
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        loop.runOnce(std::min(kPoll, left(deadline)));
    }
    return true;
}

int runFor(platform::TEventLoop& loop, int ms) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    int busy = 0;
    while (Clock::now() < deadline)
        if (loop.runOnce(left(deadline)))
            ++busy;
    return busy;
}

bool sendServing(platform::TEventLoop& loop, TClient& client, std::string_view bytes, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
        const ssize_t n = client.sendSome(bytes);
        if (n < 0)
            return false;
        bytes.remove_prefix(std::size_t(n));
        // Bytes left over mean a full buffer: the loop runs until there is room, within what is
        // left of the whole timeout.
        if (!bytes.empty() && !waitUntil(
                                  loop, [&] { return client.writable(); }, int(left(deadline).count())))
            return false;
    }
    return true;
}

} // namespace vellumark::testing
