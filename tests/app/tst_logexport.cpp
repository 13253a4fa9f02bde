#include "support/Process.h"
#include "support/WindowTests.h"

#include "ErrorList.h"
#include "LogExport.h"
#include "TraceConnection.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <string>

using namespace vellumark;
using namespace vellumark::testing;

class TestLogExport : public QObject {
    Q_OBJECT
private slots:
    void logBytes_data();
    void logBytes();
    void writeReplacesFile();
    void writeFailures();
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
    connection.Feed(std::string_view(stream.constData(), std::size_t(stream.size())));
    QCOMPARE(QByteArray::fromStdString(BuildLogBytes(list)), log);
}

void TestLogExport::writeReplacesFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("trace.log"));
    QVERIFY(writeFile(path, QByteArray(10000, 'o')));
    QCOMPARE(logSaveError(path, "first\r\n"), QString());
    QCOMPARE(readFile(path), QByteArray("first\r\n"));
    // Saving again to the same name replaces the file; an empty list gives 0 bytes.
    QCOMPARE(logSaveError(path, ""), QString());
    QVERIFY(QFile::exists(path));
    QCOMPARE(readFile(path), QByteArray());
}

void TestLogExport::writeFailures() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // A folder that cannot exist: its parent is a regular file.
    const QString blocker = dir.filePath(QStringLiteral("plain-file"));
    QVERIFY(writeFile(blocker, "x"));
    const QString impossible = blocker + QStringLiteral("/trace.log");
    QCOMPARE(logSaveError(impossible, "line\r\n"), QStringLiteral("Cannot create file ") + impossible);
    QVERIFY(!QFile::exists(impossible));

    // A disk that fills up during the write: the old log stays as it was.
    const QString path = dir.filePath(QStringLiteral("old.log"));
    const QByteArray old("the old log\r\n");
    QVERIFY(writeFile(path, old));
    const std::string big(256 * 1024, 'x');
    QString error;
    {
        FileSizeLimit limit(4096);
        QVERIFY(limit.ok());
        error = logSaveError(path, big);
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
    for (int i = 0; i < 40000; ++i)
        list.Finish({"05/10/1999 19:22", "/www/file" + std::to_string(i) + ".php3", std::to_string(i),
                     "Warning", std::string(std::size_t(i % 97), 'm'), ""});
    const std::string expected = BuildLogBytes(list);
    QVERIFY(expected.size() > 3 * (1 << 20));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("big.log"));
    SaveLog(path, list);
    QVERIFY(readFile(path) == QByteArray::fromStdString(expected));

    // An empty list gives a file of 0 bytes.
    list.Clear();
    SaveLog(path, list);
    QCOMPARE(readFile(path), QByteArray());
}

QTEST_GUILESS_MAIN(TestLogExport)
#include "tst_logexport.moc"
