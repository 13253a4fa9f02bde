#pragma once

// File plumbing over POSIX: descriptors, links, folders and temporary files.

#include "common/UniqueFd.h"
#include "platform/FileEdit.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vellumark::platform {

// Opens path for reading only when it is a regular file; statOut, when given, gets its status.
// A FIFO is never opened, so the open cannot block.
TUniqueFd openRegularForReading(const std::string& path, struct stat* statOut);

// Reads the file at fd from its start, chunk by chunk.
TReadBytes readFromStart(int fd);

// The folder part of path ("." for a bare name) and the name after the last "/".
std::string folderOf(const std::string& path);
std::string baseNameOf(const std::string& path);

// Follows a chain of symbolic links to the path that is finally written (path itself when it is
// no link, or missing). Empty for a loop, a chain too long or a link that cannot be read.
std::optional<std::string> resolveLinks(const std::string& path);

// Creates folder and the folders above it that are missing; true when it is a folder at the end.
bool makeFolders(const std::string& folder);

// Creates a new hidden file beside baseName in folder, named in tempPath, open for writing.
// Invalid, with errno set, when the folder refuses it.
TUniqueFd createTempFile(const std::string& folder, const std::string& baseName, std::string& tempPath);

// Makes a rename or a new file in folder durable; a failure changes nothing that could be undone.
void syncFolder(const std::string& folder);

// Buffered writer onto a file descriptor that remembers its first failure.
class TFdWriter {
public:
    explicit TFdWriter(int fd) : m_fd(fd) { m_buffer.reserve(kIoChunk); }

    void write(std::string_view data);
    bool flush();
    bool ok() const { return m_ok; }

private:
    void writeAll(const char* data, std::size_t size);

    int m_fd;
    std::string m_buffer;
    bool m_ok = true;
};

// Passes bytes [from, to) of the file at fd, or up to its end when to is empty, chunk by chunk to
// take, which returns false to stop. False on a read error, a stop, or a file shorter than to.
template <typename Take> bool readRange(int fd, off_t from, std::optional<off_t> to, Take&& take) {
    std::vector<char> buffer(kIoChunk);
    off_t offset = from;
    while (!to || offset < *to) {
        std::size_t want = buffer.size();
        if (to)
            want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(want), *to - offset));
        const ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return !to; // the file became shorter than it was when it was scanned
        if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n))))
            return false;
        offset += n;
    }
    return true;
}

bool copyRange(int fd, off_t from, std::optional<off_t> to, TFdWriter& out);

} // namespace vellumark::platform
