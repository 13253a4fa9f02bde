/*
 * Checks the list that stores finished error records and the text lines made from its entries.
 * Records go in through finish() and come back as views through entry(), so the tests compare
 * single fields, or the copy made by toDetails(), with what was put in. Calls in between steer the
 * list: fromPeer() sets the peer for later finish() calls, setByteLimit() bounds the stored bytes,
 * and clear() empties the list and changes generation(). One test appends on a second thread while
 * the main thread reads, with count() telling which indexes are ready.
 */
#include "capture/ErrorList.h"
#include "common/VellumarkError.h"
#include "support/Printers.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace vellumark;
using vellumark::testing::record;

namespace {

// One record with the two texts expected for it, the display line and the log line.
struct TLineCase {
    TErrorDetails r;
    const char* display;
    const char* log;
};

class Lines : public ::testing::TestWithParam<TLineCase> {};

TEST_P(Lines, DisplayAndLogLines) {
    TErrorList list;
    list.finish(GetParam().r);
    EXPECT_EQ(displayLine(list.entry(0)), GetParam().display);
    EXPECT_EQ(logLine(list.entry(0)), GetParam().log);
}

// Brackets, parentheses and separators stay when a field is empty, so the all-empty record still
// gives "[]  ():" and " [, ] - ". The CR cases show that these two functions pass control bytes on
// unchanged, even in the middle of a line.
INSTANTIATE_TEST_SUITE_P(
    Entries, Lines,
    ::testing::Values(TLineCase{record("Warning", "/www/x.php3", "12", "Bad thing"),
                                "[Warning] /www/x.php3 (12):Bad thing",
                                "05/10/1999 19:22 [/www/x.php3, 12] - Bad thing"},
                      TLineCase{record("Notice", "a", "1", "", "", ""), "[Notice] a (1):", " [a, 1] - "},
                      TLineCase{record("Error", "", "", "m"), "[Error]  ():m", "05/10/1999 19:22 [, ] - m"},
                      TLineCase{record("Warning\r", "f", "3\r", "m\r"), "[Warning\r] f (3\r):m\r",
                                "05/10/1999 19:22 [f, 3\r] - m\r"},
                      TLineCase{record("", "", "", "", "", ""), "[]  ():", " [, ] - "}));

// The lines of a text log: every field's control characters as '#' and their octal value, but
// the CR that ends the message, the line's last field.
TEST(ErrorList, TextLogLinesEscapeControlCharacters) {
    // The escape is '#' and three octal digits: ESC is 27, so #033, DEL is 127, so #177, and CR is
    // 13, so #015. The CRs ending the type and the line number are escaped because more text
    // follows them on the line, while the message's last CR stays raw.
    TErrorList list;
    list.finish(record("Warning\r", "f\x1B[2J", "3\r", "m\rx\x7F\r", "", "05/10/1999\x07"));
    std::string display, log;
    appendDisplayLine(display, list.entry(0), TFieldBytes::Escaped);
    appendLogLine(log, list.entry(0), TFieldBytes::Escaped);
    EXPECT_EQ(display, "[Warning#015] f#033[2J (3#015):m#015x#177\r");
    EXPECT_EQ(log, "05/10/1999#007 [f#033[2J, 3#015] - m#015x#177\r");
    // Without a control, the same bytes as stored.
    list.finish(record("Warning", "/www/x.php3", "12", "caf\xe9 \xc3\xa9\r"));
    // Both strings still hold the first entry's lines, which would spoil the comparison below.
    display.clear();
    log.clear();
    appendDisplayLine(display, list.entry(1), TFieldBytes::Escaped);
    appendLogLine(log, list.entry(1), TFieldBytes::Escaped);
    EXPECT_EQ(display, displayLine(list.entry(1)));
    EXPECT_EQ(log, logLine(list.entry(1)));
}

TEST(ErrorList, KeepsEntriesInArrivalOrderUntilCleared) {
    TErrorList list;
    list.clear(); // clearing an empty list does nothing
    EXPECT_EQ(list.count(), 0u);
    // Read after the clear of the empty list, so the later comparisons concern just the two
    // finish() calls and the second clear.
    const std::uint64_t generation = list.generation();
    const TErrorDetails a = record("Warning", "/a", "1", "first", "f (/x at line 2)\r\n", "d1");
    // The explicit length 13 carries the message past its NUL byte: 6 for "bytes ", 2 for the
    // escapes, 5 for " kept". Without it the string would end after 7 bytes.
    const TErrorDetails b = record("Notice", "/b", "2", std::string("bytes \xff\x00 kept", 13), "", "d2");
    list.finish(a);
    list.finish(b);
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.entry(0).toDetails(), a);
    EXPECT_EQ(list.entry(1).toDetails(), b);
    EXPECT_EQ(list.generation(), generation);
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.fieldBytes(), 0u);
    EXPECT_THROW(list.entry(0), std::out_of_range);
    // A reader can tell the entries it knew are gone, even once as many have come again.
    EXPECT_NE(list.generation(), generation);
    // Put back in reverse order, so entry 0 would differ if the old first record still showed.
    list.finish(b);
    list.finish(a);
    EXPECT_EQ(list.entry(0).toDetails(), b);
}

// fromPeer() holds for the finish() calls after it until the next fromPeer(), and a null peer
// gives an empty name again. The IPv4-mapped IPv6 form is shown as plain IPv4 and shares the table
// entry of that address given directly. Four distinct peers would be counted if the unused one and
// the mapped form each had their own entry; the expected count is 2.
TEST(ErrorList, EachEntryNamesItsPeerFromOneTableOfThePeersSeen) {
    const auto peer = [](const char* text) { return parsePeerAddress(text); };
    TErrorList list;
    const TErrorDetails r = record("Warning", "/a", "1", "m");
    list.finish(r); // from no known peer
    list.fromPeer(peer("192.0.2.7"));
    list.fromPeer(peer("2001:db8::1")); // told, but nothing finished from it
    list.fromPeer(peer("::ffff:192.0.2.8"));
    list.finish(r);
    list.finish(r);
    list.fromPeer(peer("192.0.2.7"));
    list.finish(r);
    list.fromPeer(peer("192.0.2.8"));
    list.finish(r);
    list.fromPeer(std::nullopt);
    list.finish(r);

    std::vector<std::string> peers;
    for (std::size_t i = 0; i < list.count(); ++i)
        peers.emplace_back(list.entry(i).Peer);
    EXPECT_EQ(peers, (std::vector<std::string>{"", "192.0.2.8", "192.0.2.8", "192.0.2.7", "192.0.2.8", ""}));
    EXPECT_EQ(list.peerCount(), 2u) << "a peer is kept once, and only once an entry comes from it";
    EXPECT_EQ(list.entry(1).toDetails(), r) << "the peer is no field of the record";

    // Cleared with the entries; the peer last told still counts.
    list.fromPeer(peer("10.0.0.1"));
    // The peer was told before the clear and is not told again, so the name below must come from
    // the list's remembered peer, entered anew in the emptied table.
    list.clear();
    EXPECT_EQ(list.peerCount(), 0u);
    list.finish(r);
    EXPECT_EQ(list.entry(0).Peer, "10.0.0.1");
}

TEST(ErrorList, AFullListOfBytesRefusesAndCountsWhatItDidNotTake) {
    const TErrorDetails r = record("Warning", "/a", "1", std::string(1000, 'm'));
    TErrorList list;
    list.finish(r);
    // The limit is built from a measured record rather than a fixed number, so three records of
    // this size fill the list exactly.
    const std::size_t size = list.fieldBytes();
    list.clear();
    list.setByteLimit(3 * size);
    for (int i = 0; i < 3; ++i)
        list.finish(r);
    EXPECT_EQ(list.fieldBytes(), 3 * size) << "the bound itself is reached";
    for (int i = 0; i < 2; ++i) {
        try {
            // Seven bytes, "Notice" and "x", are enough to be refused, since the list is exactly
            // at its bound.
            list.finish(record("Notice", "", "", "x", "", ""));
            ADD_FAILURE() << "taken past the bound";
        } catch (const EVellumarkError& error) {
            EXPECT_STREQ(error.what(), kListFullMessage);
        }
    }
    EXPECT_EQ(list.count(), 3u);
    EXPECT_EQ(list.notTaken(), 2u);
    // A record of no bytes leaves the total at the bound, so it is taken even after two refusals.
    list.finish(record("", "", "", "", "", "")) /* no bytes at all */;
    EXPECT_EQ(list.count(), 4u);

    list.clear();
    EXPECT_EQ(list.notTaken(), 0u);
    list.finish(r);
    EXPECT_EQ(list.count(), 1u);
}

// The filter searches the fields the window shows in one pass, which only works where they lie one
// after the other.
TEST(ErrorList, KeepsTheShownFieldsSideBySide) {
    TErrorList list;
    list.finish(record("Warning", "/a", "1", "first", "f (/x at line 2)\r\n", "d1"));
    list.finish(record("", "", "", "", "", ""));
    for (std::size_t i = 0; i < list.count(); ++i) {
        // Each field must start where the one before it ends, which is why the loop begins at 1.
        // In the second record all fields are empty, so all their starts must coincide.
        const auto fields = viewsOf<kShownFields>(list.entry(i));
        for (std::size_t f = 1; f < fields.size(); ++f)
            EXPECT_EQ(fields[f - 1].data() + fields[f - 1].size(), fields[f].data()) << kShownFields[f].name;
    }
}

TEST(ErrorList, EntriesStayCorrectAsTheBufferGrows) {
    TErrorList list;
    for (int i = 0; i < 5000; ++i)
        list.finish(record("W", "/f" + std::to_string(i), std::to_string(i), std::string(i % 97, 'm')));
    // Entries are read after all appends, so early ones have lived through the growth. The message
    // length identifies the entry too: entry 499 must have 499 % 97 = 14 bytes.
    for (int i = 0; i < 5000; i += 499) {
        const TErrorEntryView e = list.entry(static_cast<std::size_t>(i));
        EXPECT_EQ(e.FileName, "/f" + std::to_string(i));
        EXPECT_EQ(e.LineNumber, std::to_string(i));
        EXPECT_EQ(e.ErrorMessage.size(), static_cast<std::size_t>(i % 97));
    }
    EXPECT_THROW(list.entry(5000), std::out_of_range);
}

TEST(ErrorList, ReadersSeeWholeEntriesWhileTheWriterAppends) {
    // The writer's thread appends while this one reads every entry below the count it saw; an
    // entry that showed before its bytes or its index record were in place would be caught here
    // (and by ThreadSanitizer).
    constexpr int kEntries = 200'000; // past several index chunks and byte blocks
    TErrorList list(TErrorList::TMemory::Reserved);
    // The writer calls nothing but finish() and this thread nothing but count() and entry() until
    // the join, so the list itself must order the two.
    std::thread writer([&] {
        for (int i = 0; i < kEntries; ++i)
            list.finish(record("W", "/f" + std::to_string(i), std::to_string(i), std::string(i % 61, 'm')));
    });
    // Carried over between rounds, so an entry is read once, soon after count() first covers it.
    std::size_t checked = 0;
    std::size_t mismatches = 0;
    for (std::size_t seen = 0; seen < std::size_t(kEntries);) {
        const std::size_t now = list.count();
        for (; checked < now; ++checked) {
            const TErrorEntryView e = list.entry(checked);
            // Expected values follow from the index alone: entry 100 needs "/f100", "100" and 100
            // % 61 = 39 message bytes.
            if (e.FileName != "/f" + std::to_string(checked) || e.LineNumber != std::to_string(checked) ||
                e.ErrorMessage.size() != checked % 61 || e.ErrorType != "W")
                ++mismatches;
        }
        seen = now;
    }
    writer.join();
    EXPECT_EQ(checked, std::size_t(kEntries));
    EXPECT_EQ(mismatches, 0u);
}

TEST(ErrorList, KeepsEachEntrysKindBesideItsFields) {
    // The kind rides in the index beside the ErrorType's length: neither may change the other.
    const std::string long256(256, 'x');
    const std::vector<std::pair<std::string, TErrorKind>> types = {{"Error", TErrorKind::Error},
                                                                   {"Warning\r", TErrorKind::Warning},
                                                                   {"Notice", TErrorKind::Notice},
                                                                   {"Core-error", TErrorKind::Error},
                                                                   {"", TErrorKind::Other},
                                                                   {long256, TErrorKind::Other},
                                                                   {"Core-warning", TErrorKind::Warning}};
    TErrorList list;
    for (const auto& [type, kind] : types)
        list.finish(record(type, "/www/x.php3", "12", "m"));
    ASSERT_EQ(list.count(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(list.kind(i), types[i].second) << types[i].first;
        EXPECT_EQ(list.entry(i).ErrorType, types[i].first);
        EXPECT_EQ(list.entry(i).ErrorMessage, "m");
    }
    EXPECT_THROW(list.kind(types.size()), std::out_of_range);
}

} // namespace
