#include "collect/SyslogQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vellumark::collect;

namespace {

// What is still to go, message by message.
std::vector<std::string> unsentOf(const TSyslogQueue& queue) {
    std::vector<std::string> left;
    for (std::size_t i = 0; i < queue.size(); ++i)
        left.emplace_back(queue.unsent(i));
    return left;
}

struct TDropCase {
    const char* name;
    std::size_t limit;
    bool note;                     // a note "NN" before the entries
    std::size_t frontSent;         // bytes of the front message on the stream already
    std::vector<std::string> left; // after "cc" came to a queue holding "aa" and "bb"
    std::uint64_t dropped;
};

void PrintTo(const TDropCase& c, std::ostream* os) {
    *os << c.name;
}

class FullQueue : public ::testing::TestWithParam<TDropCase> {};

// The oldest entry goes for a new one, but never a note, nor the message whose start is on the
// stream already: the oldest entry after them goes instead, or none at all.
TEST_P(FullQueue, DropsTheOldestEntryThatMayGo) {
    const TDropCase& c = GetParam();
    TSyslogQueue queue(c.limit);
    queue.push("aa");
    queue.push("bb");
    if (c.note)
        queue.pushNote("NN");
    ASSERT_TRUE(queue.full());
    if (c.frontSent > 0) {
        ASSERT_FALSE(queue.sent(c.frontSent));
    }
    queue.push("cc");
    EXPECT_EQ(unsentOf(queue), c.left);
    EXPECT_EQ(queue.droppedTotal(), c.dropped);
    EXPECT_EQ(queue.takeDropped(), c.dropped);
    EXPECT_EQ(queue.takeDropped(), 0u);
    EXPECT_EQ(queue.droppedTotal(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullQueue,
                         ::testing::Values(TDropCase{"Oldest", 2, false, 0, {"bb", "cc"}, 1},
                                           TDropCase{"NoteStays", 2, true, 0, {"NN", "bb", "cc"}, 1},
                                           TDropCase{"MessageCutShortStays", 2, false, 1, {"a", "cc"}, 1},
                                           TDropCase{"NoteCutShortStays", 2, true, 1, {"N", "bb", "cc"}, 1}),
                         [](const ::testing::TestParamInfo<TDropCase>& test) {
                             return std::string(test.param.name);
                         });

// With room for one entry, a message cut short stays and the new one waits beside it, above
// the limit, until it has gone.
TEST(SyslogQueue, MessageCutShortStaysAboveALimitOfOne) {
    TSyslogQueue queue(1);
    queue.push("aa");
    EXPECT_FALSE(queue.sent(1));
    queue.push("bb");
    EXPECT_EQ(unsentOf(queue), (std::vector<std::string>{"a", "bb"}));
    EXPECT_EQ(queue.droppedTotal(), 0u) << "nothing could go";
}

// Sent bytes take whole messages off the front and remember where one was cut; a new
// connection sends that one again whole. Notes and refused messages are not handed on.
TEST(SyslogQueue, SentBytesAndWhatCountsAsHandedOn) {
    TSyslogQueue queue(10);
    queue.push("e1");
    queue.push("e22");
    queue.pushNote("note");
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.entries(), 2u);

    EXPECT_TRUE(queue.sent(6)); // the note and "e1"
    EXPECT_EQ(queue.handedOn(), 1u);
    EXPECT_FALSE(queue.sent(1));
    EXPECT_EQ(unsentOf(queue), std::vector<std::string>{"22"});
    queue.rewind();
    EXPECT_EQ(unsentOf(queue), std::vector<std::string>{"e22"});
    EXPECT_FALSE(queue.sent(2));
    EXPECT_TRUE(queue.sent(1));
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.handedOn(), 2u);

    // As datagrams: each goes whole, or is refused and lost.
    queue.push("d1");
    queue.push("d2");
    queue.pushNote("n");
    queue.popFront();
    queue.discardFront();
    EXPECT_EQ(unsentOf(queue), std::vector<std::string>{"d2"});
    queue.popFront();
    EXPECT_EQ(queue.handedOn(), 3u);
    EXPECT_EQ(queue.droppedTotal(), 0u);
}

} // namespace
