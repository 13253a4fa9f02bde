// The capture engine at scale, through the real window on the offscreen platform, next to a plain
// receiver: one thread, one epoll set, every ready connection read by one recv into a reused
// 1 MiB buffer and the bytes dropped. Side by side in one run, the two alternating; medians of
// five runs:
//   bulk from a sender process: 200,000 reports on one connection, the whole stream in as few
//            sends as the kernel takes, from a process of its own: wall time until the last entry
//            is in the model and until the program is idle again, and the CPU of all its threads,
//            against the receiver's wall time and CPU;
//   bulk:    200,000 reports on one connection in 64 KiB writes from a thread of this process,
//            from the first send until the last entry is in the model;
//   burst:   16 senders connecting at the same moment, one write per line, 100,000 reports in all,
//            from the moment they connect until the last entry is in the model, and how long the
//            slowest of them waited in connect();
//   latency: how late a UI-thread timer and events posted to the UI thread run while 250,000
//            reports flood into a list that holds 700,000 rows, the samples of forty runs pooled,
//            next to an idle stretch as long; once more with a filter and grouping on.
//   allow:   bulk and burst once more, with an allow-list of 64 networks (the one that matches
//            last) next to none, the two alternating.
//   overlap: the capture engine's assembler and list alone (no window), the bulk stream from a
//            sender process read and interpreted on one thread, next to a reading thread that
//            fills 1 MiB buffers while the interpreting thread works through the one before, and
//            the plain receiver: whether receiving and interpreting should overlap.
// It uses only what the window offers anyone (its address and port, its menu, its model, and its
// listener's allow-list).
#include "BenchSupport.h"
#include "GuiBenchSupport.h"
#include "LoopbackLoad.h"
#include "UiLateness.h"

#include "app/ErrorListModel.h"
#include "app/Main.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "platform/AllowList.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vellumark::TVellumarkForm;
using vellumark::bench::median;
using vellumark::bench::seconds;
using vellumark::bench::TUiLateness;
using namespace vellumark::bench; // the loopback load and the plain receiver

constexpr int kRuns = 5;
// A flood is listed in about 0.1 s, some 20 samples of each kind: the runs are enough for a p99
// below the largest sample.
constexpr int kLatencyRuns = 40;
constexpr int kRunTimeoutMs = 300'000;

bool g_failed = false;
// When set (the first argument), only the figures whose name holds it are measured.
vellumark::bench::TFigureFilter g_only;

void fail(const std::string& what) {
    std::printf("engine: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// A port that is free now, for the window to listen on.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Runs the Qt event loop until the model holds `rows` rows; the moment the rows were inserted.
std::optional<Clock::time_point> rowsArrive(TVellumarkForm& form, int rows, int timeoutMs) {
    vellumark::TErrorListModel& model = form.errorModel();
    if (model.rowCount() >= rows)
        return Clock::now();
    QEventLoop loop;
    std::optional<Clock::time_point> at;
    const auto inserted = QObject::connect(&model, &QAbstractItemModel::rowsInserted, &loop, [&] {
        if (!at && model.rowCount() >= rows) {
            at = Clock::now();
            loop.quit();
        }
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(inserted);
    return at;
}

// Runs the Qt event loop until the model has taken `entries` entries in (shown as rows or, with
// grouping on, counted in their groups); the moment it had.
std::optional<Clock::time_point> entriesArrive(TVellumarkForm& form, std::size_t entries, int timeoutMs) {
    vellumark::TErrorListModel& model = form.errorModel();
    if (model.shownRows().entryCount() >= entries)
        return Clock::now();
    QEventLoop loop;
    std::optional<Clock::time_point> at;
    const auto flushed = QObject::connect(&model, &vellumark::TErrorListModel::entriesFlushed, &loop,
                                          [&](std::size_t, std::size_t end) {
                                              if (!at && end >= entries) {
                                                  at = Clock::now();
                                                  loop.quit();
                                              }
                                          });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(flushed);
    return at;
}

void runEventsFor(int msToRun) {
    QEventLoop loop;
    QTimer::singleShot(msToRun, &loop, &QEventLoop::quit);
    loop.exec();
}

// Every report of the stream must be listed `copies` times: its number, from its message.
bool entriesIntact(const vellumark::TErrorList& list, const TStream& stream, int copies) {
    const std::size_t expected = static_cast<std::size_t>(stream.reports) * static_cast<std::size_t>(copies);
    if (list.count() != expected)
        return false;
    std::vector<int> seen(static_cast<std::size_t>(stream.reports), 0);
    constexpr std::string_view prefix = "Division by zero in report ";
    for (std::size_t i = 0; i < list.count(); ++i) {
        const std::string_view message = list.entry(i).ErrorMessage;
        if (!message.starts_with(prefix))
            return false;
        const std::size_t n = std::stoul(std::string(message.substr(prefix.size())));
        if (n >= seen.size())
            return false;
        ++seen[n];
    }
    return std::all_of(seen.begin(), seen.end(), [&](int n) { return n == copies; });
}

class TFigures {
public:
    TFigures(TVellumarkForm& form, std::uint16_t port) : m_form(form), m_port(port) {
        if (!m_plain.error().empty())
            fail(m_plain.error());
    }

    void throughput(const char* name, const TStream& stream, int connections, TWriteMode mode,
                    bool connectAtGate, const char* target);
    // The stream from a sender process in whole sends, the program next to the plain receiver:
    // wall time until the last entry is in the model and until the program is idle again, and the
    // CPU of all its threads by then (with each thread's share), against the receiver's wall time
    // and CPU until it has read the last byte.
    void fromSenderProcess(const char* name, const TStream& stream);
    // `finding`: with the filter "zero" (every row matches) and grouping on, through the window's
    // find bar and menu.
    void latency(bool finding);
    // The program with an allow-list of 64 networks next to the program without one.
    void allowListCost(const char* name, const TStream& stream, int connections, TWriteMode mode,
                       bool connectAtGate);

private:
    void newLog() {
        m_form.findChild<QAction*>(QStringLiteral("Newlog1"))->trigger();
        runEventsFor(20); // connections of the last run see their peers' close
    }
    std::optional<double> programRun(const TStream& stream, int connections, TWriteMode mode,
                                     bool connectAtGate, double& connectMs);
    std::optional<double> plainRun(const TStream& stream, int connections, TWriteMode mode,
                                   bool connectAtGate, double& connectMs);

    TVellumarkForm& m_form;
    std::uint16_t m_port;
    TPlainReceiver m_plain;
};

std::optional<double> TFigures::programRun(const TStream& stream, int connections, TWriteMode mode,
                                           bool connectAtGate, double& connectMs) {
    newLog();
    const int rows = stream.reports * stream.repeats * connections;
    TSenders senders(m_port, connections, stream, mode, connectAtGate);
    const Clock::time_point t0 = senders.start();
    const auto end = rowsArrive(m_form, rows, kRunTimeoutMs);
    if (!end) {
        fail("the program took too long: " + std::to_string(m_form.errorModel().rowCount()) + " of " +
             std::to_string(rows) + " rows");
        senders.abort();
        return std::nullopt;
    }
    senders.join();
    connectMs = senders.longestConnectMs();
    if (senders.failed()) {
        fail("a send to the program failed");
        return std::nullopt;
    }
    if (!entriesIntact(m_form.errorList(), stream, stream.repeats * connections)) {
        fail("entries lost or damaged");
        return std::nullopt;
    }
    return seconds(*end - t0);
}

std::optional<double> TFigures::plainRun(const TStream& stream, int connections, TWriteMode mode,
                                         bool connectAtGate, double& connectMs) {
    const TPlainRun run = timePlain(m_plain, stream, connections, mode, connectAtGate, kRunTimeoutMs);
    connectMs = run.longestConnectMs;
    if (!run.elapsed) {
        fail(run.error);
        return std::nullopt;
    }
    return seconds(*run.elapsed);
}

void TFigures::throughput(const char* name, const TStream& stream, int connections, TWriteMode mode,
                          bool connectAtGate, const char* target) {
    if (!g_only.wants(name))
        return;
    std::vector<double> program, plain, programConnect, plainConnect;
    for (int run = 0; run < kRuns; ++run) {
        double a = 0, b = 0;
        const auto p = programRun(stream, connections, mode, connectAtGate, a);
        const auto q = plainRun(stream, connections, mode, connectAtGate, b);
        if (!p || !q) {
            fail(std::string(name) + ": run " + std::to_string(run + 1) + " failed; no figure");
            return;
        }
        program.push_back(*p);
        plain.push_back(*q);
        programConnect.push_back(a);
        plainConnect.push_back(b);
    }
    const double p = median(program);
    const double q = median(plain);
    const double reports = static_cast<double>(stream.reports) * stream.repeats * connections;
    std::printf("engine: %s: program %.3f s (%.0f entries/s), plain receiver %.3f s; ratio %.2f (%s)\n", name,
                p, reports / p, q, p / q, target);
    std::printf("engine: %s: runs program", name);
    printRuns(program);
    std::printf(" s, plain");
    printRuns(plain);
    std::printf(" s\n");
    if (connectAtGate)
        std::printf(
            "engine: %s: longest connect wait, median of runs: program %.1f ms (max %.1f ms), plain %.1f ms "
            "(max %.1f ms) (target: none over 100 ms)\n",
            name, median(programConnect), *std::max_element(programConnect.begin(), programConnect.end()),
            median(plainConnect), *std::max_element(plainConnect.begin(), plainConnect.end()));
    std::fflush(stdout);
}

void TFigures::allowListCost(const char* name, const TStream& stream, int connections, TWriteMode mode,
                             bool connectAtGate) {
    if (!g_only.wants(name))
        return;
    std::string error;
    const vellumark::platform::TAllowList sixtyFour =
        *vellumark::platform::TAllowList::parse(sixtyFourNetworks(), error);
    std::vector<double> with, without;
    for (int run = 0; run < kRuns; ++run) {
        double connectMs = 0;
        m_form.listener().setAllowList({});
        const auto a = programRun(stream, connections, mode, connectAtGate, connectMs);
        m_form.listener().setAllowList(sixtyFour);
        const auto b = programRun(stream, connections, mode, connectAtGate, connectMs);
        m_form.listener().setAllowList({});
        if (!a || !b) {
            fail(std::string(name) + ": run " + std::to_string(run + 1) + " failed; no figure");
            return;
        }
        without.push_back(*a);
        with.push_back(*b);
    }
    const double p = median(with), q = median(without);
    std::printf("engine: %s: with an allow-list of 64 networks %.3f s, without %.3f s; ratio %.2f "
                "(target <= 1.05)\n",
                name, p, q, p / q);
    std::fflush(stdout);
}

void TFigures::fromSenderProcess(const char* name, const TStream& stream) {
    if (!g_only.wants(name))
        return;
    std::vector<double> last, idle, cpu, plain, plainCpu;
    std::vector<std::vector<std::pair<std::string, double>>> threads;
    const int rows = stream.reports * stream.repeats;
    for (int run = 0; run < kRuns; ++run) {
        newLog();
        TSenderProcess sender(m_port, stream);
        runEventsFor(20); // the connection is accepted
        if (!sender.connected()) {
            fail(std::string(name) + ": the sender process did not connect");
            return;
        }
        const auto threads0 = threadCpuByName();
        const double cpu0 = processCpuSeconds();
        const Clock::time_point t0 = sender.start();
        const auto end = rowsArrive(m_form, rows, kRunTimeoutMs);
        if (!end) {
            fail(std::string(name) + ": the program took too long");
            return;
        }
        const TIdle quiet = idleAfter(
            *end, [] { return processCpuSeconds(); }, [] { runEventsFor(2); });
        auto byThread = threadCpuByName();
        if (!sender.join() || !entriesIntact(m_form.errorList(), stream, stream.repeats)) {
            fail(std::string(name) + ": the sender failed, or entries were lost or damaged");
            return;
        }
        for (auto& [thread, seconds] : byThread)
            for (const auto& [before, secondsBefore] : threads0)
                if (before == thread)
                    seconds -= secondsBefore;
        threads.push_back(std::move(byThread));
        last.push_back(seconds(*end - t0));
        idle.push_back(seconds(quiet.at - t0));
        cpu.push_back(quiet.cpuSeconds - cpu0);

        const TPlainRun reference = timePlainFromProcess(m_plain, stream, kRunTimeoutMs);
        if (!reference.elapsed) {
            fail(std::string(name) + ": " + reference.error);
            return;
        }
        plain.push_back(seconds(*reference.elapsed));
        plainCpu.push_back(reference.cpuSeconds);
    }
    const double drain = median(plain), drainCpu = median(plainCpu);
    std::printf(
        "engine: %s: program until the last entry %.3f s, until idle %.3f s, CPU of all threads %.3f s; "
        "plain receiver %.3f s, CPU %.3f s; ratio wall until idle %.2f (target <= 1.3), until the last "
        "entry %.2f, CPU %.1f (target <= 5)\n",
        name, median(last), median(idle), median(cpu), drain, drainCpu, median(idle) / drain,
        median(last) / drain, drainCpu > 0 ? median(cpu) / drainCpu : 0.0);
    // The first run's list memory comes fresh from the kernel; the later runs reuse what a New log
    // gave back.
    std::printf("engine: %s: the first run (the list's memory fresh from the kernel): until idle %.3f s, "
                "CPU of all threads %.3f s; plain receiver %.3f s\n",
                name, idle.front(), cpu.front(), plain.front());
    std::printf("engine: %s: CPU by thread, median of runs:", name);
    for (const auto& [thread, unused] : threads.front()) {
        std::vector<double> values;
        for (const auto& run : threads)
            for (const auto& [t, secondsOfRun] : run)
                if (t == thread)
                    values.push_back(secondsOfRun);
        if (median(values) >= 0.0005)
            std::printf(" %s %.3f s;", thread.c_str(), median(values));
    }
    std::printf("\nengine: %s: runs until idle", name);
    printRuns(idle);
    std::printf(" s, CPU");
    printRuns(cpu);
    std::printf(" s; plain");
    printRuns(plain);
    std::printf(" s, CPU");
    printRuns(plainCpu, 4);
    std::printf(" s\n");
    std::fflush(stdout);
}

void TFigures::latency(bool finding) {
    const char* name = finding ? "latency, filtered and grouped" : "latency";
    if (!g_only.wants(name))
        return;
    constexpr int kBlock = 10'000;
    constexpr int kHeld = 700'000;
    constexpr int kFlood = 250'000;
    const auto block = makeStream(kBlock, kHeld / kBlock);
    const auto flood = makeStream(kBlock, kFlood / kBlock);
    if (finding) {
        m_form.findChild<QAction*>(QStringLiteral("Find1"))->trigger();
        QTest::keyClicks(m_form.filterEdit(), QStringLiteral("zero"));
        m_form.findChild<QAction*>(QStringLiteral("Groupidenticalreports1"))->trigger();
        runEventsFor(20);
    }
    // Every sample of every run, pooled, so that the p99 is not just the largest of a run; the idle
    // stretch after each flood, as long as it and with the list as full, is the reference.
    std::vector<double> timerFlood, postFlood, timerIdle, postIdle, floodSeconds;
    const auto pool = [](std::vector<double>& all, const std::vector<double>& run) {
        all.insert(all.end(), run.begin(), run.end());
    };
    for (int run = 0; run < kLatencyRuns; ++run) {
        newLog();
        {
            TSenders fill(m_port, 1, *block, TWriteMode::Chunks, false);
            fill.start();
            if (!entriesArrive(m_form, kHeld, kRunTimeoutMs)) {
                fail(std::string(name) + ": the list was not filled in time");
                return;
            }
        }
        runEventsFor(200); // the fill's last paint and close
        if (finding &&
            (!m_form.errorModel().shownRows().grouped() || m_form.errorModel().rowCount() != kBlock)) {
            fail(std::string(name) + ": the list is not filtered and grouped");
            return;
        }
        TUiLateness lateness;
        lateness.start();
        TSenders senders(m_port, 1, *flood, TWriteMode::Chunks, false);
        const auto t0 = senders.start();
        const auto end = entriesArrive(m_form, kHeld + kFlood, kRunTimeoutMs);
        lateness.stop();
        if (!end) {
            fail(std::string(name) + ": the flood was not listed in time");
            senders.abort();
            return;
        }
        senders.join();
        floodSeconds.push_back(seconds(*end - t0));
        pool(timerFlood, lateness.timerLate());
        pool(postFlood, lateness.postLate());
        runEventsFor(200); // the flood's last paint and close
        lateness.start();
        runEventsFor(static_cast<int>(ms(*end - t0)));
        lateness.stop();
        pool(timerIdle, lateness.timerLate());
        pool(postIdle, lateness.postLate());
    }
    const auto ratio = [](double flooded, double idle) { return idle > 0 ? flooded / idle : 0.0; };
    std::printf("engine: UI %s while 250000 reports flood into 700000 rows (%d runs pooled): timer late p99 "
                "%.1f ms, max %.1f ms (%zu ticks); posted events late p99 %.1f ms, max %.1f ms (%zu events); "
                "flood listed in %.3f s (median; %.3f to %.3f) (target p99 <= 30 ms, max <= 100 ms)\n",
                name, kLatencyRuns, TUiLateness::p99(timerFlood), TUiLateness::max(timerFlood),
                timerFlood.size(), TUiLateness::p99(postFlood), TUiLateness::max(postFlood), postFlood.size(),
                median(floodSeconds), *std::min_element(floodSeconds.begin(), floodSeconds.end()),
                *std::max_element(floodSeconds.begin(), floodSeconds.end()));
    std::printf("engine: UI %s, idle stretches as long with the list as full (the reference): timer late p99 "
                "%.2f ms, max %.2f ms (%zu ticks); posted events late p99 %.2f ms, max %.2f ms (%zu events); "
                "p99 ratio flood / idle: timer %.1f, posted events %.1f\n",
                name, TUiLateness::p99(timerIdle), TUiLateness::max(timerIdle), timerIdle.size(),
                TUiLateness::p99(postIdle), TUiLateness::max(postIdle), postIdle.size(),
                ratio(TUiLateness::p99(timerFlood), TUiLateness::p99(timerIdle)),
                ratio(TUiLateness::p99(postFlood), TUiLateness::p99(postIdle)));
    std::fflush(stdout);
    newLog();
    if (finding) {
        m_form.findChild<QAction*>(QStringLiteral("Groupidenticalreports1"))->trigger();
        m_form.filterEdit()->clear();
        runEventsFor(20);
    }
}

// One run of the engine alone on a connection from a sender process: wall time from the start
// until every byte is interpreted, and the CPU of every thread of this process by then.
struct TEngineRun {
    double seconds = 0;
    double cpuSeconds = 0;
};

// `reader`: a thread of its own reads into buffers that this thread interprets in order.
std::optional<TEngineRun> engineAlone(vellumark::TErrorList& list, const TStream& stream, bool reader) {
    constexpr std::size_t kBuffer = std::size_t(1) << 20;
    constexpr std::size_t kBuffers = 4;
    list.clear();
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(server, 1) != 0 || ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (server >= 0)
            ::close(server);
        return std::nullopt;
    }
    TSenderProcess sender(ntohs(addr.sin_port), stream);
    const int fd = sender.connected() ? ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    ::close(server);
    if (fd < 0)
        return std::nullopt;
    vellumark::TTraceConnection connection(list);
    std::optional<TEngineRun> run;
    const double cpu0 = processCpuSeconds();
    const Clock::time_point t0 = sender.start();
    bool ok = true;
    if (!reader) {
        std::vector<char> buffer(kBuffer);
        for (ssize_t k; (k = ::recv(fd, buffer.data(), buffer.size(), 0)) != 0;) {
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0) {
                ok = false;
                break;
            }
            connection.feed(std::string_view(buffer.data(), static_cast<std::size_t>(k)));
        }
    } else {
        std::vector<std::vector<char>> buffers(kBuffers, std::vector<char>(kBuffer));
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::pair<std::size_t, std::size_t>> filled; // buffer, bytes; 0 bytes: the end
        std::deque<std::size_t> free;
        for (std::size_t i = 0; i < kBuffers; ++i)
            free.push_back(i);
        std::thread reading([&] {
            for (;;) {
                std::size_t i = 0;
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return !free.empty(); });
                    i = free.front();
                    free.pop_front();
                }
                ssize_t k;
                while ((k = ::recv(fd, buffers[i].data(), kBuffer, 0)) < 0 && errno == EINTR) {
                }
                {
                    const std::lock_guard lock(mutex);
                    filled.emplace_back(i, k > 0 ? static_cast<std::size_t>(k) : 0);
                }
                changed.notify_all();
                if (k <= 0)
                    return;
            }
        });
        for (;;) {
            std::pair<std::size_t, std::size_t> next;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !filled.empty(); });
                next = filled.front();
                filled.pop_front();
            }
            if (next.second == 0)
                break;
            connection.feed(std::string_view(buffers[next.first].data(), next.second));
            {
                const std::lock_guard lock(mutex);
                free.push_back(next.first);
            }
            changed.notify_all();
        }
        reading.join();
    }
    connection.close();
    const Clock::time_point end = Clock::now();
    const double cpu = processCpuSeconds() - cpu0;
    ::close(fd);
    if (ok && sender.join() && list.count() == static_cast<std::size_t>(stream.reports) * stream.repeats)
        run = TEngineRun{seconds(end - t0), cpu};
    return run;
}

void overlap(const TStream& stream) {
    const char* name = "overlap: the engine alone, 200000 reports from a sender process";
    if (!g_only.wants(name))
        return;
    TPlainReceiver plain;
    vellumark::TErrorList list(vellumark::TErrorList::TMemory::Reserved);
    std::vector<double> oneWall, oneCpu, twoWall, twoCpu, drainWall, drainCpu;
    for (int run = 0; run < kRuns + 1; ++run) {
        const auto one = engineAlone(list, stream, false);
        const auto two = engineAlone(list, stream, true);
        const TPlainRun reference = timePlainFromProcess(plain, stream, kRunTimeoutMs);
        if (!one || !two || !reference.elapsed) {
            fail(std::string(name) + ": a run failed");
            return;
        }
        if (run == 0)
            continue; // the list's memory fresh from the kernel: the same cost either way
        oneWall.push_back(one->seconds);
        oneCpu.push_back(one->cpuSeconds);
        twoWall.push_back(two->seconds);
        twoCpu.push_back(two->cpuSeconds);
        drainWall.push_back(seconds(*reference.elapsed));
        drainCpu.push_back(reference.cpuSeconds);
    }
    const double drain = median(drainWall), drainC = median(drainCpu);
    std::printf("engine: %s: one thread %.3f s, CPU %.3f s; a reading thread beside it %.3f s, CPU %.3f s; "
                "plain receiver %.3f s, CPU %.3f s; wall to the receiver: one thread %.2f, two %.2f; CPU "
                "to the receiver: one thread %.1f, two %.1f\n",
                name, median(oneWall), median(oneCpu), median(twoWall), median(twoCpu), drain, drainC,
                median(oneWall) / drain, median(twoWall) / drain, drainC > 0 ? median(oneCpu) / drainC : 0.0,
                drainC > 0 ? median(twoCpu) / drainC : 0.0);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto sent = vellumark::bench::senderProcessMain(argc, argv))
        return *sent;
    vellumark::bench::TGuiBenchApplication application("engine", argc, argv);
    std::vector<QString>& boxes = application.boxes;
    g_only = vellumark::bench::TFigureFilter(argc, argv);

    const std::uint16_t port = freePort();
    auto form = std::make_unique<TVellumarkForm>("127.0.0.1", port);
    form->resize(1000, 600);
    form->show();
    form->findChild<QAction*>(QStringLiteral("Listen1"))->trigger();
    runEventsFor(200); // shown and painted once
    if (port == 0 || !boxes.empty()) {
        fail("the window does not listen" +
             (boxes.empty() ? std::string() : ": " + boxes.front().toStdString()));
        return 1;
    }

    {
        TFigures figures(*form, port);
        const auto bulk = makeStream(200'000);
        const auto sixteenth = makeStream(100'000 / 16);
        figures.fromSenderProcess("bulk: 200000 reports from a sender process, whole sends", *bulk);
        overlap(*bulk);
        figures.throughput("bulk: 200000 reports on 1 connection, 64 KiB writes", *bulk, 1,
                           TWriteMode::Chunks, false, "target <= 1.5");
        figures.throughput("burst: 16 senders at once, one write per line, 100000 reports", *sixteenth, 16,
                           TWriteMode::PerLine, true, "target <= 1.2");
        figures.latency(false);
        figures.latency(true);
        figures.allowListCost("allow: bulk, 200000 reports on 1 connection", *bulk, 1, TWriteMode::Chunks,
                              false);
        figures.allowListCost("allow: burst, 16 senders at once, 100000 reports", *sixteenth, 16,
                              TWriteMode::PerLine, true);
    }
    if (!boxes.empty())
        fail(std::to_string(boxes.size()) + " error boxes, the first: " + boxes.front().toStdString());
    form.reset();
    return g_failed ? 1 : 0;
}
