/*
 * Checks which peer addresses a network or an allow list lets in, and how addresses are read and
 * printed. Text goes through parsePeerAddress into a TPeerAddress, which is then put to a parsed
 * network or list. IPv4 addresses and their ::ffff: mapped IPv6 form count as the same peer
 * throughout. The strict parser refuses a list with a bad entry, while the lenient one skips such
 * entries.
 */
#include "platform/AllowList.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using vellumark::parsePeerAddress;
using vellumark::TPeerAddress;
using vellumark::platform::parseNetwork;
using vellumark::platform::TAllowList;

namespace {

// The failure here does not stop the test, so a default address stands in for unreadable text
// instead of an empty optional being read.
TPeerAddress peer(const std::string& text) {
    const std::optional<TPeerAddress> address = parsePeerAddress(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(TPeerAddress());
}

TEST(AllowList, NetworksHoldTheirAddressesAndNoOthers) {
    struct TCase {
        std::string network;
        std::vector<std::string> inside;
        std::vector<std::string> outside;
    };
    const std::vector<TCase> cases = {
        {"192.0.2.7", {"192.0.2.7", "::ffff:192.0.2.7"}, {"192.0.2.8", "192.0.2.6", "::192.0.2.7"}},
        {"192.0.2.0/24", {"192.0.2.0", "192.0.2.255", "::ffff:192.0.2.9"}, {"192.0.3.0", "192.0.1.255"}},
        {"192.0.2.77/24", {"192.0.2.1"}, {"192.0.3.1"}},
        {"10.0.0.0/9", {"10.127.255.255"}, {"10.128.0.0"}},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"::1", "2001:db8::1"}},
        {"::1", {"::1"}, {"::2", "127.0.0.1"}},
        {"2001:db8::/32", {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, {"2001:db9::"}},
        {"2001:db8:0:0:8000::/65", {"2001:db8::8000:0:0:1"}, {"2001:db8::7fff:0:0:1", "2001:db8:0:1::"}},
        {"::/0", {"::1", "fe80::1", "10.0.0.1"}, {}},
        {"::ffff:10.0.0.0/104", {"10.1.2.3"}, {"11.0.0.0"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.network);
        const auto network = parseNetwork(c.network);
        ASSERT_TRUE(network);
        for (const std::string& address : c.inside)
            EXPECT_TRUE(network->contains(peer(address))) << address;
        for (const std::string& address : c.outside)
            EXPECT_FALSE(network->contains(peer(address))) << address;
    }
    // Signs, hexadecimal lengths, stray blanks, brackets and host names are refused, as are
    // lengths past 32 for IPv4 and 128 for IPv6.
    for (const char* bad : {"", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8", "10.0.0.0/8/8",
                            "::/129", "10.0.0", "1.2.3.4 ", "host.example", "10.0.0.0/0x8", "[::1]"})
        EXPECT_FALSE(parseNetwork(bad)) << bad;
}

TEST(AllowList, AnEmptyListLetsAnyoneInAndABadEntryIsNamed) {
    std::string error;
    const std::optional<TAllowList> none = TAllowList::parse({}, error);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->allows(peer("203.0.113.1")));
    EXPECT_TRUE(none->allows(peer("2001:db8::1")));

    const std::optional<TAllowList> some = TAllowList::parse({"127.0.0.1", "2001:db8::/48"}, error);
    ASSERT_TRUE(some);
    EXPECT_TRUE(some->allows(peer("::ffff:127.0.0.1")));
    EXPECT_TRUE(some->allows(peer("2001:db8:0:ffff::1")));
    EXPECT_FALSE(some->allows(peer("127.0.0.2")));
    EXPECT_FALSE(some->allows(peer("2001:db8:1::1")));

    // Parsing reports the first bad entry: 'web' is named and 'x' is not.
    EXPECT_FALSE(TAllowList::parse({"127.0.0.1", "web", "x"}, error));
    EXPECT_EQ(error, "not an address or network: 'web'");

    // Read back from a hand-edited file: the entries that are networks count, and a list of none
    // that is lets no one in.
    const TAllowList valid = TAllowList::ofValidEntries({"web", "10.0.0.0/8"});
    EXPECT_TRUE(valid.allows(peer("10.1.1.1")));
    EXPECT_FALSE(valid.allows(peer("11.1.1.1")));
    // Both entries are dropped, yet the list must not count as empty, because an empty list lets
    // anyone in.
    const TAllowList noneValid = TAllowList::ofValidEntries({"web", "10.0.0.0/99"});
    EXPECT_FALSE(noneValid.empty());
    EXPECT_FALSE(noneValid.allows(peer("10.1.1.1")));
    EXPECT_TRUE(TAllowList::ofValidEntries({}).allows(peer("10.1.1.1")));
}

TEST(AllowList, PeersReadAsTheirShortestText) {
    EXPECT_EQ(peer("192.0.2.7").text(), "192.0.2.7");
    EXPECT_EQ(peer("::ffff:192.0.2.7").text(), "192.0.2.7");
    EXPECT_EQ(peer("2001:0db8:0000::0001").text(), "2001:db8::1");
    EXPECT_TRUE(peer("10.0.0.1").isV4());
    EXPECT_FALSE(peer("::10.0.0.1").isV4());
    EXPECT_EQ(peer("10.0.0.1"), peer("::ffff:10.0.0.1"));
}

} // namespace
