/*
 * Runs a program for a test, with its standard output appended to a file and its standard error
 * read line by line. The constructor forks and starts a thread that runs readErrors, which splits
 * the pipe's bytes into m_lines and signals m_changed; waitForLine sleeps on that until a line
 * matches. m_mutex guards the lines and the end mark. The wait method collects the exit status
 * once and keeps it in m_status.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellumark::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Setup& setup) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    // Built before the fork, because allocating memory in the child is not async-signal-safe. The
    // pointers refer to argv's own strings.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int out = ::open(setup.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(pipeFds[1], STDERR_FILENO);
        if (out >= 0)
            ::dup2(out, STDOUT_FILENO);
        // A signal mask and ignored signals survive exec, so the program would otherwise start
        // with those of the test.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (setup.uid) {
            // The groups go first: once the user id is given up, the process may no longer change
            // them.
            const gid_t gid = static_cast<gid_t>(*setup.uid);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                ::setresuid(*setup.uid, *setup.uid, *setup.uid) != 0)
                ::_exit(125);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (out >= 0)
        ::close(out);
    if (m_pid < 0) {
        ::close(pipeFds[0]);
        return;
    }
    // The reader gets its end of file only when all write ends are closed, which is why the parent
    // closed its own above.
    m_reader = std::thread([this, fd = pipeFds[0]] { readErrors(fd); });
}

ChildProcess::~ChildProcess() {
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    // Destroying a std::thread that is still joinable ends the whole process.
    if (m_reader.joinable())
        m_reader.join();
}

// Once the status is collected the system may reuse the process id, so nothing is sent after that.
bool ChildProcess::signal(int signal) const {
    return m_pid > 0 && !m_status && ::kill(m_pid, signal) == 0;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (m_status || m_pid <= 0)
        return m_status;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            // An exit code stays as it is, and death by a signal is 128 plus its number: 137 for
            // SIGKILL.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (m_reader.joinable())
                m_reader.join(); // standard error is complete once the program is gone
            return m_status;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::readErrors(int fd) {
    std::string partial;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A read may end inside a line: after ab, LF, cd the line ab is stored and cd waits for
        // more.
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t lf;
        std::lock_guard lock(m_mutex);
        while ((lf = partial.find('\n')) != std::string::npos) {
            m_lines.push_back(partial.substr(0, lf));
            partial.erase(0, lf + 1);
        }
        m_changed.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(m_mutex);
    if (!partial.empty())
        m_lines.push_back(partial);
    m_eof = true;
    m_changed.notify_all();
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                     std::chrono::milliseconds timeout) {
    // Each call starts at the first line, so one that came earlier matches too. The match function
    // runs with the lock held and must not call errorLines.
    std::unique_lock lock(m_mutex);
    std::size_t seen = 0;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (; seen < m_lines.size(); ++seen)
            if (match(m_lines[seen]))
                return m_lines[seen];
        if (m_eof || m_changed.wait_until(lock, end) == std::cv_status::timeout) {
            for (; seen < m_lines.size(); ++seen)
                if (match(m_lines[seen]))
                    return m_lines[seen];
            return std::nullopt;
        }
    }
}

std::optional<std::string> ChildProcess::waitForLineStartingWith(const std::string& prefix,
                                                                 std::chrono::milliseconds timeout) {
    return waitForLine([&prefix](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

std::vector<std::string> ChildProcess::errorLines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

} // namespace vellumark::testing
