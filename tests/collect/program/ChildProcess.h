#pragma once

// A program started by a test: its standard error read line by line as it runs, signals, and
// its exit status.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace vellumark::testing {

class ChildProcess {
public:
    struct Setup {
        std::string stdoutPath = "/dev/null"; // where standard output goes
        std::optional<uid_t> uid;             // run as this user and group (dropped after fork)
    };

    ChildProcess(const std::vector<std::string>& argv, const Setup& setup);
    explicit ChildProcess(const std::vector<std::string>& argv) : ChildProcess(argv, Setup{}) {}
    // Kills the program when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    bool signal(int signal) const;

    // The exit status (128 + the signal for a program killed by one), or nothing when it still
    // runs after timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // Waits until a line of standard error satisfies match; that line, or nothing in time.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout);
    std::optional<std::string> waitForLineStartingWith(const std::string& prefix,
                                                       std::chrono::milliseconds timeout);
    // The lines of standard error so far (all of them once wait() has returned a status).
    std::vector<std::string> errorLines() const;

private:
    void readErrors(int fd);

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_eof = false;
};

} // namespace vellumark::testing
