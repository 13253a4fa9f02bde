#include "CollectSupport.h"
#include "collect/OutputFile.h"
#include "common/VellumarkError.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <sys/stat.h>

using namespace vellumark;
using namespace vellumark::collect;
namespace vt = vellumark::testing;

namespace {

class OutputFileTest : public ::testing::Test {
protected:
    vt::TTempFolder folder;
    std::vector<std::string> reports;
    TReport report = [this](const std::string& line) { reports.push_back(line); };

    // Entry i as one line of a fixed width.
    static std::string entry(int i) {
        char text[32];
        std::snprintf(text, sizeof text, "entry %06d ........\n", i);
        return text;
    }
    static void add(TOutputFile& file, int first, int count) {
        for (int i = first; i < first + count; ++i) {
            file.buffer() += entry(i);
            file.entryAdded();
        }
    }
    static std::string entries(int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i)
            text += entry(i);
        return text;
    }
};

TEST_F(OutputFileTest, AppendsWholeEntriesAfterWhatTheFileHeld) {
    const std::string path = folder.file("out.jsonl");
    std::ofstream(path) << "old line\n";
    TOutputFile file(path, report);
    file.open();
    add(file, 0, 3);
    EXPECT_EQ(vt::readFile(path), "old line\n") << "nothing is written before the flush";
    file.flush();
    add(file, 3, 2);
    file.close();
    EXPECT_EQ(vt::readFile(path), "old line\n" + entries(0, 5));
    EXPECT_EQ(file.entriesWritten(), 5u);
    EXPECT_TRUE(reports.empty());
    struct stat st {};
    ASSERT_EQ(::stat(folder.file("new.log").c_str(), &st), -1);
    TOutputFile created(folder.file("new.log"), report);
    created.open();
    ASSERT_EQ(::stat(folder.file("new.log").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0640u & ~[] {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            return mask;
        }());
}

// A batch that does not fit is cut off again, so the file ends with a whole line, and it goes
// whole at the next flush once there is room.
TEST_F(OutputFileTest, ShortWriteIsCutOffAndRetried) {
    const std::string path = folder.file("out.log");
    TOutputFile file(path, report);
    file.open();
    add(file, 0, 10);
    file.flush();
    const std::size_t lineSize = entry(0).size();
    {
        vt::TFileSizeLimit limit(15 * lineSize + lineSize / 2); // room for 5 and a half more
        ASSERT_TRUE(limit.ok());
        add(file, 10, 8);
        file.flush();
        EXPECT_EQ(vt::readFile(path), entries(0, 10));
        add(file, 18, 1);
    }
    file.flush();
    EXPECT_EQ(vt::readFile(path), entries(0, 19));
    EXPECT_EQ(file.entriesLost(), 0u);
    file.reportLosses();
    EXPECT_TRUE(reports.empty());
}

// A batch that fails twice is lost and counted; the entries after it get their own two tries.
TEST_F(OutputFileTest, BatchThatFailsTwiceIsCountedAsLost) {
    const std::string path = folder.file("out.log");
    TOutputFile file(path, report);
    file.open();
    add(file, 0, 2);
    file.flush();
    {
        vt::TFileSizeLimit limit(3 * entry(0).size());
        ASSERT_TRUE(limit.ok());
        add(file, 2, 4);
        file.flush(); // fails: kept for one more try
        add(file, 6, 3);
        file.flush(); // fails again: 2..5 are lost, 6..8 wait
        EXPECT_EQ(file.entriesLost(), 4u);
        EXPECT_EQ(vt::readFile(path), entries(0, 2));
    }
    file.flush();
    EXPECT_EQ(vt::readFile(path), entries(0, 2) + entries(6, 3));
    file.reportLosses();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "4 entries lost: cannot write to '" + path + "': File too large");
    file.reportLosses();
    EXPECT_EQ(reports.size(), 1u) << "each loss is reported once";
}

// At exit the retry that the next pass would make comes at once.
TEST_F(OutputFileTest, CloseRetriesOnceThenCountsTheLoss) {
    const std::string path = folder.file("out.log");
    TOutputFile file(path, report);
    file.open();
    vt::TFileSizeLimit limit(entry(0).size() / 2);
    ASSERT_TRUE(limit.ok());
    add(file, 0, 3);
    file.close();
    EXPECT_EQ(vt::readFile(path), "");
    EXPECT_EQ(file.entriesLost(), 3u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].substr(0, 16), "3 entries lost: ");
}

// Logrotate moves the file away and sends SIGHUP: what was pending goes to the moved file, what
// comes after to a new one, and nothing is lost.
TEST_F(OutputFileTest, ReopenAfterTheFileWasMoved) {
    const std::string path = folder.file("reports.jsonl");
    TOutputFile file(path, report);
    file.open();
    add(file, 0, 3);
    file.flush();
    add(file, 3, 2);
    ASSERT_EQ(std::rename(path.c_str(), folder.file("reports.jsonl.1").c_str()), 0);
    file.reopen();
    add(file, 5, 4);
    file.close();
    EXPECT_EQ(vt::readFile(folder.file("reports.jsonl.1")), entries(0, 5));
    EXPECT_EQ(vt::readFile(path), entries(5, 4));
    EXPECT_TRUE(reports.empty());
}

TEST_F(OutputFileTest, FailedReopenKeepsTheOldFile) {
    const std::string sub = folder.file("logs");
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    const std::string path = sub + "/out.log";
    TOutputFile file(path, report);
    file.open();
    add(file, 0, 1);
    ASSERT_EQ(std::rename(sub.c_str(), folder.file("moved").c_str()), 0);
    file.reopen();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "cannot reopen '" + path +
                              "': No such file or directory; still writing to the file opened before");
    add(file, 1, 1);
    file.close();
    EXPECT_EQ(vt::readFile(folder.file("moved/out.log")), entries(0, 2));
}

TEST_F(OutputFileTest, OpenThatFailsNamesTheFile) {
    const std::string parent = folder.file("plain");
    std::ofstream(parent) << "x";
    for (const std::string& path : {parent + "/out.log", folder.path()}) {
        TOutputFile file(path, report);
        try {
            file.open();
            ADD_FAILURE() << "opened " << path;
        } catch (const EVellumarkError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, 14 + path.size()), "cannot open '" + path + "'");
        }
    }
}

} // namespace
