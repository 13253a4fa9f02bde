#pragma once

#include "common/PeerAddress.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vellumark::collect {

// Which refused connections get a note: one per address per minute at most. The addresses it
// remembers for that are bounded; while every one of them was noted within the minute, a new
// address gets no note (its connections are still counted).
class TRefusalNotes {
public:
    using TClock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    static constexpr std::size_t kMaxAddresses = 1024;

    // Whether the refusal of a connection from peer at `now` gets a note.
    bool take(const TPeerAddress& peer, TClock::time_point now);

    std::size_t remembered() const { return m_lastNote.size(); }
    // Refusals that got no note.
    std::uint64_t unnoted() const { return m_unnoted; }

private:
    std::unordered_map<TPeerAddress, TClock::time_point, TPeerAddressHash> m_lastNote;
    std::uint64_t m_unnoted = 0;
};

} // namespace vellumark::collect
