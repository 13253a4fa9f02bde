/*
 * Checks the tool that sends report files over TCP, from its parts up to the finished program.
 * Tables of cases cover the splitting into lines and the command line within this process. The
 * other tests start the executable as a child, let it connect to a listener here and compare its
 * exit code, its output and the bytes received. Where they accept only after the child has ended,
 * the kernel holds the finished connections in the listener's queue until then.
 */
#include "common/VellumarkError.h"
#include "replay/Replay.h"

#include "support/Child.h"
#include "support/Files.h"
#include "support/Loopback.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vellumark;
using namespace vellumark::replay;
using vellumark::testing::samplePath;
using vellumark::testing::TLoopbackListener;
using vellumark::testing::TTempFolder;
namespace fs = std::filesystem;

namespace {

// The bytes of a file that must be there.
std::string readExisting(const fs::path& path) {
    // Names the path in the failure, so a missing sample is reported as such and not only as bytes
    // that differ.
    EXPECT_TRUE(fs::exists(path)) << path;
    return vellumark::testing::readFile(path);
}

void writeFile(const fs::path& path, const std::string& content) {
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file before a child process reads it.
    std::ofstream(path, std::ios::binary) << content;
}

// The listener the tool sends to. The kernel completes the handshakes by itself, so the tool can
// send and close before anything is accepted here.
class TLoopbackReceiver : public TLoopbackListener {
public:
    // The queue has to hold all connections of a run, as tests may accept only once the tool has
    // ended; sending the sample files makes four.
    TLoopbackReceiver() : TLoopbackListener(16) { EXPECT_TRUE(listening()); }
};

struct TToolRun {
    int status = -1; // the exit code, or 128 + the signal that ended it
    bool signalled = false;
    std::string out;
    std::string err;
    // The status alone is ambiguous: a death by SIGPIPE, signal 13, gives 128 + 13 = 141, the same
    // number as a plain exit with code 141.
    bool exitedWith(int code) const { return !signalled && status == code; }
};

// The tool started with its standard output and error captured; SIGPIPE is at its default in it,
// whatever this process inherited: the tool must not rely on it being ignored.
class TToolProcess {
public:
    TToolProcess(const std::string& exe, const std::vector<std::string>& args)
        : m_child([&] {
              // The child is a member built in the initializer list, so a lambda called on the
              // spot prepares its arguments: first the program itself, then those of the test.
              vellumark::testing::TChildSetup setup{.argv = {exe}};
              setup.argv.insert(setup.argv.end(), args.begin(), args.end());
              return setup;
          }()) {
        EXPECT_TRUE(m_child.started()) << m_child.problem();
    }

    // Waiting comes first, because how the child ended and all it printed are settled only once it
    // is gone. If the time runs out, the status is -1, which matches no expected exit code.
    TToolRun finish() {
        TToolRun run;
        const std::optional<int> status = m_child.wait(std::chrono::seconds(60));
        EXPECT_TRUE(status) << "the tool did not end";
        run.status = status.value_or(-1);
        run.signalled = m_child.killedBySignal();
        run.out = m_child.output();
        run.err = m_child.errors();
        return run;
    }

private:
    vellumark::testing::TChild m_child;
};

// Returns only after the tool has ended, so it suits runs in which this process has nothing to do
// meanwhile. A test that must react in between uses TToolProcess directly.
TToolRun runTool(const std::vector<std::string>& args, const std::string& exe = VELLUMARK_REPLAY_EXE) {
    return TToolProcess(exe, args).finish();
}

// One line on stderr that names the tool.
void expectOneErrorLine(const TToolRun& run, const std::string& needle) {
    // rfind with position 0 looks only at the start, so a result of 0 means that the text begins
    // with the tool's name.
    EXPECT_EQ(run.err.rfind("vellumark-replay: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(needle), std::string::npos) << run.err;
}

TEST(SendLines, SendsEachLineWithItsLineFeedInOnePiece) {
    using V = std::vector<std::string>;
    // The text with the NUL needs its length spelled out, 3 + 1 + 6 + 1 = 11 bytes, because a
    // string built from the bare literal would end at the NUL.
    const struct {
        std::string text;
        V pieces;
    } cases[] = {
        {"a\nb\n", {"a\n", "b\n"}},
        {"a\nlast line without LF", {"a\n", "last line without LF"}},
        {"", {}},
        {"\n\nx", {"\n", "\n", "x"}},
        {"cr stays\r\n", {"cr stays\r\n"}},
        {std::string("nul\0inside\n", 11), {std::string("nul\0inside\n", 11)}},
    };
    for (const auto& c : cases) {
        V pieces;
        int pauses = 0;
        sendLines(
            c.text, [&](std::string_view p) { pieces.emplace_back(p); }, [&] { ++pauses; });
        EXPECT_EQ(pieces, c.pieces) << c.text;
        // A pause belongs between two pieces and not after the last: three pieces give two pauses,
        // one gives none. Empty text is handled apart, as 0 - 1 would expect -1.
        EXPECT_EQ(pauses, c.pieces.empty() ? 0 : static_cast<int>(c.pieces.size()) - 1) << c.text;
    }

    const std::string report = readExisting(samplePath("nested_warning.txt"));
    V pieces;
    sendLines(report, [&](std::string_view p) { pieces.emplace_back(p); });
    ASSERT_EQ(pieces.size(), 9u);
    std::string joined;
    for (const std::string& p : pieces) {
        // find gives the first line feed, so finding it at the last position means that the piece
        // holds exactly one, at its end.
        EXPECT_EQ(p.find('\n'), p.size() - 1) << p;
        joined += p;
    }
    EXPECT_EQ(joined, report);
}

TEST(SendLines, StopsAtTheFirstFailedSend) {
    std::vector<std::string> attempts;
    const auto failSecond = [&](std::string_view p) {
        attempts.emplace_back(p);
        if (attempts.size() == 2)
            throw EVellumarkError("peer closed");
    };
    EXPECT_THROW(sendLines("1\n2\n3\n4\n", failSecond), EVellumarkError);
    EXPECT_EQ(attempts, (std::vector<std::string>{"1\n", "2\n"}));
}

TEST(ParseArguments, ReadsOptionsAndFiles) {
    // Covers the defaults, values given after a space or after =, and options placed behind files.
    // After a bare -- everything is a file, even --port. The largest port and delay accepted here,
    // 65535 and 3600000, are each one below a value refused in the next test.
    const struct {
        std::vector<std::string> args;
        std::string host;
        std::uint16_t port;
        long delayMs;
        std::vector<std::string> files;
        bool help;
    } cases[] = {
        {{}, "127.0.0.1", 7869, 0, {}, false},
        {{"a.txt", "b.txt"}, "127.0.0.1", 7869, 0, {"a.txt", "b.txt"}, false},
        {{"--host", "box", "--port", "9000", "--delay", "250", "a"}, "box", 9000, 250, {"a"}, false},
        {{"--port=1", "--delay=0", "--host=::1"}, "::1", 1, 0, {}, false},
        {{"--port", "65535", "x", "--delay", "3600000"}, "127.0.0.1", 65535, 3600000, {"x"}, false},
        {{"--", "--port", "-"}, "127.0.0.1", 7869, 0, {"--port", "-"}, false},
        {{"a", "--help"}, "127.0.0.1", 7869, 0, {"a"}, true},
    };
    for (const auto& c : cases) {
        const TParsedArguments parsed = parseArguments(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.options.host, c.host);
        EXPECT_EQ(parsed.options.port, c.port);
        EXPECT_EQ(parsed.options.delay.count(), c.delayMs);
        EXPECT_EQ(parsed.options.files, c.files);
        EXPECT_EQ(parsed.options.help, c.help);
    }
}

TEST(ParseArguments, RejectsBadOptionsAndValues) {
    // The bad numbers are ones a lenient parser lets through: a sign in front, letters behind the
    // digits, nothing at all, or more digits than any integer type holds.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-p", "1"}, "unknown option '-p'"},
        {{"--help=yes"}, "unknown option '--help=yes'"},
        {{"a", "--port"}, "option '--port' needs a value"},
        {{"--port", "0"}, "bad port '0'"},
        {{"--port", "65536"}, "bad port '65536'"},
        {{"--port", "80x"}, "bad port '80x'"},
        {{"--port", "+80"}, "bad port '+80'"},
        {{"--port="}, "bad port ''"},
        {{"--port", "99999999999999999999999"}, "bad port '99999999999999999999999'"},
        {{"--delay", "-5"}, "bad delay '-5'"},
        {{"--delay", "3600001"}, "bad delay '3600001'"},
        {{"--host", ""}, "the host must not be empty"},
    };
    for (const auto& c : cases) {
        const TParsedArguments parsed = parseArguments(c.args);
        // Only the beginning is compared, so a message may go on with further detail after the
        // expected text.
        EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u)
            << ::testing::PrintToString(c.args) << ": " << parsed.error;
    }
}

TEST(ReplayTool, SendsEachFileOverItsOwnConnectionAndCloses) {
    TTempFolder dir;
    const fs::path unterminated = dir.file("unterminated.txt");
    writeFile(unterminated,
              "2024-05-14 09:41:328157 devbox(1) start: warning\n2024-05-14 09:41:328157 devbox(1) end");
    const std::vector<std::string> files{samplePath("nested_warning.txt"), samplePath("no_error.txt"),
                                         samplePath("two_errors.txt"), unterminated.string()};

    TLoopbackReceiver receiver;
    // Port numbers are passed on the command line, because the listener gets a different one in
    // each run.
    std::vector<std::string> args{"--port", std::to_string(receiver.port())};
    args.insert(args.end(), files.begin(), files.end());
    const TToolRun run = runTool(args);
    ASSERT_TRUE(run.exitedWith(0)) << run.err;
    EXPECT_EQ(run.err, "");

    // The tool has exited: each connection is complete in the kernel's queue, in order.
    for (const std::string& file : files)
        EXPECT_EQ(receiver.receiveOne(), readExisting(file)) << file;
    // The tool has ended, so a surplus connection would be in the queue already and there is no
    // need to wait for one.
    EXPECT_EQ(receiver.accept(0), -1) << "one connection too many";
}

TEST(ReplayTool, WithoutFilesSendsTheExampleReports) {
    std::vector<fs::path> examples;
    for (const auto& entry : fs::directory_iterator(VELLUMARK_EXAMPLES_DIR))
        examples.push_back(entry.path());
    // A directory is listed in no fixed order, while the tool is expected to send the examples
    // sorted by path.
    std::sort(examples.begin(), examples.end());
    ASSERT_GE(examples.size(), 3u);

    // From the build tree: the examples in the sources.
    {
        TLoopbackReceiver receiver;
        const TToolRun run = runTool({"--port", std::to_string(receiver.port())});
        ASSERT_TRUE(run.exitedWith(0)) << run.err;
        for (const fs::path& example : examples)
            EXPECT_EQ(receiver.receiveOne(), readExisting(example)) << example;
        EXPECT_EQ(receiver.accept(0), -1);
    }

    // Installed: share/vellumark/examples beside the bin folder wins over the sources.
    {
        TTempFolder prefix;
        fs::create_directories(prefix.file("bin"));
        fs::create_directories(prefix.file("share/vellumark/examples"));
        const fs::path exe = prefix.file("bin/vellumark-replay");
        // The copy finds its examples from where it lies itself, so the same program now has to
        // pick the folder beside its own bin.
        fs::copy_file(VELLUMARK_REPLAY_EXE, exe);
        // Written in reverse, so that the order expected below cannot come about just from the
        // order of creation.
        writeFile(prefix.file("share/vellumark/examples/b.txt"), "second\n");
        writeFile(prefix.file("share/vellumark/examples/a.txt"), "first\n");
        // A folder among the examples has to be passed over, or the run would fail on reading it.
        fs::create_directories(prefix.file("share/vellumark/examples/not-a-report"));

        TLoopbackReceiver receiver;
        const TToolRun run = runTool({"--port", std::to_string(receiver.port())}, exe);
        ASSERT_TRUE(run.exitedWith(0)) << run.err;
        EXPECT_EQ(receiver.receiveOne(), "first\n");
        EXPECT_EQ(receiver.receiveOne(), "second\n");
        EXPECT_EQ(receiver.accept(0), -1);
    }
}

TEST(ReplayTool, FailsWithOneClearLine) {
    TTempFolder dir;
    const std::string missing = dir.file("missing.txt");
    int closedPort;
    {
        // This listener lives only as long as the block. Its port number is kept for the case in
        // which the connection is refused.
        TLoopbackReceiver gone;
        closedPort = gone.port();
    }
    TLoopbackReceiver receiver;
    const std::string port = std::to_string(receiver.port());

    // The exit code tells two kinds of failure apart: 1 when a file or the connection fails, 2
    // when the command line itself is wrong.
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string needle;
    } cases[] = {
        // A bad file among good ones: nothing is sent at all.
        {{"--port", port, samplePath("toplevel.txt"), missing},
         1,
         "cannot read '" + missing + "': No such file"},
        {{"--port", port, dir.path()}, 1, "Is a directory"},
        {{"--port", std::to_string(closedPort), samplePath("toplevel.txt")}, 1, "Connection refused"},
        {{"--port", "seventy", samplePath("toplevel.txt")}, 2, "bad port 'seventy'"},
        {{"--verbose", samplePath("toplevel.txt")}, 2, "unknown option '--verbose'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const TToolRun run = runTool(c.args);
        EXPECT_TRUE(run.exitedWith(c.exitCode)) << run.status;
        expectOneErrorLine(run, c.needle);
    }
    // Also covers the first case, whose good file comes before the missing one: all files have to
    // be read before the tool connects.
    EXPECT_EQ(receiver.accept(0), -1) << "a failed run sent something";
}

TEST(ReplayTool, AReceiverThatClosesFirstIsAnErrorNotASignal) {
    TLoopbackReceiver receiver;
    // Lines 50 ms apart. The receiver reads the first and closes: the next line meets the reset,
    // and the one after that the broken pipe that would raise SIGPIPE.
    TToolProcess tool(VELLUMARK_REPLAY_EXE, {"--port", std::to_string(receiver.port()), "--delay", "50",
                                             samplePath("nested_warning.txt")});
    const int fd = receiver.accept();
    ASSERT_GE(fd, 0);
    char buffer[4096];
    // Waits for the first line to arrive, so the close below falls into the middle of the report
    // and not before its start.
    EXPECT_GT(::read(fd, buffer, sizeof buffer), 0);
    ::close(fd);

    const TToolRun run = tool.finish();
    // If SIGPIPE had ended the tool, signalled would be set and this would fail whatever the
    // status says.
    EXPECT_TRUE(run.exitedWith(1)) << "status " << run.status;
    expectOneErrorLine(run,
                       "closed the connection early (sending '" + samplePath("nested_warning.txt") + "')");
}

TEST(ReplayTool, HelpPrintsTheUsage) {
    const TToolRun run = runTool({"--help"});
    EXPECT_TRUE(run.exitedWith(0));
    // Only the first line of the usage is fixed here; the text after it may change. It belongs on
    // standard output, so the error stream must stay empty.
    EXPECT_EQ(run.out.rfind("Usage: vellumark-replay [--host H] [--port P] [--delay MS] FILE...\n", 0), 0u)
        << run.out;
    EXPECT_EQ(run.err, "");
}

} // namespace
