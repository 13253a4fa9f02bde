#include "capture/ErrorList.h"

#include <gtest/gtest.h>

using namespace vellumark;

namespace {

TErrorDetails record(std::string type, std::string file, std::string line, std::string msg,
                     std::string dt = "05/10/1999 19:22", std::string stack = "") {
    return {std::move(dt),   std::move(file), std::move(line),
            std::move(type), std::move(msg),  std::move(stack)};
}

struct LineCase {
    TErrorDetails r;
    const char* display;
    const char* log;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, DisplayAndLogLines) {
    TErrorList list;
    list.finish(GetParam().r);
    EXPECT_EQ(displayLine(list.entry(0)), GetParam().display);
    EXPECT_EQ(logLine(list.entry(0)), GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Lines,
    ::testing::Values(LineCase{record("Warning", "/www/x.php3", "12", "Bad thing"),
                               "[Warning] /www/x.php3 (12):Bad thing",
                               "05/10/1999 19:22 [/www/x.php3, 12] - Bad thing"},
                      LineCase{record("Notice", "a", "1", "", ""), "[Notice] a (1):", " [a, 1] - "},
                      LineCase{record("Error", "", "", "m"), "[Error]  ():m", "05/10/1999 19:22 [, ] - m"},
                      LineCase{record("Warning\r", "f", "3\r", "m\r"), "[Warning\r] f (3\r):m\r",
                               "05/10/1999 19:22 [f, 3\r] - m\r"},
                      LineCase{record("", "", "", "", ""), "[]  ():", " [, ] - "}));

TEST(ErrorList, KeepsEntriesInArrivalOrderAndSelectsTheNewest) {
    TErrorList list;
    EXPECT_EQ(list.selectedIndex(), -1);
    list.clear(); // clearing an empty list does nothing
    EXPECT_EQ(list.count(), 0u);
    const TErrorDetails a = record("Warning", "/a", "1", "first", "d1", "f (/x at line 2)\r\n");
    const TErrorDetails b = record("Notice", "/b", "2", std::string("bytes \xff\x00 kept", 13), "d2");
    list.finish(a);
    EXPECT_EQ(list.selectedIndex(), 0);
    list.finish(b);
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.selectedIndex(), 1);
    EXPECT_EQ(list.entry(0).toDetails(), a);
    EXPECT_EQ(list.entry(1).toDetails(), b);
    list.setSelectedIndex(0);
    EXPECT_EQ(list.selectedIndex(), 0);
    list.setSelectedIndex(7);
    EXPECT_EQ(list.selectedIndex(), -1);
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.selectedIndex(), -1);
    EXPECT_EQ(list.fieldBytes(), 0u);
}

TEST(ErrorList, EntriesStayCorrectAsTheBufferGrows) {
    TErrorList list;
    for (int i = 0; i < 5000; ++i)
        list.finish(record("W", "/f" + std::to_string(i), std::to_string(i), std::string(i % 97, 'm')));
    for (int i = 0; i < 5000; i += 499) {
        const TErrorEntryView e = list.entry(static_cast<std::size_t>(i));
        EXPECT_EQ(e.FileName, "/f" + std::to_string(i));
        EXPECT_EQ(e.LineNumber, std::to_string(i));
        EXPECT_EQ(e.ErrorMessage.size(), static_cast<std::size_t>(i % 97));
    }
    EXPECT_THROW(list.entry(5000), std::out_of_range);
}

} // namespace
