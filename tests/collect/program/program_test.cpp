// The collector as an administrator runs it: its command line, its files, and its signals.
#include "../CollectSupport.h"
#include "Programs.h"
#include "support/Loopback.h"
#include "support/Polling.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace vellumark;
namespace vt = vellumark::testing;
using namespace std::chrono_literals;

namespace {

const std::string kPrefix = "vellumark-collect: ";

struct TBadCase {
    const char* name;
    std::vector<std::string> args; // "@" stands for a temporary folder
    std::string line;              // the one line, "@" again for the folder
};

void PrintTo(const TBadCase& c, std::ostream* os) {
    *os << c.name;
}

class BadStart : public ::testing::TestWithParam<TBadCase> {};

std::string withFolder(std::string text, const std::string& folder) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + folder.size()))
        text.replace(at, 1, folder);
    return text;
}

TEST_P(BadStart, OneLineAndExitStatusTwo) {
    vt::TTempFolder folder;
    std::ofstream(folder.file("plain")) << "a file, not a folder\n";
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
        args.push_back(withFolder(a, folder.path()));
    const vt::TRun run = vt::runCollector(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorLines, std::vector<std::string>{kPrefix + withFolder(GetParam().line, folder.path())});
    EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadStart,
    ::testing::Values(
        TBadCase{"NoOutput", {}, "no output chosen: give --log, --json or --syslog (see --help)"},
        TBadCase{"UnknownOption", {"--json", "@/x", "--colour"}, "unknown option '--colour' (see --help)"},
        TBadCase{"OutputTwice", {"--json", "@/a", "--json", "@/b"}, "option '--json' is given twice"},
        TBadCase{"MissingValue", {"--log"}, "option '--log' needs a value (see --help)"},
        TBadCase{"ParentIsAFile",
                 {"--json", "@/plain/reports.jsonl"},
                 "cannot open '@/plain/reports.jsonl': Not a directory"},
        TBadCase{"FileIsAFolder", {"--log", "@"}, "cannot open '@': Is a directory"},
        TBadCase{"MissingFolder",
                 {"--log", "@/no/such/folder.log"},
                 "cannot open '@/no/such/folder.log': No such file or directory"},
        TBadCase{"SecondFileFails",
                 {"--log", "@/ok.log", "--json", "@/plain/x"},
                 "cannot open '@/plain/x': Not a directory"},
        TBadCase{"UnknownSyslogHost",
                 {"--syslog", "no-such-host.invalid"},
                 "cannot find the syslog host 'no-such-host.invalid': Name or service not known"}),
    [](const ::testing::TestParamInfo<TBadCase>& test) { return std::string(test.param.name); });

// Root passes every permission check: a user of no privilege finds the file it owns read-only.
TEST(Start, FileWithoutWritePermission) {
    vt::TTempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.file("reports.jsonl");
    std::ofstream(path) << "";
    // As an ordinary user, the test's own read-only file, and nothing to drop.
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    vt::TChildSetup asUser;
    if (root)
        asUser.asUser = kNobody;
    const vt::TRun run = vt::runCollector({"--listen", "127.0.0.1:0", "--json", path}, asUser);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorLines,
              std::vector<std::string>{kPrefix + "cannot open '" + path + "': Permission denied"});
}

TEST(Start, AddressThatCannotBeBoundIsExitStatusOne) {
    vt::TTempFolder folder;
    vt::TLoopbackListener taken;
    ASSERT_TRUE(taken.listening());
    const std::string address = "127.0.0.1:" + std::to_string(taken.port());
    const vt::TRun run = vt::runCollector({"--listen", address, "--json", folder.file("r.jsonl")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.errorLines, std::vector<std::string>{kPrefix + "cannot listen on " + address +
                                                       ": socket error: " + std::strerror(EADDRINUSE) + " (" +
                                                       std::to_string(EADDRINUSE) + ") in bind"});
}

// A peer that resets its connection is reported in the collector's words, and the others are
// read as before.
TEST(Start, AResetConnectionIsReportedAndCollectingGoesOn) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path});
    ASSERT_TRUE(collector.listening());
    vt::TClient resetting(collector.port());
    ASSERT_TRUE(resetting.send(vt::senderReport(1, 0)));
    ASSERT_TRUE(vt::waitForLines(path, 1));
    resetting.reset();
    const std::string expected = kPrefix + "socket error: " + std::strerror(ECONNRESET) + " (" +
                                 std::to_string(ECONNRESET) + ") on a connection";
    EXPECT_EQ(
        collector.process().waitForErrorLine([&](const std::string& line) { return line == expected; }, 20s),
        expected)
        << ::testing::PrintToString(collector.process().errorLines());
    ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(2, 0)));
    ASSERT_TRUE(vt::waitForLines(path, 2));
    EXPECT_EQ(collector.stop(), 0);
}

TEST(Start, HelpAndVersion) {
    const vt::TRun help = vt::runCollector({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.substr(0, 25), "Usage: vellumark-collect ");
    EXPECT_TRUE(help.errorLines.empty());
    const vt::TRun version = vt::runCollector({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(
        std::regex_match(version.output, std::regex("vellumark-collect [0-9]+\\.[0-9]+(\\.[0-9]+)?\n")))
        << version.output;
}

// The window's log lines, CR LF ended, appended to what the file held; and standard output.
TEST(Outputs, LogFileAndStandardOutput) {
    vt::TTempFolder folder;
    const std::string log = folder.file("php3.log");
    std::ofstream(log) << "kept\r\n";
    vt::TCollectorProcess collector({"--log", log, "--json", "-"});
    ASSERT_TRUE(collector.listening());
    ASSERT_TRUE(vt::sendReport(collector.port(), vt::readSample("nested_warning.txt")));
    ASSERT_TRUE(vt::waitForLines(log, 2));
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(vt::readFile(log),
              "kept\r\n22/12/2026 04:52 [/home/www/scripts/nested_warning.php3, 3] - Division by zero\r\n");
    const std::string json = collector.process().output();
    EXPECT_EQ(json.substr(0, 45), "{\"time\":\"2026-12-22 04:52:155736\",\"host\":\"vm\"");
    EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);
    EXPECT_EQ(collector.summary(),
              "stopped: 1 entry received, 1 written to '" + log + "', 1 written to standard output");
}

// The files that people read in a terminal get no control character of a sender: the log line
// escapes them (but the message's last CR, of a line that came with CR LF), JSON Lines writes
// them as \u escapes. A report without them gives the bytes it always gave.
TEST(Outputs, ControlCharactersInTheFiles) {
    vt::TTempFolder folder;
    const std::string log = folder.file("php3.log"), json = folder.file("php3.jsonl");
    vt::TCollectorProcess collector({"--log", log, "--json", json});
    ASSERT_TRUE(collector.listening());
    const std::string s = "2026-12-22 04:52:000001 vm(7) ";
    ASSERT_TRUE(vt::sendReport(collector.port(), s + "start: warning\n" + s +
                                                     "message: \x1b[2J\xc2\x9b\xe2\x80\xae\rfake\r\n" + s +
                                                     "location: /w/\x7f.php3:5\n" + s + "end: warning\n" +
                                                     vt::readSample("toplevel.txt")));
    ASSERT_TRUE(vt::waitForLines(log, 2));
    ASSERT_TRUE(vt::waitForLines(json, 2));
    EXPECT_EQ(collector.stop(), 0);
    const std::vector<std::string> logLines = vt::splitLines(vt::readFile(log));
    ASSERT_EQ(logLines.size(), 2u);
    EXPECT_EQ(logLines[0], "22/12/2026 04:52 [/w/#177.php3, 5] - #033[2J#233\xe2\x80\xae#015fake\r\r");
    const std::vector<std::string> jsonLines = vt::splitLines(vt::readFile(json));
    ASSERT_EQ(jsonLines.size(), 2u);
    EXPECT_EQ(jsonLines[0],
              "{\"time\":\"2026-12-22 04:52:000001\",\"host\":\"vm\",\"pid\":7,\"peer\":\"127.0.0.1\","
              "\"type\":\"Warning\",\"file\":\"/w/\\u007f.php3\",\"line\":5,"
              "\"message\":\"\\u001b[2J\\u009b\\u202e\\rfake\\r\",\"stack\":[],"
              "\"datetime\":\"22/12/2026 04:52\"}");
    EXPECT_EQ(logLines[1], "22/12/2026 04:52 [/home/www/scripts/toplevel.php3, 3] - Division by zero\r");
    EXPECT_EQ(jsonLines[1],
              "{\"time\":\"2026-12-22 04:52:106554\",\"host\":\"vm\",\"pid\":11488,"
              "\"peer\":\"127.0.0.1\",\"type\":\"Warning\","
              "\"file\":\"/home/www/scripts/toplevel.php3\",\"line\":3,"
              "\"message\":\"Division by zero\",\"stack\":[],\"datetime\":\"22/12/2026 04:52\"}");
}

// The messages of a numbered flood in a JSON Lines file: per sender the numbers seen, in order.
std::map<int, std::vector<int>> numbersIn(const std::string& text) {
    std::map<int, std::vector<int>> numbers;
    const std::string key = "\"message\":\"flood c=";
    for (const std::string& line : vt::splitLines(text)) {
        const std::size_t at = line.find(key);
        int sender = -1, n = 0; // -1: a line that is not an entry
        if (line.starts_with("{\"time\":") && line.ends_with("}") && at != std::string::npos &&
            std::sscanf(line.c_str() + at + key.size(), "%d n=%d\"", &sender, &n) != 2)
            sender = -1;
        numbers[sender].push_back(n);
    }
    return numbers;
}

// A write past the file size limit fails as a full disk would, instead of the kernel's SIGXFSZ
// ending the program: the batch is cut back off the file, tried again, and counted lost.
TEST(Outputs, WritePastTheFileSizeLimitIsALoss) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path}, {.fileSizeLimit = 2048});
    ASSERT_TRUE(collector.listening());
    // One entry first, so that the file holds something once the later batches fail.
    ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, 0)));
    ASSERT_TRUE(vt::waitForLines(path, 1));
    for (int n = 1; n < 40; ++n)
        ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, n)));
    const std::regex lost(kPrefix + "[0-9]+ entr(y|ies) lost: cannot write to '" + path +
                          "': File too large");
    ASSERT_TRUE(collector.process().waitForErrorLine(
        [&](const std::string& line) { return std::regex_match(line, lost); }, 20s))
        << ::testing::PrintToString(collector.process().errorLines());
    EXPECT_EQ(collector.stop(), 0);

    const std::string text = vt::readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_LE(text.size(), 2048u);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(numbersIn(text).count(-1), 0u) << "lines that are no entry";
}

// Logrotate, with the package's snippet, moves the file away and sends SIGHUP: what came before
// is in the moved file, what comes after in the new one, and nothing is lost.
TEST(Signals, HangupAfterLogrotateMovedTheFile) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path});
    ASSERT_TRUE(collector.listening());
    for (int n = 0; n < 50; ++n)
        ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, n)));
    ASSERT_TRUE(vt::waitForLines(path, 50));

    // The package's snippet, on this file and this process.
    std::string snippet = vt::readFile(VELLUMARK_LOGROTATE_SNIPPET);
    ASSERT_NE(snippet.find("/var/lib/vellumark/reports.jsonl"), std::string::npos);
    snippet.replace(snippet.find("/var/lib/vellumark/reports.jsonl"), 32, path);
    snippet = std::regex_replace(snippet, std::regex("systemctl kill [^\n]*"),
                                 "kill -HUP " + std::to_string(collector.process().pid()));
    std::ofstream(folder.file("logrotate.conf")) << snippet;
    vt::TChild logrotate({.argv = {"/usr/sbin/logrotate", "--force", "--state",
                                   folder.file("logrotate.state"), folder.file("logrotate.conf")}});
    ASSERT_EQ(logrotate.wait(30s), 0) << ::testing::PrintToString(logrotate.errorLines());

    vt::pollUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, 10s, 10ms); // made by the reopen
    for (int n = 50; n < 80; ++n)
        ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, n)));
    ASSERT_TRUE(vt::waitForLines(path, 30));
    EXPECT_EQ(collector.stop(), 0);

    std::vector<int> before(50), after(30);
    std::iota(before.begin(), before.end(), 0);
    std::iota(after.begin(), after.end(), 50);
    EXPECT_EQ(numbersIn(vt::readFile(path + ".1")), (std::map<int, std::vector<int>>{{1, before}}));
    EXPECT_EQ(numbersIn(vt::readFile(path)), (std::map<int, std::vector<int>>{{1, after}}));
    EXPECT_EQ(collector.summary(), "stopped: 80 entries received, 80 written to '" + path + "'");
}

// SIGTERM while senders flood: every entry whose end line was read is in the file, each
// sender's a gap-free run from its first, and the file ends with a whole line.
TEST(Signals, TerminateDuringAFlood) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path});
    ASSERT_TRUE(collector.listening());
    // Senders that outlast the grace: paced, so that the file stays small.
    constexpr int kSenders = 4;
    constexpr int kReports = 100'000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    senders.reserve(kSenders);
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            vt::TClient client;
            if (!client.connectTo(collector.port()))
                return;
            for (int n = 0; n < kReports && !stop; ++n) {
                for (const std::string& line : vt::linesOf(vt::senderReport(s, n)))
                    if (!client.send(line, &stop))
                        return;
                if (n % 2 == 1)
                    std::this_thread::sleep_for(1ms);
            }
        });
    }
    ASSERT_TRUE(vt::waitForLines(path, 2000));
    ASSERT_TRUE(collector.process().signal(SIGTERM));
    const std::optional<int> status = collector.process().wait(60s);
    stop = true;
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(status, 0);

    const std::string text = vt::readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto numbers = numbersIn(text);
    EXPECT_EQ(numbers.count(-1), 0u) << "lines that are no entry";
    std::size_t total = 0;
    for (const auto& [sender, seen] : numbers) {
        std::vector<int> run(seen.size());
        std::iota(run.begin(), run.end(), 0);
        EXPECT_EQ(seen, run) << "sender " << sender;
        total += seen.size();
    }
    EXPECT_EQ(collector.summary(), "stopped: " + std::to_string(total) + " entries received, " +
                                       std::to_string(total) + " written to '" + path + "'");
}

// After SIGTERM or SIGINT nothing new is accepted; a connection still open is read until it
// closes by itself (its last report is kept), and one that never closes is closed after the grace.
class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, WaitsForOpenConnections) {
    vt::TTempFolder folder;
    const std::string path = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--json", path});
    ASSERT_TRUE(collector.listening());
    const std::vector<std::string> lines = vt::linesOf(vt::senderReport(7, 0));
    vt::TClient polite(collector.port()), stubborn(collector.port());
    ASSERT_TRUE(polite.connected() && stubborn.connected());
    ASSERT_TRUE(polite.send(lines[0] + lines[1]));
    // Both are open connections of the collector's, not ones still in its accept queue, which
    // the stop would reset.
    ASSERT_TRUE(vt::pollUntil([&] { return vt::waitingToBeAccepted(collector.port()) == 0; }, 10s, 1ms));
    ASSERT_TRUE(collector.process().signal(GetParam()));
    // Once the signal is seen, connections are refused; one taken before is closed at once here.
    const bool refused = vt::pollUntil([&] { return !vt::TClient(collector.port()).connected(); }, 10s, 20ms);
    EXPECT_TRUE(refused) << "new connections are still accepted";
    for (std::size_t i = 2; i < lines.size(); ++i)
        ASSERT_TRUE(polite.send(lines[i]));
    polite.close();
    EXPECT_TRUE(stubborn.waitPeerClosed(20'000));
    EXPECT_EQ(collector.process().wait(20s), 0);
    EXPECT_EQ(numbersIn(vt::readFile(path)), (std::map<int, std::vector<int>>{{7, {0}}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& test) {
                             return std::string(test.param == SIGTERM ? "Terminate" : "Interrupt");
                         });

} // namespace
