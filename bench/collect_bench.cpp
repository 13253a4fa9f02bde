// vellumark-collect as a server runs it (the release program, --json to a file on tmpfs), next to
// the plain one-thread epoll receiver, side by side in one run, the two alternating; medians of
// five runs:
//   bulk from a sender process: 200,000 reports on one connection, the whole stream in as few
//           sends as the kernel takes, from a process of its own: wall time until the last entry
//           is in the file and until the collector is idle again, and its CPU (every thread),
//           against the receiver's wall time and CPU;
//   bulk:   200,000 reports on one connection in 64 KiB writes, from the first send until the
//           last entry is in the file;
//   burst:  16 senders connecting at the same moment, one write per line, 100,000 reports in all;
//   memory: the collector's resident memory after 200,000 reports and after 2,000,000;
//   allow:  bulk and burst once more, the collector with an allow-list of 64 networks (the one that
//           matches last) next to one without, the two alternating.
#include "BenchSupport.h"
#include "LoopbackLoad.h"

#include "capture/TraceConnection.h"
#include "collect/JsonOutput.h"
#include "common/PeerAddress.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vellumark;
using namespace vellumark::bench;

constexpr int kRuns = 5;
constexpr int kRunTimeoutMs = 300'000;
bool g_failed = false;

void fail(const std::string& what) {
    std::printf("collect: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// The bytes of the JSON Lines that a stream gives.
std::uint64_t jsonBytesOf(const std::string& stream) {
    class TSink : public TRecordSink {
    public:
        std::uint64_t bytes = 0;
        std::string line;
        bool wantsExtras() const override { return true; }
        void finish(const TErrorDetails&) override {}
        void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override {
            line.clear();
            collect::appendJsonEntry(line, collect::entryViewOf(record, extras));
            bytes += line.size();
        }
    } sink;
    // The collector's senders connect from 127.0.0.1, which every entry's "peer" says.
    TTraceConnection connection(sink, parsePeerAddress("127.0.0.1"));
    connection.feed(stream);
    connection.close();
    return sink.bytes;
}

// The program, started with its own output file; stopped by SIGTERM when it goes.
class TCollectorProcess {
public:
    TCollectorProcess(const std::string& program, const std::string& output,
                      const std::vector<std::string>& options = {})
        : m_output(output) {
        std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--json", output};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeFds[1], STDERR_FILENO);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_errors = ::fdopen(pipeFds[0], "r");
        char line[512];
        const std::string listening = "vellumark-collect: listening on 127.0.0.1:";
        while (m_errors && std::fgets(line, sizeof line, m_errors)) {
            if (std::string(line).starts_with(listening)) {
                m_port = static_cast<std::uint16_t>(std::atoi(line + listening.size()));
                break;
            }
            std::fputs(line, stdout);
        }
    }
    ~TCollectorProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_errors)
            std::fclose(m_errors);
    }
    std::uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // Empties the file between runs; the program appends, so its next write starts it anew.
    bool truncate() const { return ::truncate(m_output.c_str(), 0) == 0; }

    // Waits until the file holds `bytes`; the moment it did.
    std::optional<Clock::time_point> written(std::uint64_t bytes, int timeoutMs) const {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        struct stat st {};
        while (::stat(m_output.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < bytes) {
            if (Clock::now() > deadline)
                return std::nullopt;
            ::usleep(100);
        }
        if (static_cast<std::uint64_t>(st.st_size) != bytes)
            return std::nullopt;
        return Clock::now();
    }

    long residentKiB() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:"))
                return std::atol(line.c_str() + 6);
        return -1;
    }

private:
    std::string m_output;
    pid_t m_pid = -1;
    FILE* m_errors = nullptr;
    std::uint16_t m_port = 0;
};

std::optional<double> runCollector(TCollectorProcess& collector, const TStream& stream, std::uint64_t json,
                                   int connections, TWriteMode mode, bool connectAtGate) {
    if (!collector.truncate()) {
        fail("cannot empty the output");
        return std::nullopt;
    }
    TSenders senders(collector.port(), connections, stream, mode, connectAtGate);
    const Clock::time_point start = senders.start();
    const auto end =
        collector.written(json * static_cast<std::uint64_t>(connections) * stream.repeats, kRunTimeoutMs);
    senders.join();
    if (!end || senders.failed()) {
        fail("the collector did not write every entry");
        return std::nullopt;
    }
    return ms(*end - start);
}

std::optional<double> runPlain(TPlainReceiver& receiver, const TStream& stream, int connections,
                               TWriteMode mode, bool connectAtGate) {
    const TPlainRun run = timePlain(receiver, stream, connections, mode, connectAtGate, kRunTimeoutMs);
    if (!run.elapsed) {
        fail(run.error);
        return std::nullopt;
    }
    return ms(*run.elapsed);
}

// The whole stream from a sender process into the collector and into the plain receiver: wall
// time until the last entry is in the file and until the collector is idle again, its CPU (every
// thread) by then, next to the receiver's wall time and CPU.
void fromSenderProcess(TCollectorProcess& collector, TPlainReceiver& receiver, const char* label,
                       const TStream& stream) {
    const std::uint64_t json = jsonBytesOf(stream.bytes) * static_cast<std::uint64_t>(stream.repeats);
    std::vector<double> last, idle, cpu, plain, plainCpu;
    for (int run = 0; run < kRuns; ++run) {
        if (!collector.truncate()) {
            fail("cannot empty the output");
            return;
        }
        TSenderProcess sender(collector.port(), stream);
        if (!sender.connected()) {
            fail("the sender process did not connect to the collector");
            return;
        }
        const pid_t pid = collector.pid();
        const double cpu0 = processCpuSeconds(pid);
        const Clock::time_point start = sender.start();
        const auto end = collector.written(json, kRunTimeoutMs);
        if (!end || !sender.join()) {
            fail("the collector did not write every entry");
            return;
        }
        const TIdle quiet = idleAfter(
            *end, [pid] { return processCpuSeconds(pid); }, [] { ::usleep(2000); });
        last.push_back(ms(*end - start));
        idle.push_back(ms(quiet.at - start));
        cpu.push_back(quiet.cpuSeconds - cpu0);

        const TPlainRun reference = timePlainFromProcess(receiver, stream, kRunTimeoutMs);
        if (!reference.elapsed) {
            fail(reference.error);
            return;
        }
        plain.push_back(ms(*reference.elapsed));
        plainCpu.push_back(reference.cpuSeconds);
    }
    const double drain = median(plain), drainCpu = median(plainCpu);
    std::printf("collect: %s: collector until the last entry %.1f ms, until idle %.1f ms, CPU %.3f s; plain "
                "receiver %.1f ms, CPU %.4f s; ratio wall until idle %.2f (target <= 1.3), CPU %.1f (target "
                "<= 5)\n",
                label, median(last), median(idle), median(cpu), drain, drainCpu, median(idle) / drain,
                drainCpu > 0 ? median(cpu) / drainCpu : 0.0);
    std::fflush(stdout);
}

void measure(TCollectorProcess& collector, TPlainReceiver& receiver, const char* label, const TStream& stream,
             int connections, TWriteMode mode, bool connectAtGate, double target) {
    const std::uint64_t json = jsonBytesOf(stream.bytes);
    std::vector<double> program, plain;
    for (int run = 0; run < kRuns; ++run) {
        const auto a = runCollector(collector, stream, json, connections, mode, connectAtGate);
        const auto b = runPlain(receiver, stream, connections, mode, connectAtGate);
        if (!a || !b)
            return;
        program.push_back(*a);
        plain.push_back(*b);
    }
    const double p = median(program), r = median(plain);
    std::printf("collect: %s: collector %.1f ms, plain receiver %.1f ms, ratio %.2f (target <= %.1f)\n",
                label, p, r, p / r, target);
    std::fflush(stdout);
}

// The allow-list as options.
std::vector<std::string> sixtyFourAllowOptions() {
    const std::vector<std::string> networks = sixtyFourNetworks();
    std::vector<std::string> options;
    options.reserve(networks.size());
    for (const std::string& network : networks)
        options.push_back("--allow=" + network);
    return options;
}

void measureAllowList(TCollectorProcess& without, TCollectorProcess& with, const char* label,
                      const TStream& stream, int connections, TWriteMode mode, bool connectAtGate) {
    const std::uint64_t json = jsonBytesOf(stream.bytes);
    std::vector<double> plainList, longList;
    for (int run = 0; run < kRuns; ++run) {
        const auto a = runCollector(without, stream, json, connections, mode, connectAtGate);
        const auto b = runCollector(with, stream, json, connections, mode, connectAtGate);
        if (!a || !b)
            return;
        plainList.push_back(*a);
        longList.push_back(*b);
    }
    const double p = median(longList), r = median(plainList);
    std::printf("collect: %s: with an allow-list of 64 networks %.1f ms, without %.1f ms, ratio %.2f "
                "(target <= 1.05)\n",
                label, p, r, p / r);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto sent = vellumark::bench::senderProcessMain(argc, argv))
        return *sent;
    const std::string program = argc > 1 ? argv[1] : VELLUMARK_COLLECT_EXE;
    std::string folder = "/dev/shm/vellumark-collect-bench-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        fail(std::string("mkdtemp in /dev/shm: ") + std::strerror(errno));
        return 1;
    }
    {
        TPlainReceiver receiver;
        if (!receiver.error().empty()) {
            fail(receiver.error());
            return 1;
        }
        TCollectorProcess collector(program, folder + "/reports.jsonl");
        if (collector.port() == 0) {
            fail("the collector did not start: " + program);
        } else {
            const auto bulk = makeStream(200'000);
            fromSenderProcess(collector, receiver, "200,000 reports from a sender process, whole sends",
                              *bulk);
            measure(collector, receiver, "200,000 reports on one connection", *bulk, 1, TWriteMode::Chunks,
                    false, 1.3);
            const auto burst = makeStream(100'000 / 16);
            measure(collector, receiver, "16 senders at once, one write per line, 100,000 reports", *burst,
                    16, TWriteMode::PerLine, true, 1.2);
        }
    }
    {
        // A fresh collector: 200,000 reports, then 1,800,000 more, the file emptied between rounds.
        TCollectorProcess collector(program, folder + "/memory.jsonl");
        const auto stream = makeStream(200'000);
        const std::uint64_t json = jsonBytesOf(stream->bytes);
        long after200k = -1;
        for (int round = 0; round < 10 && collector.port() != 0; ++round) {
            if (!runCollector(collector, *stream, json, 1, TWriteMode::Chunks, false))
                break;
            if (round == 0)
                after200k = collector.residentKiB();
            if (round == 9) {
                const long after2m = collector.residentKiB();
                std::printf(
                    "collect: resident memory %.1f MB after 200,000 reports, %.1f MB after 2,000,000: "
                    "%+.1f MB (target within 16 MB)\n",
                    after200k / 1024.0, after2m / 1024.0, (after2m - after200k) / 1024.0);
            }
        }
    }
    {
        TCollectorProcess without(program, folder + "/without.jsonl");
        TCollectorProcess with(program, folder + "/with.jsonl", sixtyFourAllowOptions());
        if (without.port() == 0 || with.port() == 0) {
            fail("the collectors did not start: " + program);
        } else {
            const auto bulk = makeStream(200'000);
            measureAllowList(without, with, "200,000 reports on one connection", *bulk, 1, TWriteMode::Chunks,
                             false);
            const auto burst = makeStream(100'000 / 16);
            measureAllowList(without, with, "16 senders at once, one write per line, 100,000 reports", *burst,
                             16, TWriteMode::PerLine, true);
        }
    }
    std::filesystem::remove_all(folder);
    return g_failed ? 1 : 0;
}
