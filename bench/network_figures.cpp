// The real window's listener under hostile and heavy peers, in one process on the offscreen
// platform: 1,000 connections at once, a peer that sends 1 GiB of random bytes, one that sends a
// byte every 2 ms, peers that reset their connection mid-report, and more connections than the
// process may have descriptors. Prints the figures (connections held, bytes taken, CPU while
// descriptors were exhausted, memory) and checks that every report of the well-behaved peers
// arrived intact. Every loop is bounded in count and time.
#include "BenchSupport.h"
#include "ReportStream.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/Main.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vellumark::bench::residentBytes;
using vellumark::bench::seconds;

using Clock = std::chrono::steady_clock;
using vellumark::TVellumarkForm;

bool g_failed = false;

void fail(const std::string& what) {
    std::printf("network: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

double mib(double bytes) {
    return bytes / (1 << 20);
}

double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop, sleeping in it between events, until pred holds (tested every 2 ms and
// after every event batch); false after timeoutMs. It never spins: the CPU figures are the
// program's.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    if (pred())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
    poll.start();
    loop.exec();
    return pred();
}

void spin(int ms) {
    waitUntil([] { return false; }, ms);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A blocking connect; -1 on failure.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until a non-blocking connect has finished; false on failure or after timeoutMs.
bool connected(int fd, int timeoutMs) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool sendAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                pollfd pf{fd, POLLOUT, 0};
                if (::poll(&pf, 1, 10'000) != 1)
                    return false;
                continue;
            }
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool sendAll(int fd, std::string_view s) {
    return sendAll(fd, s.data(), s.size());
}

// Reports cut into their lines (each with its LF), numbered by the stream generator, so that each
// report's message is unique within one set.
struct Reports {
    std::string bytes;
    std::vector<std::vector<std::string_view>> lines; // per report
};

Reports makeReports(int count) {
    Reports r;
    r.bytes = vellumark::bench::makeReportStream(count);
    std::string_view rest(r.bytes);
    const std::string_view start = ") start:";
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::size_t n = lf == std::string_view::npos ? rest.size() : lf + 1;
        const std::string_view line = rest.substr(0, n);
        if (line.find(start) != std::string_view::npos)
            r.lines.emplace_back();
        r.lines.back().push_back(line);
        rest.remove_prefix(n);
    }
    return r;
}

std::string reportBytes(const Reports& r, std::size_t i) {
    std::string s;
    for (std::string_view line : r.lines[i])
        s += line;
    return s;
}

// The entries from index `from` on must be exactly the given reports, each once and each equal to
// what the core makes of it alone, in any order.
bool entriesAre(const vellumark::TErrorList& list, std::size_t from, const Reports& r, std::size_t first,
                std::size_t count) {
    vellumark::TErrorList reference;
    for (std::size_t i = first; i < first + count; ++i) {
        vellumark::TTraceConnection conn(reference);
        conn.feed(reportBytes(r, i));
        conn.close();
    }
    if (reference.count() != count || list.count() - from != count)
        return false;
    std::unordered_map<std::string_view, std::size_t> byMessage;
    for (std::size_t i = 0; i < count; ++i)
        byMessage.emplace(reference.entry(i).ErrorMessage, i);
    std::vector<bool> seen(count, false);
    for (std::size_t i = from; i < list.count(); ++i) {
        const vellumark::TErrorEntryView e = list.entry(i);
        const auto it = byMessage.find(e.ErrorMessage);
        if (it == byMessage.end() || seen[it->second])
            return false;
        const vellumark::TErrorEntryView x = reference.entry(it->second);
        if (e.DateTime != x.DateTime || e.FileName != x.FileName || e.LineNumber != x.LineNumber ||
            e.ErrorType != x.ErrorType || e.CallStack != x.CallStack)
            return false;
        seen[it->second] = true;
    }
    return true;
}

// How late a 5 ms timer fires on the UI thread: how responsive the window stays.
class LatencyMonitor {
public:
    LatencyMonitor() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            m_lateMs.push_back(std::max(0.0, seconds(now - m_last) * 1000 - kIntervalMs));
            m_last = now;
        });
    }
    void start() {
        m_lateMs.clear();
        m_last = Clock::now();
        m_timer.start();
    }
    std::string stop() {
        m_timer.stop();
        if (m_lateMs.empty())
            return "no timer ticks";
        std::sort(m_lateMs.begin(), m_lateMs.end());
        const double p99 = m_lateMs[std::min(m_lateMs.size() - 1, m_lateMs.size() * 99 / 100)];
        char text[160];
        std::snprintf(text, sizeof text, "UI timer lateness p99 %.1f ms, max %.1f ms (%zu ticks of 5 ms)",
                      p99, m_lateMs.back(), m_lateMs.size());
        return text;
    }

private:
    static constexpr int kIntervalMs = 5;
    QTimer m_timer;
    Clock::time_point m_last;
    std::vector<double> m_lateMs;
};

class Figures {
public:
    Figures(TVellumarkForm& form, std::vector<QString>& boxes)
        : m_form(form), m_socket(form.listener()), m_boxes(boxes), m_port(m_socket.localPort()),
          m_reports(makeReports(2000)) {}

    void manyConnections(bool burst);
    void flood(std::uint64_t bytes, bool lineFeeds);
    void slowPeer();
    void resets();
    void exhaustedDescriptors();

private:
    bool idle() {
        if (!waitUntil([&] { return m_socket.connectionCount() == 0; }, 30'000)) {
            fail("connections of an earlier phase still open");
            return false;
        }
        m_form.Newlog1Click();
        m_boxes.clear();
        return true;
    }
    std::string boxSummary() const {
        if (m_boxes.empty())
            return "no error box";
        std::unordered_map<std::string, int> texts;
        for (const QString& b : m_boxes)
            ++texts[b.toStdString()];
        std::string s = std::to_string(m_boxes.size()) + " error boxes (";
        bool first = true;
        for (const auto& [text, n] : texts) {
            s += (first ? "" : "; ") + std::to_string(n) + " x \"" + text + "\"";
            first = false;
        }
        return s + ")";
    }

    TVellumarkForm& m_form;
    vellumark::TListenerThread& m_socket;
    std::vector<QString>& m_boxes;
    std::uint16_t m_port;
    Reports m_reports;
    LatencyMonitor m_latency;
};

// 1,000 connections opened by one client thread with non-blocking connects: in one burst (SYNs
// that a full listen backlog refuses are retried after 1 s, 3 s, 7 s, ...: how many are held
// after `burstMs` is the figure), or paced 1 ms apart, then all held at once, one
// report on each with the lines of all connections interleaved, and all closed.
void Figures::manyConnections(bool burst) {
    constexpr int kConnections = 1000;
    constexpr int kBurstMs = 15'000;
    if (!idle())
        return;
    const long rssBefore = residentBytes();
    std::atomic<int> phase{0}; // 1: connects finished on the client side, 2: send, 3: close
    std::atomic<bool> clientFailed{false};
    const auto t0 = Clock::now();
    std::thread client([&] {
        std::vector<int> fds;
        for (int i = 0; i < kConnections && phase.load() < 3; ++i) {
            if (!burst)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in addr = loopback(m_port);
            if (fd < 0 || (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                           errno != EINPROGRESS)) {
                clientFailed = true;
                if (fd >= 0)
                    ::close(fd);
                break;
            }
            fds.push_back(fd);
        }
        if (!burst) {
            for (int fd : fds)
                if (!connected(fd, 60'000))
                    clientFailed = true;
            phase = 1;
            phase.notify_all();
            for (int v = phase.load(); v < 2; v = phase.load())
                phase.wait(v);
            for (std::size_t line = 0; line < m_reports.lines[0].size() && phase.load() == 2; ++line)
                for (std::size_t i = 0; i < fds.size(); ++i)
                    if (!sendAll(fds[i], m_reports.lines[i][line]))
                        clientFailed = true;
        }
        for (int v = phase.load(); v < 3; v = phase.load())
            phase.wait(v);
        for (int fd : fds)
            ::close(fd);
    });
    m_latency.start();
    const bool held =
        waitUntil([&] { return m_socket.connectionCount() >= kConnections; }, burst ? kBurstMs : 120'000);
    const double heldAfter = seconds(Clock::now() - t0);
    const std::size_t count = m_socket.connectionCount();
    const long rssHeld = residentBytes();
    bool arrived = false;
    if (!burst) {
        waitUntil([&] { return phase.load() >= 1; }, 60'000);
        phase = 2;
        phase.notify_all();
        arrived = waitUntil([&] { return m_form.errorModel().rowCount() >= kConnections; }, 60'000);
    }
    const std::string latency = m_latency.stop();
    phase = 3;
    phase.notify_all();
    // The client may still wait in connects; keep the UI thread serving until it has closed all.
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        client.join();
        joined = true;
    });
    waitUntil([&] { return joined.load(); }, 120'000);
    joiner.join();
    const bool closed = waitUntil([&] { return m_socket.connectionCount() == 0; }, 60'000);
    if (burst) {
        std::printf(
            "network: %d connects in one burst: %zu connections held after %.1f s (SYNs that a full listen "
            "backlog refuses are retried after 1 s, 3 s, 7 s, ...); all closed again: %s; %s; %s\n",
            kConnections, count, heldAfter, closed ? "yes" : "NO", latency.c_str(), boxSummary().c_str());
        std::fflush(stdout);
        if (!closed)
            fail("burst of connections: not all closed");
        return;
    }
    const bool intact = arrived && entriesAre(m_form.errorList(), 0, m_reports, 0, kConnections);
    std::printf(
        "network: %d connections opened 1 ms apart: %zu held at once after %.2f s, resident memory +%.1f MiB "
        "while held (%.0f bytes per connection); one report on each, lines interleaved across all: %zu "
        "entries, %s; all closed again: %s; %s; %s\n",
        kConnections, count, heldAfter, mib(static_cast<double>(rssHeld - rssBefore)),
        static_cast<double>(rssHeld - rssBefore) / kConnections, m_form.errorList().count(),
        intact ? "all intact" : "LOST OR DAMAGED", closed ? "yes" : "NO", latency.c_str(),
        boxSummary().c_str());
    std::fflush(stdout);
    if (!held || clientFailed || !intact || !closed)
        fail("1,000 connections: held " + std::to_string(count) + ", client failure " +
             std::to_string(clientFailed.load()) + ", intact " + std::to_string(intact));
}

// One peer sends `bytes` of random bytes (with or without line feeds) as fast as it can; a
// well-behaved peer sends reports, one line per write, at the same time.
void Figures::flood(std::uint64_t bytes, bool lineFeeds) {
    if (!idle())
        return;
    const long rssBefore = residentBytes();
    const int floodFd = connectTo(m_port);
    const int goodFd = floodFd < 0 ? -1 : connectTo(m_port);
    if (goodFd < 0 || !waitUntil([&] { return m_socket.connectionCount() == 2; }, 10'000)) {
        fail("flood: cannot connect");
        if (floodFd >= 0)
            ::close(floodFd);
        if (goodFd >= 0)
            ::close(goodFd);
        return;
    }

    std::atomic<bool> floodFailed{false}, stopGood{false};
    std::atomic<int> goodSent{0};
    const auto t0 = Clock::now();
    std::thread flooder([&] {
        std::vector<char> block(256 * 1024);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t sent = 0; sent < bytes;) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            if (!lineFeeds)
                std::replace(block.begin(), block.end(), '\n', 'x');
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - sent));
            if (!sendAll(floodFd, block.data(), n)) {
                floodFailed = true;
                break;
            }
            sent += n;
        }
        ::shutdown(floodFd, SHUT_WR);
    });
    std::thread good([&] {
        // Reports until the flood has been taken (at most all of the set), 2 ms apart.
        for (std::size_t i = 0; i < m_reports.lines.size() && !stopGood.load(); ++i) {
            for (std::string_view line : m_reports.lines[i])
                if (!sendAll(goodFd, line))
                    return;
            ++goodSent;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::size_t largestTail = 0, assemblers = 0;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        largestTail = std::max(largestTail, m_form.largestTail());
        assemblers = std::max(assemblers, m_form.assemblerCount());
    });
    sampler.start(2);
    m_latency.start();
    // The flood's connection is gone when only the well-behaved one is left.
    const bool taken = waitUntil([&] { return m_socket.connectionCount() <= 1; }, 120'000);
    const double elapsed = seconds(Clock::now() - t0);
    const std::string latency = m_latency.stop();
    sampler.stop();
    stopGood = true;
    good.join();
    ::shutdown(goodFd, SHUT_WR);
    flooder.join();
    const std::size_t goodCount = static_cast<std::size_t>(goodSent.load());
    waitUntil([&] { return m_socket.connectionCount() == 0; }, 30'000);
    const long rssAfter = residentBytes();
    ::close(floodFd);
    ::close(goodFd);

    // Entries of the well-behaved peer are the numbered reports; any other entry came from noise.
    std::size_t noise = 0;
    const vellumark::TErrorList& list = m_form.errorList();
    std::vector<std::size_t> goodIndex;
    for (std::size_t i = 0; i < list.count(); ++i) {
        if (list.entry(i).ErrorMessage.rfind("Division by zero in report ", 0) == 0)
            goodIndex.push_back(i);
        else
            ++noise;
    }
    // The good entries, moved to a list of their own, must be exactly the reports sent.
    vellumark::TErrorList goodList;
    for (std::size_t i : goodIndex)
        goodList.finish(list.entry(i).toDetails());
    const bool intact = entriesAre(goodList, 0, m_reports, 0, goodCount);
    m_form.Newlog1Click();
    const long rssNewLog = residentBytes();

    const double rate = mib(static_cast<double>(bytes)) / elapsed;
    std::printf(
        "network: %.0f MiB of random bytes%s on one connection: taken in %.2f s = %.0f MiB/s; longest "
        "unfinished line kept %zu bytes (bound %zu); %zu entries made of the noise; a well-behaved peer "
        "alongside: %zu reports, %s; resident memory %.1f MiB before, %.1f MiB after, %.1f MiB after New "
        "log; %s; %s\n",
        mib(static_cast<double>(bytes)), lineFeeds ? "" : " without a line feed", elapsed, rate, largestTail,
        vellumark::kMaxLineLength, noise, goodCount, intact ? "all intact" : "LOST OR DAMAGED",
        mib(static_cast<double>(rssBefore)), mib(static_cast<double>(rssAfter)),
        mib(static_cast<double>(rssNewLog)), latency.c_str(), boxSummary().c_str());
    std::fflush(stdout);
    if (!taken || floodFailed || !intact || largestTail > vellumark::kMaxLineLength)
        fail("flood: taken " + std::to_string(taken) + ", send failure " +
             std::to_string(floodFailed.load()) + ", intact " + std::to_string(intact) + ", tail " +
             std::to_string(largestTail));
}

// One byte every 2 ms: the CPU this costs and the reports arriving whole.
void Figures::slowPeer() {
    constexpr int kReports = 3;
    if (!idle())
        return;
    const int fd = connectTo(m_port);
    if (fd < 0 || !waitUntil([&] { return m_socket.connectionCount() == 1; }, 10'000)) {
        fail("slow peer: cannot connect");
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::string bytes;
    for (int i = 0; i < kReports; ++i)
        bytes += reportBytes(m_reports, static_cast<std::size_t>(i));
    std::atomic<bool> done{false}, sendFailed{false};
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const double ui0 = cpuSeconds(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    std::thread peer([&] {
        for (char c : bytes) {
            if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
                sendFailed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        done = true;
    });
    m_latency.start();
    const bool arrived =
        waitUntil([&] { return done.load() && m_form.errorModel().rowCount() >= kReports; }, 60'000);
    const std::string latency = m_latency.stop();
    const double wall = seconds(Clock::now() - t0);
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    const double ui = cpuSeconds(RUSAGE_THREAD) - ui0;
    peer.join();
    ::close(fd);
    const bool intact = arrived && entriesAre(m_form.errorList(), 0, m_reports, 0, kReports);
    std::printf(
        "network: one byte every 2 ms (%zu bytes, %d reports) for %.1f s: CPU %.1f%% of one core for the "
        "process (sender included), %.1f%% for the UI thread; %s; %s; %s\n",
        bytes.size(), kReports, wall, 100 * cpu / wall, 100 * ui / wall,
        intact ? "all reports intact" : "REPORTS LOST OR DAMAGED", latency.c_str(), boxSummary().c_str());
    std::fflush(stdout);
    if (!arrived || sendFailed || !intact)
        fail("slow peer");
}

// Peers that send half a report and reset the connection (SO_LINGER 0), while well-behaved peers
// send whole reports on connections of their own, the lines of all of them interleaved.
void Figures::resets() {
    constexpr int kResetPeers = 200;
    constexpr int kGoodPeers = 10;
    constexpr int kReportsEach = 20;
    if (!idle())
        return;
    std::atomic<bool> failed{false}, resetsDone{false}, goodsDone{false};
    const auto t0 = Clock::now();
    std::thread resetter([&] {
        for (int i = 0; i < kResetPeers; ++i) {
            // A little apart, so that the backlog of 5 rarely overflows (a refused SYN costs 1 s).
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int fd = connectTo(m_port);
            if (fd < 0) {
                failed = true;
                break;
            }
            // The first four lines (start, message, location, frames) of a report numbered past the
            // good ones, so an entry made of it would be seen.
            const auto& lines = m_reports.lines[kGoodPeers * kReportsEach + static_cast<std::size_t>(i)];
            for (std::size_t l = 0; l < 4; ++l)
                sendAll(fd, lines[l]);
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            ::close(fd);
        }
        resetsDone = true;
    });
    std::thread goods([&] {
        std::vector<int> fds;
        for (int i = 0; i < kGoodPeers; ++i) {
            const int fd = connectTo(m_port);
            if (fd < 0) {
                failed = true;
                break;
            }
            fds.push_back(fd);
        }
        for (int r = 0; r < kReportsEach; ++r)
            for (std::size_t line = 0; line < m_reports.lines[0].size(); ++line)
                for (std::size_t p = 0; p < fds.size(); ++p)
                    sendAll(fds[p], m_reports.lines[p * kReportsEach + static_cast<std::size_t>(r)][line]);
        for (int fd : fds)
            ::close(fd);
        goodsDone = true;
    });
    m_latency.start();
    // The UI thread keeps accepting and reading while the peers run.
    waitUntil([&] { return resetsDone.load() && goodsDone.load(); }, 120'000);
    resetter.join();
    goods.join();
    const bool settled = waitUntil(
        [&] {
            return m_socket.connectionCount() == 0 &&
                   m_form.errorModel().rowCount() >= kGoodPeers * kReportsEach;
        },
        60'000);
    spin(200); // anything late would show now
    const std::string latency = m_latency.stop();
    const double elapsed = seconds(Clock::now() - t0);
    const bool intact = entriesAre(m_form.errorList(), 0, m_reports, 0, kGoodPeers * kReportsEach);
    std::printf(
        "network: %d peers reset their connection mid-report while %d peers sent %d reports each (%.2f s): "
        "%zu entries, %s, none from a reset peer; %zu connections left open, %zu line assemblers left; "
        "%s; %s\n",
        kResetPeers, kGoodPeers, kReportsEach, elapsed, m_form.errorList().count(),
        intact ? "all intact" : "LOST OR DAMAGED", m_socket.connectionCount(), m_form.assemblerCount(),
        latency.c_str(), boxSummary().c_str());
    std::fflush(stdout);
    if (!settled || failed || !intact || m_form.assemblerCount() != 0)
        fail("resets");
}

// RLIMIT_NOFILE lowered so that the listener runs out of descriptors after a few connections; the
// CPU used while a connection waits that cannot be accepted, then descriptors freed again.
void Figures::exhaustedDescriptors() {
    constexpr int kHogs = 64;
    constexpr int kGood = 10;
    constexpr int kReportsEach = 5;
    constexpr int kExhaustedMs = 2000;
    if (!idle())
        return;

    // A baseline: the idle window for the same time.
    const double idle0 = cpuSeconds(RUSAGE_SELF), idleUi0 = cpuSeconds(RUSAGE_THREAD);
    const auto i0 = Clock::now();
    spin(kExhaustedMs);
    const double idleWall = seconds(Clock::now() - i0);
    const double idleCpu = (cpuSeconds(RUSAGE_SELF) - idle0) / idleWall;
    const double idleUi = (cpuSeconds(RUSAGE_THREAD) - idleUi0) / idleWall;

    // Every client socket exists before the limit is lowered.
    std::vector<int> hogs, goods;
    for (int i = 0; i < kHogs; ++i)
        hogs.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    for (int i = 0; i < kGood; ++i)
        goods.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (std::count(hogs.begin(), hogs.end(), -1) + std::count(goods.begin(), goods.end(), -1) > 0) {
        fail("descriptors: cannot make the client sockets");
        return;
    }
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(next + 4); // a few for the listener, the rest is taken
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) {
        fail(std::string("setrlimit: ") + std::strerror(errno));
        return;
    }

    // Hogs connect one by one and stay silent until accepting pauses.
    const sockaddr_in addr = loopback(m_port);
    int hogsConnected = 0;
    while (!m_socket.acceptPaused() && hogsConnected < kHogs) {
        const std::size_t before = m_socket.connectionCount();
        ::connect(hogs[static_cast<std::size_t>(hogsConnected)], reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr);
        ++hogsConnected;
        waitUntil([&] { return m_socket.connectionCount() > before || m_socket.acceptPaused(); }, 5'000);
    }
    const std::size_t accepted = m_socket.connectionCount();
    if (!m_socket.acceptPaused()) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        for (int fd : hogs)
            ::close(fd);
        for (int fd : goods)
            ::close(fd);
        fail("descriptors: accepting never paused");
        return;
    }

    // The well-behaved peers connect (some wait in the backlog, the rest retry their SYN) and send
    // their reports, which wait in the kernel until they are accepted.
    std::atomic<int> goodDone{0};
    std::atomic<bool> goodFailed{false};
    std::thread goodThread([&] {
        for (int fd : goods)
            ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        for (std::size_t p = 0; p < goods.size(); ++p) {
            if (!connected(goods[p], 60'000)) {
                goodFailed = true;
                continue;
            }
            for (int r = 0; r < kReportsEach; ++r)
                for (std::string_view line : m_reports.lines[p * kReportsEach + static_cast<std::size_t>(r)])
                    if (!sendAll(goods[p], line))
                        goodFailed = true;
            ::shutdown(goods[p], SHUT_WR);
            ++goodDone;
        }
    });

    // Exhausted: accepting stays paused, and the CPU it costs is measured.
    m_latency.start();
    const double cpu0 = cpuSeconds(RUSAGE_SELF), ui0 = cpuSeconds(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    bool stayedPaused = true;
    waitUntil(
        [&] {
            stayedPaused = stayedPaused && m_socket.acceptPaused();
            return Clock::now() - t0 >= std::chrono::milliseconds(kExhaustedMs);
        },
        kExhaustedMs + 1000);
    const double wall = seconds(Clock::now() - t0);
    const double cpu = (cpuSeconds(RUSAGE_SELF) - cpu0) / wall;
    const double ui = (cpuSeconds(RUSAGE_THREAD) - ui0) / wall;
    const std::string latency = m_latency.stop();
    const std::size_t entriesWhileExhausted = m_form.errorList().count();

    // Descriptors free up: the hogs go away.
    const auto freed = Clock::now();
    for (int fd : hogs)
        ::close(fd);
    const bool resumed = waitUntil([&] { return !m_socket.acceptPaused(); }, 30'000);
    const double resumedAfter = seconds(Clock::now() - freed);
    const bool arrived = waitUntil(
        [&] { return goodDone.load() == kGood && m_form.errorModel().rowCount() >= kGood * kReportsEach; },
        90'000);
    const double arrivedAfter = seconds(Clock::now() - freed);
    goodThread.join();
    for (int fd : goods)
        ::close(fd);
    waitUntil([&] { return m_socket.connectionCount() == 0; }, 30'000);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const bool intact = arrived && entriesAre(m_form.errorList(), 0, m_reports, 0, kGood * kReportsEach);

    std::printf(
        "network: descriptors exhausted (RLIMIT_NOFILE %lu, %zu connections accepted, %d hog connects): "
        "accept paused throughout: %s; CPU over %.1f s: %.1f%% of one core for the process, %.1f%% for the "
        "UI "
        "thread (idle window: %.1f%%, %.1f%%); %zu entries meanwhile; %s\n",
        static_cast<unsigned long>(low.rlim_cur), accepted, hogsConnected, stayedPaused ? "yes" : "NO", wall,
        100 * cpu, 100 * ui, 100 * idleCpu, 100 * idleUi, entriesWhileExhausted, latency.c_str());
    std::printf(
        "network: descriptors freed: accepting resumed after %.2f s, the %d well-behaved peers' %d reports "
        "in the list after %.2f s (SYN retries of those the backlog refused): %s; %s\n",
        resumedAfter, kGood, kGood * kReportsEach, arrivedAfter, intact ? "all intact" : "LOST OR DAMAGED",
        boxSummary().c_str());
    std::fflush(stdout);
    if (!stayedPaused || !resumed || !arrived || goodFailed || !intact)
        fail("descriptors");
}

} // namespace

int main(int argc, char** argv) {
    const std::string configDir = vellumark::bench::prepareGuiBenchmark("network");
    if (configDir.empty())
        return 1;

    // Room for 1,000 connections on both ends in one process.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    int status = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Vellumark"));
        const std::string only = argc > 1 ? argv[1] : "";
        std::vector<QString> boxes;
        vellumark::ErrorBox::setRecorder([&](const QString& text) { boxes.push_back(text); });

        const long rssStart = residentBytes();
        TVellumarkForm form("127.0.0.1", 0);
        form.resize(1000, 600);
        form.show();
        QAction* listen = form.findChild<QAction*>(QStringLiteral("Listen1"));
        if (listen)
            listen->trigger();
        if (!form.listener().isActive()) {
            fail("the window does not listen");
            return 1;
        }
        spin(200);
        const long rssShown = residentBytes();

        Figures figures(form, boxes);
        const auto want = [&](const char* name) { return only.empty() || only == name; };
        if (want("connections")) {
            figures.manyConnections(false);
            figures.manyConnections(true);
        }
        if (want("flood")) {
            figures.flood(std::uint64_t(1) << 30, true);
            figures.flood(std::uint64_t(256) << 20, false);
        }
        if (want("slow"))
            figures.slowPeer();
        if (want("resets"))
            figures.resets();
        if (want("descriptors"))
            figures.exhaustedDescriptors();

        waitUntil([&] { return form.listener().connectionCount() == 0; }, 10'000);
        const long rssEnd = residentBytes();
        form.Newlog1Click();
        const long rssNewLog = residentBytes();
        std::printf(
            "network: memory at the end: resident %.1f MiB (%.1f MiB after New log); %.1f MiB before the "
            "window, %.1f MiB with the window shown\n",
            mib(static_cast<double>(rssEnd)), mib(static_cast<double>(rssNewLog)),
            mib(static_cast<double>(rssStart)), mib(static_cast<double>(rssShown)));
        vellumark::ErrorBox::setRecorder(nullptr);
        status = g_failed ? 1 : 0;
    }
    std::filesystem::remove_all(configDir);
    return status;
}
