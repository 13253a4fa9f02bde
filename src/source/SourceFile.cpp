/*
 * Reads a window of lines around a wanted line, dropping earlier lines as it goes. readSourceFile
 * calls lookAtSourceFile, which checks the file through a descriptor that cannot read, then
 * openForReading, which reopens that same file, then scanSourceFile, which splits the bytes into
 * lines. fromWindow answers from a window scanned earlier instead. Failures to open or read come
 * back as a message in the result.
 */
#include "source/SourceFile.h"

#include "common/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark {
namespace {

std::string cannotRead(const std::string& path, int error) {
    return "Cannot read " + path + ": " + std::strerror(error);
}

std::string pastTheEnd(std::uint64_t line, std::uint64_t count) {
    return "Line " + std::to_string(line) + " is past the end of the file (" + std::to_string(count) +
           (count == 1 ? " line)" : " lines)");
}

// A cut line ends before a UTF-8 sequence that the cut left incomplete, so that a valid UTF-8
// file still shows as UTF-8.
void trimCutSequence(std::string& bytes) {
    // Steps back over at most three continuation bytes to the lead byte. When the text ends in
    // "a", E2, 82, back is 1 and the lead E2 wants 3 bytes where 2 are there, so the text is cut
    // back to the "a"; a complete E2, 82, AC stays.
    std::size_t back = 0;
    while (back < 3 && back < bytes.size() &&
           (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back >= bytes.size())
        return;
    const auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (lead >= 0xC0 && length > back + 1)
        bytes.resize(bytes.size() - 1 - back);
}

} // namespace

std::uint64_t windowStop(std::uint64_t line, const TReadLimits& limits) {
    const std::uint64_t after = limits.windowLines - limits.windowLines / 2 - 1;
    return std::max<std::uint64_t>(limits.windowLines, std::max<std::uint64_t>(line, 1) + after);
}

TSourceResult scanSourceFile(int fd, const std::string& path, std::uint64_t line, const TReadLimits& limits) {
    TSourceResult result;
    result.path = path;
    result.line = line;
    const std::uint64_t stop = windowStop(line, limits);

    TSourceWindow window;
    std::deque<std::string> kept;
    std::deque<bool> keptCut;
    std::string current;
    bool currentCut = false;
    bool open = false; // bytes since the last line end
    // Lives across blocks, so that a "\r\n" split between two reads still ends one line.
    bool afterCr = false;
    std::uint64_t number = 0; // lines ended so far
    // From as far before the line as a window reaches: a file that ends soon after it shows more
    // of what comes before.
    const std::uint64_t firstKept = line >= limits.windowLines ? line - limits.windowLines + 1 : 1;

    auto endLine = [&] {
        ++number;
        if (number >= firstKept) {
            if (currentCut)
                trimCutSequence(current);
            kept.push_back(std::move(current));
            keptCut.push_back(currentCut);
            if (kept.size() > limits.windowLines) {
                kept.pop_front();
                keptCut.pop_front();
            }
        }
        current.clear();
        currentCut = false;
        open = false;
    };
    auto keep = [&](const char* from, const char* to) {
        // Lines before firstKept are counted but not stored, and a cut line drops the rest of its
        // bytes.
        if (number + 1 < firstKept || currentCut)
            return;
        const std::size_t room = limits.maxLineBytes - current.size();
        const auto length = static_cast<std::size_t>(to - from);
        current.append(from, std::min(room, length));
        if (length > room)
            currentCut = true;
    };

    std::vector<char> block(limits.blockBytes);
    bool done = false;
    while (!done) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.message = cannotRead(path, errno);
            return result;
        }
        if (got == 0)
            break;
        result.bytesRead += static_cast<std::uint64_t>(got);
        const char* p = block.data();
        const char* const end = p + got;
        while (p < end && !done) {
            if (afterCr && *p == '\n') {
                afterCr = false;
                ++p;
                continue;
            }
            afterCr = false;
            const auto* lf =
                static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            // The "\r" is sought only up to the "\n", so brk is whichever break comes first, or
            // the end of the block.
            const char* const lineEnd = lf ? lf : end;
            const auto* cr =
                static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(lineEnd - p)));
            const char* const brk = cr ? cr : lineEnd;
            if (brk > p) {
                open = true;
                keep(p, brk);
            }
            if (brk == end)
                break;
            afterCr = *brk == '\r';
            p = brk + 1;
            endLine();
            done = number >= stop;
        }
    }
    // Ends a last line that has no line break: "a\nb" and "a\nb\n" both count 2 lines.
    if (!done && open)
        endLine();
    window.endReached = !done;
    // Possible only once the file has ended, as stop is at least line, so number is the full count
    // here.
    if (line > number) {
        result.message = pastTheEnd(line, number);
        return result;
    }
    window.firstLine = number - kept.size() + 1;
    window.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    window.cut.assign(keptCut.begin(), keptCut.end());
    result.window = std::move(window);
    return result;
}

std::optional<TSourceResult> fromWindow(const TSourceWindow& window, const std::string& path,
                                        std::uint64_t line, const TReadLimits& limits) {
    const std::uint64_t last = window.lines.empty() ? window.firstLine - 1 : window.lastLine();
    TSourceResult result;
    result.path = path;
    result.line = line;
    result.fromCache = true;
    if (window.endReached && line > last) {
        result.message = pastTheEnd(line, last);
        return result;
    }
    const std::uint64_t context = limits.windowLines / 4;
    const std::uint64_t wanted = std::max<std::uint64_t>(line, 1);
    const std::uint64_t from = wanted > context ? wanted - context : 1;
    if (from < window.firstLine || (wanted + context > last && !window.endReached))
        return std::nullopt;
    result.window = window;
    return result;
}

TOpenedSource lookAtSourceFile(const std::string& path) {
    TOpenedSource opened;
    // c_str() would end at the null byte and name another file.
    if (path.find('\0') != std::string::npos) {
        opened.message = cannotRead(path, EINVAL);
        return opened;
    }
    // O_PATH needs no read permission on the file and does not block on a FIFO, so the type can be
    // checked before a real open.
    TUniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd.valid()) {
        opened.message = cannotRead(path, errno);
        return opened;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        opened.message = cannotRead(path, errno);
        return opened;
    }
    if (!S_ISREG(st.st_mode)) {
        opened.message = path + " is not a regular file";
        return opened;
    }
    opened.stamp = {st.st_dev, st.st_ino, st.st_size,
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    opened.fd = fd.release();
    return opened;
}

// Going through /proc reopens the very file that was checked, even if its path names another one
// by now. Read permission is tested here, and the caller owns the new descriptor.
int openForReading(int pathFd) {
    const std::string proc = "/proc/self/fd/" + std::to_string(pathFd);
    return ::open(proc.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

TSourceResult readSourceFile(const std::string& path, std::uint64_t line, const TReadLimits& limits) {
    TOpenedSource opened = lookAtSourceFile(path);
    // Takes over the descriptor that lookAtSourceFile released; it must stay open until
    // openForReading has used its number.
    const TUniqueFd pathFd(opened.fd);
    if (!pathFd.valid()) {
        TSourceResult result;
        result.path = path;
        result.line = line;
        result.message = std::move(opened.message);
        return result;
    }
    const TUniqueFd fd(openForReading(pathFd.get()));
    if (!fd.valid()) {
        TSourceResult result;
        result.path = path;
        result.line = line;
        result.message = cannotRead(path, errno);
        return result;
    }
    return scanSourceFile(fd.get(), path, line, limits);
}

} // namespace vellumark
