/*
 * Reads this process's state from /proc and system calls, and changes its resource limits for a
 * scope. Limits and signal handlers belong to the whole process, so both limit classes affect
 * every thread until their destructors put back what they saved. limitLeaving() only computes a
 * number; a TDescriptorLimit has to apply it.
 */
#include "support/Process.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vellumark::testing {

std::set<int> openDescriptors() {
    std::set<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return open;
    // Reading the directory takes a descriptor of its own, which is closed again before the caller
    // sees the set.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own)
            open.insert(fd);
    }
    ::closedir(dir);
    return open;
}

rlim_t limitLeaving(int free) {
    // The limit is one above the highest descriptor allowed, so gaps among the open ones count as
    // free. With 0 to 4 and 6 open and free = 2, it passes over 5 and 7 and returns 8.
    for (int fd = 0;; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        if (free == 0)
            return rlim_t(fd);
        --free;
    }
}

TDescriptorLimit::TDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &m_saved);
}

TDescriptorLimit::TDescriptorLimit(rlim_t soft) : TDescriptorLimit() {
    set(soft);
}

TDescriptorLimit::~TDescriptorLimit() {
    restore();
}

bool TDescriptorLimit::set(rlim_t soft) {
    // Starting from the saved pair leaves the hard limit as it was; lowering that could not be
    // undone without privilege.
    rlimit changed = m_saved;
    changed.rlim_cur = soft;
    m_set = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
    return m_set;
}

bool TDescriptorLimit::atLeast(rlim_t needed) {
    return soft() >= needed || (hard() >= needed && set(needed));
}

void TDescriptorLimit::restore() {
    if (m_set)
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
    m_set = false;
}

TFileSizeLimit::TFileSizeLimit(rlim_t bytes) {
    // Ignored before the limit drops, since the signal's default action ends the process.
    m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &m_old) != 0)
        return;
    rlimit lowered = m_old;
    lowered.rlim_cur = bytes;
    m_ok = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

TFileSizeLimit::~TFileSizeLimit() {
    if (m_ok)
        ::setrlimit(RLIMIT_FSIZE, &m_old);
    std::signal(SIGXFSZ, m_oldHandler);
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentBytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    // The second field of statm counts pages, not bytes.
    return resident * ::sysconf(_SC_PAGESIZE);
}

std::size_t threadCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

std::size_t threadCount(const std::string& name) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        // Linux keeps at most 15 characters of a thread name here, so a longer name never matches.
        std::ifstream comm(entry.path() / "comm");
        std::string threadName;
        if (std::getline(comm, threadName) && threadName == name)
            ++count;
    }
    return count;
}

} // namespace vellumark::testing
