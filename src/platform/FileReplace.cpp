#include "platform/FileReplace.h"

#include "platform/PosixFiles.h"

#include <cerrno>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::platform {

namespace {

off_t offsetOf(std::uint64_t position) {
    return static_cast<off_t>(position);
}

// Rewrites the old file itself, for a file that may be written but not replaced: its folder
// refuses the temporary file, or a replace could not keep its owner. Only the bytes from the
// edit on change; they are read before any is written, and the file is cut to its new length
// only after they are all written.
bool rewriteInPlace(const std::string& target, int oldFd, const struct stat& oldStat, const TPlanEdit& plan) {
    const TFileEdit edit = plan(readFromStart(oldFd));
    std::string tail = edit.insertText;
    if (!readRange(oldFd, offsetOf(edit.resumeAt), std::nullopt, [&tail](std::string_view bytes) {
            tail.append(bytes);
            return true;
        }))
        return false;

    TUniqueFd file(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.valid())
        return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || st.st_dev != oldStat.st_dev || st.st_ino != oldStat.st_ino)
        return false; // no longer the file that was read
    const off_t cutFrom = offsetOf(edit.cutFrom);
    if (::lseek(file.get(), cutFrom, SEEK_SET) != cutFrom)
        return false;
    TFdWriter out(file.get());
    out.write(tail);
    bool ok = out.flush();
    ok = ok && ::ftruncate(file.get(), cutFrom + static_cast<off_t>(tail.size())) == 0;
    ok = ok && ::fsync(file.get()) == 0;
    return file.close() && ok;
}

} // namespace

bool replaceFile(const std::string& path, const TPlanEdit& plan) {
    const std::optional<std::string> resolved = resolveLinks(path);
    if (!resolved)
        return false;
    const std::string& target = *resolved;

    TUniqueFd oldFile;
    struct stat oldStat {};
    if (::lstat(target.c_str(), &oldStat) == 0) {
        if (!S_ISREG(oldStat.st_mode))
            return false;
        // The rename below needs only the folder's permission; the file's own must allow the
        // write as well.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
        oldFile = openRegularForReading(target, &oldStat);
        if (!oldFile.valid())
            return false;
    } else if (errno != ENOENT) {
        return false;
    }

    const std::string folder = folderOf(target);
    if (!oldFile.valid() && !makeFolders(folder))
        return false;

    std::string tempPath;
    TUniqueFd temp = createTempFile(folder, baseNameOf(target), tempPath);
    if (!temp.valid()) {
        const int error = errno;
        return oldFile.valid() && (error == EACCES || error == EPERM) &&
               rewriteInPlace(target, oldFile.get(), oldStat, plan);
    }

    bool ok = true;
    if (oldFile.valid()) {
        // Root may rewrite another user's file and keeps its owner; anyone else can hand a
        // replacement to no other owner, nor to a group they are not in.
        if (::fchown(temp.get(), oldStat.st_uid, oldStat.st_gid) != 0) {
            temp.reset();
            ::unlink(tempPath.c_str());
            return rewriteInPlace(target, oldFile.get(), oldStat, plan);
        }
        ok = ::fchmod(temp.get(), oldStat.st_mode & 07777) == 0;
    }

    if (ok) {
        TFdWriter out(temp.get());
        if (oldFile.valid()) {
            const TFileEdit edit = plan(readFromStart(oldFile.get()));
            ok = copyRange(oldFile.get(), 0, offsetOf(edit.cutFrom), out);
            if (ok) {
                out.write(edit.insertText);
                ok = copyRange(oldFile.get(), offsetOf(edit.resumeAt), std::nullopt, out);
            }
        } else {
            out.write(plan([](char*, std::size_t) { return std::size_t(0); }).insertText);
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

} // namespace vellumark::platform
