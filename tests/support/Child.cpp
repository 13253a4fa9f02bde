/*
 * Starts a program for a test, feeds its standard input and collects its output and errors. The
 * constructor builds command line, environment and descriptors, spawns the child and hands the
 * pipe ends to a pump thread. That thread appends what it reads under a mutex and signals each
 * change, while the owner polls for the exit or waits for a line of errors. An exit status is
 * given out only after the pipes have ended as well, so the captured text is then complete.
 * Destruction stops a child that still runs, first politely and then by SIGKILL.
 */
#include "support/Child.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vellumark::testing {

namespace {

// How long the destructor waits after the stop signal before it kills the child.
constexpr std::chrono::seconds kStopGrace{5};
// Nothing wakes the pump when it is told to stop, so this bounds how long it takes to notice.
constexpr int kPumpPollMs = 50;

std::vector<std::string> environmentWith(const TChildSetup& setup) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // The old entry goes before the new one is added, so a name is not left twice. A name without
    // a value only removes the variable from the child's environment.
    for (const auto& [name, value] : setup.env) {
        std::erase_if(env, [&variable = name](const std::string& entry) {
            // The character after the name must be an equals sign: PATH matches PATH=/bin but not
            // PATHEXT=x.
            return entry.size() > variable.size() && entry.compare(0, variable.size(), variable) == 0 &&
                   entry[variable.size()] == '=';
        });
        if (value)
            env.push_back(name + "=" + *value);
    }
    return env;
}

// The user switch, the parent's death and the limit come from util-linux's tools, which then
// execute the program: the spawn itself stays a plain one.
std::vector<std::string> commandLineOf(const TChildSetup& setup) {
    // Each tool runs what follows its "--", so the order is limit, user, program. A limit of 1000
    // with user 7 gives: prlimit --fsize=1000 -- setpriv --reuid=7 --regid=7 --clear-groups -- and
    // then the program with its arguments.
    std::vector<std::string> argv;
    if (setup.fileSizeLimit)
        argv.insert(argv.end(), {"prlimit", "--fsize=" + std::to_string(*setup.fileSizeLimit), "--"});
    if (setup.asUser || setup.dieWithTest) {
        argv.push_back("setpriv");
        if (setup.asUser) {
            const std::string id = std::to_string(*setup.asUser);
            argv.insert(argv.end(), {"--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        if (setup.dieWithTest)
            argv.insert(argv.end(), {"--pdeathsig", "KILL"});
        argv.push_back("--");
    }
    argv.insert(argv.end(), setup.argv.begin(), setup.argv.end());
    return argv;
}

// The pointers lead into the strings given, which must stay alive and unchanged until the spawn is
// done. The null at the end is what exec needs to find the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Appends to a file that exists instead of truncating it.
constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;

// A last line without LF may still be growing, so it is left out unless the text is complete: "a",
// LF, "b" gives a alone, or a and b when complete.
std::vector<std::string> linesOf(const std::string& text, bool complete) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1)
        lines.push_back(text.substr(from, lf - from));
    if (complete && from < text.size())
        lines.push_back(text.substr(from));
    return lines;
}

} // namespace

TChild::TChild(TChildSetup setup) : m_stopSignal(setup.stopSignal), m_input(std::move(setup.input)) {
    std::vector<std::string> argv = commandLineOf(setup);
    std::vector<std::string> env = environmentWith(setup);
    std::vector<char*> argvPointers = pointersTo(argv);
    std::vector<char*> envPointers = pointersTo(env);

    // This end of each pipe: standard input, output, error; -1 for what is not a pipe.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const bool captureOutput = setup.outputFile.empty();
    const bool captureErrors = !setup.errorsToOutput && setup.errorFile.empty();
    // Close-on-exec keeps these ends out of the program; only the copies made below on 0, 1 and 2
    // survive the exec. An end left open in the child would keep its own input from ever ending.
    if ((!m_input.empty() && ::pipe2(in, O_CLOEXEC) != 0) ||
        (captureOutput && ::pipe2(out, O_CLOEXEC) != 0) || (captureErrors && ::pipe2(err, O_CLOEXEC) != 0)) {
        m_problem = std::string("pipe: ") + std::strerror(errno);
        for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return;
    }
    // glibc 2.36 leaves a descriptor dup'ed onto itself close-on-exec: move it off 3 first.
    int passed = setup.passFd;
    if (passed == 3)
        passed = ::fcntl(passed, F_DUPFD_CLOEXEC, 10);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // Without input the child reads an immediate end of file, not the standard input of the test.
    if (in[0] >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out[1] >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, setup.outputFile.c_str(), kAppend, 0644);
    // The actions run in the order added, so standard output is already in place when it is copied
    // to standard error.
    if (setup.errorsToOutput)
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else if (err[1] >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    else
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, setup.errorFile.c_str(), kAppend, 0644);
    // Comes last because a pipe end may itself be descriptor 3 and has to be copied to its place
    // before this overwrites it.
    if (passed >= 0)
        ::posix_spawn_file_actions_adddup2(&actions, passed, 3);

    // Nothing of this process's signal state: no mask, and the usual actions where it ignores.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so these are reset by name; caught ones fall
    // back to the default anyway.
    for (const int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, s);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Returns the error number itself and does not report through errno. With prlimit or setpriv
    // in front, only a failure to start that tool shows here; a missing program behind it shows as
    // the tool's exit status.
    const int spawned = ::posix_spawnp(&m_pid, argvPointers[0], &actions, &attributes, argvPointers.data(),
                                       envPointers.data());
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    // Closes only the duplicate made above; the descriptor the caller passed stays open.
    if (passed != setup.passFd && passed >= 0)
        ::close(passed);
    // The child has its own copies. Kept open here, the writing ends would prevent the pump from
    // ever seeing the end of the output.
    for (const int fd : {in[0], out[1], err[1]})
        if (fd >= 0)
            ::close(fd);
    if (spawned != 0) {
        m_pid = -1;
        m_problem = argv[0] + " did not start: " + std::strerror(spawned);
        for (const int fd : {in[1], out[0], err[0]})
            if (fd >= 0)
                ::close(fd);
        return;
    }
    // From here on the pump owns these three descriptors and closes them.
    m_pump = std::thread([this, i = in[1], o = out[0], e = err[0]] { pump(i, o, e); });
}

TChild::~TChild() {
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, m_stopSignal);
        const auto end = std::chrono::steady_clock::now() + kStopGrace;
        // Skipped when the stop signal was SIGKILL, since there is nothing gentler to wait for.
        while (!m_status && m_stopSignal != SIGKILL && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            reap(false);
        }
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            reap(true);
        }
    }
    // A program it started may still hold the pipes.
    m_stopPump = true;
    // Not joinable when the child never started or when exitStatus has already joined it.
    if (m_pump.joinable())
        m_pump.join();
}

// Reaps first: until then a dead child keeps its pid as a zombie, but afterwards the number may
// belong to another process, so nothing is sent once a status is known.
bool TChild::signal(int signal) {
    reap(false);
    return m_pid > 0 && !m_status && ::kill(m_pid, signal) == 0;
}

void TChild::reap(bool block) {
    if (m_pid <= 0 || m_status)
        return;
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // 0 means the child still runs, -1 that the call failed; in both cases no status is recorded.
    if (r != m_pid)
        return;
    m_signalled = WIFSIGNALED(status);
    // Follows the shell's way of telling death by signal: SIGKILL, number 9, gives 137.
    m_status = m_signalled ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Needs both the child's end and the end of its pipes. A process the child left behind with a pipe
// open therefore delays the status, even though the child itself is already reaped.
std::optional<int> TChild::exitStatus() {
    reap(false);
    if (!m_status)
        return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        if (!m_eof)
            return std::nullopt;
    }
    if (m_pump.joinable())
        m_pump.join();
    return m_status;
}

// Looks before it checks the clock, so a timeout of zero still asks once. When time runs out the
// child is left running.
std::optional<int> TChild::wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const std::optional<int> status = exitStatus())
            return status;
        if (m_pid <= 0 || std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TChild::pump(int in, int out, int err) {
    // A reader gone early is EPIPE here, not SIGPIPE for the test: the signal a write raises goes
    // to the thread that wrote, and this thread blocks it.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    std::size_t written = 0;
    // The pump must not block in a write: with a large input the child could be stuck writing
    // output that nobody reads, and both would wait for ever.
    if (in >= 0)
        ::fcntl(in, F_SETFL, O_NONBLOCK);
    while ((in >= 0 || out >= 0 || err >= 0) && !m_stopPump) {
        // poll skips negative descriptors and reports no events for them, so a closed pipe simply
        // drops out.
        pollfd fds[3] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}};
        // A timeout or an interrupted poll leads back to the loop condition, where a request to
        // stop is noticed.
        if (::poll(fds, 3, kPumpPollMs) <= 0)
            continue;
        if (in >= 0 && fds[0].revents) {
            const ssize_t n = ::write(in, m_input.data() + written, m_input.size() - written);
            if (n > 0)
                written += std::size_t(n);
            // Closing is how the child learns that its input has ended. After an error such as
            // EPIPE the rest of the input is dropped.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == m_input.size()) {
                ::close(in);
                in = -1;
            }
        }
        for (const auto& [fd, text] : {std::pair{&out, &m_output}, std::pair{&err, &m_errors}}) {
            const int index = fd == &out ? 1 : 2;
            if (*fd < 0 || !fds[index].revents)
                continue;
            char buffer[4096];
            // A hangup also sets revents, and read then returns the remaining data first and 0 at
            // the end, which closes the pipe below.
            const ssize_t n = ::read(*fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(m_mutex);
            if (n > 0) {
                text->append(buffer, std::size_t(n));
            } else {
                ::close(*fd);
                *fd = -1;
            }
            m_changed.notify_all();
        }
    }
    // Something is left open here only when the pump was told to stop early.
    for (const int fd : {in, out, err})
        if (fd >= 0)
            ::close(fd);
    std::lock_guard lock(m_mutex);
    // Set after an early stop too, so that waiters do not wait for text that can no longer come.
    m_eof = true;
    m_changed.notify_all();
}

// A copy of what has arrived so far, which may be partial until exitStatus gives a value.
std::string TChild::output() const {
    std::lock_guard lock(m_mutex);
    return m_output;
}

std::string TChild::errors() const {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

std::vector<std::string> TChild::errorLines() const {
    std::lock_guard lock(m_mutex);
    return linesOf(m_errors, m_eof);
}

std::optional<std::string> TChild::waitForErrorLine(const std::function<bool(const std::string&)>& match,
                                                    std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    // Lines before this index have been offered to match already. The index stays valid while the
    // text grows, because an unfinished line is not counted before it is whole or the pipes have
    // ended.
    std::size_t seen = 0;
    bool timedOut = false;
    for (;;) {
        const bool last = m_eof;
        const std::vector<std::string> lines = linesOf(m_errors, last);
        // match runs with m_mutex held, which keeps the pump from adding text meanwhile, so it
        // should be quick.
        for (; seen < lines.size(); ++seen)
            if (match(lines[seen]))
                return lines[seen];
        // Tested after the lines, so text that came in just before the end or the timeout is still
        // looked at once.
        if (last || timedOut)
            return std::nullopt;
        timedOut = m_changed.wait_until(lock, end) == std::cv_status::timeout;
    }
}

std::optional<std::string> TChild::waitForErrorLineStartingWith(const std::string& prefix,
                                                                std::chrono::milliseconds timeout) {
    return waitForErrorLine([&prefix](const std::string& line) { return line.starts_with(prefix); }, timeout);
}

} // namespace vellumark::testing
