#include "collect/RefusalNotes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using vellumark::TPeerAddress;
using vellumark::collect::TRefusalNotes;
using namespace std::chrono_literals;

namespace {

TPeerAddress numbered(std::uint32_t n) {
    TPeerAddress peer;
    peer.bytes[0] = 0x20;
    peer.bytes[12] = static_cast<std::uint8_t>(n >> 24);
    peer.bytes[13] = static_cast<std::uint8_t>(n >> 16);
    peer.bytes[14] = static_cast<std::uint8_t>(n >> 8);
    peer.bytes[15] = static_cast<std::uint8_t>(n);
    return peer;
}

TEST(RefusalNotes, OneNotePerAddressPerMinuteFromABoundedTable) {
    TRefusalNotes notes;
    const TRefusalNotes::TClock::time_point start{};
    EXPECT_TRUE(notes.take(numbered(1), start));
    EXPECT_FALSE(notes.take(numbered(1), start + 59s));
    EXPECT_TRUE(notes.take(numbered(2), start + 59s)) << "each address has its own minute";
    EXPECT_TRUE(notes.take(numbered(1), start + 60s));
    EXPECT_FALSE(notes.take(numbered(1), start + 61s));
    EXPECT_EQ(notes.unnoted(), 2u);

    // A flood of addresses fills the table; past it, new addresses get no note while every one
    // remembered is younger than a minute.
    for (std::uint32_t n = 3; n < 3 + TRefusalNotes::kMaxAddresses; ++n)
        notes.take(numbered(n), start + 70s);
    EXPECT_EQ(notes.remembered(), TRefusalNotes::kMaxAddresses);
    EXPECT_FALSE(notes.take(numbered(100'000), start + 70s));
    EXPECT_EQ(notes.remembered(), TRefusalNotes::kMaxAddresses);
    // A minute on, the old ones make room.
    EXPECT_TRUE(notes.take(numbered(100'000), start + 130s));
    EXPECT_LE(notes.remembered(), TRefusalNotes::kMaxAddresses);
}

} // namespace
