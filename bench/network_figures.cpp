// The real window's listener under hostile and heavy peers, in one process on the offscreen
// platform: the scenarios of the robustness test (tests/support/NetworkScenarios.h) at a larger
// scale, and a burst of connects that overflows the listen backlog. Prints what each cost (time,
// CPU, memory, how long a zero-timer waited for the event loop) and whether every report of the
// well-behaved peers arrived intact. Every loop is bounded in count and time.
#include "BenchSupport.h"
#include "GuiBenchSupport.h"

#include "support/NetworkScenarios.h"
#include "support/Process.h"

#include "app/ErrorListModel.h"
#include "app/Main.h"
#include "capture/ErrorList.h"
#include "platform/ServerSocket.h"

#include <QAction>
#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using namespace vellumark::testing;
using vellumark::TVellumarkForm;

// Set by fail and never cleared, so one failed scenario turns the exit status of main into 1 while
// the later scenarios still run.
bool g_failed = false;

// Flushes at once, so the message stands in its place among the figures even if a later scenario
// hangs or crashes.
void fail(const std::string& what) {
    std::printf("network: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// Takes a double because some callers pass a difference of two memory readings, which can be
// negative. 3,145,728 bytes give 3.0.
double mib(double bytes) {
    return bytes / (1 << 20);
}

// The CPU of a stretch, in per cent of one core.
std::string cpuOf(const TStretch& s) {
    char text[160];
    // CPU seconds over wall seconds: 0.5 s of CPU in a stretch of 2 s prints as 25.0%. The process
    // figure can pass 100% when several threads run at once.
    std::snprintf(text, sizeof text, "CPU %.1f%% of one core for the process, %.1f%% for the UI thread",
                  100 * s.processCpuSeconds / s.seconds, 100 * s.threadCpuSeconds / s.seconds);
    return text;
}

// How the event loop answered during a stretch.
std::string loopOf(const TStretch& s) {
    char text[160];
    std::snprintf(text, sizeof text, "a zero-timer waited %.1f ms at p99, %.1f ms at most (%d probes)",
                  s.p99WaitMs, s.longestWaitMs, s.probes);
    return text;
}

// The result is one of two pointers, not a copy, so what is passed as otherwise must outlive its
// use; the callers pass literals.
const char* intactOr(bool intact, const char* otherwise) {
    return intact ? "all intact" : otherwise;
}

// The scenarios share one window and one list of error boxes. Each begins with idle() and gives up
// when that fails, then runs, prints its figures and reports what went wrong through fail, mostly
// by way of ok. They can therefore run in any selection. The window and the vector are held by
// reference and must outlive this object.
class TFigures {
public:
    TFigures(TVellumarkForm& form, std::vector<QString>& boxes) : m_form(form), m_boxes(boxes) {}

    void crowd();
    void burst();
    void flood(std::uint64_t bytes, TFloodLineFeeds lineFeeds);
    void slowPeer();
    void resets();
    void descriptors();

private:
    // The window as a scenario wants it: no connection left of an earlier phase, an empty list.
    bool idle() {
        // The wait comes before the list is emptied, because a connection still open could add
        // entries to the new list. After 30 s the scenario is skipped and the run counts as
        // failed.
        if (!waitUntil([&] { return m_form.listener().connectionCount() == 0; }, 30'000)) {
            fail("connections of an earlier phase still open");
            return false;
        }
        m_form.Newlog1Click();
        m_boxes.clear();
        return true;
    }
    // Reports what went wrong in a scenario; true when nothing did.
    bool ok(const char* phase, const std::string& failure, bool intact) {
        // A failure text goes before the comparison of reports, so one call prints at most one
        // message. The result lets a caller add checks of its own only when nothing was reported
        // yet.
        if (!failure.empty())
            fail(std::string(phase) + ": " + failure);
        else if (!intact)
            fail(std::string(phase) + ": reports lost or damaged");
        return failure.empty() && intact;
    }
    std::string boxSummary() const {
        if (m_boxes.empty())
            return "no error box";
        // Equal texts are counted together, so three boxes of which two say A read: 3 error boxes
        // (2 x "A"; 1 x "B"). The map has no fixed order, so the texts may come in another order
        // from run to run.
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
    // Nothing in this class adds to it; idle() empties it, so boxSummary speaks of the current
    // scenario alone.
    std::vector<QString>& m_boxes;
};

void TFigures::crowd() {
    constexpr int kPeers = 1000;
    if (!idle())
        return;
    const TCrowdOutcome run = runCrowd(m_form, {kPeers, 23, 120'000});
    const bool intact = run.shown == run.expected;
    // The peers live in this process too, so the growth includes what their ends take. A growth of
    // 2 MiB over 1,000 peers prints as 2097 bytes per connection.
    const double growth = double(run.connecting.residentAfter - run.connecting.residentBefore);
    std::printf(
        "network: %d peers connected one at a time in %.2f s, %zu held at once, resident memory +%.1f MiB "
        "(%.0f bytes per connection); one report each in 23-byte writes, interleaved across all: listed in "
        "%.2f s (%s; %s), %zu entries, %s; all closed in %.2f s; %s\n",
        kPeers, run.connecting.seconds, run.held, mib(growth), growth / kPeers, run.reporting.seconds,
        cpuOf(run.reporting).c_str(), loopOf(run.reporting).c_str(), run.shown.size(),
        intactOr(intact, "LOST OR DAMAGED"), run.closing.seconds, boxSummary().c_str());
    std::fflush(stdout);
    ok("1,000 peers", run.failure, intact);
}

// 1,000 non-blocking connects at once from a thread of their own, while the window accepts: SYNs
// that a full listen backlog refuses are retried by the kernel after 1 s, 3 s, 7 s, ...: how many
// are held after 15 s is the figure.
void TFigures::burst() {
    constexpr int kConnections = 1000;
    // Long enough for the retries at 1 s, 3 s and 7 s; the next one, at 15 s, falls on the limit
    // itself.
    constexpr int kBurstMs = 15'000;
    if (!idle())
        return;
    vellumark::TListenerThread& socket = m_form.listener();
    // The window was made with port 0, so the port in use has to be asked for.
    const std::uint16_t port = socket.localPort();
    // Only the connecting thread touches this vector until it is joined, so it needs no lock.
    std::vector<std::unique_ptr<TClient>> clients;
    std::atomic<bool> connectFailed{false};
    TStretchMeter meter;
    std::thread connecting([&] {
        for (int i = 0; i < kConnections && !connectFailed; ++i) {
            clients.push_back(std::make_unique<TClient>());
            connectFailed = !clients.back()->startConnect(port);
        }
    });
    // The result is ignored on purpose: fewer than 1,000 held is a figure to print, not a failure.
    // The wait ends early once all are held.
    waitUntil([&] { return socket.connectionCount() >= kConnections; }, kBurstMs);
    const TStretch held = meter.stop();
    // Read before the clients are destroyed, since the count is expected to fall to zero after
    // that.
    const std::size_t count = socket.connectionCount();
    // The thread may still be appending clients, so it has to end before the vector is cleared.
    connecting.join();
    clients.clear();
    const bool closed = waitUntil([&] { return socket.connectionCount() == 0; }, 60'000);
    std::printf(
        "network: %d connects in one burst: %zu connections held after %.1f s (SYNs that a full listen "
        "backlog refuses are retried after 1 s, 3 s, 7 s, ...); all closed again: %s; %s; %s\n",
        kConnections, count, held.seconds, closed ? "yes" : "NO", loopOf(held).c_str(), boxSummary().c_str());
    std::fflush(stdout);
    if (connectFailed)
        fail("burst of connections: a connect failed at once");
    if (!closed)
        fail("burst of connections: not all closed");
}

void TFigures::flood(std::uint64_t bytes, TFloodLineFeeds lineFeeds) {
    if (!idle())
        return;
    TFloodPlan plan;
    plan.bytes = bytes;
    // 64 << 20 is 67,108,864 bytes, a sixteenth of the 1 GiB flood and a quarter of the 256 MiB
    // one.
    plan.madeUpFront = std::size_t(64) << 20;
    plan.lineFeeds = lineFeeds;
    plan.reports = 200;
    plan.timeoutMs = 300'000;
    const long before = residentBytes();
    const TFloodOutcome run = runFlood(m_form, plan);
    // Read while the list still holds the reports; the reading after New log then shows how much
    // of the growth goes with them.
    const long after = residentBytes();
    m_form.Newlog1Click();
    const long afterNewLog = residentBytes();
    // Equal lists alone would not do: if sending stopped after 150 of the 200 reports and those
    // 150 were listed, the lists could still match.
    const bool intact = run.shown == run.expected && run.reportsSent == plan.reports;
    std::printf(
        "network: %.0f MiB of random bytes%s on one connection beside %d reports of well-behaved peers: "
        "the flood sent in %.2f s = %.0f MiB/s, the reports with it in %.2f s (%s); longest unfinished line "
        "kept %zu bytes (bound %zu); %d rows "
        "listed before the last quarter; %zu entries, %s; resident memory %.1f MiB before, %.1f MiB after, "
        "%.1f MiB after New log; %s; %s\n",
        mib(double(bytes)), lineFeeds == TFloodLineFeeds::None ? " without a line feed" : "", plan.reports,
        run.floodSeconds, mib(double(bytes)) / run.floodSeconds, run.flooding.seconds,
        cpuOf(run.flooding).c_str(), run.largestTail, vellumark::kMaxLineLength, run.rowsBeforeTheLastQuarter,
        run.shown.size(), intactOr(intact, "LOST, DAMAGED OR NOISE"), mib(double(before)), mib(double(after)),
        mib(double(afterNewLog)), loopOf(run.flooding).c_str(), boxSummary().c_str());
    std::fflush(stdout);
    // A tail exactly as long as the bound passes. In the message, a send failure of 0 means that
    // the tail alone was the cause.
    if (ok("flood", run.failure, intact) && (run.floodFailed || run.largestTail > vellumark::kMaxLineLength))
        fail("flood: send failure " + std::to_string(run.floodFailed) + ", tail " +
             std::to_string(run.largestTail));
}

void TFigures::slowPeer() {
    if (!idle())
        return;
    TSlowPeerPlan plan;
    plan.slowReports = 3;
    // At this pace 500 bytes take at least a second. The printed line has the 2 ms written out, so
    // change both together.
    plan.byteInterval = std::chrono::milliseconds(2);
    const TSlowPeerOutcome run = runSlowPeer(m_form, plan);
    // The slow peer's reports come last, in their order.
    const std::size_t quick = run.othersExpected.size();
    // The size is compared before the iterators are formed, since stepping past the end of a
    // shorter list would be undefined. With 200 quick reports and 3 slow ones, the list must have
    // 203 entries, and those at 200 to 202 must equal the slow peer's.
    const bool intact = run.shownWhileSlowOpen == run.othersExpected &&
                        run.shownAtEnd.size() == quick + run.slowExpected.size() &&
                        std::vector<TEntry>(run.shownAtEnd.begin() + std::ptrdiff_t(quick),
                                            run.shownAtEnd.end()) == run.slowExpected;
    std::printf("network: one byte every 2 ms (%d reports) beside %d quick peers, for %.1f s: %s (the sender "
                "included); the quick peers' reports listed while it was open; %s; %s; %s\n",
                plan.slowReports, plan.others, run.sending.seconds, cpuOf(run.sending).c_str(),
                intactOr(intact, "REPORTS LOST OR DAMAGED"), loopOf(run.sending).c_str(),
                boxSummary().c_str());
    std::fflush(stdout);
    if (ok("slow peer", run.failure, intact) && run.slowFailed)
        fail("slow peer: a send failed");
}

void TFigures::resets() {
    constexpr int kPairs = 200;
    if (!idle())
        return;
    const TResetOutcome run = runResets(m_form, {kPairs, true});
    // The equality also covers the reset peers: an entry from one of them would be one more than
    // expected.
    const bool intact = run.shown == run.expected;
    std::printf(
        "network: %d peers reset their connection inside a line of their report while %d peers sent one "
        "each, all interleaved (%.2f s): %zu entries, %s, none from a reset peer; %zu connections left "
        "open, %zu line assemblers left; %s; %s\n",
        kPairs, kPairs, run.sending.seconds, run.shown.size(), intactOr(intact, "LOST OR DAMAGED"),
        m_form.listener().connectionCount(), m_form.assemblerCount(), loopOf(run.sending).c_str(),
        boxSummary().c_str());
    std::fflush(stdout);
    ok("resets", run.failure, intact);
}

void TFigures::descriptors() {
    // The baseline and the exhausted stretch share this length because their wake-ups are printed
    // as plain counts, which compare only over equal times.
    constexpr int kExhaustedMs = 2000;
    if (!idle())
        return;
    // A baseline: the idle window for the same time.
    TStretchMeter idleMeter;
    runFor(kExhaustedMs);
    const TStretch idleWindow = idleMeter.stop();

    TDescriptorPlan plan;
    plan.exhaustedMs = kExhaustedMs;
    const TDescriptorOutcome run = runDescriptorsRunOut(m_form, plan);
    const bool intact = run.shown == run.expected;
    std::printf(
        "network: descriptors exhausted (%d holders took the last ones, %d peers waiting in the backlog): "
        "accept still paused after %.1f s: %s; %s, %d wake-ups (the idle window: %s, %d wake-ups); %s; "
        "%d rows listed meanwhile\n",
        plan.holders, plan.waiting, run.exhausted.seconds, run.stillPaused ? "yes" : "NO",
        cpuOf(run.exhausted).c_str(), run.exhausted.wakeups, cpuOf(idleWindow).c_str(), idleWindow.wakeups,
        loopOf(run.exhausted).c_str(), run.rowsWhilePaused);
    std::printf("network: descriptors freed: the backlog's reports in the list after %.2f s: %s; %s\n",
                run.recovering.seconds, intactOr(intact, "LOST OR DAMAGED"), boxSummary().c_str());
    std::fflush(stdout);
    // Intact reports are not enough here: accepting must also have stayed paused for as long as
    // the descriptors were gone.
    if (ok("descriptors", run.failure, intact) && !run.stillPaused)
        fail("descriptors: accepting resumed while none was free");
}

} // namespace

int main(int argc, char** argv) {
    // Room for 1,000 connections on both ends in one process.
    TDescriptorLimit limit;
    // A process may not raise its soft limit above the hard one: a hard limit of 4096 asks for
    // 4096, one of 1,048,576 asks for 8192. 1,000 connections with both ends here take 2,000
    // descriptors for the sockets alone.
    limit.atLeast(std::min<rlim_t>(limit.hard(), 8192));

    // Qt needs the application object before any widget, so this comes before the form.
    vellumark::bench::TGuiBenchApplication application("network", argc, argv);
    std::vector<QString>& boxes = application.boxes;
    const vellumark::bench::TFigureFilter only(argc, argv);

    // Taken after the application exists, so the figure before the window already includes Qt's
    // own start.
    const long rssStart = residentBytes();
    TVellumarkForm form("127.0.0.1", 0);
    form.resize(1000, 600);
    form.show();
    // If the action is not found, nothing is triggered and the check of isActive below ends the
    // run.
    if (QAction* listen = form.findChild<QAction*>(QStringLiteral("Listen1")))
        listen->trigger();
    if (!form.listener().isActive()) {
        fail("the window does not listen");
        return 1;
    }
    runFor(200);
    const long rssShown = residentBytes();

    TFigures figures(form, boxes);
    const auto want = [&](const char* name) { return only.wants(name); };
    if (want("connections")) {
        figures.crowd();
        figures.burst();
    }
    if (want("flood")) {
        figures.flood(std::uint64_t(1) << 30, TFloodLineFeeds::AsRandom);
        // Without a line feed the line never ends, so this flood is the one that presses on the
        // bound for an unfinished line.
        figures.flood(std::uint64_t(256) << 20, TFloodLineFeeds::None);
    }
    if (want("slow"))
        figures.slowPeer();
    if (want("resets"))
        figures.resets();
    if (want("descriptors"))
        figures.descriptors();

    // Gives the last scenario's connections time to go before memory is read; a timeout here is
    // not counted as a failure.
    waitUntil([&] { return form.listener().connectionCount() == 0; }, 10'000);
    const long rssEnd = residentBytes();
    form.Newlog1Click();
    const long rssNewLog = residentBytes();
    std::printf("network: memory at the end: resident %.1f MiB (%.1f MiB after New log); %.1f MiB before the "
                "window, %.1f MiB with the window shown\n",
                mib(double(rssEnd)), mib(double(rssNewLog)), mib(double(rssStart)), mib(double(rssShown)));
    return g_failed ? 1 : 0;
}
