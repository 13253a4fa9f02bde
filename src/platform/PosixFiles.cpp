/*
 * Gives file code checked opens, link and folder handling, temporary files, and chunked reads and
 * buffered writes on descriptors. Reported failures come back as values: an invalid descriptor, an
 * empty optional or false. Reads and writes interrupted by a signal are tried again. copyRange
 * joins both sides, feeding readRange's chunks to a TFdWriter, whose first failure stops the copy.
 */
#include "platform/PosixFiles.h"

#include <atomic>

#include <fcntl.h>

namespace vellumark::platform {

namespace {

// A path reached after 40 links is still returned; a 41st link ends in nullopt.
constexpr int kMaxLinkDepth = 40;

// Atomic, so threads making temporary files at the same moment draw different numbers.
std::atomic<unsigned> g_tempCounter{0};

} // namespace

// The stat before the open keeps a FIFO from being opened at all; O_NONBLOCK and the fstat after
// it cover a swap in between.
TUniqueFd openRegularForReading(const std::string& path, struct stat* statOut) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return TUniqueFd();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    TUniqueFd file(fd);
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return TUniqueFd();
    // Filled by the fstat, so it describes the file really opened, even if the path was swapped
    // after the stat.
    if (statOut)
        *statOut = st;
    return file;
}

// The returned function keeps its own offset, and pread leaves the descriptor's position alone. It
// only borrows fd, which must stay open while it is used; 0 stands for the end or a read error.
TReadBytes readFromStart(int fd) {
    return [fd, offset = off_t(0)](char* buffer, std::size_t size) mutable -> std::size_t {
        for (;;) {
            const ssize_t n = ::pread(fd, buffer, size, offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 0;
            offset += n;
            return static_cast<std::size_t>(n);
        }
    };
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative link target is relative to the folder holding the link.
std::optional<std::string> resolveLinks(const std::string& path) {
    std::string current = path;
    for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0)
            return current; // missing: created by the write
        if (!S_ISLNK(st.st_mode))
            return current;
        std::vector<char> target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 255)) + 1);
        for (;;) {
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0)
                return std::nullopt;
            // readlink cuts a long target silently, so a result that fills the buffer may be
            // incomplete and is read again with twice the room.
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        std::string next(target.begin(), target.end());
        if (next.empty())
            return std::nullopt;
        if (next.front() != '/') {
            const std::size_t slash = current.rfind('/');
            if (slash != std::string::npos)
                next = current.substr(0, slash + 1) + next;
        }
        current = std::move(next);
    }
    return std::nullopt; // a loop or a chain too long
}

bool makeFolders(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::size_t pos = 0;
    // Makes each prefix in turn, parents first: "a/b/" gives "a", then "a/b", and the last part,
    // ending in a slash, is skipped.
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        const std::string part = folder.substr(0, pos);
        if (part.empty() || part.back() == '/')
            continue;
        if (::mkdir(part.c_str(), 0777) != 0) {
            if (errno != EEXIST)
                return false;
            // An existing name is fine if it is a folder, perhaps just made by another process,
            // but not if a plain file holds it.
            if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
    }
    return true;
}

TUniqueFd createTempFile(const std::string& folder, const std::string& baseName, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned counter = g_tempCounter.fetch_add(1);
        // Folder "/d", base name "x.ini", process 12 and counter 3 give "/d/.x.ini.tmp-12-3".
        tempPath =
            folder + "/." + baseName + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
        // O_EXCL refuses a name already present, and the next attempt takes a new number.
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
            return TUniqueFd(fd);
        if (errno != EEXIST && errno != EINTR)
            return TUniqueFd();
    }
    return TUniqueFd();
}

void syncFolder(const std::string& folder) {
    const TUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        ::fsync(fd.get());
}

void TFdWriter::write(std::string_view data) {
    if (!m_ok)
        return;
    if (m_buffer.size() + data.size() > kIoChunk) {
        // Older bytes go out first to keep the order. Data of a chunk or more then skips the
        // buffer, which so never holds more than kIoChunk.
        flush();
        if (data.size() >= kIoChunk) {
            writeAll(data.data(), data.size());
            return;
        }
    }
    m_buffer.append(data);
}

// Must follow the last write, as no destructor does it. The buffer is emptied even after a
// failure, so its bytes are not tried again.
bool TFdWriter::flush() {
    if (m_ok && !m_buffer.empty())
        writeAll(m_buffer.data(), m_buffer.size());
    m_buffer.clear();
    return m_ok;
}

void TFdWriter::writeAll(const char* data, std::size_t size) {
    while (m_ok && size > 0) {
        const ssize_t n = ::write(m_fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_ok = false;
            return;
        }
        // A write may take fewer bytes than asked; the rest is offered again.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// True means out accepted the bytes; some may still sit in its buffer until flush.
bool copyRange(int fd, off_t from, std::optional<off_t> to, TFdWriter& out) {
    return readRange(fd, from, to, [&out](std::string_view bytes) {
        out.write(bytes);
        return out.ok();
    });
}

} // namespace vellumark::platform
