/*
 * Parses addresses and networks into pairs of 64-bit words with masks, against which a peer's 16
 * address bytes are compared. IPv4 is handled in its IPv6-mapped form, so one comparison serves
 * both families. A list is built either strictly, failing at the first bad entry, or leniently,
 * skipping bad ones.
 */
#include "platform/AllowList.h"

#include <charconv>
#include <cstring>

namespace vellumark::platform {

namespace {

std::uint64_t prefixMask(unsigned bits) {
    // Shifting a 64-bit word by 64 is undefined, so 0 bits is handled apart. prefixMask(8) sets
    // just the top byte.
    return bits == 0 ? 0 : bits >= 64 ? ~std::uint64_t(0) : ~std::uint64_t(0) << (64 - bits);
}

std::uint64_t bigEndianWord(const std::uint8_t* bytes) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i)
        word = word << 8 | bytes[i];
    return word;
}

} // namespace

bool TNetwork::contains(const TPeerAddress& peer) const {
    // Only the peer is masked here; high and low had their host bits cleared when parsed.
    return (bigEndianWord(peer.bytes.data()) & highMask) == high &&
           (bigEndianWord(peer.bytes.data() + 8) & lowMask) == low;
}

std::optional<TNetwork> parseNetwork(std::string_view text) {
    const std::size_t slash = text.find('/');
    const std::optional<TPeerAddress> address = parsePeerAddress(text.substr(0, slash));
    if (!address)
        return std::nullopt;
    // Written as IPv4, the prefix counts from the mapped address's 97th bit.
    const bool v4 = address->isV4() && text.substr(0, slash).find(':') == std::string_view::npos;
    const unsigned width = v4 ? 32 : 128;
    unsigned bits = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const char* end = digits.data() + digits.size();
        // At most three digits, so no overflow; stopping short of the end rejects "8x", and the
        // width rejects "/33" for IPv4.
        if (digits.empty() || digits.size() > 3 || std::from_chars(digits.data(), end, bits).ptr != end ||
            bits > width)
            return std::nullopt;
    }
    if (v4)
        bits += 96;
    TNetwork network;
    network.highMask = prefixMask(bits);
    // The test keeps the unsigned bits - 64 from wrapping for short prefixes.
    network.lowMask = bits > 64 ? prefixMask(bits - 64) : 0;
    network.high = bigEndianWord(address->bytes.data()) & network.highMask;
    network.low = bigEndianWord(address->bytes.data() + 8) & network.lowMask;
    return network;
}

std::optional<TAllowList> TAllowList::parse(const std::vector<std::string>& entries, std::string& error) {
    TAllowList list;
    for (const std::string& entry : entries) {
        const std::optional<TNetwork> network = parseNetwork(entry);
        if (!network) {
            error = "not an address or network: '" + entry + "'";
            return std::nullopt;
        }
        list.m_networks.push_back(*network);
    }
    list.m_restricted = !entries.empty();
    error.clear();
    return list;
}

TAllowList TAllowList::ofValidEntries(const std::vector<std::string>& entries) {
    TAllowList list;
    for (const std::string& entry : entries)
        if (const std::optional<TNetwork> network = parseNetwork(entry))
            list.m_networks.push_back(*network);
    // Follows what was written, not what parsed: if the only entry is malformed, the list is
    // restricted with no networks.
    list.m_restricted = !entries.empty();
    return list;
}

} // namespace vellumark::platform
