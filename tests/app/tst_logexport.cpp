#include "support/Process.h"
#include "support/WindowTests.h"

#include "app/LogExport.h"
#include "capture/ErrorList.h"
#include "capture/JsonLines.h"
#include "capture/TraceConnection.h"
#include "common/PeerAddress.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <string>
#include <string_view>

using namespace vellumark;
using namespace vellumark::testing;

class TestLogExport : public QObject {
    Q_OBJECT
private slots:
    void logBytes_data();
    void logBytes();
    void writeReplacesFile();
    void writeFailures_data();
    void writeFailures();
    void reportsKeepEveryField();
    void saveLogOfAManyMegabyteList();
};

void TestLogExport::logBytes_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("log");

    QTest::newRow("empty list") << QByteArray() << QByteArray();
    const std::string warning = traceLine("start: warning") + traceLine("message: Bad thing") +
                                traceLine("location: /www/x.php3:12") + traceLine("function: foo") +
                                traceLine("location: /www/y.php3:3") + traceLine("end: warning");
    QTest::newRow("one entry") << QByteArray::fromStdString(warning)
                               << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n");
    QTest::newRow("two entries in arrival order")
        << QByteArray::fromStdString(warning + traceLine("start: notice") + traceLine("message: Second") +
                                     traceLine("location: /www/z.php3:1") + traceLine("end: notice"))
        << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n"
                      "05/10/1999 19:22 [/www/z.php3, 1] - Second\r\n");
    // A line that came with CR LF keeps its CR before the log line's own CR LF.
    QTest::newRow("CR at the end of a field")
        << QByteArray::fromStdString(traceLine("start: warning") + kTraceStamp + "message: Bad thing\r\n" +
                                     traceLine("location: /www/x.php3:12") + traceLine("end: warning"))
        << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\r\n");
    // Every line with CR LF: the message's CR stays, the one that ends the line number would
    // take a terminal back over the start of the line.
    QTest::newRow("a CR LF report") << QByteArray::fromStdString(traceLine("start: warning\r") + kTraceStamp +
                                                                 "message: Bad thing\r\n" +
                                                                 traceLine("location: /www/x.php3:12\r") +
                                                                 traceLine("end: warning\r"))
                                    << QByteArray("05/10/1999 19:22 [/www/x.php3, 12#015] - Bad thing\r\r\n");
    // A sender's control sequences reach no terminal that shows the log: clearing the screen, a
    // title, a CR that would put a fake line over the real one, DEL and a C1 CSI in UTF-8.
    QTest::newRow("control characters")
        << QByteArray::fromStdString(
               traceLine("start: warning") +
               traceLine("message: \x1B[2J\x1B]0;t\x07x\r05/10/1999 19:22 [/www/ok.php3, 1] - ok") +
               traceLine("location: /www/\x7F\xC2\x9B.php3:12") + traceLine("end: warning"))
        << QByteArray("05/10/1999 19:22 [/www/#177#233.php3, 12] - #033[2J#033]0;t#007x#01505/10/1999 19:22 "
                      "[/www/ok.php3, 1] - ok\r\n");
    QTest::newRow("no message line") << QByteArray::fromStdString(traceLine("start: warning") +
                                                                  traceLine("location: /www/x.php3:12") +
                                                                  traceLine("end: warning"))
                                     << QByteArray(" [/www/x.php3, 12] - \r\n");
    QTest::newRow("bytes unchanged")
        << QByteArray::fromStdString(traceLine("start: warning") + traceLine("message: caf\xe9 \xc3\xa9") +
                                     traceLine("location: /www/\xfc.php3:1") + traceLine("end: warning"))
        << QByteArray("05/10/1999 19:22 [/www/\xfc.php3, 1] - caf\xe9 \xc3\xa9\r\n");
    // The report still being received is not part of the log.
    QTest::newRow("open record left out")
        << QByteArray::fromStdString(warning + traceLine("start: error") + traceLine("message: Pending") +
                                     traceLine("location: /www/p.php3:9"))
        << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n");
}

void TestLogExport::logBytes() {
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, log);
    TErrorList list;
    TTraceConnection connection(list);
    connection.feed(std::string_view(stream.constData(), std::size_t(stream.size())));
    QCOMPARE(QByteArray::fromStdString(logOf(list)), log);
}

void TestLogExport::writeReplacesFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trace.log"));
    QVERIFY(writeFile(path, QByteArray(10000, 'o')));
    TErrorList list;
    list.finish({"05/10/1999 19:22", "/www/x.php3", "12", "Warning", "first", ""});
    QCOMPARE(logSaveError(path, list), QString());
    QCOMPARE(readFile(path), QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - first\r\n"));
    // Saving again to the same name replaces the file; an empty list gives 0 bytes.
    list.clear();
    QCOMPARE(logSaveError(path, list), QString());
    QVERIFY(QFile::exists(path));
    QCOMPARE(readFile(path), QByteArray());
}

void TestLogExport::writeFailures_data() {
    QTest::addColumn<TLogForm>("form");
    QTest::newRow("text log") << TLogForm::Text;
    QTest::newRow("reports") << TLogForm::Reports;
}

void TestLogExport::writeFailures() {
    QFETCH(TLogForm, form);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    TErrorList list;
    list.finish({"05/10/1999 19:22", "/www/x.php3", "12", "Warning", "line", ""});

    // A folder that cannot exist: its parent is a regular file.
    const QString blocker = dir.filePath(QStringLiteral("plain-file"));
    QVERIFY(writeFile(blocker, "x"));
    const QString impossible = blocker + QStringLiteral("/trace.log");
    QCOMPARE(logSaveError(impossible, list, form), QStringLiteral("Cannot create file ") + impossible);
    QVERIFY(!QFile::exists(impossible));

    // A disk that fills up during the write: the old log stays as it was.
    const QString path = dir.filePath(QStringLiteral("old.log"));
    const QByteArray old("the old log\r\n");
    QVERIFY(writeFile(path, old));
    for (int i = 0; i < 1000; ++i)
        list.finish({"05/10/1999 19:22", "/www/x.php3", "12", "Warning", std::string(256, 'x'), ""});
    QVERIFY(logOf(list).size() > 256 * 1024);
    QString error;
    {
        TFileSizeLimit limit(4096);
        QVERIFY(limit.ok());
        error = logSaveError(path, list, form);
    }
    QCOMPARE(error, QStringLiteral("Stream write error"));
    QCOMPARE(readFile(path), old);
    // Nothing but the two files is left in the folder (no temporary file of the failed save).
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void TestLogExport::saveLogOfAManyMegabyteList() {
    // More bytes than the save's buffer holds, in lines of differing lengths, so lines end on both
    // sides of every buffer boundary.
    TErrorList list;
    std::string expected;
    for (int i = 0; i < 40000; ++i) {
        const std::string number = std::to_string(i);
        const std::string message(std::size_t(i % 97), 'm');
        list.finish({"05/10/1999 19:22", "/www/file" + number + ".php3", number, "Warning", message, ""});
        expected += "05/10/1999 19:22 [/www/file" + number + ".php3, " + number + "] - " + message + "\r\n";
    }
    QVERIFY(expected.size() > 3 * (1 << 20));

    // The log goes out in pieces of about a mebibyte, never whole.
    std::string streamed;
    std::size_t pieces = 0, largest = 0;
    writeLogLines(list, [&](std::string_view piece) {
        ++pieces;
        largest = std::max(largest, piece.size());
        streamed += piece;
    });
    QVERIFY(streamed == expected);
    QVERIFY(pieces > 3);
    QVERIFY(largest < (std::size_t(1) << 20) + 1024);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("big.log"));
    saveLog(path, list);
    QVERIFY(readFile(path) == QByteArray::fromStdString(expected));

    // An empty list gives a file of 0 bytes.
    list.clear();
    saveLog(path, list);
    QCOMPARE(readFile(path), QByteArray());
}

// Every sample report, and fields of every byte, saved as reports and read back: the six fields
// and the peer byte for byte, in list order.
void TestLogExport::reportsKeepEveryField() {
    TErrorList list;
    std::string stream;
    for (const char* sample : kReportSamples)
        stream += readSample(sample);
    {
        TTraceConnection connection(list, parsePeerAddress("2001:db8::7"));
        connection.feed(stream);
    }
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    list.fromPeer(parsePeerAddress("192.0.2.7"));
    list.finish({"05/10/1999 19:22", all, "007", "Warning\r", all.substr(0, 200), "f (a at line 1)\r\ng"});
    list.fromPeer(std::nullopt);
    list.finish({"", "", "", "", "", "not of the frame form\r\n"});
    QVERIFY(list.count() > 7);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("reports.jsonl"));
    QCOMPARE(logFormFor(path, false), TLogForm::Reports);
    QCOMPARE(logFormFor(dir.filePath(QStringLiteral("reports.log")), false), TLogForm::Text);
    QCOMPARE(logFormFor(dir.filePath(QStringLiteral("reports")), true), TLogForm::Reports);
    QCOMPARE(logSaveError(path, list, TLogForm::Reports), QString());
    const QByteArray saved = readFile(path);
    const QList<QByteArray> lines = saved.split('\n');
    QCOMPARE(lines.size(), qsizetype(list.count()) + 1);
    QVERIFY(lines.last().isEmpty());
    for (std::size_t i = 0; i < list.count(); ++i) {
        TJsonEntry entry;
        const QByteArray& line = lines[qsizetype(i)];
        QCOMPARE(readJsonEntry(std::string_view(line.constData(), std::size_t(line.size())), entry),
                 TJsonFault::None);
        const TErrorEntryView stored = list.entry(i);
        QCOMPARE(entry.record, stored.toDetails());
        QCOMPARE(entry.extras.Peer, std::string(stored.Peer));
    }
    QVERIFY(saved.startsWith("{\"time\":null,\"host\":null,\"pid\":null,\"peer\":\"2001:db8::7\","));
}

QTEST_GUILESS_MAIN(TestLogExport)
#include "tst_logexport.moc"
