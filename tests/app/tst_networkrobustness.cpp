// The window's listener under hostile and heavy peers. The scenarios are shared with
// bench/network_figures, which runs them larger and prints what they cost.

#include "support/NetworkScenarios.h"
#include "support/NumberedFlood.h"
#include "support/Process.h"
#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/Main.h"
#include "capture/ErrorList.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <vector>

using namespace vellumark;
using namespace vellumark::testing;

class TestNetworkRobustness : public QObject {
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
    void repeatedResetsWhileABoxIsOpen();
    void descriptorsRunOut();
    void newLogDuringAFlood();
    void quitDuringAFlood();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
};

void TestNetworkRobustness::initTestCase() {
    initWindowTestCase(m_errors);
}

void TestNetworkRobustness::init() {
    initWindowTest(m_config, m_errors);
    QVERIFY(QDir().mkpath(QFileInfo(settingsPath()).path()));
}

void TestNetworkRobustness::cleanup() {
    cleanupWindowTest(m_config);
}

void TestNetworkRobustness::thousandConnectionsAtOnce() {
    constexpr int kPeers = 1000;
    // Every connection takes a descriptor at both of its ends, both in this process.
    TDescriptorLimit limit;
    if (!limit.atLeast(2 * kPeers + 256))
        QSKIP("the descriptor limit is too low for 1,000 connections");

    auto form = listeningForm(m_errors);
    QVERIFY(form->listener().isActive());
    const TCrowdOutcome crowd = runCrowd(*form, {kPeers, 23, 30000});
    QVERIFY2(crowd.failure.empty(), crowd.failure.c_str());
    QCOMPARE(crowd.expected.size(), std::size_t(kPeers));
    QCOMPARE(crowd.held, std::size_t(kPeers));
    // Every report ends in its end line: all were listed while their connections were still open.
    QCOMPARE(crowd.assemblersWhileOpen, std::size_t(kPeers));
    QCOMPARE(crowd.shown, crowd.expected);
    QCOMPARE(m_errors, QStringList());
}

void TestNetworkRobustness::randomBytesBesideReports() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    TFloodPlan plan; // 128 MiB, every other MiB without a line feed, 48 reports meanwhile
    const TFloodOutcome flood = runFlood(*form, plan);
    QVERIFY2(flood.failure.empty(), flood.failure.c_str());
    QVERIFY(!flood.floodFailed);
    QVERIFY(!flood.reportFailed);
    QCOMPARE(flood.reportsSent, plan.reports);

    // The tails stayed bounded and the long lines did reach the bound.
    QVERIFY2(flood.largestTail <= kMaxLineLength, qPrintable(QString::number(flood.largestTail)));
    QVERIFY2(flood.largestTail > kMaxLineLength / 2, qPrintable(QString::number(flood.largestTail)));
    // The window kept answering while the flood went on, and reports were listed meanwhile.
    QVERIFY2(flood.flooding.probes >= 3, qPrintable(QString::number(flood.flooding.probes)));
    QVERIFY2(flood.flooding.longestWaitMs < 1000, qPrintable(QString::number(flood.flooding.longestWaitMs)));
    QVERIFY2(flood.rowsBeforeTheLastQuarter > 0, qPrintable(QString::number(flood.rowsBeforeTheLastQuarter)));

    // Every report intact, and nothing made of the random bytes.
    QCOMPARE(flood.shown, flood.expected);
    QCOMPARE(m_errors, QStringList());
}

void TestNetworkRobustness::slowPeerDelaysNoOne() {
    auto form = listeningForm(m_errors);
    // About 300 bytes at one byte every 1.5 ms.
    const TSlowPeerOutcome slow = runSlowPeer(*form, {});
    QVERIFY2(slow.failure.empty(), slow.failure.c_str());
    QCOMPARE(slow.slowExpected.size(), std::size_t(1));
    // Every other report was listed while the slow one was still open.
    QCOMPARE(slow.shownWhileSlowOpen, slow.othersExpected);
    QVERIFY(!slow.slowFailed);
    QCOMPARE(slow.shownAtEnd.back(), slow.slowExpected.front());
    QCOMPARE(sorted(std::vector<TEntry>(slow.shownAtEnd.begin(), slow.shownAtEnd.end() - 1)),
             slow.othersExpected);
    QCOMPARE(m_errors, QStringList());
}

void TestNetworkRobustness::resetMidReport_data() {
    QTest::addColumn<bool>("insideALine");
    QTest::newRow("reset after a whole line") << false;
    QTest::newRow("reset inside a line") << true;
}

void TestNetworkRobustness::resetMidReport() {
    QFETCH(bool, insideALine);
    constexpr int kPairs = 40;
    auto form = listeningForm(m_errors);
    const TResetOutcome resets = runResets(*form, {kPairs, insideALine});
    QVERIFY2(resets.failure.empty(), resets.failure.c_str());

    // No entry for a half report; every whole one intact.
    QCOMPARE(resets.shown, resets.expected);
    const QString resetError = QStringLiteral("Asynchronous socket error %1.").arg(ECONNRESET);
    QVERIFY2(m_errors.size() <= kPairs, qPrintable(QString::number(m_errors.size())));
    for (const QString& error : std::as_const(m_errors))
        QCOMPARE(error, resetError);
}

void TestNetworkRobustness::repeatedResetsWhileABoxIsOpen() {
    // Five peers in turn send a byte and reset, four of them while the box of the first is open
    // (its event loop takes the listener's notices): those four are shown once, after it.
    constexpr int kPeers = 5;
    auto form = listeningForm(m_errors);
    const std::uint16_t port = form->listener().localPort();
    auto resetOnce = [&] {
        // Accepted before the reset, so that reading finds it.
        TClient peer(port);
        if (!peer.send("x") || !waitUntil([&] { return form->listener().connectionCount() == 1; }, 10000))
            return false;
        peer.reset();
        return waitUntil([&] { return form->listener().connectionCount() == 0; }, 10000);
    };
    bool peersDone = false;
    TErrorBox::setRecorder([&](const QString& text) {
        m_errors << text;
        if (m_errors.size() != 1)
            return;
        for (int i = 1; i < kPeers; ++i)
            if (!resetOnce())
                return;
        // The notices of the last resets reach the box's event loop.
        runFor(200);
        peersDone = true;
    });
    QVERIFY(resetOnce());
    QVERIFY(waitUntil([&] { return peersDone; }, 30000));
    runFor(200);
    recordErrorBoxes(m_errors);
    const QString resetError = QStringLiteral("Asynchronous socket error %1.").arg(ECONNRESET);
    QCOMPARE(m_errors, QStringList({resetError, resetError}));
}

void TestNetworkRobustness::descriptorsRunOut() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const TDescriptorPlan plan; // 3 holders, 5 waiting in the backlog, 300 ms without descriptors
    const TDescriptorOutcome run = runDescriptorsRunOut(*form, plan);
    QVERIFY2(run.failure.empty(), run.failure.c_str());
    QVERIFY(run.acceptOffWhilePaused);
    QCOMPARE(run.assemblersWhilePaused, std::size_t(plan.holders));

    // While nothing can be accepted the loops sleep: few wake-ups, little CPU (the listener's
    // thread too), and a zero-timer still comes at once.
    const TStretch& exhausted = run.exhausted;
    QVERIFY2(exhausted.probes >= 5, qPrintable(QString::number(exhausted.probes)));
    QVERIFY2(exhausted.longestWaitMs < 1000, qPrintable(QString::number(exhausted.longestWaitMs)));
    QVERIFY2(exhausted.wakeups < 150, qPrintable(QString::number(exhausted.wakeups)));
    QVERIFY2(exhausted.processCpuSeconds < 0.1, qPrintable(QString::number(exhausted.processCpuSeconds)));
    QVERIFY(run.stillPaused);
    QCOMPARE(run.assemblersAfterTheWait, std::size_t(plan.holders));
    QCOMPARE(run.rowsWhilePaused, 1);

    // Once the holders closed, the backlog was taken, and a late peer under the same limit too.
    QVERIFY(run.acceptOnAgain);
    QCOMPARE(run.shown, run.expected);
    QCOMPARE(m_errors, QStringList());
}

void TestNetworkRobustness::newLogDuringAFlood() {
    constexpr std::size_t kReports = 60000;
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    TErrorListModel& model = form->errorModel();
    const auto numberOfRow = [&](int row) {
        return reportNumber(form->errorList().entry(std::size_t(row)).ErrorMessage);
    };
    // The flood holds half-way until New log is done, so that New log meets it under way.
    TNumberedFlood flood(form->listener().localPort(), {kReports, 16, kReports / 2});
    QVERIFY(flood.connected());
    QVERIFY(waitUntil([&] { return model.rowCount() >= 2000; }, 20000));

    // The newest entry the list showed before New log.
    const long long shownBefore = numberOfRow(model.rowCount() - 1);
    action(*form, "Newlog1")->trigger();
    QCOMPARE(model.rowCount(), 0);
    const std::size_t sentAtNewLog = flood.sent();
    flood.release();
    QVERIFY(waitUntil(
        [&] {
            return flood.done() && model.rowCount() > 0 && numberOfRow(model.rowCount() - 1) == kReports - 1;
        },
        60000));
    QVERIFY(sentAtNewLog < kReports);
    QVERIFY(!flood.sendFailed());

    // Everything after New log and nothing before it: a gap-free run up to the last report sent.
    QCOMPARE(std::size_t(model.rowCount()), form->errorList().count());
    const long long first = numberOfRow(0);
    QVERIFY2(first > shownBefore, qPrintable(QStringLiteral("%1 after %2").arg(first).arg(shownBefore)));
    int gaps = 0;
    for (int row = 0; row < model.rowCount(); ++row)
        if (numberOfRow(row) != first + row)
            ++gaps;
    QCOMPARE(gaps, 0);
    QCOMPARE(first + model.rowCount(), static_cast<long long>(kReports));
    QCOMPARE(form->selectedIndex(), model.rowCount() - 1);
    QCOMPARE(m_errors, QStringList());
}

void TestNetworkRobustness::quitDuringAFlood() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // More than it can send before the window is gone.
    TNumberedFlood flood(form->listener().localPort(), {std::size_t(1) << 40});
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() >= 1000; }, 20000));
    // The window's own threads (Qt's come and go as it likes): the listener and its list's memory.
    QCOMPARE(threadCount("listener"), std::size_t(1));
    QCOMPARE(threadCount("list memory"), std::size_t(1));

    action(*form, "Exit1")->trigger();
    QVERIFY(!form->isVisible());
    QVERIFY(!form->listener().running());
    QCOMPARE(threadCount("listener"), std::size_t(0));
    QCOMPARE(form->listener().connectionCount(), std::size_t(0));
    // The flood's receiver is gone: its sends fail, and it ends by itself.
    QVERIFY(waitUntil([&] { return flood.done(); }, 20000));
    form.reset();
    flood.join();
    QCOMPARE(threadCount("list memory"), std::size_t(0));
    QCOMPARE(m_errors, QStringList());
}

QTEST_MAIN(TestNetworkRobustness)
#include "tst_networkrobustness.moc"
