#pragma once

// What this process holds and uses: its descriptors and their limit, the file size limit, CPU
// time and resident memory.

#include <cstddef>
#include <set>
#include <string>

#include <sys/resource.h>

namespace vellumark::testing {

// The descriptors open in this process.
std::set<int> openDescriptors();

// The soft descriptor limit under which exactly `free` more descriptors can be opened.
rlim_t limitLeaving(int free);

// Sets the soft RLIMIT_NOFILE and puts the one it found back when it goes.
class TDescriptorLimit {
public:
    TDescriptorLimit();
    explicit TDescriptorLimit(rlim_t soft);
    ~TDescriptorLimit();
    TDescriptorLimit(const TDescriptorLimit&) = delete;
    TDescriptorLimit& operator=(const TDescriptorLimit&) = delete;

    // The limits as found.
    rlim_t soft() const { return m_saved.rlim_cur; }
    rlim_t hard() const { return m_saved.rlim_max; }

    bool set(rlim_t soft);
    // Raises the soft limit to `needed` where it is lower; false when the hard limit is lower still.
    bool atLeast(rlim_t needed);
    bool isSet() const { return m_set; }
    void restore();

private:
    rlimit m_saved{};
    bool m_set = false;
};

// Lowers the file size limit for the scope, as a full disk would stop a write: with SIGXFSZ
// ignored, a write past it fails with EFBIG.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes);
    ~TFileSizeLimit();
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

// CPU time (user and system) of RUSAGE_SELF or RUSAGE_THREAD.
double cpuSeconds(int who);

// Resident memory of this process, from /proc/self/statm.
long residentBytes();

// The threads of this process, from /proc/self/task; with a name, only those of that name.
std::size_t threadCount();
std::size_t threadCount(const std::string& name);

} // namespace vellumark::testing
