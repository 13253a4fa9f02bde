// Who may send to the window, what a flood can make it hold, and where each entry came from:
// over loopback addresses other than 127.0.0.1, so CTest starts it in a network namespace of its
// own (run-in-private-network).

#include "support/WindowTests.h"

#include "app/ErrorListModel.h"
#include "app/Main.h"
#include "app/NetworkPage.h"
#include "app/Options.h"
#include "capture/TraceConnection.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

using namespace vellumark;
using namespace vellumark::testing;

// Drives a real window through loopback sockets whose source addresses the tests choose, then
// checks what the listener let in, what the list kept and what the status line says. Each test
// opens its own form with listeningForm() and reads the port back from the listener. Reports
// travel from a TClient through the listener into the form's list, so results that arrive this way
// are polled for with waitUntil() instead of being read at once. Error box texts gather in
// m_errors, which the tests compare whole, so an unexpected box fails them too.
class TestNetwork : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initWindowTestCase(m_errors); }
    void init() { initWindowTest(m_config, m_errors); }
    void cleanup() { cleanupWindowTest(m_config); }

    void storedAllowListRefusesOthersAndShowsWhereEntriesCameFrom();
    void networkPageMovesTheListenerAndKeepsOpenConnections();
    void networkPageRefusesWhatIsNoAddress();
    void aFloodOfLargeStacksStopsAtTheByteBoundWithOneErrorBox();

private:
    // Polls the status line, because its text changes some time after the socket traffic that
    // causes it. It returns a bool so that the QVERIFY2 stays in the test slot, where a failure
    // can end the test and print the text found.
    bool shows(TVellumarkForm& form, const QString& part) {
        return waitUntil([&] { return form.statusLabel()->text().contains(part); });
    }

    QStringList m_errors;
    std::unique_ptr<QTemporaryDir> m_config;
};

void TestNetwork::storedAllowListRefusesOthersAndShowsWhereEntriesCameFrom() {
    writeSettings("[Network]\nAllow1=127.0.0.3\nAllow2=127.0.1.0/24\n");
    auto form = listeningForm(m_errors);
    QVERIFY(form->listener().isActive());
    const std::uint16_t port = form->listener().localPort();

    TClient refused, allowed;
    // A refused peer still connects; the refusal shows as the listener closing the connection
    // afterwards. That close can overtake the send, so the result of the send is not checked.
    QVERIFY(refused.connectFrom("127.0.0.2", "127.0.0.1", port));
    refused.send(readSample("toplevel.txt"));
    QVERIFY(refused.waitPeerClosed(10000));
    QVERIFY2(shows(*form, QStringLiteral(" · 1 refused")), qPrintable(form->statusLabel()->text()));
    QVERIFY(allowed.connectFrom("127.0.1.7", "127.0.0.1", port));
    QVERIFY(allowed.send(readSample("toplevel.txt")));
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }));
    QVERIFY2(shows(*form, QStringLiteral(" · 1 refused · from 127.0.1.7")),
             qPrintable(form->statusLabel()->text()));
    QCOMPARE(form->errorList().count(), std::size_t(1));
    QCOMPARE(m_errors, QStringList());
}

void TestNetwork::networkPageMovesTheListenerAndKeepsOpenConnections() {
    auto form = listeningForm(m_errors);
    TfrmOptions dialog(form.get(), m_config->path().toStdString());
    // Carries the choices from the dialog to the form once they are stored; the form is the
    // context object, so the connection ends with it.
    QObject::connect(&dialog, &TfrmOptions::networkChoicesStored, form.get(),
                     [&](const TSettings& choices) { form->networkChoicesStored(choices); });
    QTabWidget* pages = dialog.findChild<QTabWidget*>(QStringLiteral("PageControl1"));
    QVERIFY(pages);
    QCOMPARE(pages->tabText(1), QStringLiteral("Network"));
    const std::uint16_t oldPort = form->listener().localPort();

    // Half a report on a connection that stays open across the move.
    const std::vector<std::string> lines = linesOf(readSample("nested_warning.txt"));
    TClient open;
    QVERIFY(open.connectFrom("127.0.0.2", "127.0.0.1", oldPort));
    QVERIFY(open.send(lines[0] + lines[1]));
    // Wait until the listener has taken the connection and holds its half report; otherwise the
    // move could come while the peer is still waiting to be accepted.
    QVERIFY(waitUntil([&] { return form->listener().assemblerCount() == 1; }));

    dialog.findChild<QRadioButton*>(QStringLiteral("rbOneAddress"))->setChecked(true);
    dialog.findChild<QLineEdit*>(QStringLiteral("edtListenAddress"))->setText(QStringLiteral("127.0.0.9"));
    // The empty line and the spaces around the second entry must not reach the settings: two clean
    // entries are expected back below.
    dialog.findChild<QPlainTextEdit*>(QStringLiteral("memAllow"))
        ->setPlainText(QStringLiteral("127.0.0.2\n\n  127.0.0.4/32 \n"));
    QPushButton* apply = dialog.findChild<QPushButton*>(QStringLiteral("btnApply"));
    // click() does nothing on a disabled button, so this check keeps a missing edit signal from
    // looking like a failed store.
    QVERIFY(apply->isEnabled());
    apply->click();
    QCOMPARE(m_errors, QStringList());
    const TSettings stored = storedSettings();
    QCOMPARE(stored.ListenAddress, std::string("127.0.0.9"));
    QCOMPARE(stored.Allow, (std::vector<std::string>{"127.0.0.2", "127.0.0.4/32"}));

    QVERIFY(form->listener().isActive());
    const std::uint16_t newPort = form->listener().localPort();
    std::string rest;
    for (std::size_t i = 2; i < lines.size(); ++i)
        rest += lines[i];
    QVERIFY(open.send(rest));
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 1; }));
    QVERIFY2(shows(*form, QStringLiteral("Listening on port ") + QString::number(newPort)),
             qPrintable(form->statusLabel()->text()));

    // The new address listens, for the new list.
    TClient other, atOld, allowed;
    QVERIFY(!atOld.connectFrom("127.0.0.2", "127.0.0.1", oldPort));
    QVERIFY(other.connectFrom("127.0.0.3", "127.0.0.9", newPort));
    QVERIFY(other.waitPeerClosed(10000));
    QVERIFY(allowed.connectFrom("127.0.0.4", "127.0.0.9", newPort));
    QVERIFY(allowed.send(readSample("toplevel.txt")));
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 2; }));
    QCOMPARE(form->listener().refusedCount(), std::uint64_t(1));

    // Back to every address and anyone: the keys go from the file.
    dialog.findChild<QRadioButton*>(QStringLiteral("rbEveryAddress"))->setChecked(true);
    dialog.findChild<QPlainTextEdit*>(QStringLiteral("memAllow"))->clear();
    apply->click();
    QCOMPARE(storedSettings().Allow, std::vector<std::string>());
    // An Allow key left empty could also read back as an empty list, so the raw file is searched
    // as well.
    QVERIFY(!readFile(settingsPath()).contains("Allow"));
    QCOMPARE(m_errors, QStringList());
}

void TestNetwork::networkPageRefusesWhatIsNoAddress() {
    auto form = listeningForm(m_errors);
    TfrmOptions dialog(form.get(), m_config->path().toStdString());
    const QByteArray before = readFile(settingsPath());
    // The first line is a valid network and the second is a host name. The message names just the
    // bad one, and the unchanged file shows that the good one was not stored alone.
    dialog.findChild<QPlainTextEdit*>(QStringLiteral("memAllow"))
        ->setPlainText(QStringLiteral("192.0.2.0/24\nweb1.example\n"));
    dialog.findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
    QCOMPARE(m_errors, QStringList({QStringLiteral("Not an address or network: 'web1.example'")}));
    QCOMPARE(readFile(settingsPath()), before);

    m_errors.clear();
    // Empties the list again so that the listen address is the one thing left to refuse; a host
    // name does not count, not even localhost.
    dialog.findChild<QPlainTextEdit*>(QStringLiteral("memAllow"))->clear();
    dialog.findChild<QRadioButton*>(QStringLiteral("rbOneAddress"))->setChecked(true);
    dialog.findChild<QLineEdit*>(QStringLiteral("edtListenAddress"))->setText(QStringLiteral("localhost"));
    dialog.findChild<QPushButton*>(QStringLiteral("btnApply"))->click();
    QCOMPARE(m_errors, QStringList({QStringLiteral("Not an IPv4 or IPv6 address: 'localhost'")}));
    QCOMPARE(readFile(settingsPath()), before);
}

void TestNetwork::aFloodOfLargeStacksStopsAtTheByteBoundWithOneErrorBox() {
    auto form = listeningForm(m_errors);
    // Reports with a call stack of about 1 MiB, and a bound of four of them.
    Frames frames;
    for (int i = 0; frames.size() < 14000; ++i)
        frames.emplace_back("function_with_a_long_name_" + std::to_string(i),
                            "/www/scripts/deep.php3:" + std::to_string(i + 1));
    const std::string big = report("warning", "deep", "/www/scripts/deep.php3:1", frames);
    {
        // Measures what one such report takes up in a list of its own. The limit is then 4.5 times
        // that: at 1,000,000 bytes each it would be 4,500,000, so four fit and a fifth would need
        // 5,000,000. It is set before any client connects, so the whole flood meets it.
        TErrorList probe;
        TTraceConnection(probe).feed(big);
        QCOMPARE(probe.count(), std::size_t(1));
        const std::size_t bytes = probe.fieldBytes();
        QVERIFY(bytes > 900'000);
        form->listener().call(
            [&](TTraceListener&) { form->errorList().setByteLimit(4 * bytes + bytes / 2); });
    }
    std::vector<TClient> clients(2);
    for (TClient& client : clients)
        QVERIFY(client.connectTo(form->listener().localPort()));
    // Ten reports over two connections: four fill the list and the others are turned away.
    for (int round = 0; round < 5; ++round)
        for (TClient& client : clients)
            QVERIFY(client.send(big));
    QVERIFY(waitUntil([&] { return form->errorList().count() == 4 && form->errorList().notTaken() >= 1; }));
    QVERIFY2(shows(*form, QStringLiteral(" · list full: ")), qPrintable(form->statusLabel()->text()));
    for (int round = 0; round < 5; ++round)
        QVERIFY(clients[0].send(big));
    const std::uint64_t before = form->errorList().notTaken();
    QVERIFY(waitUntil([&] { return form->errorList().notTaken() > before; }));
    // The counter is read afresh at each poll, since it may still be rising; the wait ends when
    // the status line has caught up with it.
    QVERIFY(waitUntil([&] {
        return form->statusLabel()->text().contains(
            QStringLiteral(" · list full: %1 not taken").arg(form->errorList().notTaken()));
    }));
    QCOMPARE(form->errorList().count(), std::size_t(4));
    // Fifteen reports were sent and four kept, yet the box appeared once.
    QCOMPARE(m_errors, QStringList({QStringLiteral("Unable to insert a line.")}));
}

QTEST_MAIN(TestNetwork)
#include "tst_network.moc"
