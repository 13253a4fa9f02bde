#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vellumark {

// How much of a file a reader keeps: the lines around the wanted one, each cut to a length.
struct TReadLimits {
    std::size_t windowLines = 1000;
    std::size_t maxLineBytes = 64 * 1024;
    std::size_t blockBytes = 64 * 1024;
};

// What tells one version of a file from another: a changed file has another size, mtime or inode.
struct TFileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;

    bool operator==(const TFileStamp&) const = default;
};

// Consecutive lines of a file, as bytes without their line ends (CR LF, LF or CR).
struct TSourceWindow {
    std::uint64_t firstLine = 1; // the number of lines[0], from 1
    std::vector<std::string> lines;
    std::vector<bool> cut;   // whether that line was longer than maxLineBytes
    bool endReached = false; // the file ends after the last line
    std::uint64_t lastLine() const { return firstLine + lines.size() - 1; }
};

// The outcome of one read: the window, or the one line that says why there is none.
struct TSourceResult {
    std::string path;
    std::uint64_t line = 0; // the wanted line; 0 marks none
    std::optional<TSourceWindow> window;
    std::string message;
    std::uint64_t bytesRead = 0; // what the scan read from the file
    bool fromCache = false;
};

// The first and last line of the window shown for a wanted line in a file that goes on at least
// that far: the line in the middle, or as near it as the start of the file allows.
std::uint64_t windowStop(std::uint64_t line, const TReadLimits& limits);

// Scans an open file once, in blocks, keeping the last windowLines lines up to windowStop(line)
// (or the end of the file). The message says why there is nothing to show.
TSourceResult scanSourceFile(int fd, const std::string& path, std::uint64_t line, const TReadLimits& limits);

// What a window read before shows of line: all of it, when it holds a quarter of a window's lines
// on either side of the line (or the file ends within them), or the message of a line past its
// end; none when it does not.
std::optional<TSourceResult> fromWindow(const TSourceWindow& window, const std::string& path,
                                        std::uint64_t line, const TReadLimits& limits);

// A file named by a report, opened only to look at it (O_PATH): its descriptor and stamp, or the
// message that says why it is not read ("Cannot read P: ...", "P is not a regular file").
struct TOpenedSource {
    int fd = -1; // an O_PATH descriptor, the caller's to close
    TFileStamp stamp;
    std::string message;
};
TOpenedSource lookAtSourceFile(const std::string& path);

// Opens a regular file that lookAtSourceFile found for reading, through /proc/self/fd; the
// descriptor, or -1 with errno.
int openForReading(int pathFd);

// Looks at, opens and scans a file; what a reader does without a cache.
TSourceResult readSourceFile(const std::string& path, std::uint64_t line, const TReadLimits& limits = {});

} // namespace vellumark
