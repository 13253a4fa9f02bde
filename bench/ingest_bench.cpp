// Reports through the real window's listener and error-list model, next to the same bytes read by
// a plain receiver that only reads and discards them. Senders run on threads of their own and
// write as the interpreter does: one send per line, the socket options left as they are (Nagle on,
// so the kernel may coalesce lines, and one read may carry several of them, as it does for real).
// Each figure is the median of five runs, the program's and the plain receiver's runs alternating.
#include "BenchSupport.h"
#include "GuiBenchSupport.h"
#include "LoopbackLoad.h"
#include "ReportStream.h"

#include "support/Loopback.h"
#include "support/Waiting.h"
#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/Main.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using vellumark::bench::Clock;
using vellumark::bench::makeStream;
using vellumark::bench::TSenders;
using vellumark::bench::TStream;
using vellumark::bench::TWriteMode;

using vellumark::bench::median;
using vellumark::bench::printRuns;
using vellumark::bench::seconds;
using vellumark::testing::TEntry;
using vellumark::testing::waitUntil;

using vellumark::TVellumarkForm;

constexpr int kRuns = 5;
constexpr int kRunTimeoutMs = 120'000;

bool g_failed = false;
// When set (the first argument), only the figures whose label holds it are measured.
vellumark::bench::TFigureFilter g_only;

void fail(const std::string& what) {
    std::printf("ingest: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// The senders of a run, each connected and accepted by the receiver before the gate opens. Nagle
// stays on, as the interpreter leaves it. Empty after saying why when a connection was not taken.
std::unique_ptr<TSenders> connectSenders(std::uint16_t port, int count, const TStream& stream,
                                         TWriteMode mode, const std::function<std::size_t()>& accepted) {
    auto senders = std::make_unique<TSenders>(port, count, stream, mode, false);
    if (senders->failed() ||
        !waitUntil([&] { return accepted() == static_cast<std::size_t>(count); }, 10'000)) {
        fail("the receiver did not take every connection");
        return nullptr;
    }
    return senders;
}

// The baseline: a listener with the same backlog as the program (SOMAXCONN), an accept notifier, and per
// connection a read notifier whose every activation makes one recv into a reused 1 MiB buffer, on the UI
// thread. The bytes are counted and dropped.
class TPlainReceiver {
public:
    TPlainReceiver() : m_buffer(1 << 20) {
        if (!m_listener.listening() ||
            ::fcntl(m_listener.fd(), F_SETFL, ::fcntl(m_listener.fd(), F_GETFL) | O_NONBLOCK) != 0) {
            fail(std::string("plain receiver: ") + std::strerror(errno));
            return;
        }
        m_acceptNotifier = std::make_unique<QSocketNotifier>(m_listener.fd(), QSocketNotifier::Read);
        QObject::connect(m_acceptNotifier.get(), &QSocketNotifier::activated, [this] { acceptAll(); });
    }
    ~TPlainReceiver() {
        m_acceptNotifier.reset();
        for (auto& [fd, notifier] : m_connections) {
            notifier.reset();
            ::close(fd);
        }
    }

    std::uint16_t port() const { return m_listener.port(); }
    std::size_t connectionCount() const { return m_connections.size(); }
    std::uint64_t received() const { return m_received; }
    std::uint64_t reads() const { return m_reads; }
    void reset() {
        m_received = 0;
        m_reads = 0;
    }
    std::function<void()> onReceived;

private:
    void acceptAll() {
        for (;;) {
            const int fd = ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return;
            auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [this, fd] { readReady(fd); });
            m_connections.emplace(fd, std::move(notifier));
        }
    }
    void readReady(int fd) {
        const ssize_t n = ::recv(fd, m_buffer.data(), m_buffer.size(), 0);
        if (n > 0) {
            m_received += static_cast<std::uint64_t>(n);
            ++m_reads;
            if (onReceived)
                onReceived();
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        const auto it = m_connections.find(fd);
        it->second->setEnabled(false);
        m_connections.erase(it);
        ::close(fd);
    }

    vellumark::testing::TLoopbackListener m_listener{SOMAXCONN};
    std::unique_ptr<QSocketNotifier> m_acceptNotifier;
    std::unordered_map<int, std::unique_ptr<QSocketNotifier>> m_connections;
    std::vector<char> m_buffer;
    std::uint64_t m_received = 0;
    std::uint64_t m_reads = 0;
};

// What the list must hold: every report as the core alone makes of it, once per connection.
std::vector<TEntry> expectedEntries(const TStream& stream, int connections) {
    std::vector<TEntry> one;
    vellumark::testing::appendInterpreted(one, stream.bytes);
    std::vector<TEntry> all;
    for (int c = 0; c < connections; ++c)
        all.insert(all.end(), one.begin(), one.end());
    return vellumark::testing::sorted(std::move(all));
}

// Starts the senders and runs the event loop until `reached` holds, asked each time the receiver
// calls what `watch` was given (watch(nullptr) unhooks it): the time from the gate opening until
// then, or nothing after saying why not.
std::optional<double> timeSenders(TSenders& senders, const std::function<bool()>& reached,
                                  const std::function<void(std::function<void()>)>& watch,
                                  const std::function<std::string()>& lateness) {
    QEventLoop loop;
    bool done = false;
    Clock::time_point end;
    watch([&] {
        if (!done && reached()) {
            end = Clock::now();
            done = true;
            loop.quit();
        }
    });
    QTimer::singleShot(kRunTimeoutMs, &loop, [&] { loop.quit(); });
    const Clock::time_point start = senders.start();
    loop.exec();
    watch(nullptr);
    if (!done) {
        fail(lateness());
        senders.abort();
        return std::nullopt;
    }
    senders.join();
    if (senders.failed()) {
        fail("a send failed");
        return std::nullopt;
    }
    return seconds(end - start);
}

// From the first byte sent until the model's row count (after its flush) holds every report.
std::optional<double> runProgram(TVellumarkForm& form, const TStream& stream,
                                 const std::vector<TEntry>& expected, int connections, TWriteMode mode,
                                 int& batches) {
    vellumark::TListenerThread& socket = form.listener();
    form.Newlog1Click();
    if (!waitUntil([&] { return socket.connectionCount() == 0; }, 10'000)) {
        fail("connections of an earlier run still open");
        return std::nullopt;
    }
    const int target = stream.reports * connections;
    const auto senders = connectSenders(socket.localPort(), connections, stream, mode,
                                        [&] { return socket.connectionCount(); });
    if (!senders)
        return std::nullopt;

    QMetaObject::Connection flushed;
    const auto elapsed = timeSenders(
        *senders, [&] { return form.errorModel().rowCount() >= target; },
        [&](std::function<void()> arrived) {
            QObject::disconnect(flushed);
            if (arrived)
                flushed = QObject::connect(&form.errorModel(), &vellumark::TErrorListModel::rowsFlushed,
                                           [&batches, arrived = std::move(arrived)] {
                                               ++batches;
                                               arrived();
                                           });
        },
        [&] {
            return "the program took more than " + std::to_string(kRunTimeoutMs / 1000) + " s (" +
                   std::to_string(form.errorModel().rowCount()) + " of " + std::to_string(target) + " rows)";
        });
    if (!elapsed)
        return std::nullopt;
    if (!waitUntil([&] { return socket.connectionCount() == 0; }, 10'000))
        fail("connections still open 10 s after their peers closed");
    if (vellumark::testing::sorted(vellumark::testing::shownEntries(form)) != expected) {
        fail("entries lost or damaged");
        return std::nullopt;
    }
    return elapsed;
}

// From the first byte sent until the plain receiver has read every byte.
std::optional<double> runPlain(TPlainReceiver& receiver, const TStream& stream, int connections,
                               TWriteMode mode) {
    if (!waitUntil([&] { return receiver.connectionCount() == 0; }, 10'000)) {
        fail("plain receiver: connections of an earlier run still open");
        return std::nullopt;
    }
    receiver.reset();
    const std::uint64_t target =
        static_cast<std::uint64_t>(stream.bytes.size()) * static_cast<std::uint64_t>(connections);
    const auto senders = connectSenders(receiver.port(), connections, stream, mode,
                                        [&] { return receiver.connectionCount(); });
    if (!senders)
        return std::nullopt;

    return timeSenders(
        *senders, [&] { return receiver.received() >= target; },
        [&](std::function<void()> arrived) { receiver.onReceived = std::move(arrived); },
        [] { return "plain receiver took more than " + std::to_string(kRunTimeoutMs / 1000) + " s"; });
}

void measure(TVellumarkForm& form, TPlainReceiver& receiver, const char* label, const TStream& stream,
             int connections, TWriteMode mode, const char* target) {
    if (!g_only.wants(label))
        return;
    const std::vector<TEntry> expected = expectedEntries(stream, connections);
    std::vector<double> program, plain;
    std::vector<int> batches;
    std::uint64_t plainReads = 0;
    for (int run = 0; run < kRuns; ++run) {
        batches.push_back(0);
        const auto a = runProgram(form, stream, expected, connections, mode, batches.back());
        const auto b = runPlain(receiver, stream, connections, mode);
        plainReads += receiver.reads();
        if (!a || !b) {
            fail(std::string(label) + ": run " + std::to_string(run + 1) + " failed; figure not given");
            return;
        }
        program.push_back(*a);
        plain.push_back(*b);
    }
    const double p = median(program);
    const double q = median(plain);
    const double reports = static_cast<double>(stream.reports) * connections;
    const double mib = static_cast<double>(stream.bytes.size()) * connections / (1 << 20);
    std::printf("ingest: %s: program %.3f s (%.0f entries/s), plain receiver %.3f s (%.0f MiB/s); "
                "ratio %.2f (%s)\n",
                label, p, reports / p, q, mib / q, p / q, target);
    std::printf("ingest: %s: runs program", label);
    printRuns(program);
    std::printf(" s; plain");
    printRuns(plain);
    std::printf(" s; row batches");
    for (int b : batches)
        std::printf(" %d", b);
    std::printf("; plain receiver %.0f bytes per read\n", static_cast<double>(stream.bytes.size()) *
                                                              connections * kRuns /
                                                              static_cast<double>(plainReads));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    vellumark::bench::TGuiBenchApplication application("ingest", argc, argv);
    std::vector<QString>& boxes = application.boxes;
    g_only = vellumark::bench::TFigureFilter(argc, argv);

    TVellumarkForm form("127.0.0.1", 0);
    form.resize(1000, 600);
    form.show();
    QAction* listen = form.findChild<QAction*>(QStringLiteral("Listen1"));
    if (!listen) {
        fail("no Listen1 action");
        return 1;
    }
    listen->trigger(); // flips the check mark and runs Listen1Click
    if (!form.listener().isActive()) {
        fail("the window does not listen");
        return 1;
    }
    TPlainReceiver receiver;
    vellumark::testing::runFor(200); // the window is shown and painted once

    const auto one = makeStream(200'000);
    const auto sixteenth = makeStream(12'500);
    const auto hundredThousand = makeStream(100'000);
    std::printf("ingest: streams of %zu bytes (1 connection), 16 x %zu bytes, %zu bytes; "
                "%.0f bytes per report\n",
                one->bytes.size(), sixteenth->bytes.size(), hundredThousand->bytes.size(),
                static_cast<double>(one->bytes.size()) / one->reports);
    std::fflush(stdout);

    const char* target = "target <= 2.0";
    const char* noTarget = "no target";
    measure(form, receiver, "200000 reports, 1 connection, one send per line", *one, 1, TWriteMode::PerLine,
            target);
    measure(form, receiver, "200000 reports, 16 connections at once, one send per line", *sixteenth, 16,
            TWriteMode::PerLine, target);
    measure(form, receiver, "100000 reports, 1 local client as fast as it can (64 KiB sends)",
            *hundredThousand, 1, TWriteMode::Chunks, noTarget);
    measure(form, receiver, "100000 reports, 1 local client, one send per line", *hundredThousand, 1,
            TWriteMode::PerLine, noTarget);

    form.Newlog1Click();
    if (!boxes.empty()) {
        fail(std::to_string(boxes.size()) + " error boxes, the first: " + boxes.front().toStdString());
    }
    return g_failed ? 1 : 0;
}
