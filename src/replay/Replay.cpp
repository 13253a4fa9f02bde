/*
 * Turns a command line into a series of TCP transmissions, each report file on a connection of its
 * own. runReplay drives it: parseArguments yields options or an error text, reportFilesIn supplies
 * the example files when none are named, and readReport loads the files into memory before
 * sendLines cuts each one into pieces for a fresh TReplayConnection. Failures below runReplay
 * travel as EVellumarkError and become one line on err there, while usage errors come back as text
 * in TParsedArguments. The pause between lines and between files is one function, which runReplay
 * also hands down to sendLines.
 */
#include "replay/Replay.h"

#include "common/CommandLine.h"
#include "common/SocketAddress.h"
#include "common/VellumarkError.h"

#include <utility>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellumark::replay {

namespace {

std::string systemMessage(int error) {
    // The text is copied into a string at once, because a later strerror call may overwrite the
    // buffer it points to.
    return std::strerror(error);
}

} // namespace

TParsedArguments parseArguments(const std::vector<std::string>& args) {
    TParsedArguments parsed;
    TReplayOptions& options = parsed.options;
    // Stores the message and returns a copy of parsed, so that every check below can leave with a
    // single return. The options in that copy hold whatever was read before the error.
    const auto fail = [&parsed](std::string message) {
        parsed.error = std::move(message);
        return parsed;
    };

    bool onlyFilesFollow = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are shorter than two characters and so count as file
        // names. After "--" a name such as "-x.txt" is taken as a file too.
        if (onlyFilesFollow || arg.size() < 2 || arg.front() != '-') {
            options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyFilesFollow = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after the help option, so a later bad option still makes the whole
            // line a usage error instead of showing the help.
            options.help = true;
            continue;
        }

        const auto [name, given] = splitOptionArgument(arg);
        std::string value = given.value_or("");
        // A value given in the same argument counts even when it is empty; only an absent one
        // makes the code below take the next argument.
        const bool hasValue = given.has_value();
        if (name != "--host" && name != "--port" && name != "--delay")
            return fail("unknown option " + inQuotes(arg) + " (see --help)");
        if (!hasValue) {
            if (i + 1 == args.size())
                return fail("option " + inQuotes(name) + " needs a value (see --help)");
            // Moving i on consumes the value, so the loop does not see it again as a file or an
            // option. It is taken whatever it looks like: "--host -x" sets the host to "-x".
            value = args[++i];
        }

        unsigned long number = 0;
        if (name == "--host") {
            if (value.empty())
                return fail("the host must not be empty");
            options.host = value;
        } else if (name == "--port") {
            if (!parseDecimal(value, 1, 65535, number))
                return fail("bad port " + inQuotes(value) + ": expected a number from 1 to 65535");
            // The bounds 1 to 65535 passed to parseDecimal make this narrowing lossless.
            options.port = static_cast<std::uint16_t>(number);
        } else {
            if (!parseDecimal(value, 0, kMaxDelayMs, number))
                return fail("bad delay " + inQuotes(value) + ": expected milliseconds from 0 to " +
                            std::to_string(kMaxDelayMs));
            options.delay = std::chrono::milliseconds(number);
        }
    }
    return parsed;
}

std::string usageText() {
    // The leading std::string makes each following + a string concatenation. The defaults come
    // from the constants that also initialise TReplayOptions, so the help cannot drift away from
    // them.
    return std::string("Usage: ") + kProgramName +
           " [--host H] [--port P] [--delay MS] FILE...\n"
           "Sends PHP 3 debugger reports to Vellumark the way the interpreter does: each FILE over its\n"
           "own connection, one write per line, then the connection is closed.\n"
           "With no FILE, sends the example reports installed with Vellumark.\n"
           "\n"
           "  --host H     the host Vellumark runs on (default " +
           kDefaultHost +
           ")\n"
           "  --port P     the port it listens on (default " +
           std::to_string(kDefaultPort) +
           ")\n"
           "  --delay MS   wait MS milliseconds between two lines and between two files (default 0)\n"
           "  --help       show this help and exit\n"
           "\n"
           "Switch on File > Listen in Vellumark first.\n";
}

void sendLines(std::string_view text, const TPieceSender& send, const std::function<void()>& betweenLines) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        // The end lies one past the LF, so each piece keeps its line end and pos moves on every
        // round. For "a\nb" the pieces are "a\n" (0 to 2) and "b" (2 to 3), with betweenLines run
        // once, before the second.
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        if (pos > 0 && betweenLines)
            betweenLines();
        send(text.substr(pos, end - pos));
        pos = end;
    }
}

std::string readReport(const std::string& path) {
    const auto fail = [&path](int error) {
        return EVellumarkError("cannot read " + inQuotes(path) + ": " + systemMessage(error));
    };
    const TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        throw fail(errno);
    // Zeroed so that the file type can be tested even after fstat fails: it is then no directory
    // and errno is reported. A directory can be opened for reading, so it is caught here with
    // EISDIR.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode))
        throw fail(S_ISDIR(info.st_mode) ? EISDIR : errno);
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // Only a read of 0 bytes ends the content. The size from fstat is not used, so a file that
        // is still growing or has no fixed size is read to its end.
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw fail(errno);
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::string examplesFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // The example path is relative to the folder of the executable; lexically_normal folds any
        // ".." in it as text, without touching the file system.
        const std::filesystem::path installed =
            (exe.parent_path() / VELLUMARK_EXAMPLES_FROM_BIN).lexically_normal();
        if (std::filesystem::is_directory(installed, ec))
            return installed.string();
    }
    return VELLUMARK_EXAMPLES_SOURCE_DIR;
}

std::vector<std::string> reportFilesIn(const std::string& folder) {
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code overloads keep the iterator from throwing. A failure to open the folder or to
    // step on ends the loop with ec set, which is reported below instead of returning a partial
    // list.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Kept apart from ec: an entry whose type cannot be determined is skipped and does not end
        // the listing.
        std::error_code typeError;
        if (it->is_regular_file(typeError))
            files.push_back(it->path().string());
    }
    if (ec)
        throw EVellumarkError("cannot list the example reports in " + inQuotes(folder) + ": " + ec.message());
    if (files.empty())
        throw EVellumarkError("no example reports in " + inQuotes(folder));
    // A directory is listed in no particular order. All paths share the folder prefix, so sorting
    // them whole sorts by name and makes each run send in the same order.
    std::sort(files.begin(), files.end());
    return files;
}

TReplayConnection::TReplayConnection(const std::string& host, std::uint16_t port)
    : m_peer(host + " port " + std::to_string(port)) {
    std::vector<TSocketAddress> addresses;
    if (const std::string why = lookUpStreamAddresses(host, port, addresses); !why.empty())
        throw EVellumarkError("cannot resolve host " + inQuotes(host) + ": " + why);
    // Reported as it stands if the lookup gives no address at all; otherwise each failed attempt
    // replaces it, and the message names the last failure.
    int lastError = EHOSTUNREACH;
    for (const TSocketAddress& a : addresses) {
        // Owned by this round of the loop, so a socket that fails to connect is closed before the
        // next address is tried. Only a connected one moves into m_fd.
        TUniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd.valid()) {
            lastError = errno;
            continue;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
            m_fd = std::move(fd);
            break;
        }
        lastError = errno;
    }

    if (!m_fd.valid()) {
        std::string message = "cannot connect to " + m_peer + ": " + systemMessage(lastError);
        if (lastError == ECONNREFUSED)
            message += " (is Vellumark running, with File > Listen switched on?)";
        throw EVellumarkError(message);
    }
    // The interpreter writes its lines one at a time while the script runs, so they travel in
    // pieces of their own; without Nagle's delay the replayed lines do too.
    const int on = 1;
    ::setsockopt(m_fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TReplayConnection::~TReplayConnection() = default;

void TReplayConnection::send(std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t n = ::send(m_fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EPIPE || errno == ECONNRESET)
                throw EVellumarkError(m_peer + " closed the connection early");
            throw EVellumarkError("cannot send to " + m_peer + ": " + systemMessage(errno));
        }
        // The kernel may take fewer bytes than offered. Of a 10-byte piece with 4 taken, the
        // remaining 6 go out in the next round.
        piece.remove_prefix(static_cast<std::size_t>(n));
    }
}

int runReplay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const TParsedArguments parsed = parseArguments(args);
    if (!parsed.error.empty()) {
        err << kProgramName << ": " << parsed.error << '\n';
        return 2;
    }
    const TReplayOptions& options = parsed.options;
    if (options.help) {
        out << usageText();
        return 0;
    }

    try {
        const std::vector<std::string> files =
            options.files.empty() ? reportFilesIn(examplesFolder()) : options.files;
        // Every file is read before the first is sent, so a bad name sends nothing at all.
        std::vector<std::string> reports;
        reports.reserve(files.size());
        for (const std::string& file : files)
            reports.push_back(readReport(file));

        // Stays empty without a delay, and both users test for that before calling it. The lambda
        // refers to options, which lives in parsed until the function returns.
        std::function<void()> pause;
        if (options.delay.count() > 0)
            pause = [&options] { std::this_thread::sleep_for(options.delay); };

        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i > 0 && pause)
                pause();
            // Made anew in each round and destroyed at its end, so the previous connection is
            // already closed while the pause between two files runs.
            TReplayConnection connection(options.host, options.port);
            try {
                sendLines(
                    reports[i], [&connection](std::string_view piece) { connection.send(piece); }, pause);
            } catch (const EVellumarkError& e) {
                // Adds the file name to a failure while sending. A failure to connect happens
                // outside this inner try and is reported without one.
                throw EVellumarkError(std::string(e.what()) + " (sending " + inQuotes(files[i]) + ")");
            }
            out << "sent " << files[i] << " to " << options.host << " port " << options.port << '\n';
        }
    } catch (const EVellumarkError& e) {
        // Flushed first so that the "sent" lines of the files already delivered come out before
        // the error.
        out.flush();
        err << kProgramName << ": " << e.what() << '\n';
        return 1;
    }
    return 0;
}

} // namespace vellumark::replay
