#include "collect/Program.h"

#include "collect/Collector.h"
#include "collect/Options.h"
#include "collect/RefusalNotes.h"
#include "collect/Signals.h"
#include "common/VellumarkError.h"
#include "listener/SocketWords.h"
#include "listener/TraceListener.h"
#include "platform/AllowList.h"
#include "platform/DescriptorLimit.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <csignal>
#include <mutex>
#include <ostream>

namespace vellumark::collect {

namespace {

using Clock = std::chrono::steady_clock;

// How long open connections get to close by themselves at SIGTERM, and syslog to take its queue.
constexpr std::chrono::seconds kCloseGrace{5};
constexpr std::chrono::milliseconds kCloseCheck{20};

// SIGTERM and SIGINT: no new connection, the open ones read until they close or the grace is
// over, then the loop ends.
class TShutdown {
public:
    TShutdown(platform::TEventLoop& loop, TTraceListener& listener) : m_loop(loop), m_listener(listener) {}

    void begin() {
        if (m_begun)
            return;
        m_begun = true;
        m_deadline = Clock::now() + kCloseGrace;
        m_listener.stopAccepting();
        check();
    }

private:
    void check() {
        if (m_listener.serverSocket().connectionCount() == 0 || Clock::now() >= m_deadline) {
            m_listener.closeAll();
            m_loop.quit();
            return;
        }
        m_loop.startTimer(kCloseCheck, [this] { check(); });
    }

    platform::TEventLoop& m_loop;
    TTraceListener& m_listener;
    bool m_begun = false;
    Clock::time_point m_deadline;
};

} // namespace

int runCollect(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Called from the file writer's thread too.
    std::mutex sayMutex;
    const auto say = [&err, &sayMutex](const std::string& line) {
        const std::lock_guard lock(sayMutex);
        err << kProgramName << ": " << line << std::endl;
    };
    const TParsedOptions parsed = parseOptions(args);
    if (!parsed.error.empty()) {
        say(parsed.error);
        return 2;
    }
    const TCollectOptions& options = parsed.options;
    if (options.help) {
        out << usageText();
        return 0;
    }
    if (options.version) {
        out << versionText();
        return 0;
    }

    // A reader of standard output that goes away, and a write past the file size limit, give a
    // write error (which the outputs report and recover from), not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    platform::raiseDescriptorLimit();
    try {
        platform::TEventLoop loop;
        // Blocked before the file writer's thread starts, so that it inherits the mask and the
        // signals reach only the loop. They are read once the loop runs.
        TCollector* collecting = nullptr;
        TShutdown* stopping = nullptr;
        TSignals signals(loop, {SIGHUP, SIGTERM, SIGINT}, [&](int signal) {
            if (signal == SIGHUP)
                collecting->reopen();
            else
                stopping->begin();
        });
        TCollector collector(loop, options, say);
        try {
            collector.open();
        } catch (const EVellumarkError& e) {
            say(e.what());
            return 2;
        }

        TListenerBounds bounds;
        bounds.pendingBudget = options.maxPending;
        bounds.perPeer = options.maxPerPeer;
        TTraceListener listener(loop, collector, options.listenAddress, options.listenPort,
                                collectorSocketWords, bounds);
        listener.onError = say;
        std::string allowError;
        listener.setAllowList(platform::TAllowList::parse(options.allow, allowError).value());
        TRefusalNotes refusalNotes;
        listener.serverSocket().onRefused = [&](const TPeerAddress& peer, platform::TRefusal refusal) {
            if (!refusalNotes.take(peer, Clock::now()))
                return;
            say("refused a connection from " + peer.text() +
                (refusal == platform::TRefusal::NotAllowed ? " (not allowed)"
                                                           : " (too many connections from that address)") +
                "; further ones from that address are not noted for a minute");
        };
        TShutdown shutdown(loop, listener);
        collecting = &collector;
        stopping = &shutdown;
        try {
            listener.setListening(true);
        } catch (const EVellumarkError& e) {
            say("cannot listen on " + hostPortText(options.listenAddress, options.listenPort) + ": " +
                e.what());
            return 1;
        }
        say("listening on " + hostPortText(options.listenAddress, listener.localPort()));

        loop.run();
        collector.close(Clock::now() + kCloseGrace);
        std::string summary = "stopped: " + entriesText(collector.entriesReceived()) + " received";
        if (const std::uint64_t refused = listener.serverSocket().refusedCount(); refused > 0)
            summary +=
                ", " + std::to_string(refused) + (refused == 1 ? " connection" : " connections") + " refused";
        if (const std::uint64_t closed = listener.closedOverBudget(); closed > 0)
            summary += ", " + std::to_string(closed) + " closed holding too much unfinished data";
        if (const std::uint64_t closed = listener.closedStalled(); closed > 0)
            summary += ", " + std::to_string(closed) + " closed stalled";
        for (const auto& output : collector.outputs())
            summary += ", " + output->summary();
        say(summary);
    } catch (const EVellumarkError& e) {
        say(e.what());
        return 1;
    }
    return 0;
}

} // namespace vellumark::collect
