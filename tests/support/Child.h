#pragma once

// A program started by a test, with posix_spawnp alone: never a fork of the test, which may be a
// Qt process with threads (and Qt's own vfork-style start leaves ThreadSanitizer blind to the
// main thread's locks and joins). A thread of its own feeds standard input and reads standard
// output and error, so that no pipe fills while the test waits.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace vellumark::testing {

struct TChildSetup {
    std::vector<std::string> argv{}; // argv[0] is looked up in PATH
    // Set, or unset with nullopt.
    std::vector<std::pair<std::string, std::optional<std::string>>> env{};
    std::string input{}; // standard input; /dev/null when empty
    // Appended to; empty: captured, see Child::output() and Child::errorLines().
    std::string outputFile{};
    std::string errorFile{};
    bool errorsToOutput = false; // standard error goes where standard output goes
    int passFd = -1;             // becomes descriptor 3 of the child
    // Run as this user and its group of the same number, with no other groups.
    std::optional<uid_t> asUser{};
    bool dieWithTest = false;                     // killed when the test program ends
    std::optional<unsigned long> fileSizeLimit{}; // RLIMIT_FSIZE in bytes
    int stopSignal = SIGKILL;                     // sent by the destructor, then SIGKILL after a grace
};

class TChild {
public:
    explicit TChild(TChildSetup setup);
    // Stops the program when it still runs: stopSignal, a grace, SIGKILL; then reaps it.
    ~TChild();
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    bool started() const { return m_pid > 0 && m_problem.empty(); }
    // Why it did not start.
    const std::string& problem() const { return m_problem; }
    pid_t pid() const { return m_pid; }
    bool signal(int signal);

    // Never blocks: the exit code, or 128 + the signal that ended it, once it has ended and what it
    // wrote is all read; nothing before.
    std::optional<int> exitStatus();
    // Whether a signal ended it (exitStatus() has a value then).
    bool killedBySignal() const { return m_signalled; }
    // Sleeps until exitStatus() has a value or timeout has passed; for a test without an event loop.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // What it wrote to a captured standard output and error so far.
    std::string output() const;
    std::string errors() const;
    std::vector<std::string> errorLines() const;
    // Waits until a line of standard error satisfies match; that line, or nothing in time.
    std::optional<std::string> waitForErrorLine(const std::function<bool(const std::string&)>& match,
                                                std::chrono::milliseconds timeout);
    std::optional<std::string> waitForErrorLineStartingWith(const std::string& prefix,
                                                            std::chrono::milliseconds timeout);

private:
    void pump(int in, int out, int err);
    void reap(bool block);

    int m_stopSignal = SIGKILL;
    pid_t m_pid = -1;
    std::string m_problem;
    std::optional<int> m_status;
    bool m_signalled = false;
    std::thread m_pump;
    std::atomic<bool> m_stopPump{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_input;
    std::string m_output;
    std::string m_errors;
    bool m_eof = false;
};

} // namespace vellumark::testing
