#pragma once

#include "common/PeerAddress.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::platform {

// An address or a network: ADDR or ADDR/BITS, IPv4 (BITS 0 to 32) or IPv6 (0 to 128). An IPv4
// network is held as the IPv4-mapped IPv6 one, so that an IPv4-mapped peer matches it. Host bits
// past the prefix are ignored, as "192.0.2.7/24" names the network 192.0.2.0/24.
struct TNetwork {
    std::uint64_t high = 0; // the address's first 64 bits, masked
    std::uint64_t low = 0;
    std::uint64_t highMask = 0;
    std::uint64_t lowMask = 0;

    bool contains(const TPeerAddress& peer) const;
    bool operator==(const TNetwork&) const = default;
};

// Nothing for text that is neither form.
std::optional<TNetwork> parseNetwork(std::string_view text);

// Who may send: an empty list lets anyone in.
class TAllowList {
public:
    TAllowList() = default;

    // The entries' networks; an empty string and a message naming the first entry that is
    // neither an address nor a network ("not an address or network: 'x'") otherwise.
    static std::optional<TAllowList> parse(const std::vector<std::string>& entries, std::string& error);
    // The networks of the entries that are one, for a list read back from a file that may have been
    // edited by hand: a list of entries none of which is a network lets no one in, not anyone.
    static TAllowList ofValidEntries(const std::vector<std::string>& entries);

    bool allows(const TPeerAddress& peer) const {
        if (!m_restricted)
            return true;
        for (const TNetwork& network : m_networks)
            if (network.contains(peer))
                return true;
        return false;
    }
    // Whether anyone may connect.
    bool empty() const { return !m_restricted; }
    std::size_t size() const { return m_networks.size(); }

private:
    std::vector<TNetwork> m_networks;
    bool m_restricted = false;
};

} // namespace vellumark::platform
