#pragma once

// A peer on a thread of its own that floods one connection with numbered reports, so that a test
// can tell which of them were kept.

#include "support/Loopback.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>

namespace vellumark::testing {

// Sends numberedReport(0), numberedReport(1), ... `perWrite` to a write, until `count` are sent
// or a send fails (the receiver closed, or the flood was stopped); then ends its stream. With
// holdAt, it waits after that many reports until release(), so that a test can be sure the flood
// is still going when it acts.
class TNumberedFlood {
public:
    struct TPlan {
        std::size_t count = 0;
        std::size_t perWrite = 16;
        std::size_t holdAt = std::numeric_limits<std::size_t>::max();
    };

    TNumberedFlood(std::uint16_t port, TPlan plan);
    // Stops and joins.
    ~TNumberedFlood();
    TNumberedFlood(const TNumberedFlood&) = delete;
    TNumberedFlood& operator=(const TNumberedFlood&) = delete;

    bool connected() const { return m_client.connected(); }
    // Reports handed to the socket so far.
    std::size_t sent() const { return m_sent; }
    bool done() const { return m_done; }
    bool sendFailed() const { return m_failed; }
    void release() { m_released = true; }
    // Stops the flood and waits for its thread.
    void join();

private:
    void run(TPlan plan);

    TClient m_client;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_failed{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread; // last: it starts once the rest exists
};

} // namespace vellumark::testing
