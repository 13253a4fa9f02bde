/*
 * Checks error texts, the queue of error boxes and the guard that turns exceptions from handlers
 * into boxes. A recorder stands where the box would be and receives each text; calling show() from
 * inside it plays the part of an error raised while a box is open.
 */
#include "app/ErrorBox.h"
#include "common/VellumarkError.h"

#include <QApplication>
#include <QTest>

#include <stdexcept>
#include <string>
#include <utility>

using namespace vellumark;

class TestErrorBox : public QObject {
    Q_OBJECT
private slots:
    // The recorder outlives a test function, and the lambdas set here refer to that function's
    // local variables, so it is taken away after each test.
    void cleanup() { TErrorBox::setRecorder(nullptr); }
    void fullStop_data();
    void fullStop();
    void oneBoxAtATime();
    void handlerGuardCatches();
};

void TestErrorBox::fullStop_data() {
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    QTest::newRow("letter") << QByteArray("Stream write error") << QByteArray("Stream write error.");
    QTest::newRow("digit") << QByteArray("Asynchronous socket error 104")
                           << QByteArray("Asynchronous socket error 104.");
    QTest::newRow("full stop") << QByteArray("Done.") << QByteArray("Done.");
    QTest::newRow("quote") << QByteArray("on API 'bind'") << QByteArray("on API 'bind'");
    QTest::newRow("parenthesis") << QByteArray("error (98)") << QByteArray("error (98)");
    QTest::newRow("exclamation") << QByteArray("Stop!") << QByteArray("Stop!");
    QTest::newRow("comma") << QByteArray("a,") << QByteArray("a,");
    // The rule follows byte order: a stop is added when the last byte is greater than the stop
    // itself, 0x2E. The slash is 0x2F and gets one, the comma is 0x2C and does not.
    QTest::newRow("slash sorts after") << QByteArray("/tmp/") << QByteArray("/tmp/.");
    // 0xE9 is negative where char is signed, so the comparison has to be made on unsigned bytes.
    QTest::newRow("8-bit byte sorts after") << QByteArray("caf\xe9") << QByteArray("caf\xe9.");
    QTest::newRow("blank") << QByteArray("a ") << QByteArray("a ");
}

void TestErrorBox::fullStop() {
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);
    QCOMPARE(QByteArray::fromStdString(errorBoxText(message.toStdString())), shown);
}

void TestErrorBox::oneBoxAtATime() {
    // Errors raised while a box is open (its event loop runs socket reads) wait for it; equal
    // ones are not queued twice. The error of the open box happened again: it waits too.
    QStringList shown;
    int depth = 0;
    int deepest = 0;
    bool raised = false;
    TErrorBox::setRecorder([&](const QString& text) {
        ++depth;
        deepest = std::max(deepest, depth);
        shown << text;
        // Only the first box raises more errors; otherwise every box would queue new ones and the
        // outer show() would not return.
        if (!std::exchange(raised, true)) {
            TErrorBox::show(nullptr, "second");
            TErrorBox::show(nullptr, "second");
            TErrorBox::show(nullptr, "first"); // equals the one that is open
            TErrorBox::show(nullptr, "first");
            TErrorBox::show(nullptr, "third");
            QVERIFY(TErrorBox::isShowing());
        }
        --depth;
    });
    TErrorBox::show(nullptr, "first");
    // Five errors raised inside add three boxes, since each repeat finds its equal already
    // waiting.
    QCOMPARE(shown, QStringList({"first.", "second.", "first.", "third."}));
    QCOMPARE(deepest, 1);
    QVERIFY(!TErrorBox::isShowing());

    // Once the queue is empty the same text is shown again.
    TErrorBox::setRecorder([&](const QString& text) { shown << text; });
    TErrorBox::show(nullptr, "first");
    QCOMPARE(shown.size(), 5);
}

void TestErrorBox::handlerGuardCatches() {
    QStringList shown;
    TErrorBox::setRecorder([&](const QString& text) { shown << text; });
    bool after = false;
    int beforeBox = 0;
    // The hook runs before each box and throws here on purpose: the three counted calls belong to
    // the three failing handlers, and the fourth handler adds none.
    const THandlerGuard guard(nullptr, [&] {
        ++beforeBox;
        throw EVellumarkError("a failing hook does not hide the error");
    });
    guard.run([] { throw EVellumarkError("Unable to insert a line"); });
    guard.run([] { throw std::length_error("basic_string"); });
    guard.run([] { throw 42; });
    // The handler after a failing one runs as usual.
    guard.run([&] { after = true; });
    QCOMPARE(shown, QStringList({"Unable to insert a line.", "basic_string.", "Unknown error."}));
    QCOMPARE(beforeBox, 3);
    QVERIFY(after);
}

QTEST_MAIN(TestErrorBox)
#include "tst_errorbox.moc"
