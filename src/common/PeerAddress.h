#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vellumark {

// The address a connection came from, without its port: an IPv6 address, an IPv4 one held as
// the IPv4-mapped IPv6 address (::ffff:a.b.c.d), so that both compare alike.
struct TPeerAddress {
    std::array<std::uint8_t, 16> bytes{};

    // An IPv4 address, or an IPv4-mapped IPv6 one.
    bool isV4() const {
        static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        return std::memcmp(bytes.data(), kMapped, sizeof kMapped) == 0;
    }

    // "192.0.2.7" for an IPv4 peer (a mapped one too), "2001:db8::1" for an IPv6 one.
    std::string text() const {
        char out[INET6_ADDRSTRLEN] = {};
        if (isV4())
            ::inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
        else
            ::inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
        return out;
    }

    bool operator==(const TPeerAddress&) const = default;
};

inline TPeerAddress peerFromV4(const in_addr& address) {
    TPeerAddress peer;
    peer.bytes[10] = 0xFF;
    peer.bytes[11] = 0xFF;
    std::memcpy(peer.bytes.data() + 12, &address, 4);
    return peer;
}

// The address of a socket address of either family; an unspecified (::) one for another family.
inline TPeerAddress peerFromSocketAddress(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET)
        return peerFromV4(reinterpret_cast<const sockaddr_in&>(address).sin_addr);
    TPeerAddress peer;
    if (address.ss_family == AF_INET6)
        std::memcpy(peer.bytes.data(), &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, 16);
    return peer;
}

// A numeric IPv4 (dotted quad) or IPv6 address; nothing for any other text.
inline std::optional<TPeerAddress> parsePeerAddress(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    const std::string terminated(text);
    in_addr v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), &v4) == 1)
        return peerFromV4(v4);
    TPeerAddress peer;
    if (::inet_pton(AF_INET6, terminated.c_str(), peer.bytes.data()) == 1)
        return peer;
    return std::nullopt;
}

struct TPeerAddressHash {
    std::size_t operator()(const TPeerAddress& peer) const noexcept {
        std::uint64_t high = 0, low = 0;
        std::memcpy(&high, peer.bytes.data(), 8);
        std::memcpy(&low, peer.bytes.data() + 8, 8);
        return static_cast<std::size_t>((high * 0x9E3779B97F4A7C15ull) ^ low ^ (low >> 29));
    }
};

} // namespace vellumark
