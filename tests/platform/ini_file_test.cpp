/*
 * Exercises reading, writing and deleting single keys of INI files, on real files in a temporary
 * folder made for each test. Tables of file contents fix the parsing rules and the exact bytes a
 * write leaves behind; further tests cover links, special files, permissions, size limits and
 * random content. A write normally replaces the file and goes in place where a replacement could
 * not be made or could not keep the owner and group. Failed writes are checked twice over, by the
 * exact error text and by what is left in the folder.
 */
#include "platform/IniFile.h"

#include "common/VellumarkError.h"

#include "support/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vellumark::EVellumarkError;
using vellumark::platform::iniDeleteKey;
using vellumark::platform::iniReadString;
using vellumark::platform::iniWriteString;
using vellumark::platform::isRegularFile;
using vellumark::testing::TFileSizeLimit;

namespace {

// Gives each test an empty folder of its own, so that a test can compare the folder's whole
// listing and notice a leftover temporary file.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX inside this string, so the string must be writable and holds
        // the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "vellumark-ini-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // Binary mode keeps CR, LF and NUL bytes as given, which the comparisons by byte depend on.
    static void writeFile(const std::string& file, const std::string& content) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        ASSERT_TRUE(out.good()) << file;
    }

    static std::string readFile(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Returns names without their folder, as a set, because directory_iterator gives no fixed
    // order.
    static std::set<std::string> entriesOf(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Passes only if the write throws EVellumarkError with this exact text. The path in the
    // message is the one the caller gave, so callers pass the same spelling they expect to read
    // back.
    static void expectWriteFails(const std::string& file, const std::string& section, const std::string& key,
                                 const std::string& value) {
        try {
            iniWriteString(file, section, key, value);
            ADD_FAILURE() << "the write to " << file << " succeeded";
        } catch (const EVellumarkError& error) {
            EXPECT_EQ(std::string(error.what()), "Unable to write to " + file);
        }
    }

    fs::path m_dir;
};

using namespace std::string_literals;

// One file content with a lookup in it. The default text passed to the read shows a missing key
// apart from a key whose value is empty.
struct TReadCase {
    const char* name;
    std::string content;
    std::string section;
    std::string key;
    std::string expected; // "<default>" when the key is not found
};

TEST_F(IniFileTest, ReadsValuesByTheFileRules) {
    // At 204800 bytes, this line is far longer than the value limit of 2047 bytes, and it must
    // neither hide the lines after it nor break them up.
    const std::string longLine(200 * 1024, 'a');
    // Several rows fix a choice between two plausible readings. Only the first section of a name
    // is searched, so a key in a second [S] is not found. A semicolon starts a comment at the
    // start of a line but is plain text inside a value. The 2047-byte limit applies after the
    // quotes are removed: 2047 letters in quotes are 2049 bytes in the file and still come back
    // whole.
    const std::vector<TReadCase> cases = {
        {"plain", "[General]\nErrorsRed=1\n", "General", "ErrorsRed", "1"},
        {"names ignore case", "[gEnErAl]\nerrorsRED=0\n", "General", "ErrorsRed", "0"},
        {"the caller's names are trimmed too", "[S]\nk=1\n", " S\t", "\tk ", "1"},
        {"blanks and tabs", "  [ Debugger ]\t\n\t debugger.port\t=\t7869 \t\n", "Debugger", "debugger.port",
         "7869"},
        {"double quotes", "[S]\nk= \"a b\" \n", "S", "k", "a b"},
        {"single quotes", "[S]\nk='a b'\n", "S", "k", "a b"},
        {"quotes keep inner blanks", "[S]\nk=\" a \"\n", "S", "k", " a "},
        {"unmatched quotes stay", "[S]\nk=\"abc'\n", "S", "k", "\"abc'"},
        {"a lone quote stays", "[S]\nk=\"\n", "S", "k", "\""},
        {"empty value", "[S]\nk=\n", "S", "k", ""},
        {"value holds =", "[S]\nk=a=b\n", "S", "k", "a=b"},
        {"value keeps a semicolon", "[S]\nk=1 ; note\n", "S", "k", "1 ; note"},
        {"comment lines skipped", "[S]\n;k=1\n  ; k=2\nk=3\n", "S", "k", "3"},
        {"commented section", ";[S]\nk=1\n", "S", "k", "<default>"},
        {"first key wins", "[S]\nk=1\nK=2\n", "S", "k", "1"},
        {"first section wins", "[S]\nk=1\n[s]\nk=2\n", "S", "k", "1"},
        {"only the first section is searched", "[S]\na=1\n[T]\n[S]\nk=2\n", "S", "k", "<default>"},
        {"key of another section", "[T]\nk=1\n[S]\nj=2\n", "S", "k", "<default>"},
        {"key before any section", "k=1\n[S]\n", "S", "k", "<default>"},
        {"header with text after it", "[S] ; main\nk=1\n", "S", "k", "1"},
        {"header without ] is no header", "[S\nk=1\n", "S", "k", "<default>"},
        {"name up to the last ]", "[a]b]\nk=1\n", "a]b", "k", "1"},
        {"missing key", "[S]\nj=1\n", "S", "k", "<default>"},
        {"key without =", "[S]\nk\n", "S", "k", "<default>"},
        {"CR LF endings", "[S]\r\nk=v\r\n", "S", "k", "v"},
        {"no final line end", "[S]\nk=v", "S", "k", "v"},
        {"final CR without LF", "[S]\r\nk=v\r", "S", "k", "v"},
        {"CR inside a line is text", "[S]\nk=a\rb\n", "S", "k", "a\rb"},
        {"value cut at 2047", "[S]\nk=" + std::string(3000, 'x') + "\n", "S", "k", std::string(2047, 'x')},
        {"value of 2047 whole", "[S]\nk=" + std::string(2047, 'y'), "S", "k", std::string(2047, 'y')},
        {"cut after unquoting", "[S]\nk=\"" + std::string(2047, 'q') + "\"\n", "S", "k",
         std::string(2047, 'q')},
        {"binary garbage around", "\xff\xfe\0\0\x01garbage\n[S]\nk=v\n\0\0\xff"s, "S", "k", "v"},
        {"NUL inside a value", "[S]\nk=a\0b\n"s, "S", "k", "a\0b"s},
        {"very long line before", longLine + "\n[S]\n" + longLine + "\nk=v\n", "S", "k", "v"},
        {"very long value", "[S]\nk=" + longLine + "\n", "S", "k", std::string(2047, 'a')},
        {"empty file", "", "S", "k", "<default>"},
    };
    for (const TReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("read.ini");
        writeFile(file, c.content);
        EXPECT_EQ(iniReadString(file, c.section, c.key, "<default>"), c.expected);
    }
}

// What cannot be read as a regular file gives the default instead of an error: an absent file, an
// absent folder, a directory or a device.
TEST_F(IniFileTest, MissingFileAndSpecialFilesReadAsMissing) {
    EXPECT_EQ(iniReadString(path("absent.ini"), "S", "k", "dflt"), "dflt");
    EXPECT_EQ(iniReadString(path("no/such/folder.ini"), "S", "k", "dflt"), "dflt");
    EXPECT_EQ(iniReadString(m_dir.string(), "S", "k", "dflt"), "dflt");
    EXPECT_EQ(iniReadString("/dev/null", "S", "k", "dflt"), "dflt");
    EXPECT_FALSE(isRegularFile(m_dir.string()));
    EXPECT_FALSE(isRegularFile("/dev/null"));
    EXPECT_FALSE(isRegularFile(path("absent.ini")));

    writeFile(path("real.ini"), "[S]\nk=v\n");
    // The link's text is relative to the folder holding the link. The link counts as a regular
    // file because its target is one.
    fs::create_symlink("real.ini", path("link.ini"));
    EXPECT_TRUE(isRegularFile(path("real.ini")));
    EXPECT_TRUE(isRegularFile(path("link.ini")));
    EXPECT_EQ(iniReadString(path("link.ini"), "S", "k", "dflt"), "v");
}

TEST_F(IniFileTest, FifoReadsAsMissingWithoutBlocking) {
    const std::string fifo = path("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    EXPECT_FALSE(isRegularFile(fifo));

    // Opening a FIFO for reading normally waits for a writer, so the read runs on a thread of its
    // own and the test can give up on it after ten seconds.
    auto pending = std::async(std::launch::async, [&] { return iniReadString(fifo, "S", "k", "dflt"); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Release a reader stuck in open() so that the test can end.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        // The open fails when no reader is waiting, and then there is nothing to release. When it
        // works, opening and closing the write end lets the reader go on; without that, the
        // future's destructor would wait for its thread for ever.
        if (writer >= 0)
            ::close(writer);
        FAIL() << "reading a FIFO blocked";
    }
    EXPECT_EQ(pending.get(), "dflt");
}

// The file's full bytes before and after writing one key, so a change anywhere else in the file
// fails the row as well.
struct TWriteCase {
    const char* name;
    std::string before;
    std::string section;
    std::string key;
    std::string value;
    std::string after;
};

TEST_F(IniFileTest, WritesOneKeyAndKeepsTheRest) {
    // A replaced line keeps its text up to the value and its line end; old quotes and trailing
    // text go with the old value. A new key goes below the last non-blank line of the first
    // matching section, so the blank lines before the next section stay where they were. Added
    // lines take the file's line-end style. In the row with 65530 leading blanks the old head is
    // given up, and the line becomes plain "k=" with the value.
    const std::vector<TWriteCase> cases = {
        {"replace keeps key text, blanks and ending", "[S]\r\n  Key \t= old ; x\r\nz=1\r\n", "s", "KEY",
         "new", "[S]\r\n  Key \t= new\r\nz=1\r\n"},
        {"replace a quoted value", "[S]\nk=\"old\"\n", "S", "k", "v", "[S]\nk=v\n"},
        {"replace the first of two", "[S]\nk=1\nk=2\n", "S", "k", "v", "[S]\nk=v\nk=2\n"},
        {"replace on a last line without LF", "[S]\nk=1", "S", "k", "v", "[S]\nk=v"},
        {"replace on a last line ending in CR", "[S]\r\nk=1\r", "S", "k", "v", "[S]\r\nk=v\r"},
        {"replace where the old line's head leaves no room", "[S]\n" + std::string(65530, ' ') + "k=old\n",
         "S", "k", std::string(2047, 'v'), "[S]\nk=" + std::string(2047, 'v') + "\n"},
        {"new key after the section's last non-blank line", "[S]\na=1\n;c\n\n\n[T]\nb=2\n", "S", "k", "v",
         "[S]\na=1\n;c\nk=v\n\n\n[T]\nb=2\n"},
        {"new key after a bare header", "[S]\n\n[T]\n", "S", "k", "v", "[S]\nk=v\n\n[T]\n"},
        {"new key after a header without LF", "[S]", "S", "k", "v", "[S]\nk=v\n"},
        {"new key in CR LF file", "[S]\r\na=1\r\n[T]\r\n", "S", "k", "v", "[S]\r\na=1\r\nk=v\r\n[T]\r\n"},
        {"new key goes to the first section of the name", "[S]\na=1\n[S]\nk=old\n", "S", "k", "v",
         "[S]\na=1\nk=v\n[S]\nk=old\n"},
        {"new section at the end", "[T]\nb=2\n", "S", "k", "v", "[T]\nb=2\n[S]\nk=v\n"},
        {"new section after a last line without LF", "[T]\nb=2", "S", "k", "v", "[T]\nb=2\n[S]\nk=v\n"},
        {"new section in CR LF style", "[T]\r\nb=2\r\n", "S", "k", "v", "[T]\r\nb=2\r\n[S]\r\nk=v\r\n"},
        {"CR LF style without final line end", "[T]\r\nb=2", "S", "k", "v", "[T]\r\nb=2\r\n[S]\r\nk=v\r\n"},
        {"a final CR is completed", "[S]\r\na=1\r", "S", "k", "v", "[S]\r\na=1\r\nk=v\r\n"},
        {"empty file", "", "S", "k", "v", "[S]\nk=v\n"},
        {"commented section is not the section", ";[S]\n;k=1\n", "S", "k", "v", ";[S]\n;k=1\n[S]\nk=v\n"},
        {"binary garbage kept", "\0\xff[S\n\x01=\x02\n"s, "S", "k", "v", "\0\xff[S\n\x01=\x02\n[S]\nk=v\n"s},
    };
    for (const TWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("write.ini");
        writeFile(file, c.before);
        iniWriteString(file, c.section, c.key, c.value);
        EXPECT_EQ(readFile(file), c.after);
        // Reading back with the same names shows that the writer and the reader agree on which
        // section and key are meant.
        EXPECT_EQ(iniReadString(file, c.section, c.key, "<default>"), c.value);
    }
    // The cases share one file name, so a single entry also means that no write left a temporary
    // file.
    EXPECT_EQ(entriesOf(m_dir), std::set<std::string>{"write.ini"});
}

TEST_F(IniFileTest, DeletesOneKeyAndKeepsEveryOtherByte) {
    struct TCase {
        const char* name;
        std::string before;
        std::string after;
    };
    // The call below asks for "s" and "k", so the first row also shows that names ignore case. A
    // removed line takes its line end with it: " K = x \r\n" goes whole and both neighbours stay
    // as they were.
    const std::vector<TCase> cases = {
        {"a key among others", "; c\r\n[S]\r\na=1\r\n K = x \r\nb=2\r\n", "; c\r\n[S]\r\na=1\r\nb=2\r\n"},
        {"the first of two: the second is read now", "[S]\nk=1\nk=2\n", "[S]\nk=2\n"},
        {"the last line, without LF", "[S]\na=1\nk=1", "[S]\na=1\n"},
        {"a missing key writes nothing", "[S]\na=1\n[T]\nk=1", "[S]\na=1\n[T]\nk=1"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("delete.ini");
        writeFile(file, c.before);
        iniDeleteKey(file, "s", "k");
        EXPECT_EQ(readFile(file), c.after);
    }

    // Nothing to remove: no file is made, and the file is not replaced.
    iniDeleteKey(path("missing") + "/x.ini", "S", "k");
    EXPECT_EQ(entriesOf(m_dir), std::set<std::string>{"delete.ini"});
    // The same inode number before and after means that the file was left alone, not replaced by
    // an equal copy. The last row left "k" only under [T], so there is nothing to delete in [S].
    struct stat before {};
    ASSERT_EQ(::stat(path("delete.ini").c_str(), &before), 0);
    iniDeleteKey(path("delete.ini"), "S", "k");
    struct stat after {};
    ASSERT_EQ(::stat(path("delete.ini").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A removal that cannot be written fails as a write does, and leaves the file.
    const std::string file = path("delete.ini");
    // The file has 4 + 8000 + 1 + 4 = 8009 bytes and would have 8005 without the key, still over
    // the limit of 4096 set next. It is written before the limit applies.
    writeFile(file, "[S]\n" + std::string(8000, ';') + "\nk=1\n");
    {
        TFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        try {
            iniDeleteKey(file, "S", "k");
            ADD_FAILURE() << "the removal succeeded";
        } catch (const EVellumarkError& error) {
            EXPECT_EQ(std::string(error.what()), "Unable to write to " + file);
        }
    }
    EXPECT_EQ(iniReadString(file, "S", "k", ""), "1");
}

// "Style" stands in both [Position] and [Extra]. Only the one in the named section may change, and
// the tabs around its equals sign must stay.
TEST_F(IniFileTest, HandWrittenFileKeepsEveryByteButTheValue) {
    const std::string before = "; Vellumark settings, edited by hand\r\n"
                               "\r\n"
                               "[General]\r\n"
                               "ErrorsRed=1\r\n"
                               "; keep this\r\n"
                               "Unknown = \"quoted\"\r\n"
                               "\r\n"
                               "[Position]\r\n"
                               "Style\t=\t0\r\n"
                               "LastX=12\r\n"
                               "\r\n"
                               "[Extra]\r\n"
                               "Style=9\r\n";
    const std::string file = path("Vellumark.ini");
    writeFile(file, before);

    iniWriteString(file, "Position", "Style", "2");

    std::string expected = before;
    // With its tabs this text occurs once, so the replacement cannot hit "Style=9" in [Extra].
    const std::string oldLine = "Style\t=\t0\r\n";
    expected.replace(expected.find(oldLine), oldLine.size(), "Style\t=\t2\r\n");
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(IniFileTest, StreamsLargeFilesThrough) {
    // Several read chunks of content, with lines crossing chunk boundaries.
    std::string before = "[A]\n";
    // The numbers make each line different, so lost, doubled or swapped text shows up in the
    // comparison. The last line, key19999, holds 19999 * 7 = 139993, which is read back below.
    for (int i = 0; i < 20000; ++i)
        before += "key" + std::to_string(i) + " = value " + std::to_string(i * 7) + "\n";
    before += std::string(150 * 1024, ';') + "\n[B]\nk=old\nlast=1\n";
    const std::string file = path("big.ini");
    writeFile(file, before);

    iniWriteString(file, "B", "k", "new");
    std::string expected = before;
    // Searching from the end finds the key in [B]; the 5 replaced characters are "k=old".
    expected.replace(expected.rfind("k=old"), 5, "k=new");
    EXPECT_EQ(readFile(file), expected);
    EXPECT_EQ(iniReadString(file, "A", "key19999", ""), "value 139993");

    iniWriteString(file, "A", "added", "1");
    expected.insert(expected.find("[B]\n"), "added=1\n"); // after the long comment, still in [A]
    EXPECT_EQ(readFile(file), expected);
}

TEST_F(IniFileTest, FirstWriteCreatesFileAndFolders) {
    // A new file starts from 0666, and the mask 027 takes away group write and all access for
    // others, which leaves 0640. The mask belongs to the whole process, so it is put back right
    // after the write.
    const mode_t oldMask = ::umask(027);
    const std::string file = path("a/b/c/Vellumark.ini");
    iniWriteString(file, "Position", "Style", "0");
    ::umask(oldMask);

    EXPECT_EQ(readFile(file), "[Position]\nStyle=0\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entriesOf(m_dir / "a/b/c"), std::set<std::string>{"Vellumark.ini"});
}

TEST_F(IniFileTest, KeepsPermissionBits) {
    const std::string file = path("perm.ini");
    writeFile(file, "[S]\nk=1\n");
    // 0604 is a mode that the usual masks do not produce from 0666, so it can only survive if the
    // write carries it over from the old file.
    ASSERT_EQ(::chmod(file.c_str(), 0604), 0);
    iniWriteString(file, "S", "k", "2");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(readFile(file), "[S]\nk=2\n");
}

TEST_F(IniFileTest, SymbolicLinkChainsReplaceTheTarget) {
    // a/first -> ../b/second (relative to a/), b/second -> real.ini (relative to b/)
    fs::create_directories(m_dir / "a");
    fs::create_directories(m_dir / "b");
    writeFile(path("b/real.ini"), "[S]\nk=1\n");
    fs::create_symlink("../b/second", m_dir / "a/first");
    fs::create_symlink("real.ini", m_dir / "b/second");

    // Each link must be resolved from its own folder: "../b/second" from a/, then "real.ini" from
    // b/. Taking the second one from a/ would create a/real.ini, which the listings below would
    // show.
    iniWriteString(path("a/first"), "S", "k", "2");

    // Both links must still be links with their old text; a replacement made at the given path
    // would have turned the first one into a plain file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_dir / "a/first")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_dir / "b/second")));
    EXPECT_EQ(fs::read_symlink(m_dir / "a/first"), "../b/second");
    EXPECT_EQ(readFile(path("b/real.ini")), "[S]\nk=2\n");
    EXPECT_EQ(entriesOf(m_dir / "a"), std::set<std::string>{"first"});
    EXPECT_EQ(entriesOf(m_dir / "b"), (std::set<std::string>{"real.ini", "second"}));

    // A dangling link gets its target created.
    fs::create_symlink("made.ini", m_dir / "dangling");
    iniWriteString(path("dangling"), "S", "k", "3");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_dir / "dangling")));
    EXPECT_EQ(readFile(path("made.ini")), "[S]\nk=3\n");

    // A loop cannot be written.
    fs::create_symlink("loop2", m_dir / "loop1");
    // The two links point at each other, so following them never reaches a file and the write has
    // to give up with the usual error.
    fs::create_symlink("loop1", m_dir / "loop2");
    expectWriteFails(path("loop1"), "S", "k", "4");
}

// A rename could put a plain file in place of a FIFO or a link, so the type of the target has to
// be checked before anything is replaced.
TEST_F(IniFileTest, PathThatIsNoRegularFileIsNeverReplaced) {
    fs::create_directories(m_dir / "folder.ini");
    expectWriteFails(path("folder.ini"), "S", "k", "v");
    EXPECT_TRUE(fs::is_directory(m_dir / "folder.ini"));

    const std::string fifo = path("fifo.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // The write must also return at once; opening a FIFO that nobody reads could otherwise wait
    // for ever.
    expectWriteFails(fifo, "S", "k", "v");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

    fs::create_symlink("fifo.ini", m_dir / "to-fifo");
    expectWriteFails(path("to-fifo"), "S", "k", "v");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_dir / "to-fifo")));

    EXPECT_EQ(entriesOf(m_dir), (std::set<std::string>{"fifo.ini", "folder.ini", "to-fifo"}));
}

TEST_F(IniFileTest, ParentThatIsARegularFileFailsWithExactText) {
    writeFile(path("plain"), "not a folder");
    expectWriteFails(path("plain/Vellumark.ini"), "S", "k", "v");
    // Here the missing folder "deeper" would have to be made beneath a plain file, which fails at
    // an earlier step than in the line above but gives the same message.
    expectWriteFails(path("plain/deeper/Vellumark.ini"), "S", "k", "v");
    EXPECT_EQ(readFile(path("plain")), "not a folder");

    // The message names the path as given, not as resolved.
    fs::create_symlink("plain", m_dir / "link");
    // The double slash must appear in the message unchanged, which shows that the path is not
    // tidied up first.
    expectWriteFails(path("link") + "//x.ini", "S", "k", "v");
}

TEST_F(IniFileTest, FullDiskLeavesTheOldFileAndNoTemporaryFile) {
    std::string before = "; comment\n[S]\nk=1\n";
    // The long line brings the file to 8019 bytes, so writing a full new copy runs into the limit
    // of 4096 for a changed key and for a new section alike.
    before += std::string(8000, 'x') + "\n";
    const std::string file = path("full.ini");
    writeFile(file, before);
    {
        TFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        expectWriteFails(file, "S", "k", "2");
        expectWriteFails(file, "New", "k", "2");
    }
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(entriesOf(m_dir), std::set<std::string>{"full.ini"});

    // A first write that fails leaves no file behind.
    {
        // "[Section]\nk=v\n" needs 14 bytes, so a limit of 5 stops the write partway.
        TFileSizeLimit limit(5);
        ASSERT_TRUE(limit.ok());
        expectWriteFails(path("new/fresh.ini"), "Section", "k", "v");
    }
    // The folder made for the file stays, but neither the file nor a temporary one is left in it.
    EXPECT_TRUE(fs::is_empty(m_dir / "new"));
}

// ---------------------------------------------------------------------------------------------
// Writes as an ordinary user. Root passes every permission check, so as root each write runs in a
// child that drops to an unprivileged uid and gid, while the parent sets up and checks as root.
// Run by an ordinary user, the writes run directly.

constexpr uid_t kNobody = 65534;
// Differs from the writer's uid, so that "another user" is neither root nor the writer.
constexpr uid_t kOtherUser = 65533;
constexpr gid_t kOtherGroup = 65533;
// Error texts in these tests begin with "Unable to write to", so this marker cannot be mistaken
// for one.
constexpr char kWritten[] = "<written>";

// What a write may or may not change about a file, taken before and after so that the two can be
// compared.
struct TFileState {
    std::string bytes;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t inode = 0;
};

// Follows links, so it describes the target. If the file cannot be examined, the result keeps its
// zero values and fails the comparisons instead of ending the test.
TFileState stateOf(const std::string& file) {
    TFileState state;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return state;
    std::ifstream in(file, std::ios::binary);
    state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Drops the file-type bits and leaves the permission bits with set-uid, set-gid and sticky.
    state.mode = st.st_mode & 07777;
    state.uid = st.st_uid;
    state.gid = st.st_gid;
    state.inode = st.st_ino;
    return state;
}

// Adds a writer without root's privileges to the base fixture. Tests set up files with makeFile,
// write through writeAsUser and check the outcome from the test's own process.
class IniFilePermissionTest : public IniFileTest {
protected:
    void SetUp() override {
        // Runs first, because it makes the folder whose owner is changed below.
        IniFileTest::SetUp();
        m_root = ::geteuid() == 0;
        m_uid = m_root ? kNobody : ::geteuid();
        m_gid = m_root ? kNobody : ::getegid();
        // mkdtemp makes the folder accessible to its owner only, so the unprivileged writer must
        // own it to get in.
        ASSERT_EQ(::chown(m_dir.c_str(), m_uid, m_gid), 0);
    }
    void TearDown() override {
        // An ordinary user cannot empty the read-only folders otherwise.
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(m_dir, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        IniFileTest::TearDown();
    }

    // Makes a folder and a file in it with the given owners and modes (the folder's mode last).
    std::string makeFile(const std::string& folderName, mode_t folderMode, const std::string& content,
                         mode_t fileMode, uid_t uid, gid_t gid) {
        const fs::path folder = m_dir / folderName;
        fs::create_directories(folder);
        std::string file = (folder / "Vellumark.ini").string();
        writeFile(file, content);
        // The folder belongs to the writer in each case, so its mode alone decides whether a new
        // file can be made or renamed in it.
        EXPECT_EQ(::chown(folder.c_str(), m_uid, m_gid), 0);
        EXPECT_EQ(::chown(file.c_str(), uid, gid), 0);
        EXPECT_EQ(::chmod(file.c_str(), fileMode), 0);
        EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0);
        return file;
    }

    // Writes as the unprivileged user; returns kWritten or the error's text.
    std::string writeAsUser(const std::string& file, const std::string& section, const std::string& key,
                            const std::string& value) const {
        // Turns the outcome into text, since an exception cannot travel from the child to the
        // parent but a string can go through a pipe.
        auto attempt = [&]() -> std::string {
            try {
                iniWriteString(file, section, key, value);
                return kWritten;
            } catch (const EVellumarkError& error) {
                return error.what();
            }
        };
        if (!m_root)
            return attempt();

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return "<no pipe>";
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipeFds[0]);
            // The order matters: once the uid is given up, the process may no longer change its
            // groups. Setting the real, effective and saved ids together leaves no way back to
            // root, and dropping the extra groups keeps root's memberships from granting access.
            // The child leaves through _exit, so it does not run the fixture's teardown and delete
            // the folder under the parent.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(m_gid, m_gid, m_gid) != 0 ||
                ::setresuid(m_uid, m_uid, m_uid) != 0)
                ::_exit(3);
            const std::string result = attempt();
            const bool sent =
                ::write(pipeFds[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
            ::_exit(sent ? 0 : 4);
        }
        ::close(pipeFds[1]);
        std::string result;
        char buffer[4096];
        ssize_t n;
        // Reads until the child's end is closed. The parent closed its own write end just before,
        // or this read would never see the end of the data. An interrupted read is tried again.
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                result.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        // After a failed fork, child is negative, and the test on it comes first so that waitpid
        // is not called with it. The status in the text is the raw one: on Linux, exit code 3
        // shows as 768.
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return "<child failed, status " + std::to_string(status) + ">";
        return result;
    }

    bool m_root = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

// How one file is set up and what a write to it should do. With writes false, inPlace has no
// effect, since a refused write leaves the same file anyway.
struct TPermissionCase {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
    bool otherUser;  // the file belongs to another user
    bool otherGroup; // the file's group is one the writer is not in
    bool viaLink;    // written through a symbolic link in a writable folder
    bool writes;
    bool inPlace; // rewritten in place rather than replaced
};

// The old value is longer than the new one, so a rewrite in place must also shorten the file: the
// first write takes it from 39 bytes to 22.
const std::string kBefore = "; by hand\n[S]\nk=a longer old value\nz=1\n";
// The result of two writes: one changes "k" and one adds the section [Added].
const std::string kAfter = "; by hand\n[S]\nk=v\nz=1\n[Added]\nkey=1\n";

TEST_F(IniFilePermissionTest, WritesOnlyWhatTheFileItselfAllows) {
    // The file's own permissions decide whether a write is allowed; the folder's decide only how
    // it is done. A read-only file is refused even in a writable folder, where a rename would
    // work. A file that can be written is rewritten in place if its folder takes no new file, or
    // if a replacement would lose its owner or group.
    const std::vector<TPermissionCase> cases = {
        {"own writable file: replaced", 0755, 0640, false, false, false, true, false},
        {"read-only file", 0755, 0444, false, false, false, false, false},
        {"read-only file through a link", 0755, 0444, false, false, true, false, false},
        {"read-only file in a read-only folder", 0555, 0444, false, false, false, false, false},
        {"writable file in a read-only folder: in place", 0555, 0600, false, false, false, true, true},
        {"through a link into a read-only folder: in place", 0555, 0644, false, false, true, true, true},
        {"file of another user", 0755, 0644, true, false, false, false, false},
        {"file of another user in a read-only folder", 0555, 0644, true, false, false, false, false},
        {"writable file of another user: in place", 0755, 0666, true, true, false, true, true},
        {"writable file of another user in a read-only folder", 0555, 0666, true, false, false, true, true},
        {"own file of a group not ours: in place", 0755, 0664, false, true, false, true, true},
    };
    int number = 0;
    for (const TPermissionCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root may give files away, so an ordinary user skips these rows and still runs the
        // others.
        if ((c.otherUser || c.otherGroup) && !m_root) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a file to another owner\n";
            continue;
        }
        // Only the rows that run are counted. The skipped ones come after the first six, so
        // "case1" and "case5", used at the end, name the same rows for root and for ordinary
        // users.
        const std::string folder = "case" + std::to_string(++number);
        const std::string file =
            makeFile(folder, c.folderMode, kBefore, c.fileMode, c.otherUser ? kOtherUser : m_uid,
                     c.otherGroup ? kOtherGroup : m_gid);
        std::string written = file;
        if (c.viaLink) {
            written = path(folder + ".link");
            // The link stands beside the folder and not in it, so it can be made even when the
            // folder is read-only, and the folder's listing stays at one file.
            fs::create_symlink(file, written);
        }
        const TFileState before = stateOf(file);
        // Held open, the old file keeps its inode number from going to a replacement.
        const int held = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);

        // Names the path that was passed in, which is the link when the write goes through one.
        const std::string refused = "Unable to write to " + written;
        EXPECT_EQ(writeAsUser(written, "s", "K", "v"), c.writes ? kWritten : refused);
        // The second write meets the file as the first one left it, so a replacement that lost the
        // owner or the mode could show up here as well.
        EXPECT_EQ(writeAsUser(written, "Added", "key", "1"), c.writes ? kWritten : refused);

        const TFileState after = stateOf(file);
        EXPECT_EQ(after.bytes, c.writes ? kAfter : kBefore);
        EXPECT_EQ(after.mode, c.fileMode);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        // The inode stays the same when the write is refused or done in place, and changes when
        // the file is replaced. For the first row, writes is true and inPlace is false, so the
        // numbers must differ.
        EXPECT_EQ(after.inode == before.inode, !c.writes || c.inPlace)
            << (c.inPlace || !c.writes ? "replaced" : "not replaced");
        EXPECT_EQ(entriesOf(m_dir / folder), std::set<std::string>{"Vellumark.ini"});
        // Writing through a link must leave the link as it was, and a direct write must not make
        // one.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(written)), c.viaLink);
        ::close(held);
    }

    // A read-only folder takes no new file.
    const std::string fresh = path("case1/new.ini");
    const std::string missing = path("case5/new.ini");
    // The folder of the first row has mode 0755 and takes a new file; that of the fifth has 0555,
    // and even its owner cannot add to it.
    EXPECT_EQ(writeAsUser(fresh, "S", "k", "v"), kWritten);
    EXPECT_EQ(writeAsUser(missing, "S", "k", "v"), "Unable to write to " + missing);
    EXPECT_EQ(entriesOf(m_dir / "case5"), std::set<std::string>{"Vellumark.ini"});
}

TEST_F(IniFilePermissionTest, FailedRewriteInPlaceNeverCutsTheFileShort) {
    // The file has 8 + 40 + 1 = 49 bytes, and the read-only folder forces the rewrite in place.
    const std::string before = "[S]\nk=1\n" + std::string(40, ';') + "\n";
    const std::string file = makeFile("folder", 0555, before, 0644, m_uid, m_gid);
    {
        // The new text starts with the 6 bytes "[S]\nk=", so a limit of 12 leaves room for six of
        // the hundred v's. The old bytes from position 12 on must still follow, which means the
        // file may not be emptied before it is rewritten.
        TFileSizeLimit limit(12);
        ASSERT_TRUE(limit.ok());
        EXPECT_EQ(writeAsUser(file, "S", "k", std::string(100, 'v')), "Unable to write to " + file);
    }
    // What could be written is new; the rest is still the old file.
    EXPECT_EQ(stateOf(file).bytes, "[S]\nk=vvvvvv" + before.substr(12));
}

// Splits into lines at LF; a CR before the LF or at the very end is part of the line end.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text that ends in LF gives no empty line after it, and empty text gives no lines. "a\r\nb"
    // gives "a" and "b".
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        const bool last = lf == std::string::npos;
        if (last)
            lf = text.size();
        std::string line = text.substr(start, lf - start);
        // Takes off one CR only; further ones before it belong to the line's text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        // After a last line without LF this goes one past the end of the text, which ends the
        // loop.
        start = lf + 1;
    }
    return lines;
}

// Builds random files from pieces that mean something to the parser, writes one key and checks two
// things: the value reads back the same, and no more than the expected lines have changed.
TEST_F(IniFileTest, WriteThenReadHoldsForArbitraryContent) {
    // Line ends are listed several times to make them likelier, so that the content breaks into
    // many short lines. The s suffix keeps the NUL, which would otherwise end the string early.
    const std::vector<std::string> pieces = {
        "[", "]", "=", ";", " ", "\t", "\r",  "\n",   "\r\n", "\n",      "\n", "\""s,   "'",
        "k", "K", "s", "S", "v", "x",  "\0"s, "\xff", "[s]",  "[S]\r\n", "k=", " k = ", "[ s ]"};
    // Includes names that are empty, hold brackets or have blanks around them. The same spelling
    // is used for the write and the read, so both must trim and match alike.
    const std::vector<std::string> sections = {"s", "S", "x", "s]", "[s", "s s", "", " s\t"};
    const std::vector<std::string> keys = {"k",    "K",    "kx", "k k", "k]", "k;",
                                           "k\"k", "\"k'", "x",  "",    " k", "k\t"};
    const std::vector<std::string> valuePieces = {"v", "w", " ", "=", ";", "\"", "'", "[", "]", "\t", "\0"s};

    // A fixed seed repeats the same rounds on each run with the same standard library, so a
    // failing round can be run again.
    std::mt19937 random(20240601);
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const std::string file = path("prop.ini");
    for (int round = 0; round < 1500; ++round) {
        std::string content;
        const int count = std::uniform_int_distribution<int>(0, 30)(random);
        for (int i = 0; i < count; ++i)
            content += pick(pieces);
        const std::string section = pick(sections);
        const std::string key = pick(keys);
        std::string value;
        const int valueLength = std::uniform_int_distribution<int>(0, 6)(random);
        for (int i = 0; i < valueLength; ++i)
            value += pick(valuePieces);
        // A value an INI line can hold: no blanks or quotes at either end.
        auto edge = [](char c) { return c == ' ' || c == '\t' || c == '"' || c == '\''; };
        // The reader strips blanks and a matching pair of quotes from the ends, so such values
        // could not come back the same. Inside the value these characters stay, as in "v = w".
        while (!value.empty() && edge(value.front()))
            value.erase(0, 1);
        while (!value.empty() && edge(value.back()))
            value.pop_back();

        // Shows the round's whole input when a check fails, since there is no case name to go by.
        SCOPED_TRACE(::testing::Message() << "round " << round << " content '" << content << "' section '"
                                          << section << "' key '" << key << "' value '" << value << "'");
        writeFile(file, content);
        iniWriteString(file, section, key, value);
        const std::string written = readFile(file);
        ASSERT_EQ(iniReadString(file, section, key, "<default>"), value);

        // The old lines come back unchanged around one replaced line or up to two added ones.
        const std::vector<std::string> oldLines = splitLines(content);
        const std::vector<std::string> newLines = splitLines(written);
        // Counts the equal lines at the top, then those at the bottom; what remains between them
        // is the part that the write changed.
        std::size_t prefix = 0;
        while (prefix < oldLines.size() && prefix < newLines.size() && oldLines[prefix] == newLines[prefix])
            ++prefix;
        std::size_t suffix = 0;
        // Taking off the prefix first keeps the two counts from claiming the same line. With old
        // lines a, a and new lines a, a, a the prefix is 2, no old line is left for the suffix,
        // and one line counts as added.
        while (suffix < oldLines.size() - prefix && suffix < newLines.size() - prefix &&
               oldLines[oldLines.size() - 1 - suffix] == newLines[newLines.size() - 1 - suffix])
            ++suffix;
        const std::size_t oldChanged = oldLines.size() - prefix - suffix;
        const std::size_t newChanged = newLines.size() - prefix - suffix;
        // At most one old line may go, the one holding the key. At most two may come in, a section
        // header and the key below it.
        ASSERT_LE(oldChanged, 1u);
        ASSERT_LE(newChanged, 2u);
        // A changed old line must be replaced by exactly one new line. When the key already held
        // the same text, nothing differs and both counts are 0.
        if (oldChanged == 1) {
            ASSERT_EQ(newChanged, 1u);
        }
    }
}

} // namespace
