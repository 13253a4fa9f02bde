/*
 * Runs load and failure situations against a listening window and returns the expected entries
 * beside those it showed, with timings and counts. A scenario first checks that the window is
 * ready, then builds its reports and their expected entries, drives clients over loopback and
 * waits for row, connection or assembler counts. The waits have to keep this thread's events going
 * while the listener works on its own thread. Where a peer must send during those waits, it gets a
 * thread of its own and reports back through atomics. The first problem is put into the outcome's
 * failure text, and most of them end the scenario there.
 */
#include "support/NetworkScenarios.h"

#include "support/Process.h"

#include "app/ErrorListModel.h"
#include "listener/TraceListener.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace vellumark::testing {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t(1) << 20;

// A thread that is told to stop and joined however the scenario leaves its scope.
class TSender {
public:
    // body has to look at the flag it is given, since joining waits for it to return. done() turns
    // true only after body has returned, whether it finished its work or gave up.
    explicit TSender(std::function<void(const std::atomic<bool>& stop)> body)
        : m_thread([this, body = std::move(body)] {
              body(m_stop);
              m_done = true;
          }) {}
    ~TSender() { join(); }
    TSender(const TSender&) = delete;
    TSender& operator=(const TSender&) = delete;

    bool done() const { return m_done; }
    // Asks for a stop before it joins, so calling it early cuts the work short; the scenarios wait
    // for done() first. After a join the thread is no longer joinable, so the destructor's call
    // does nothing more.
    void join() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::thread m_thread; // last: it starts once the flags exist
};

// Runs `after` on the listener's thread once the listener has handled each read, until it goes.
class TAfterEachRead {
public:
    // Puts a wrapper in place of the server socket's read handler, from the listener's thread,
    // where that handler runs. The wrapper calls the old handler first, so that `after` sees the
    // listener with the bytes already handled.
    TAfterEachRead(TListenerThread& listener, std::function<void(TTraceListener&)> after)
        : m_listener(listener) {
        m_listener.call([&](TTraceListener& l) {
            platform::TServerSocket& socket = l.serverSocket();
            m_read = socket.onClientRead;
            // The wrapper holds its own copy of the old handler, while m_read keeps one for the
            // destructor to put back.
            socket.onClientRead = [&l, read = m_read, after = std::move(after)](
                                      platform::TServerSocket::TConnectionId id, std::string_view bytes) {
                read(id, bytes);
                after(l);
            };
        });
    }
    ~TAfterEachRead() {
        // The wrapper may refer to locals of the scenario, so the old handler has to be back
        // before those go.
        m_listener.call([this](TTraceListener& l) { l.serverSocket().onClientRead = m_read; });
    }
    TAfterEachRead(const TAfterEachRead&) = delete;
    TAfterEachRead& operator=(const TAfterEachRead&) = delete;

private:
    TListenerThread& m_listener;
    std::function<void(platform::TServerSocket::TConnectionId, std::string_view)> m_read;
};

// Whether the window can start a scenario: listening, and nothing listed that the scenario would
// take for its own.
bool ready(TVellumarkForm& form, std::string& failure) {
    // The scenarios wait for row counts that start from an empty list; a row left from before
    // would satisfy them too early. failure must come in empty, since its being empty is the
    // result.
    if (!form.listener().isActive())
        failure = "the window does not listen";
    else if (form.errorModel().rowCount() != 0)
        failure = "the list is not empty";
    return failure.empty();
}

// Waits until every connection is gone, with its line assembler, and at least `rows` rows are
// listed.
bool settled(TVellumarkForm& form, std::size_t rows, int timeoutMs = 10000) {
    return waitUntil(
        [&] {
            // The row count is a minimum: surplus rows do not hold up the wait, but appear among
            // the shown entries.
            return form.listener().connectionCount() == 0 && form.assemblerCount() == 0 &&
                   form.errorModel().rowCount() >= int(rows);
        },
        timeoutMs);
}

// Where the window stands, for a failure message.
std::string state(TVellumarkForm& form, std::size_t expectedRows) {
    return std::to_string(form.errorModel().rowCount()) + " of " + std::to_string(expectedRows) + " rows, " +
           std::to_string(form.listener().connectionCount()) + " connections, " +
           std::to_string(form.assemblerCount()) + " line assemblers";
}

std::string numbered(const char* what, std::size_t i) {
    return what + std::to_string(i);
}

constexpr std::size_t kSampleCount = std::size(kReportSamples);
// The samples that hold one report each.
constexpr std::size_t kSingleReportSamples = kSampleCount - 1;

std::string floodBlock(const TFloodPlan& plan) {
    // Never larger than the flood itself: for a flood of 10 MiB with 64 MiB allowed up front, the
    // block is 10 MiB.
    std::string block(std::size_t(std::min<std::uint64_t>(plan.madeUpFront, plan.bytes)), '\0');
    TRandomBytes(0x5EED).fill(block.data(), block.size());
    if (plan.lineFeeds == TFloodLineFeeds::None)
        std::replace(block.begin(), block.end(), '\n', ' ');
    // Clears the second, fourth and further even MiB. In a block of 3.5 MiB these are the stretch
    // from 1 to 2 MiB and the rest from 3 to 3.5 MiB, where the end is cut to the block's size.
    if (plan.lineFeeds == TFloodLineFeeds::NoneInEveryOtherMiB)
        for (std::size_t at = kMiB; at < block.size(); at += 2 * kMiB)
            std::replace(block.begin() + std::ptrdiff_t(at),
                         block.begin() + std::ptrdiff_t(std::min(at + kMiB, block.size())), '\n', ' ');
    return block;
}

} // namespace

// --- many peers at once --------------------------------------------------------------------

TCrowdOutcome runCrowd(TVellumarkForm& form, const TCrowdPlan& plan) {
    // Three timed stretches follow each other: connecting, sending until the rows are listed, and
    // closing. An early return leaves the figures of the later stretches unset.
    TCrowdOutcome out;
    if (!ready(form, out.failure))
        return out;
    const std::uint16_t port = form.listener().localPort();
    std::vector<std::vector<std::string>> pieces;
    for (int c = 0; c < plan.peers; ++c) {
        // The samples are used in turn, and the tag peer0, peer1 and so on tells apart reports
        // made from the same one. Only samples with a single report are taken, because the wait
        // below counts one row per peer.
        const std::string report = distinctReport(kReportSamples[std::size_t(c) % kSingleReportSamples],
                                                  numbered("peer", std::size_t(c)));
        appendInterpreted(out.expected, report);
        pieces.push_back(piecesOf(report, plan.pieceBytes));
    }
    // Rows of different peers can arrive in any order, so expected and shown entries are both
    // sorted.
    out.expected = sorted(std::move(out.expected));

    // All connected before any sends; one at a time, since one at a time.
    std::vector<std::unique_ptr<TClient>> clients;
    TStretchMeter connecting;
    out.failure = connectEach(port, plan.peers, clients, [&] { return form.assemblerCount(); });
    out.connecting = connecting.stop();
    if (!out.failure.empty())
        return out;
    out.held = form.listener().connectionCount();

    // Slowly and interleaved: the next piece of every report, then the window reads.
    TStretchMeter reporting;
    // The longest report sets the number of rounds and the others drop out early: reports of 3 and
    // 5 pieces take 5 rounds.
    std::size_t rounds = 0;
    for (const auto& p : pieces)
        rounds = std::max(rounds, p.size());
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < clients.size(); ++c)
            if (round < pieces[c].size() && !clients[c]->send(pieces[c][round])) {
                out.failure = numbered("a send failed on peer ", c);
                return out;
            }
        // Lets this thread handle the events that have come in, so that they do not pile up until
        // the last round is sent.
        QCoreApplication::processEvents();
    }
    // Every report ends in its end line: all are listed while their connections are still open.
    const bool listed = waitUntil([&] { return form.errorModel().rowCount() == plan.peers; }, plan.timeoutMs);
    out.reporting = reporting.stop();
    if (!listed) {
        out.failure = "not every report was listed while its connection was open";
        return out;
    }
    out.assemblersWhileOpen = form.assemblerCount();

    TStretchMeter closing;
    for (auto& client : clients)
        client->close();
    const bool closed = settled(form, out.expected.size(), plan.timeoutMs);
    out.closing = closing.stop();
    if (!closed)
        out.failure = "connections were left after their peers closed";
    // Filled in after a failed close as well, so that the outcome shows how far the window got.
    out.shown = sorted(shownEntries(form));
    return out;
}

// --- a flood of random bytes beside well-behaved peers -------------------------------------

TFloodOutcome runFlood(TVellumarkForm& form, const TFloodPlan& plan) {
    // A flood peer and a report peer send from two threads while this thread waits. Reports with
    // an even number share the steady connection; the others get a new one each.
    TFloodOutcome out;
    if (!ready(form, out.failure))
        return out;
    TListenerThread& listener = form.listener();
    const std::uint16_t port = listener.localPort();
    std::vector<std::string> reports;
    for (int k = 0; k < plan.reports; ++k) {
        // Here the sample with several reports is used too, so the rows to wait for come from
        // out.expected and not from plan.reports.
        reports.push_back(
            distinctReport(kReportSamples[std::size_t(k) % kSampleCount], numbered("good", std::size_t(k))));
        appendInterpreted(out.expected, reports.back());
    }
    out.expected = sorted(std::move(out.expected));

    TClient flood(port);
    TClient steady(port);
    if (!flood.connected() || !steady.connected()) {
        out.failure = "the flood's peers did not connect";
        return out;
    }
    const std::string block = floodBlock(plan);
    // Declared before the senders, whose bodies refer to them: locals are destroyed in reverse
    // order, so the threads are joined while these still exist.
    std::atomic<std::uint64_t> floodSent{0};
    std::atomic<bool> floodFailed{false};
    std::atomic<int> reportsSent{0};
    std::atomic<bool> reportFailed{false};

    // The tails are looked at after every read, on the listener's thread, so the peak cannot
    // slip between two samples. This thread reads the figure once the sampling is over.
    const TAfterEachRead sampleTails(listener, [&out](TTraceListener& l) {
        out.largestTail = std::max(out.largestTail, l.largestTail());
    });

    TStretchMeter flooding;
    const auto start = std::chrono::steady_clock::now();
    // Keeps its 0 when a send of the flood fails.
    std::atomic<double> floodSeconds{0};
    TSender floodSender([&](const std::atomic<bool>& stop) {
        for (std::uint64_t sent = 0; sent < plan.bytes && !stop;) {
            // The offset starts over at the end of the block: with a block of 64 MiB, the piece
            // after the first 65 MiB comes from offset 1 MiB.
            const std::size_t at = std::size_t(sent % block.size());
            const std::size_t n = std::size_t(std::min<std::uint64_t>(kMiB, plan.bytes - sent));
            if (!flood.send(std::string_view(block).substr(at, n), &stop)) {
                floodFailed = true;
                return;
            }
            // Moves on only once a piece is sent, so the other threads see it grow in steps of up
            // to 1 MiB.
            floodSent = sent += n;
        }
        floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    // Report k waits for its share of the random bytes; every other one comes on a connection of
    // its own.
    TSender reportSender([&](const std::atomic<bool>& stop) {
        for (int k = 0; k < plan.reports && !stop; ++k) {
            // For 100 MiB and 10 reports, report 0 goes at once and report 3 waits until 30 MiB
            // are sent. The stop flag ends the wait when the flood falls short of that share.
            while (!stop && floodSent < std::uint64_t(k) * (plan.bytes / std::uint64_t(plan.reports)))
                std::this_thread::sleep_for(1ms);
            bool ok = true;
            if (k % 2 == 0) {
                // Each line is a send of its own; after a failure the remaining lines are skipped.
                for (const std::string& line : linesOf(reports[std::size_t(k)]))
                    ok = ok && steady.send(line, &stop);
            } else {
                // Closed at the end of this block, right after its report, whereas the steady peer
                // stays open to the end.
                TClient fresh(port);
                ok = fresh.connected();
                for (const std::string& line : linesOf(reports[std::size_t(k)]))
                    ok = ok && fresh.send(line, &stop);
            }
            if (!ok) {
                reportFailed = true;
                return;
            }
            ++reportsSent;
        }
    });

    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        // Taken once, at the first tick with three quarters of the flood sent; a negative value
        // means not taken yet. Dividing first keeps a large byte count from overflowing and drops
        // the remainder, so 10 bytes give a mark of 6.
        if (out.rowsBeforeTheLastQuarter < 0 && floodSent >= plan.bytes / 4 * 3)
            out.rowsBeforeTheLastQuarter = form.errorModel().rowCount();
    });
    // The timer belongs to this thread and ticks only while its events are handled, so the row
    // count is read on the window's side and not by a sender.
    sampler.start(5);
    const bool finished =
        waitUntil([&] { return floodSender.done() && reportSender.done(); }, plan.timeoutMs);
    sampler.stop();
    out.flooding = flooding.stop();
    // After a timeout this also stops the senders. Only after both joins are the values copied
    // below final.
    floodSender.join();
    reportSender.join();
    out.floodFailed = floodFailed;
    out.floodSeconds = floodSeconds;
    out.reportFailed = reportFailed;
    out.reportsSent = reportsSent;
    if (!finished) {
        out.failure = "the peers had not sent everything in time";
        return out;
    }

    // The senders write to these sockets, so they are closed only after the joins.
    flood.close();
    steady.close();
    if (!settled(form, out.expected.size(), 30000))
        out.failure =
            "the reports were not listed after the flood (" + state(form, out.expected.size()) + ")";
    out.shown = sorted(shownEntries(form));
    return out;
}

// --- one slow peer beside quick ones -------------------------------------------------------

TSlowPeerOutcome runSlowPeer(TVellumarkForm& form, const TSlowPeerPlan& plan) {
    // One peer sends byte by byte and is held just before the end of its last report while quick
    // peers come and go. It is released only once the rows of the quick ones are listed.
    TSlowPeerOutcome out;
    if (!ready(form, out.failure))
        return out;
    const std::uint16_t port = form.listener().localPort();
    std::string slowStream;
    for (int i = 0; i < plan.slowReports; ++i)
        slowStream += distinctReport("fqdn_hostname.txt", numbered("slow", std::size_t(i)));
    appendInterpreted(out.slowExpected, slowStream);
    // A stream of 1000 bytes is held at index 996, with its last four bytes unsent.
    const std::size_t holdAt = slowStream.size() - 4; // inside the end line

    TClient slow(port);
    if (!slow.connected()) {
        out.failure = "the slow peer did not connect";
        return out;
    }
    std::atomic<std::size_t> slowSent{0};
    std::atomic<bool> release{false};
    std::atomic<bool> slowFailed{false};
    TStretchMeter sending;
    TSender slowSender([&](const std::atomic<bool>& stop) {
        for (std::size_t i = 0; i < slowStream.size() && !stop; ++i) {
            // Has no time limit of its own: either the release or the stop flag ends it, so an
            // early return of the scenario does not hang in the join.
            while (i == holdAt && !release && !stop)
                std::this_thread::sleep_for(1ms);
            if (!slow.send(std::string_view(slowStream).substr(i, 1), &stop)) {
                slowFailed = true;
                return;
            }
            slowSent = i + 1;
            std::this_thread::sleep_for(plan.byteInterval);
        }
    });
    // The quick peers start only when the slow report is under way. The stream needs at least 44
    // bytes for this, as the last four are held back.
    if (!waitUntil([&] { return slowSent >= 40; }, 10000)) {
        out.failure = "the slow peer did not start";
        return out;
    }

    std::vector<TEntry> othersExpected;
    for (int i = 0; i < plan.others; ++i) {
        const std::string report =
            distinctReport(kReportSamples[std::size_t(i) % kSampleCount], numbered("other", std::size_t(i)));
        appendInterpreted(othersExpected, report);
        // Connects, sends and closes before its row is waited for; the kernel still delivers what
        // was written before the close.
        TClient other(port);
        bool sent = other.connected();
        for (const std::string& line : linesOf(report))
            sent = sent && other.send(line);
        other.close();
        if (!sent) {
            out.failure = numbered("could not send the report of quick peer ", std::size_t(i));
            return out;
        }
        // The count includes only rows of quick peers, so the plan must be slow enough that no
        // report of the slow peer is complete before the last of them.
        if (!waitUntil([&] { return form.errorModel().rowCount() == int(othersExpected.size()); })) {
            out.failure = numbered("the slow peer delayed quick peer ", std::size_t(i));
            return out;
        }
    }
    // Every other report is listed while the slow one is still open.
    out.othersExpected = sorted(std::move(othersExpected));
    out.shownWhileSlowOpen = sorted(shownEntries(form));

    release = true;
    // The time the stream takes at its planned pace, added to 10 s of slack: 2000 bytes at 500
    // microseconds each add 1000 ms.
    const auto sendingTime = std::chrono::duration_cast<std::chrono::milliseconds>(
        plan.byteInterval * std::chrono::microseconds::rep(slowStream.size()));
    const bool slowDone = waitUntil([&] { return slowSender.done(); }, 10000 + int(sendingTime.count()));
    out.sending = sending.stop();
    out.slowFailed = slowFailed;
    if (!slowDone) {
        out.failure = "the slow peer did not finish";
        return out;
    }
    // The sender thread writes to this descriptor, so it is closed only once that thread is done.
    slow.close();
    if (!settled(form, out.othersExpected.size() + out.slowExpected.size()))
        out.failure = "the slow peer's reports were not listed";
    // Left in the order shown, as slowExpected is left in the order sent; the lists for the quick
    // peers are sorted.
    out.shownAtEnd = shownEntries(form);
    return out;
}

// --- resets mid-report ---------------------------------------------------------------------

TResetOutcome runResets(TVellumarkForm& form, const TResetPlan& plan) {
    // Everything is sent from this thread, in rounds, so the resets fall between the lines of
    // reports that are still being received.
    TResetOutcome out;
    if (!ready(form, out.failure))
        return out;
    const std::uint16_t port = form.listener().localPort();
    const auto pairs = std::size_t(plan.pairs);
    // Good peers send whole reports; the others send the start, message and part of the location
    // of theirs, then reset the connection.
    std::vector<std::vector<std::string>> goodLines;
    std::vector<std::vector<std::string>> halfLines;
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::string good = distinctReport(kReportSamples[i % kSampleCount], numbered("good", i));
        appendInterpreted(out.expected, good);
        goodLines.push_back(linesOf(good));
        // Not added to out.expected, so a row made from one of these cut reports would be a
        // surplus entry.
        std::vector<std::string> half = linesOf(distinctReport("nested_warning.txt", numbered("reset", i)));
        half.resize(plan.insideALine ? 3 : 2);
        if (plan.insideALine)
            half.back().resize(half.back().size() / 2);
        halfLines.push_back(std::move(half));
    }
    out.expected = sorted(std::move(out.expected));

    // In pairs: the good peer, then the one that resets.
    std::vector<std::unique_ptr<TClient>> clients;
    // Pair i sits at 2i and 2i + 1: pair 3 is the good client 6 and the resetting client 7.
    out.failure = connectEach(port, 2 * plan.pairs, clients, [&] { return form.assemblerCount(); });
    if (!out.failure.empty())
        return out;

    // Line by line in turn; a resetting peer resets in the round after its last piece.
    TStretchMeter sending;
    // Comes from the good reports alone. The longest of them needs more lines than a cut report
    // has pieces, or the round of the reset is not reached.
    std::size_t rounds = 0;
    for (const auto& lines : goodLines)
        rounds = std::max(rounds, lines.size());
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < pairs; ++i) {
            TClient& good = *clients[2 * i];
            TClient& resetting = *clients[2 * i + 1];
            // A good peer with nothing left to send counts as sent and stays open until the rounds
            // are over.
            bool sent = round >= goodLines[i].size() || good.send(goodLines[i][round]);
            // Two pieces go out in rounds 0 and 1 and the reset follows in round 2; later rounds
            // leave the closed client alone.
            if (round < halfLines[i].size())
                sent = sent && resetting.send(halfLines[i][round]);
            else if (round == halfLines[i].size())
                resetting.reset();
            if (!sent) {
                out.failure = numbered("a send failed in pair ", i);
                return out;
            }
        }
        QCoreApplication::processEvents();
    }
    // The resetting clients are closed already, since reset() also closes; only the good ones, at
    // the even places, are left.
    for (std::size_t i = 0; i < pairs; ++i)
        clients[2 * i]->close();
    if (!settled(form, out.expected.size()))
        out.failure = "connections or line assemblers were left after the resets";
    out.sending = sending.stop();
    out.shown = sorted(shownEntries(form));
    return out;
}

// --- descriptors run out -------------------------------------------------------------------

TDescriptorOutcome runDescriptorsRunOut(TVellumarkForm& form, const TDescriptorPlan& plan) {
    // The order of the steps matters: warm up, make the client sockets, lower the limit, fill the
    // last descriptors, let more peers queue up, then free descriptors and see the queue taken.
    // One last peer connects while the lowered limit is still in force.
    TDescriptorOutcome out;
    if (!ready(form, out.failure))
        return out;
    TListenerThread& listener = form.listener();
    const std::uint16_t port = listener.localPort();
    const auto holderCount = std::size_t(plan.holders);
    const auto waitingCount = std::size_t(plan.waiting);
    std::vector<std::string> holderReports;
    std::vector<std::string> waitingReports;
    std::vector<TEntry> expected;
    for (std::size_t i = 0; i < holderCount; ++i) {
        // Only samples with a single report, because the later waits count one row for each holder
        // and each waiting peer.
        holderReports.push_back(
            distinctReport(kReportSamples[i % kSingleReportSamples], numbered("holder", i)));
        appendInterpreted(expected, holderReports.back());
    }
    for (std::size_t i = 0; i < waitingCount; ++i) {
        waitingReports.push_back(
            distinctReport(kReportSamples[(i + 1) % kSingleReportSamples], numbered("waiting", i)));
        appendInterpreted(expected, waitingReports.back());
    }
    const std::string lateReport = distinctReport("parse_error.txt", "late");
    appendInterpreted(expected, lateReport);

    // A first report, so that whatever the event loop opens on first use is open already.
    {
        const std::string warmUp = distinctReport("toplevel.txt", "warm-up");
        appendInterpreted(expected, warmUp);
        // Closed at the end of this block; while it stayed open, its line assembler would keep the
        // count below from reaching 0.
        TClient client(port);
        if (!client.send(warmUp)) {
            out.failure = "the first report could not be sent";
            return out;
        }
    }
    if (!waitUntil([&] { return form.errorModel().rowCount() == 1 && form.assemblerCount() == 0; })) {
        out.failure = "the first report was not listed";
        return out;
    }

    // The clients live in this process too: their sockets exist before the limit drops.
    std::vector<TClient> holders(holderCount);
    std::vector<TClient> waiting(waitingCount);
    // Needs its socket now as well: making one under the lowered limit would take a descriptor
    // from the listener.
    TClient late;
    TDescriptorLimit limit;
    if (!limit.set(limitLeaving(plan.holders))) {
        out.failure = "the descriptor limit could not be lowered";
        return out;
    }

    // The holders take the last descriptors, each half way through its report.
    std::vector<std::vector<std::string>> holderLines;
    for (std::size_t i = 0; i < holderCount; ++i) {
        holderLines.push_back(linesOf(holderReports[i]));
        bool sent = holders[i].connectTo(port);
        // Of 5 lines the first 2 are sent here and the other 3 when the holders finish.
        for (std::size_t l = 0; l < holderLines.back().size() / 2; ++l)
            sent = sent && holders[i].send(holderLines.back()[l]);
        // Holders are taken one by one: i + 1 assemblers show that holder i has been accepted, so
        // the free descriptors go to them and not to peers that come later.
        if (!sent || !waitUntil([&] { return form.assemblerCount() == i + 1; })) {
            out.failure = numbered("holder ", i) + " was not taken";
            return out;
        }
    }
    // The others connect and send their whole reports, which wait with them in the backlog.
    for (std::size_t i = 0; i < waitingCount; ++i) {
        if (!waiting[i].connectTo(port) || !waiting[i].send(waitingReports[i])) {
            out.failure = numbered("waiting peer ", i) + " could not send";
            return out;
        }
        // Ends the stream but keeps the descriptor. A close would free one in this process, which
        // the listener shares, and so end the shortage.
        waiting[i].finish();
    }
    if (!waitUntil([&] { return listener.acceptPaused(); })) {
        out.failure = "accepting did not pause";
        return out;
    }
    out.acceptOffWhilePaused = !listener.acceptWatched();
    // Read again after the wait: a changed count shows that a peer was taken, or lost, during the
    // pause.
    out.assemblersWhilePaused = form.assemblerCount();

    // While nothing can be accepted the loop sleeps.
    TStretchMeter exhausted;
    runFor(plan.exhaustedMs);
    out.exhausted = exhausted.stop();
    out.stillPaused = listener.acceptPaused();
    out.assemblersAfterTheWait = form.assemblerCount();
    out.rowsWhilePaused = form.errorModel().rowCount();

    // The holders finish and close: their descriptors come free and the backlog is taken.
    TStretchMeter recovering;
    for (std::size_t i = 0; i < holderCount; ++i) {
        const auto& lines = holderLines[i];
        bool sent = true;
        // Takes up where the first half stopped: with 5 lines it sends those at index 2 to 4.
        for (std::size_t l = lines.size() / 2; l < lines.size(); ++l)
            sent = sent && holders[i].send(lines[l]);
        if (!sent) {
            out.failure = numbered("holder ", i) + " could not finish";
            return out;
        }
        // The client's own descriptor stays in use here too, so what comes free is the listener's
        // end of the connection.
        holders[i].finish();
    }
    const bool recovered = waitUntil(
        [&] {
            // The 1 is the warm-up report; the late one is not sent yet. With 4 holders and 3
            // waiting peers this makes 8 rows.
            return form.errorModel().rowCount() == int(1 + holderCount + waitingCount) &&
                   form.assemblerCount() == 0 && !listener.acceptPaused();
        },
        20000);
    out.recovering = recovering.stop();
    if (!recovered) {
        out.failure = "the backlog was not taken once descriptors came free";
        return out;
    }
    out.acceptOnAgain = listener.acceptWatched();
    // Under the same limit a new interpreter is taken as usual.
    if (!late.connectTo(port) || !late.send(lateReport)) {
        out.failure = "the late peer could not send";
        return out;
    }
    late.finish();
    // The whole list now, with the late report as well.
    if (!waitUntil([&] { return form.errorModel().rowCount() == int(expected.size()); }))
        out.failure = "the late peer's report was not listed";
    limit.restore();
    // Both lists are filled only here, so a run that returned early carries just its failure text
    // and the figures taken up to then.
    out.expected = sorted(std::move(expected));
    out.shown = sorted(shownEntries(form));
    return out;
}

} // namespace vellumark::testing
