/*
 * Checks the windowed source reader and the cache of its windows against real files in a temporary
 * folder. Each test builds its files, calls readSourceFile and compares either the window returned
 * or the message that explains its absence. Pipes, devices, link loops and denied permissions must
 * end in a message and leave waiting data untouched. The cache tests pair each store and find with
 * a stamp of the file's current state, because a window may be served only while that stamp still
 * matches.
 */
#include "source/SourceCache.h"
#include "source/SourceFile.h"

#include "support/Files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vellumark::readSourceFile;
using vellumark::TReadLimits;
using vellumark::TSourceCache;
using vellumark::TSourceResult;
using vellumark::testing::TTempFolder;

namespace {

// The stream is a temporary, so the bytes are flushed and the file closed before the function
// returns. An existing file is truncated and rewritten in place, which keeps its inode; the cache
// test relies on that. Binary mode keeps CR and LF as given.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string numberedLines(int count, const char* end = "\n") {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += "line " + std::to_string(i) + end;
    return text;
}

TEST(SourceFile, WindowsOfTextFiles) {
    const TTempFolder folder;
    struct TCase {
        const char* name;
        std::string bytes;
        std::uint64_t line;
        // Counted from 1; the 0 in the failing cases is not compared.
        std::uint64_t firstLine;
        std::vector<std::string> lines; // or, when empty, the message
        std::string message;
    };
    // Covers LF, CRLF and lone CR as line ends, also mixed in one file. In mixed.php3 the LF ends
    // "a", the CR after it ends an empty line, and the CRLF counts as one end after "b". A
    // terminator at the end of the file starts no further line, and bytes that are not UTF-8 come
    // back unchanged.
    const TCase cases[] = {
        {"utf8.php3",
         "<?php\n$s = \"gr\xC3\xBC\xC3\x9F\";\n",
         2,
         1,
         {"<?php", "$s = \"gr\xC3\xBC\xC3\x9F\";"},
         ""},
        {"latin1.php3", "$s = \"gr\xFC\xDF\";\n\techo;\n", 1, 1, {"$s = \"gr\xFC\xDF\";", "\techo;"}, ""},
        {"crlf.php3", "a\r\nb\r\n\r\nc\r\n", 3, 1, {"a", "b", "", "c"}, ""},
        {"cr.php3", "a\rb\r\rc", 4, 1, {"a", "b", "", "c"}, ""},
        {"mixed.php3", "a\n\rb\r\n", 2, 1, {"a", "", "b"}, ""},
        {"nofinal.php3", "one\ntwo", 2, 1, {"one", "two"}, ""},
        {"empty.php3", "", 1, 0, {}, "Line 1 is past the end of the file (0 lines)"},
        {"short.php3", numberedLines(88), 120, 0, {}, "Line 120 is past the end of the file (88 lines)"},
        {"one.php3", "x", 2, 0, {}, "Line 2 is past the end of the file (1 line)"},
    };
    for (const TCase& c : cases) {
        const std::string path = folder.file(c.name);
        writeFile(path, c.bytes);
        const TSourceResult r = readSourceFile(path, c.line);
        // An empty list can stand for failure because a window that was found holds at least the
        // wanted line.
        if (c.lines.empty()) {
            EXPECT_FALSE(r.window) << c.name;
            EXPECT_EQ(r.message, c.message) << c.name;
            continue;
        }
        // ASSERT rather than EXPECT, since the lines below dereference the window.
        ASSERT_TRUE(r.window) << c.name << ": " << r.message;
        EXPECT_EQ(r.window->firstLine, c.firstLine) << c.name;
        EXPECT_EQ(r.window->lines, c.lines) << c.name;
    }
}

// The window holds the wanted line in its middle, as near as the ends of the file let it, and
// the reader stops after it.
TEST(SourceFile, WindowAroundTheLine) {
    const TTempFolder folder;
    const std::string path = folder.file("long.php3");
    writeFile(path, numberedLines(5000));
    struct TCase {
        std::uint64_t line, first, last;
    };
    for (const TCase c : {TCase{1, 1, 1000}, TCase{700, 200, 1199}, TCase{2500, 2000, 2999},
                          TCase{4800, 4001, 5000}, TCase{5000, 4001, 5000}}) {
        const TSourceResult r = readSourceFile(path, c.line);
        ASSERT_TRUE(r.window) << r.message;
        EXPECT_EQ(r.window->firstLine, c.first) << c.line;
        EXPECT_EQ(r.window->lastLine(), c.last) << c.line;
        EXPECT_EQ(r.window->lines[c.line - c.first], "line " + std::to_string(c.line));
    }
    const TSourceResult early = readSourceFile(path, 10, {.windowLines = 10, .blockBytes = 16});
    ASSERT_TRUE(early.window);
    EXPECT_EQ(early.window->firstLine, 5u);
    EXPECT_EQ(early.window->lastLine(), 14u);
    EXPECT_LT(early.bytesRead, 200u);
}

// Lines are cut, at a character's boundary; a huge sparse file is read only as far as the window
// and keeps only the window's lines.
TEST(SourceFile, BoundedOnLongLinesAndHugeFiles) {
    const TTempFolder folder;
    const std::string longLine = folder.file("longline.php3");
    std::string bytes(70 * 1024, 'a');
    // A two-byte UTF-8 character straddles the limit of 64 KiB: its first byte is the last one
    // that fits, its second the first that does not. The cut must drop both, which leaves 65,535
    // letters.
    bytes[64 * 1024 - 1] = '\xC3';
    bytes[64 * 1024] = '\xBC';
    writeFile(longLine, "short\n" + bytes + "\nafter\n");
    const TSourceResult cut = readSourceFile(longLine, 2);
    ASSERT_TRUE(cut.window);
    ASSERT_EQ(cut.window->lines.size(), 3u);
    EXPECT_EQ(cut.window->lines[1], std::string(64 * 1024 - 1, 'a'));
    EXPECT_EQ(cut.window->cut, (std::vector<bool>{false, true, false}));
    // The rest of the cut line is skipped up to its LF, so it does not turn up as a line of its
    // own.
    EXPECT_EQ(cut.window->lines[2], "after");

    const std::string sparse = folder.file("sparse.php3");
    const std::int64_t size = 200LL * 1024 * 1024;
    {
        const std::string head = numberedLines(10);
        const std::string tail = "\nlast line\n";
        writeFile(sparse, head);
        // Opened without O_TRUNC, so that the ten lines written above stay.
        const int fd = ::open(sparse.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // The write ends exactly at size. What lies between head and tail is never written and
        // reads as zero bytes, so the file takes hardly any disk space.
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    const TSourceResult five = readSourceFile(sparse, 5);
    ASSERT_TRUE(five.window) << five.message;
    EXPECT_EQ(five.window->lines[4], "line 5");
    EXPECT_EQ(five.window->lines.size(), 12u); // ten lines, the hole as one line, the last one
    EXPECT_TRUE(five.window->cut[10]);
    std::size_t kept = 0;
    for (const std::string& l : five.window->lines)
        kept += l.size();
    // At most 64 KiB come from the cut hole; the eleven short lines add 70 bytes.
    EXPECT_LE(kept, 64u * 1024 + 200);

    const TSourceResult last = readSourceFile(sparse, 12);
    ASSERT_TRUE(last.window) << last.message;
    EXPECT_EQ(last.window->lines.back(), "last line");
    EXPECT_EQ(last.window->lastLine(), 12u);
    // Bytes skipped in a cut line count as read too.
    EXPECT_EQ(last.bytesRead, static_cast<std::uint64_t>(size));
    const TSourceResult past = readSourceFile(sparse, 13);
    EXPECT_EQ(past.message, "Line 13 is past the end of the file (12 lines)");
}

TEST(SourceFile, OnlyRegularFilesAreRead) {
    const TTempFolder folder;
    const std::string fifo = folder.file("pipe.php3");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string loop = folder.file("loop.php3");
    // A link to itself, so that resolving it fails with ELOOP.
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    const std::string link = folder.file("link.php3");
    writeFile(folder.file("target.php3"), "through the link\n");
    // The target is relative and resolves from the link's own folder, not from the working
    // directory of the test.
    ASSERT_EQ(::symlink("target.php3", link.c_str()), 0);

    EXPECT_EQ(readSourceFile(fifo, 1).message, fifo + " is not a regular file");
    {
        // A writer waiting on the FIFO is never met: nothing opens it for reading.
        std::thread writer([&] {
            // Without a reader, a non-blocking open for writing fails at once; a blocking one
            // would hang the join below.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
            EXPECT_LT(fd, 0); // ENXIO: no reader
        });
        writer.join();
        EXPECT_EQ(readSourceFile(fifo, 1).message, fifo + " is not a regular file");
    }
    // The device never ends, so reading it in search of a line end would not stop.
    EXPECT_EQ(readSourceFile("/dev/zero", 1).message, "/dev/zero is not a regular file");
    EXPECT_EQ(readSourceFile(folder.path(), 1).message, folder.path() + " is not a regular file");
    EXPECT_EQ(readSourceFile(loop, 1).message, "Cannot read " + loop + ": Too many levels of symbolic links");
    EXPECT_EQ(readSourceFile(folder.file("missing.php3"), 1).message,
              "Cannot read " + folder.file("missing.php3") + ": No such file or directory");
    // The length of 13 keeps the NUL and the x after the 11 characters of the path. A call that
    // takes a C string would stop at the NUL and open another file than the one named. Only the
    // first 12 characters of the message are compared, the length of "Cannot read ".
    EXPECT_EQ(readSourceFile(std::string("/etc/passwd\0x", 13), 1).message.substr(0, 12), "Cannot read ");
    const TSourceResult linked = readSourceFile(link, 1);
    ASSERT_TRUE(linked.window) << linked.message;
    EXPECT_EQ(linked.window->lines.front(), "through the link");
}

TEST(SourceFile, FifoWithAWriterIsNotRead) {
    const TTempFolder folder;
    const std::string fifo = folder.file("pipe.php3");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader end held open, so that a writer gets in and keeps writing: a read of the FIFO
    // would take the writer's bytes, which the reader must not.
    const int keep = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(keep, 0);
    // Succeeds only because keep is already open: a non-blocking open for writing needs a reader
    // at the other end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "x\n", 2), 2);
    EXPECT_EQ(readSourceFile(fifo, 1).message, fifo + " is not a regular file");
    char got[4];
    // Both bytes must still be there; had readSourceFile taken them, fewer would be left.
    EXPECT_EQ(::read(keep, got, sizeof got), 2); // still in the pipe
    ::close(writer);
    ::close(keep);
}

// Root may read a file whatever its mode, so the read is done by a child that has given up root.
// The test process itself keeps its rights for the later tests and for removing the folder.
TEST(SourceFile, UnreadableForAnOrdinaryUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    const TTempFolder folder;
    // Lets the other user pass through the folder, so that it is the file's own mode that refuses.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.file("secret.php3");
    writeFile(path, "<?php $password = 1;\n");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it neither runs the destructor that belongs
    // to the parent's folder nor goes on with the tests. Its status is 2 when the switch of user
    // fails and 3 when the message is not written whole.
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group goes first: once the user is switched, the right to change the group is gone.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        const std::string message = readSourceFile(path, 1).message;
        const ssize_t wrote = ::write(pipeFds[1], message.data(), message.size());
        ::_exit(wrote == static_cast<ssize_t>(message.size()) ? 0 : 3);
    }
    ::close(pipeFds[1]);
    std::string message;
    char buffer[256];
    // Ends when the child exits, because the parent has closed its own writing end; with that
    // still open, read would wait for ever.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(message, "Cannot read " + path + ": Permission denied");
}

TEST(SourceCache, ServesAWindowOnlyWhileTheFileIsUnchanged) {
    const TTempFolder folder;
    const std::string path = folder.file("a.php3");
    writeFile(path, numberedLines(3000));
    const TReadLimits limits;
    TSourceCache cache;
    // Takes a fresh stamp at each call, as a caller would before asking the cache. The descriptor
    // that comes with it is the caller's to close.
    auto look = [&] {
        const vellumark::TOpenedSource opened = vellumark::lookAtSourceFile(path);
        ::close(opened.fd);
        return opened.stamp;
    };
    const TSourceResult first = readSourceFile(path, 1200);
    ASSERT_TRUE(first.window);
    cache.store(path, look(), *first.window);
    EXPECT_EQ(cache.files(), 1u);

    // The window kept, lines 700 to 1699, serves the lines with 250 of its lines on either side.
    for (const std::uint64_t line : {950u, 1250u, 1449u}) {
        const std::optional<TSourceResult> near = cache.find(path, look(), line, limits);
        ASSERT_TRUE(near && near->window) << line;
        EXPECT_EQ(near->window->firstLine, 700u);
        EXPECT_EQ(near->window->lines[line - 700], "line " + std::to_string(line));
    }
    for (const std::uint64_t line : {949u, 1450u, 400u, 1800u})
        EXPECT_FALSE(cache.find(path, look(), line, limits)) << line;

    // Changed in place with the same size: the mtime tells; another file renamed over it: the inode.
    std::string changed = numberedLines(3000);
    // One letter changes case, so the size stays the same and cannot give the change away.
    changed[changed.find("line 1250")] = 'L';
    writeFile(path, changed);
    // Leaves the access time alone and sets a fixed modification time, so the test does not depend
    // on the clock having moved between two quick writes.
    const timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_FALSE(cache.find(path, look(), 1250, limits));
    // A stamp that does not match also removes the entry.
    EXPECT_EQ(cache.files(), 0u);
    const TSourceResult reread = readSourceFile(path, 1250);
    ASSERT_TRUE(reread.window);
    EXPECT_EQ(reread.window->lines[1250 - reread.window->firstLine], "Line 1250");

    cache.store(path, look(), *reread.window);
    const std::string other = folder.file("b.php3");
    writeFile(other, changed);
    // Same bytes, size and modification time as the file it replaces, which leaves the inode to
    // tell them apart.
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), later, 0), 0);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_FALSE(cache.find(path, look(), 1250, limits));

    // The end of a file read to its end serves every line near it, and a line past it.
    writeFile(path, numberedLines(1100));
    const TSourceResult end = readSourceFile(path, 1090);
    ASSERT_TRUE(end.window);
    cache.store(path, look(), *end.window);
    const std::optional<TSourceResult> nearEnd = cache.find(path, look(), 1000, limits);
    ASSERT_TRUE(nearEnd && nearEnd->window);
    EXPECT_EQ(nearEnd->window->firstLine, 101u);
    EXPECT_EQ(nearEnd->window->lastLine(), 1100u);
    // A window that reaches the end also tells the number of lines, so the cache can answer with
    // the message itself.
    const std::optional<TSourceResult> past = cache.find(path, look(), 1200, limits);
    ASSERT_TRUE(past);
    EXPECT_EQ(past->message, "Line 1200 is past the end of the file (1100 lines)");
}

TEST(SourceCache, KeepsAtMostItsFilesAndBytes) {
    TSourceCache cache(3, 100);
    vellumark::TSourceWindow window;
    window.lines = {std::string(20, 'x')};
    window.endReached = true;
    for (int i = 0; i < 5; ++i)
        cache.store("/f" + std::to_string(i), {0, static_cast<ino_t>(i), 20, 0}, window);
    // With room for three, /f0 and /f1 had to go.
    EXPECT_EQ(cache.files(), 3u);
    EXPECT_TRUE(cache.find("/f4", {0, 4, 20, 0}, 1, {}));
    EXPECT_FALSE(cache.find("/f1", {0, 1, 20, 0}, 1, {}));
    // Found last, /f2 stays when a big window needs the room of two.
    EXPECT_TRUE(cache.find("/f2", {0, 2, 20, 0}, 1, {}));
    window.lines = {std::string(60, 'y')};
    cache.store("/big", {0, 9, 60, 0}, window);
    EXPECT_LE(cache.bytes(), 100u);
    EXPECT_TRUE(cache.find("/f2", {0, 2, 20, 0}, 1, {}));
    EXPECT_TRUE(cache.find("/big", {0, 9, 60, 0}, 1, {}));
    // Stored after /f2, yet dropped before it: a find counts as use, and /f3 had none.
    EXPECT_FALSE(cache.find("/f3", {0, 3, 20, 0}, 1, {}));
    // Larger than the whole limit of 100 bytes, so it is not kept.
    window.lines = {std::string(200, 'z')};
    cache.store("/huge", {0, 10, 200, 0}, window);
    EXPECT_FALSE(cache.find("/huge", {0, 10, 200, 0}, 1, {}));
}

} // namespace
