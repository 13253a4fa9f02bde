#include "IniFile.h"

#include "AsciiText.h"
#include "VellumarkError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::platform {

namespace {

// How much of a line is kept for judging it; the rest of a longer line is skipped. The key and
// section sizes are added so that a line this service writes always fits whole.
constexpr std::size_t kLineKeep = 64 * 1024;
constexpr std::size_t kMaxValueLength = 2047;
constexpr std::size_t kIoChunk = 64 * 1024;
constexpr int kMaxLinkDepth = 40;

std::size_t lineKeepFor(std::string_view section, std::string_view key) {
    return kLineKeep + section.size() + key.size();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------------------------
// Line scanning

enum class LineEnding { None, PartialCr, Lf, CrLf };

struct Line {
    std::string text;        // the line without its ending, cut to the keep size
    off_t start = 0;         // file offset of the first byte
    off_t contentLength = 0; // full length without the ending
    LineEnding ending = LineEnding::None;

    off_t endingLength() const {
        switch (ending) {
        case LineEnding::None:
            return 0;
        case LineEnding::PartialCr:
        case LineEnding::Lf:
            return 1;
        case LineEnding::CrLf:
            return 2;
        }
        return 0;
    }
    off_t end() const { return start + contentLength + endingLength(); }
};

// Reads a file line by line (lines end at LF; a CR before the LF, or a CR as the file's last
// byte, belongs to the ending). Holds one read chunk and at most keep + 1 bytes of a line.
class LineReader {
public:
    LineReader(int fd, std::size_t keep) : m_fd(fd), m_keep(keep), m_buffer(kIoChunk) {}

    bool next(Line& line) {
        line.text.clear();
        line.start = m_lineStart;
        off_t total = 0;
        char last = '\0';
        bool sawLf = false;
        while (!sawLf) {
            if (m_pos == m_len && !fill())
                break;
            const char* begin = m_buffer.data() + m_pos;
            const std::size_t available = m_len - m_pos;
            const void* lf = std::memchr(begin, '\n', available);
            const std::size_t take =
                lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : available;
            if (take > 0) {
                const std::size_t room = m_keep + 1 - std::min(line.text.size(), m_keep + 1);
                line.text.append(begin, std::min(take, room));
                last = begin[take - 1];
                total += static_cast<off_t>(take);
            }
            m_pos += take;
            if (lf) {
                ++m_pos;
                sawLf = true;
            }
        }
        if (!sawLf && total == 0)
            return false;

        const bool cr = total > 0 && last == '\r';
        if (sawLf)
            line.ending = cr ? LineEnding::CrLf : LineEnding::Lf;
        else
            line.ending = cr ? LineEnding::PartialCr : LineEnding::None;
        line.contentLength = cr ? total - 1 : total;
        if (static_cast<off_t>(line.text.size()) > line.contentLength)
            line.text.resize(static_cast<std::size_t>(line.contentLength));
        if (line.text.size() > m_keep)
            line.text.resize(m_keep);
        m_lineStart = line.end();
        return true;
    }

private:
    bool fill() {
        for (;;) {
            const ssize_t n = ::pread(m_fd, m_buffer.data(), m_buffer.size(), m_readOffset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false; // a read error ends the file like its end does
            m_readOffset += n;
            m_pos = 0;
            m_len = static_cast<std::size_t>(n);
            return true;
        }
    }

    int m_fd;
    std::size_t m_keep;
    std::vector<char> m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    off_t m_readOffset = 0;
    off_t m_lineStart = 0;
};

// ---------------------------------------------------------------------------------------------
// Line kinds

enum class LineKind { Blank, Comment, Section, Key, Other };

struct LineInfo {
    LineKind kind = LineKind::Other;
    std::string_view name;     // section name or key, trimmed
    std::string_view value;    // the key's value, trimmed
    std::size_t equalsPos = 0; // position of the key line's first "=" in the line's text
};

// A section header is a line that, trimmed, starts with "[" and holds a "]": the name is the
// trimmed text between the "[" and the last "]". A key line holds an "=": the key is the trimmed
// text before the first "=", the value the trimmed text after it. Lines starting with ";" are
// comments.
LineInfo classify(std::string_view text) {
    LineInfo info;
    const std::string_view trimmed = trimBlanks(text);
    if (trimmed.empty()) {
        info.kind = LineKind::Blank;
        return info;
    }
    if (trimmed.front() == ';') {
        info.kind = LineKind::Comment;
        return info;
    }
    if (trimmed.front() == '[') {
        const std::size_t close = trimmed.rfind(']');
        if (close != std::string_view::npos) {
            info.kind = LineKind::Section;
            info.name = trimBlanks(trimmed.substr(1, close - 1));
            return info;
        }
    }
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) {
        info.kind = LineKind::Key;
        info.equalsPos = equals;
        info.name = trimBlanks(text.substr(0, equals));
        info.value = trimBlanks(text.substr(equals + 1));
        return info;
    }
    return info;
}

std::string_view unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// ---------------------------------------------------------------------------------------------
// Files

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes and reports whether the close succeeded (a late write error shows up here).
    bool close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

// Opens path for reading only when it is a regular file. The stat before the open keeps a FIFO
// from being opened at all; O_NONBLOCK and the fstat after it cover a swap in between.
int openRegularForReading(const std::string& path, struct stat* statOut) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    if (statOut)
        *statOut = st;
    return fd;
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

// Follows a chain of symbolic links to the path that is finally written. A relative link target
// is relative to the folder holding the link.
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
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        const std::string part = folder.substr(0, pos);
        if (part.empty() || part.back() == '/')
            continue;
        if (::mkdir(part.c_str(), 0777) != 0) {
            if (errno != EEXIST)
                return false;
            if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return false;
        }
    }
    return true;
}

// Buffered writer onto a file descriptor that remembers its first failure.
class Output {
public:
    explicit Output(int fd) : m_fd(fd) { m_buffer.reserve(kIoChunk); }

    void write(std::string_view data) {
        if (!m_ok)
            return;
        if (m_buffer.size() + data.size() > kIoChunk) {
            flush();
            if (data.size() >= kIoChunk) {
                writeAll(data.data(), data.size());
                return;
            }
        }
        m_buffer.append(data);
    }

    bool flush() {
        if (m_ok && !m_buffer.empty())
            writeAll(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        return m_ok;
    }

    bool ok() const { return m_ok; }

private:
    void writeAll(const char* data, std::size_t size) {
        while (m_ok && size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_ok = false;
                return;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    int m_fd;
    std::string m_buffer;
    bool m_ok = true;
};

// Passes bytes [from, to) of the old file, or up to its end when to is empty, chunk by chunk to
// take, which returns false to stop.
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

bool copyRange(int fd, off_t from, std::optional<off_t> to, Output& out) {
    return readRange(fd, from, to, [&out](std::string_view bytes) {
        out.write(bytes);
        return out.ok();
    });
}

// ---------------------------------------------------------------------------------------------
// The edit a write makes: the old file's bytes [0, cutFrom), then insertText, then the old
// bytes from resumeAt to the end.

struct Edit {
    off_t cutFrom = 0;
    off_t resumeAt = 0;
    std::string insertText;
};

std::string_view endingText(LineEnding ending, bool crlfStyle) {
    switch (ending) {
    case LineEnding::None:
        return crlfStyle ? "\r\n" : "\n";
    case LineEnding::PartialCr:
        return "\n"; // completes the CR the file ends with
    case LineEnding::Lf:
    case LineEnding::CrLf:
        return "";
    }
    return "";
}

Edit planEdit(int fd, std::string_view section, std::string_view key, std::string_view value) {
    const std::size_t keep = lineKeepFor(section, key);
    LineReader reader(fd, keep);
    Line line;

    std::optional<bool> crlfStyle;
    bool inSection = false;
    // The line after which a missing key goes: the section's last non-blank line.
    off_t anchorEnd = 0;
    LineEnding anchorEnding = LineEnding::None;
    // The file's last line, for a section added at the end.
    bool anyLine = false;
    off_t fileEnd = 0;
    LineEnding lastEnding = LineEnding::None;

    auto newLine = [&] { return std::string(crlfStyle.value_or(false) ? "\r\n" : "\n"); };
    auto insertAfter = [&](off_t end, LineEnding ending, std::string text) {
        Edit edit;
        edit.cutFrom = end;
        edit.resumeAt = end;
        edit.insertText = std::string(endingText(ending, crlfStyle.value_or(false))) + text;
        return edit;
    };
    auto keyLine = [&] {
        std::string text(key);
        text += '=';
        text += value;
        return text + newLine();
    };

    while (reader.next(line)) {
        if (!crlfStyle && line.ending != LineEnding::None)
            crlfStyle = line.ending != LineEnding::Lf;
        anyLine = true;
        fileEnd = line.end();
        lastEnding = line.ending;

        const LineInfo info = classify(line.text);
        if (info.kind == LineKind::Section) {
            if (inSection)
                return insertAfter(anchorEnd, anchorEnding, keyLine());
            if (EqualsIgnoringAsciiCase(info.name, section)) {
                inSection = true;
                anchorEnd = line.end();
                anchorEnding = line.ending;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (info.kind == LineKind::Key && EqualsIgnoringAsciiCase(info.name, key)) {
            // Keep the key text, the "=" and the blanks after it; drop what no longer fits
            // the part of a line a reader looks at.
            std::size_t valueStart = info.equalsPos + 1;
            while (valueStart < line.text.size() && isBlank(line.text[valueStart]))
                ++valueStart;
            std::string head = line.text.substr(0, valueStart);
            if (head.size() + value.size() > keep)
                head = line.text.substr(0, info.equalsPos + 1);
            if (head.size() + value.size() > keep)
                head = std::string(info.name) + "=";
            Edit edit;
            edit.cutFrom = line.start;
            edit.resumeAt = line.start + line.contentLength;
            edit.insertText = head + std::string(value);
            return edit;
        }
        if (info.kind != LineKind::Blank) {
            anchorEnd = line.end();
            anchorEnding = line.ending;
        }
    }

    if (inSection)
        return insertAfter(anchorEnd, anchorEnding, keyLine());
    std::string header = "[" + std::string(section) + "]" + newLine();
    if (!anyLine)
        return insertAfter(0, LineEnding::Lf, header + keyLine());
    return insertAfter(fileEnd, lastEnding, header + keyLine());
}

std::atomic<unsigned> g_tempCounter{0};

int createTempFile(const std::string& folder, const std::string& baseName, std::string& tempPath) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned counter = g_tempCounter.fetch_add(1);
        tempPath =
            folder + "/." + baseName + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter);
        const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST && errno != EINTR)
            return -1;
    }
    return -1;
}

void syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Rewrites the old file itself, for a file that may be written but not replaced: its folder
// refuses the temporary file, or a replace could not keep its owner. Only the bytes from the
// edit on change; they are read before any is written, and the file is cut to its new length
// only after they are all written.
bool rewriteInPlace(const std::string& target, int oldFd, const struct stat& oldStat,
                    std::string_view section, std::string_view key, std::string_view value) {
    const Edit edit = planEdit(oldFd, section, key, value);
    std::string tail = edit.insertText;
    if (!readRange(oldFd, edit.resumeAt, std::nullopt, [&tail](std::string_view bytes) {
            tail.append(bytes);
            return true;
        }))
        return false;

    FileDescriptor file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid())
        return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_dev != oldStat.st_dev || st.st_ino != oldStat.st_ino)
        return false; // no longer the file that was read
    if (::lseek(file.get(), edit.cutFrom, SEEK_SET) != edit.cutFrom)
        return false;
    Output out(file.get());
    out.write(tail);
    bool ok = out.flush();
    ok = ok && ::ftruncate(file.get(), edit.cutFrom + static_cast<off_t>(tail.size())) == 0;
    ok = ok && ::fsync(file.get()) == 0;
    return file.close() && ok;
}

bool writeKey(const std::string& path, std::string_view section, std::string_view key,
              std::string_view value) {
    const std::optional<std::string> resolved = resolveLinks(path);
    if (!resolved)
        return false;
    const std::string& target = *resolved;

    FileDescriptor oldFile;
    struct stat oldStat {};
    if (::lstat(target.c_str(), &oldStat) == 0) {
        if (!S_ISREG(oldStat.st_mode))
            return false;
        // The rename below needs only the folder's permission; the file's own must allow the
        // write as well.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
        oldFile.reset(openRegularForReading(target, &oldStat));
        if (!oldFile.valid())
            return false;
    } else if (errno != ENOENT) {
        return false;
    }

    const std::string folder = folderOf(target);
    if (!oldFile.valid() && !makeFolders(folder))
        return false;

    std::string tempPath;
    FileDescriptor temp(createTempFile(folder, baseNameOf(target), tempPath));
    if (!temp.valid()) {
        const int error = errno;
        return oldFile.valid() && (error == EACCES || error == EPERM) &&
               rewriteInPlace(target, oldFile.get(), oldStat, section, key, value);
    }

    bool ok = true;
    if (oldFile.valid()) {
        // Root may rewrite another user's file and keeps its owner; anyone else can hand a
        // replacement to no other owner, nor to a group they are not in.
        if (::fchown(temp.get(), oldStat.st_uid, oldStat.st_gid) != 0) {
            temp.reset();
            ::unlink(tempPath.c_str());
            return rewriteInPlace(target, oldFile.get(), oldStat, section, key, value);
        }
        ok = ::fchmod(temp.get(), oldStat.st_mode & 07777) == 0;
    }

    if (ok) {
        Output out(temp.get());
        if (oldFile.valid()) {
            const Edit edit = planEdit(oldFile.get(), section, key, value);
            ok = copyRange(oldFile.get(), 0, edit.cutFrom, out);
            if (ok) {
                out.write(edit.insertText);
                ok = copyRange(oldFile.get(), edit.resumeAt, std::nullopt, out);
            }
        } else {
            out.write("[" + std::string(section) + "]\n" + std::string(key) + "=" + std::string(value) +
                      "\n");
        }
        ok = ok && out.flush();
    }
    ok = ok && ::fsync(temp.get()) == 0;
    ok = temp.close() && ok;
    ok = ok && ::rename(tempPath.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(tempPath.c_str());
        return false;
    }
    syncFolder(folder);
    return true;
}

} // namespace

std::string IniReadString(const std::string& path, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
    FileDescriptor file(openRegularForReading(path, nullptr));
    if (!file.valid())
        return std::string(defaultValue);
    // Names are compared as a line holds them: without blanks around them.
    section = trimBlanks(section);
    key = trimBlanks(key);

    LineReader reader(file.get(), lineKeepFor(section, key));
    Line line;
    bool inSection = false;
    while (reader.next(line)) {
        const LineInfo info = classify(line.text);
        if (info.kind == LineKind::Section) {
            if (inSection)
                break; // only the first section of that name counts
            inSection = EqualsIgnoringAsciiCase(info.name, section);
        } else if (inSection && info.kind == LineKind::Key && EqualsIgnoringAsciiCase(info.name, key)) {
            const std::string_view value = unquote(info.value);
            return std::string(value.substr(0, kMaxValueLength));
        }
    }
    return std::string(defaultValue);
}

void IniWriteString(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view value) {
    if (!writeKey(path, trimBlanks(section), trimBlanks(key), value))
        throw EVellumarkError("Unable to write to " + path);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace vellumark::platform
