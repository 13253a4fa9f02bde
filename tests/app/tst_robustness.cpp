#include "AppTestSupport.h"
#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/LogExport.h"
#include "app/Main.h"
#include "app/Options.h"
#include "capture/ErrorList.h"
#include "settings/Settings.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellumark;
using namespace vellumark::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSamples[] = {"nested_warning.txt", "toplevel.txt",          "fqdn_hostname.txt",
                                    "parse_error.txt",    "fatal_in_function.txt", "two_errors.txt"};
constexpr std::size_t kSampleCount = std::size(kSamples);

// A sample whose script paths lie in a folder named by tag, so that every peer's entries differ.
std::string distinctReport(const char* sample, const std::string& tag) {
    QByteArray bytes = readSample(sample);
    bytes.replace("/home/www/scripts/", QByteArray("/home/www/") + QByteArray::fromStdString(tag) + '/');
    return bytes.toStdString();
}

std::vector<std::string> piecesOf(const std::string& stream, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < stream.size(); at += size)
        pieces.push_back(stream.substr(at, size));
    return pieces;
}

// A fixed-seed generator for bulk random bytes (splitmix64: cheap even unoptimised).
class RandomBytes {
public:
    explicit RandomBytes(std::uint64_t seed) : m_state(seed) {}
    void fill(char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(out + i, &z, std::min<std::size_t>(8, size - i));
        }
    }

private:
    std::uint64_t m_state;
};

std::vector<Entry> sorted(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Runs a real event loop (blocking while idle, as the program's does) until pred holds or the
// deadline passes; tick runs every few milliseconds meanwhile.
bool runLoopUntil(const std::function<bool()>& pred, int timeoutMs, const std::function<void()>& tick = {}) {
    if (pred())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (tick)
            tick();
        if (pred())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return pred();
}

void runLoopFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Every few milliseconds, how long a zero-timer waits for the event loop: a loop stuck in one
// handler makes it wait as long.
class LoopProbe {
public:
    LoopProbe() {
        m_tick.setInterval(10);
        QObject::connect(&m_tick, &QTimer::timeout, &m_tick, [this] {
            if (m_waiting)
                return;
            m_waiting = true;
            m_since.start();
            QTimer::singleShot(0, &m_tick, [this] {
                m_longest = std::max(m_longest, m_since.elapsed());
                ++m_fired;
                m_waiting = false;
            });
        });
        m_tick.start();
    }
    qint64 longestWaitMs() const { return m_longest; }
    int fired() const { return m_fired; }

private:
    QTimer m_tick;
    QElapsedTimer m_since;
    bool m_waiting = false;
    qint64 m_longest = 0;
    int m_fired = 0;
};

// A thread that is told to stop and joined however the test leaves its scope.
class Sender {
public:
    explicit Sender(std::function<void(const std::atomic<bool>& stop)> body)
        : m_thread([this, body = std::move(body)] {
              body(m_stop);
              m_done = true;
          }) {}
    ~Sender() { join(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool done() const { return m_done; }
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

// Sets the soft RLIMIT_NOFILE and puts the old one back when it goes.
class DescriptorLimit {
public:
    DescriptorLimit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~DescriptorLimit() { restore(); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    rlim_t soft() const { return m_saved.rlim_cur; }
    rlim_t hard() const { return m_saved.rlim_max; }
    bool set(rlim_t soft) {
        rlimit changed = m_saved;
        changed.rlim_cur = soft;
        m_set = ::setrlimit(RLIMIT_NOFILE, &changed) == 0;
        return m_set;
    }
    void restore() {
        if (m_set)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_set = false;
    }

private:
    rlimit m_saved{};
    bool m_set = false;
};

// The soft limit under which exactly `free` descriptor numbers are still unused.
rlim_t limitLeaving(int free) {
    for (int fd = 0;; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        if (free == 0)
            return rlim_t(fd);
        --free;
    }
}

// Once the deadline has passed, opens a FIFO from the other end again and again, so that code
// blocked on opening, reading or writing it wakes up: a hang becomes a failure the test reports.
class FifoWatchdog {
public:
    FifoWatchdog(std::string path, std::chrono::milliseconds deadline)
        : m_path(std::move(path)), m_deadline(deadline), m_thread([this] { watch(); }) {}
    ~FifoWatchdog() { stop(); }
    FifoWatchdog(const FifoWatchdog&) = delete;
    FifoWatchdog& operator=(const FifoWatchdog&) = delete;

    bool fired() const { return m_fired; }
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        if (m_wake.wait_for(lock, m_deadline, [this] { return m_stopped; }))
            return;
        m_fired = true;
        do {
            const int fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                char buffer[4096];
                for (int i = 0; i < 64 && ::read(fd, buffer, sizeof buffer) > 0; ++i) {
                }
                ::close(fd);
            }
        } while (!m_wake.wait_for(lock, 50ms, [this] { return m_stopped; }));
    }

    std::string m_path;
    std::chrono::milliseconds m_deadline;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread; // last: it starts once the rest exists
};

QByteArray fileHash(const QString& path, qint64 from = 0, qint64 length = -1) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Sha1);
    QByteArray buffer;
    qint64 left = length < 0 ? file.size() - from : length;
    while (left > 0) {
        buffer = file.read(std::min<qint64>(left, 1 << 20));
        if (buffer.isEmpty())
            return QByteArray();
        hash.addData(buffer);
        left -= buffer.size();
    }
    return hash.result();
}

QString describe(const TSettings& s) {
    return QStringLiteral("Style=%1 ErrorsRed=%2 ListenOnStart=%3 StayOnTop=%4 LastX=%5 LastY=%6 "
                          "LastHeight=%7 LastWidth=%8")
        .arg(s.PositionStyle)
        .arg(int(s.ErrorsRed))
        .arg(int(s.ListenOnStart))
        .arg(int(s.StayOnTop))
        .arg(s.LastX)
        .arg(s.LastY)
        .arg(s.LastHeight)
        .arg(s.LastWidth);
}

qint64 threadCpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

enum SettingsFileKind { BinaryGarbage, LargeAfterTheKeys, NoFinalLineFeed, Fifo };

constexpr qint64 kHugeFile = qint64(100) << 20;

} // namespace

class TestRobustness : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void thousandConnectionsAtOnce();
    void randomBytesBesideReports();
    void slowPeerDelaysNoOne();
    void resetMidReport_data();
    void resetMidReport();
    void descriptorsRunOut();

    void settingsFileContent_data();
    void settingsFileContent();
    void settingsStoreStopsPartWay_data();
    void settingsStoreStopsPartWay();
    void logSaveStopsPartWay();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
};

void TestRobustness::initTestCase() {
    recordErrorBoxes(m_errors);
    // A FIFO whose reader went away must fail a write, not end the test run.
    std::signal(SIGPIPE, SIG_IGN);
}

void TestRobustness::init() {
    useTemporaryConfigHome(m_config);
    QVERIFY(QDir().mkpath(QFileInfo(settingsPath()).path()));
    m_errors.clear();
}

void TestRobustness::cleanup() {
    m_config.reset();
}

// --- the network ---------------------------------------------------------------------------

void TestRobustness::thousandConnectionsAtOnce() {
    constexpr int kPeers = 1000;
    // Every connection takes a descriptor at both of its ends, both in this process.
    DescriptorLimit limit;
    const rlim_t needed = 2 * kPeers + 256;
    if (limit.soft() < needed && (limit.hard() < needed || !limit.set(needed)))
        QSKIP("the descriptor limit is too low for 1,000 connections");

    auto form = listeningForm(m_errors);
    QVERIFY(form->serverSocket().isActive());
    const std::uint16_t port = form->serverSocket().localPort();

    std::vector<std::vector<std::string>> pieces;
    std::vector<Entry> expected;
    for (int c = 0; c < kPeers; ++c) {
        const std::string report = distinctReport(kSamples[std::size_t(c) % 5], "peer" + std::to_string(c));
        appendInterpreted(expected, report);
        pieces.push_back(piecesOf(report, 23)); // cut without regard to the lines
    }
    QCOMPARE(expected.size(), std::size_t(kPeers));

    // All connected before any sends; one at a time, since the listen backlog is 5.
    std::vector<std::unique_ptr<Client>> clients;
    for (int c = 0; c < kPeers; ++c) {
        clients.push_back(std::make_unique<Client>(port));
        QVERIFY2(clients.back()->connected(), qPrintable(QString::number(c)));
        QVERIFY2(waitUntil([&] { return form->assemblerCount() == std::size_t(c + 1); }),
                 qPrintable(QString::number(c)));
    }
    QCOMPARE(form->serverSocket().connectionCount(), std::size_t(kPeers));

    // Slowly and interleaved: the next piece of every report, then the window reads.
    std::size_t rounds = 0;
    for (const auto& p : pieces)
        rounds = std::max(rounds, p.size());
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t c = 0; c < clients.size(); ++c)
            if (round < pieces[c].size())
                QVERIFY(clients[c]->send(pieces[c][round]));
        QCoreApplication::processEvents();
    }
    // Every report ends in its end line: all are listed while their connections are still open.
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == kPeers; }, 30000));
    QCOMPARE(form->assemblerCount(), std::size_t(kPeers));

    for (auto& client : clients)
        client->close();
    QVERIFY(waitUntil(
        [&] { return form->assemblerCount() == 0 && form->serverSocket().connectionCount() == 0; }, 30000));
    QCOMPARE(sorted(shownEntries(*form)), sorted(expected));
    QCOMPARE(m_errors, QStringList());
}

void TestRobustness::randomBytesBesideReports() {
    constexpr std::size_t kChunk = std::size_t(1) << 20;
    constexpr std::size_t kFloodBytes = 128 * kChunk;
    constexpr int kReports = 48;

    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const std::uint16_t port = form->serverSocket().localPort();

    std::vector<std::string> reports;
    std::vector<Entry> expected;
    for (int k = 0; k < kReports; ++k) {
        reports.push_back(
            distinctReport(kSamples[std::size_t(k) % kSampleCount], "good" + std::to_string(k)));
        appendInterpreted(expected, reports.back());
    }

    Client flood(port);
    Client steady(port);
    QVERIFY(flood.connected() && steady.connected());
    std::atomic<std::size_t> floodSent{0};
    std::atomic<bool> floodFailed{false};
    std::atomic<int> reportsSent{0};
    std::atomic<bool> reportFailed{false};

    // Made up front, so that the peer sends faster than the window can read.
    std::string floodBytes(kFloodBytes, '\0');
    RandomBytes(0x5EED).fill(floodBytes.data(), floodBytes.size());
    // Every other megabyte holds no line feed: one line far past the length kept.
    for (std::size_t at = kChunk; at < kFloodBytes; at += 2 * kChunk)
        std::replace(floodBytes.begin() + std::ptrdiff_t(at),
                     floodBytes.begin() + std::ptrdiff_t(at + kChunk), '\n', ' ');
    Sender floodSender([&](const std::atomic<bool>& stop) {
        for (std::size_t sent = 0; sent < kFloodBytes && !stop; sent += kChunk) {
            if (!flood.send(std::string_view(floodBytes).substr(sent, kChunk), &stop)) {
                floodFailed = true;
                return;
            }
            floodSent = sent + kChunk;
        }
    });
    // Well-behaved interpreters report while the flood goes on: report k waits for its share of the
    // random bytes; every other one comes on a connection of its own.
    Sender reportSender([&](const std::atomic<bool>& stop) {
        for (int k = 0; k < kReports && !stop; ++k) {
            while (!stop && floodSent < std::size_t(k) * (kFloodBytes / kReports))
                std::this_thread::sleep_for(1ms);
            bool ok = true;
            if (k % 2 == 0) {
                for (const std::string& line : linesOf(reports[std::size_t(k)]))
                    ok = ok && steady.send(line, &stop);
            } else {
                Client fresh(port);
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

    // The tails are looked at after every read, so the peak cannot slip between two samples.
    std::size_t largestTail = 0;
    const auto read = form->serverSocket().onClientRead;
    form->serverSocket().onClientRead = [&, read](platform::TServerSocket::ConnectionId id,
                                                  std::string_view bytes) {
        read(id, bytes);
        largestTail = std::max(largestTail, form->largestTail());
    };
    int rowsBeforeTheLastQuarter = -1;
    LoopProbe probe;
    const auto sample = [&] {
        if (rowsBeforeTheLastQuarter < 0 && floodSent >= kFloodBytes / 4 * 3)
            rowsBeforeTheLastQuarter = form->errorModel().rowCount();
    };
    const bool finished =
        runLoopUntil([&] { return floodSender.done() && reportSender.done(); }, 120000, sample);
    floodSender.join();
    reportSender.join();
    QVERIFY(finished);
    QVERIFY(!floodFailed);
    QVERIFY(!reportFailed);
    QCOMPARE(reportsSent.load(), kReports);

    // The tails stayed bounded and the long lines did reach the bound.
    QVERIFY2(largestTail <= kMaxLineLength, qPrintable(QString::number(largestTail)));
    QVERIFY2(largestTail > kMaxLineLength / 2, qPrintable(QString::number(largestTail)));
    // The window kept answering while the flood went on, and reports were listed meanwhile.
    QVERIFY2(probe.fired() >= 3, qPrintable(QString::number(probe.fired())));
    QVERIFY2(probe.longestWaitMs() < 1000, qPrintable(QString::number(probe.longestWaitMs())));
    QVERIFY2(rowsBeforeTheLastQuarter > 0, qPrintable(QString::number(rowsBeforeTheLastQuarter)));

    flood.close();
    steady.close();
    QVERIFY(waitUntil(
        [&] { return form->assemblerCount() == 0 && form->errorModel().rowCount() >= int(expected.size()); },
        30000));
    // Every report intact, and nothing made of the random bytes.
    QCOMPARE(sorted(shownEntries(*form)), sorted(expected));
    QCOMPARE(m_errors, QStringList());
}

void TestRobustness::slowPeerDelaysNoOne() {
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->serverSocket().localPort();

    // About 300 bytes at one byte every 1.5 ms; its last bytes wait until the others are listed,
    // so a window that waited for it would never list them.
    const std::string slowReport = distinctReport("fqdn_hostname.txt", "slow");
    std::vector<Entry> slowExpected;
    appendInterpreted(slowExpected, slowReport);
    QCOMPARE(slowExpected.size(), std::size_t(1));
    const std::size_t holdAt = slowReport.size() - 4; // inside the end line
    Client slow(port);
    QVERIFY(slow.connected());
    std::atomic<std::size_t> slowSent{0};
    std::atomic<bool> release{false};
    std::atomic<bool> slowFailed{false};
    Sender slowSender([&](const std::atomic<bool>& stop) {
        for (std::size_t i = 0; i < slowReport.size() && !stop; ++i) {
            while (i == holdAt && !release && !stop)
                std::this_thread::sleep_for(1ms);
            if (!slow.send(std::string_view(slowReport).substr(i, 1), &stop)) {
                slowFailed = true;
                return;
            }
            slowSent = i + 1;
            std::this_thread::sleep_for(1500us);
        }
    });
    QVERIFY(runLoopUntil([&] { return slowSent >= 40; }, 10000));

    constexpr int kOthers = 12;
    std::vector<Entry> othersExpected;
    for (int i = 0; i < kOthers; ++i) {
        const std::string report =
            distinctReport(kSamples[std::size_t(i) % kSampleCount], "other" + std::to_string(i));
        appendInterpreted(othersExpected, report);
        Client other(port);
        QVERIFY(other.connected());
        for (const std::string& line : linesOf(report))
            QVERIFY(other.send(line));
        other.close();
        QVERIFY2(waitUntil([&] { return form->errorModel().rowCount() == int(othersExpected.size()); }),
                 qPrintable(QString::number(i)));
    }
    // Every other report is listed while the slow one is still open.
    QCOMPARE(sorted(shownEntries(*form)), sorted(othersExpected));

    release = true;
    QVERIFY(runLoopUntil([&] { return slowSender.done(); }, 10000));
    QVERIFY(!slowFailed);
    slow.close();
    QVERIFY(waitUntil([&] {
        return form->assemblerCount() == 0 && form->errorModel().rowCount() == int(othersExpected.size()) + 1;
    }));
    const std::vector<Entry> shown = shownEntries(*form);
    QCOMPARE(shown.back(), slowExpected.front());
    QCOMPARE(sorted(std::vector<Entry>(shown.begin(), shown.end() - 1)), sorted(othersExpected));
    QCOMPARE(m_errors, QStringList());
}

void TestRobustness::resetMidReport_data() {
    QTest::addColumn<bool>("insideALine");
    QTest::newRow("reset after a whole line") << false;
    QTest::newRow("reset inside a line") << true;
}

void TestRobustness::resetMidReport() {
    QFETCH(bool, insideALine);
    constexpr int kPairs = 40;
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->serverSocket().localPort();

    // Good peers send whole reports; the others send the start, message and part of the location
    // of theirs, then reset the connection.
    std::vector<std::vector<std::string>> goodLines;
    std::vector<std::vector<std::string>> halfLines;
    std::vector<Entry> expected;
    for (int i = 0; i < kPairs; ++i) {
        const std::string good =
            distinctReport(kSamples[std::size_t(i) % kSampleCount], "good" + std::to_string(i));
        appendInterpreted(expected, good);
        goodLines.push_back(linesOf(good));
        std::vector<std::string> half =
            linesOf(distinctReport("nested_warning.txt", "reset" + std::to_string(i)));
        half.resize(insideALine ? 3 : 2);
        if (insideALine)
            half.back().resize(half.back().size() / 2);
        halfLines.push_back(std::move(half));
    }

    std::vector<std::unique_ptr<Client>> good;
    std::vector<std::unique_ptr<Client>> resetting;
    for (int i = 0; i < kPairs; ++i) {
        good.push_back(std::make_unique<Client>(port));
        resetting.push_back(std::make_unique<Client>(port));
        QVERIFY(good.back()->connected() && resetting.back()->connected());
        QVERIFY(waitUntil([&] { return form->assemblerCount() == std::size_t(2 * i + 2); }));
    }
    // Line by line in turn; a resetting peer resets in the round after its last piece.
    std::size_t rounds = 0;
    for (const auto& lines : goodLines)
        rounds = std::max(rounds, lines.size());
    for (std::size_t round = 0; round < rounds; ++round) {
        for (std::size_t i = 0; i < std::size_t(kPairs); ++i) {
            if (round < goodLines[i].size())
                QVERIFY(good[i]->send(goodLines[i][round]));
            if (round < halfLines[i].size())
                QVERIFY(resetting[i]->send(halfLines[i][round]));
            else if (round == halfLines[i].size())
                resetting[i]->reset();
        }
        QCoreApplication::processEvents();
    }
    for (auto& client : good)
        client->close();
    QVERIFY(waitUntil([&] {
        return form->assemblerCount() == 0 && form->serverSocket().connectionCount() == 0 &&
               form->errorModel().rowCount() >= int(expected.size());
    }));

    // No entry for a half report; every whole one intact.
    QCOMPARE(sorted(shownEntries(*form)), sorted(expected));
    const QString resetError = QStringLiteral("Asynchronous socket error %1.").arg(ECONNRESET);
    QVERIFY2(m_errors.size() <= kPairs, qPrintable(QString::number(m_errors.size())));
    for (const QString& error : std::as_const(m_errors))
        QCOMPARE(error, resetError);
}

void TestRobustness::descriptorsRunOut() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const std::uint16_t port = form->serverSocket().localPort();
    auto* notifier = form->serverSocket().findChild<QSocketNotifier*>(QStringLiteral("acceptNotifier"));
    QVERIFY(notifier);

    constexpr int kHolders = 3; // take the last free descriptors
    constexpr int kWaiting = 5; // wait in the listen backlog meanwhile
    std::vector<std::string> holderReports;
    std::vector<std::string> waitingReports;
    std::vector<Entry> expected;
    for (int i = 0; i < kHolders; ++i) {
        holderReports.push_back(distinctReport(kSamples[std::size_t(i)], "holder" + std::to_string(i)));
        appendInterpreted(expected, holderReports.back());
    }
    for (int i = 0; i < kWaiting; ++i) {
        waitingReports.push_back(
            distinctReport(kSamples[std::size_t(i + 1) % 5], "waiting" + std::to_string(i)));
        appendInterpreted(expected, waitingReports.back());
    }
    const std::string lateReport = distinctReport("parse_error.txt", "late");
    appendInterpreted(expected, lateReport);

    // A first report, so that whatever the event loop opens on first use is open already.
    {
        const std::string warmUp = distinctReport("toplevel.txt", "warm-up");
        appendInterpreted(expected, warmUp);
        Client client(port);
        QVERIFY(client.send(warmUp));
    }
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1 && form->assemblerCount() == 0; }));

    // The clients live in this process too: their sockets exist before the limit drops.
    std::vector<std::unique_ptr<Client>> holders;
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < kHolders; ++i)
        holders.push_back(std::make_unique<Client>());
    for (int i = 0; i < kWaiting; ++i)
        waiting.push_back(std::make_unique<Client>());
    Client late;
    DescriptorLimit limit;
    QVERIFY(limit.set(limitLeaving(kHolders)));

    // The holders take the last descriptors, each half way through its report.
    std::vector<std::vector<std::string>> holderLines;
    for (int i = 0; i < kHolders; ++i) {
        holderLines.push_back(linesOf(holderReports[std::size_t(i)]));
        QVERIFY(holders[std::size_t(i)]->connectTo(port));
        for (std::size_t l = 0; l < holderLines.back().size() / 2; ++l)
            QVERIFY(holders[std::size_t(i)]->send(holderLines.back()[l]));
        QVERIFY(waitUntil([&] { return form->assemblerCount() == std::size_t(i + 1); }));
    }
    // The others connect and send their whole reports, which wait with them in the backlog.
    for (int i = 0; i < kWaiting; ++i) {
        QVERIFY(waiting[std::size_t(i)]->connectTo(port));
        QVERIFY(waiting[std::size_t(i)]->send(waitingReports[std::size_t(i)]));
        waiting[std::size_t(i)]->finish();
    }
    QVERIFY(waitUntil([&] { return form->serverSocket().acceptPaused(); }));
    QVERIFY(!notifier->isEnabled());
    QCOMPARE(form->assemblerCount(), std::size_t(kHolders));

    // While nothing can be accepted the loop sleeps: few wake-ups, little CPU, and a zero-timer
    // still comes at once.
    int wakeups = 0;
    const auto counter = QObject::connect(QCoreApplication::eventDispatcher(),
                                          &QAbstractEventDispatcher::awake, [&] { ++wakeups; });
    const qint64 cpuBefore = threadCpuMs();
    {
        LoopProbe probe;
        runLoopFor(300);
        QVERIFY2(probe.fired() >= 5, qPrintable(QString::number(probe.fired())));
        QVERIFY2(probe.longestWaitMs() < 1000, qPrintable(QString::number(probe.longestWaitMs())));
    }
    const qint64 cpu = threadCpuMs() - cpuBefore;
    QObject::disconnect(counter);
    QVERIFY2(wakeups < 150, qPrintable(QString::number(wakeups)));
    QVERIFY2(cpu < 100, qPrintable(QString::number(cpu)));
    QVERIFY(form->serverSocket().acceptPaused());
    QCOMPARE(form->assemblerCount(), std::size_t(kHolders));
    QCOMPARE(form->errorModel().rowCount(), 1);

    // The holders finish and close: their descriptors come free and the backlog is taken.
    for (int i = 0; i < kHolders; ++i) {
        const auto& lines = holderLines[std::size_t(i)];
        for (std::size_t l = lines.size() / 2; l < lines.size(); ++l)
            QVERIFY(holders[std::size_t(i)]->send(lines[l]));
        holders[std::size_t(i)]->finish();
    }
    QVERIFY(waitUntil(
        [&] {
            return form->errorModel().rowCount() == 1 + kHolders + kWaiting && form->assemblerCount() == 0 &&
                   !form->serverSocket().acceptPaused();
        },
        20000));
    QVERIFY(notifier->isEnabled());
    // Under the same limit a new interpreter is taken as usual.
    QVERIFY(late.connectTo(port));
    QVERIFY(late.send(lateReport));
    late.finish();
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == int(expected.size()); }));
    limit.restore();

    QCOMPARE(sorted(shownEntries(*form)), sorted(expected));
    QCOMPARE(m_errors, QStringList());
}

// --- the files -----------------------------------------------------------------------------

void TestRobustness::settingsFileContent_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("100 MB of binary garbage") << int(BinaryGarbage);
    QTest::newRow("the keys, then 100 MB without a line feed") << int(LargeAfterTheKeys);
    QTest::newRow("no final line feed") << int(NoFinalLineFeed);
    QTest::newRow("a FIFO") << int(Fifo);
}

void TestRobustness::settingsFileContent() {
    QFETCH(int, kind);
    const QString path = settingsPath();
    const QByteArray keys =
        "[General]\nErrorsRed=0\n[Position]\nStyle=1\nLastX=40\nLastY=30\nLastHeight=300\n"
        "LastWidth=400";
    TSettings wanted = defaultSettings();
    if (kind != BinaryGarbage && kind != Fifo) {
        wanted.PositionStyle = 1;
        wanted.ErrorsRed = false;
        wanted.LastX = 40;
        wanted.LastY = 30;
        wanted.LastHeight = 300;
        wanted.LastWidth = 400;
    }
    std::optional<FifoWatchdog> watchdog;
    switch (kind) {
    case BinaryGarbage: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        RandomBytes random(0xBAD5EED);
        QByteArray chunk(1 << 20, '\0');
        for (qint64 written = 0; written < kHugeFile; written += chunk.size()) {
            random.fill(chunk.data(), std::size_t(chunk.size()));
            QCOMPARE(file.write(chunk), chunk.size());
        }
        break;
    }
    case LargeAfterTheKeys: {
        // Sparse: one line of zero bytes, without a line feed, up to 100 MB after the keys.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(keys + '\n'), keys.size() + 1);
        QVERIFY(file.resize(keys.size() + 1 + kHugeFile));
        break;
    }
    case NoFinalLineFeed:
        QVERIFY(writeFile(path, keys));
        break;
    case Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        watchdog.emplace(path.toStdString(), 5s);
        break;
    }
    const qint64 oldSize = QFileInfo(path).size();
    const QByteArray oldHash = kind == Fifo ? QByteArray() : fileHash(path);
    const QByteArray oldBodyHash = kind == LargeAfterTheKeys ? fileHash(path, keys.size() + 1) : QByteArray();

    QRect frame;
    {
        TVellumarkForm form("127.0.0.1", 0);
        QCOMPARE(describe(Settings), describe(wanted));
        QCOMPARE(m_errors, QStringList());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        frame = form.frameGeometry();
        form.close();
    }
    if (watchdog) {
        watchdog->stop();
        QVERIFY2(!watchdog->fired(), "the window blocked on the FIFO");
    }

    if (kind == Fifo) {
        QCOMPARE(m_errors, QStringList({QStringLiteral("Unable to write to %1.").arg(path)}));
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
        return;
    }
    QCOMPARE(m_errors, QStringList());
    const TSettings stored = storedSettings();
    QCOMPARE(QRect(stored.LastX, stored.LastY, stored.LastWidth, stored.LastHeight), frame);
    const QByteArray newKeys =
        QStringLiteral("[General]\nErrorsRed=0\n[Position]\nStyle=1\nLastX=%1\nLastY=%2\n"
                       "LastHeight=%3\nLastWidth=%4")
            .arg(frame.x())
            .arg(frame.y())
            .arg(frame.height())
            .arg(frame.width())
            .toLatin1();
    switch (kind) {
    case BinaryGarbage: {
        // Every old byte stays; the geometry follows them in a section of its own.
        const qint64 newSize = QFileInfo(path).size();
        QVERIFY2(newSize > oldSize && newSize < oldSize + 200,
                 qPrintable(QString::number(newSize - oldSize)));
        QCOMPARE(fileHash(path, 0, oldSize), oldHash);
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly) && file.seek(oldSize));
        const QByteArray added = file.readAll();
        QVERIFY2(added.contains("[Position]") && added.contains("LastWidth="), added.constData());
        break;
    }
    case LargeAfterTheKeys: {
        // The keys are rewritten; the 100 MB after them are the same bytes.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.read(newKeys.size() + 1), newKeys + '\n');
        QCOMPARE(file.size(), newKeys.size() + 1 + kHugeFile);
        QCOMPARE(fileHash(path, newKeys.size() + 1), oldBodyHash);
        break;
    }
    case NoFinalLineFeed:
        QCOMPARE(readFile(path), newKeys);
        break;
    }
}

void TestRobustness::settingsStoreStopsPartWay_data() {
    QTest::addColumn<bool>("optionsDialog");
    QTest::newRow("closing the window") << false;
    QTest::newRow("Apply in the options dialog") << true;
}

void TestRobustness::settingsStoreStopsPartWay() {
    QFETCH(bool, optionsDialog);
    // A settings file larger than the disk lets a file grow: each rewrite stops part way through.
    QByteArray old = "[Position]\nStyle=0\nLastX=1\nLastY=2\nLastHeight=300\nLastWidth=400\n"
                     "[General]\nErrorsRed=1\nListenOnStart=0\nStayOnTop=0\n";
    while (old.size() < 256 * 1024)
        old += "; a comment that the program keeps as it found it\n";
    const QString path = settingsPath();
    QVERIFY(writeFile(path, old));

    TVellumarkForm form("127.0.0.1", 0);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The options dialog has no php3.ini to read, so it stores nothing while it is made.
    TfrmOptions dialog(&form, m_config->path().toStdString());
    QCOMPARE(m_errors, QStringList());
    if (optionsDialog) {
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.findChild<QCheckBox*>(QStringLiteral("CheckBox4"))->click();
        auto* apply = dialog.findChild<QPushButton*>(QStringLiteral("btnApply"));
        QVERIFY(apply && apply->isEnabled());
        {
            FileSizeLimit limit(64 * 1024);
            QVERIFY(limit.ok());
            apply->click();
        }
        QVERIFY(dialog.isVisible());
        QVERIFY(apply->isEnabled());
    } else {
        FileSizeLimit limit(64 * 1024);
        QVERIFY(limit.ok());
        form.close();
    }
    QCOMPARE(m_errors, QStringList({QStringLiteral("Unable to write to %1.").arg(path)}));
    QVERIFY(readFile(path) == old);
    // No temporary file of the failed rewrite is left beside it.
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("Vellumark.ini")}));
}

void TestRobustness::logSaveStopsPartWay() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    {
        Client client(form->serverSocket().localPort());
        QVERIFY(client.send(readSample("two_errors.txt").toStdString()));
    }
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 3; }));
    // Enough entries for a log several times larger than the disk lets a file grow.
    const TErrorDetails filler{
        "22/12/2026 04:52", "/home/www/scripts/filler.php3", "7", "Notice", "Undefined variable", ""};
    for (int i = 0; i < 5000; ++i)
        form->errorList().finish(filler);
    form->errorModel().flush();
    const int rows = form->errorModel().rowCount();
    const std::string log = logOf(form->errorList());
    QVERIFY(log.size() > 256 * 1024);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trace.log"));
    const QByteArray oldLog = "22/12/2026 04:52 [/home/www/old.php3, 1] - the old log\r\n";
    QVERIFY(writeFile(path, oldLog));

    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        dialog->selectFile(path);
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    {
        FileSizeLimit limit(64 * 1024);
        QVERIFY(limit.ok());
        action(*form, "Savelogas1")->trigger();
    }
    QCOMPARE(form->lastSavePath(), path);
    QCOMPARE(m_errors, QStringList({QStringLiteral("Stream write error.")}));
    QCOMPARE(readFile(path), oldLog);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("trace.log")}));
    // The list is as it was, and with room on the disk the same command saves all of it.
    QCOMPARE(form->errorModel().rowCount(), rows);
    QVERIFY(logOf(form->errorList()) == log);
    m_errors.clear();
    onNextModal([](QWidget* modal) { static_cast<QDialog*>(modal)->accept(); });
    action(*form, "Savelogas1")->trigger();
    QCOMPARE(m_errors, QStringList());
    QVERIFY(readFile(path) == QByteArray::fromStdString(log));
}

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
