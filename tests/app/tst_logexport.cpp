#include "ErrorList.h"
#include "LogExport.h"
#include "TraceConnection.h"
#include "VellumarkError.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <string>
#include <sys/resource.h>

using namespace vellumark;

namespace {

const std::string kStamp = "1999-10-05 19:22:000001 vm(1) ";

std::string line(const std::string& rest) {
    return kStamp + rest + "\n";
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<cannot read>");
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QString errorOf(const QString& path, std::string_view bytes) {
    try {
        WriteLogFile(path, bytes);
    } catch (const EVellumarkError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Lowers the file size limit for the scope, as a full disk would stop a write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

} // namespace

class TestLogExport : public QObject {
    Q_OBJECT
private slots:
    void logBytes_data();
    void logBytes();
    void writeReplacesFile();
    void writeFailures();
};

void TestLogExport::logBytes_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("log");

    QTest::newRow("empty list") << QByteArray() << QByteArray();
    const std::string warning = line("start: warning") + line("message: Bad thing") +
                                line("location: /www/x.php3:12") + line("function: foo") +
                                line("location: /www/y.php3:3") + line("end: warning");
    QTest::newRow("one entry") << QByteArray::fromStdString(warning)
                               << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n");
    QTest::newRow("two entries in arrival order")
        << QByteArray::fromStdString(warning + line("start: notice") + line("message: Second") +
                                     line("location: /www/z.php3:1") + line("end: notice"))
        << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n"
                      "05/10/1999 19:22 [/www/z.php3, 1] - Second\r\n");
    // A line that came with CR LF keeps its CR before the log line's own CR LF.
    QTest::newRow("CR at the end of a field")
        << QByteArray::fromStdString(line("start: warning") + kStamp + "message: Bad thing\r\n" +
                                     line("location: /www/x.php3:12") + line("end: warning"))
        << QByteArray("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\r\n");
    QTest::newRow("no message line") << QByteArray::fromStdString(line("start: warning") +
                                                                  line("location: /www/x.php3:12") +
                                                                  line("end: warning"))
                                     << QByteArray(" [/www/x.php3, 12] - \r\n");
    QTest::newRow("bytes unchanged")
        << QByteArray::fromStdString(line("start: warning") + line("message: caf\xe9 \xc3\xa9") +
                                     line("location: /www/\xfc.php3:1") + line("end: warning"))
        << QByteArray("05/10/1999 19:22 [/www/\xfc.php3, 1] - caf\xe9 \xc3\xa9\r\n");
    // The report still being received is not part of the log.
    QTest::newRow("open record left out")
        << QByteArray::fromStdString(warning + line("start: error") + line("message: Pending") +
                                     line("location: /www/p.php3:9"))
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
    writeFile(path, QByteArray(10000, 'o'));
    QCOMPARE(errorOf(path, "first\r\n"), QString());
    QCOMPARE(readFile(path), QByteArray("first\r\n"));
    // Saving again to the same name replaces the file; an empty list gives 0 bytes.
    QCOMPARE(errorOf(path, ""), QString());
    QVERIFY(QFile::exists(path));
    QCOMPARE(readFile(path), QByteArray());
}

void TestLogExport::writeFailures() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // A folder that cannot exist: its parent is a regular file.
    const QString blocker = dir.filePath(QStringLiteral("plain-file"));
    writeFile(blocker, "x");
    const QString impossible = blocker + QStringLiteral("/trace.log");
    QCOMPARE(errorOf(impossible, "line\r\n"), QStringLiteral("Cannot create file ") + impossible);
    QVERIFY(!QFile::exists(impossible));

    // A disk that fills up during the write: the old log stays as it was.
    const QString path = dir.filePath(QStringLiteral("old.log"));
    const QByteArray old("the old log\r\n");
    writeFile(path, old);
    const std::string big(256 * 1024, 'x');
    QString error;
    {
        FileSizeLimit limit(4096);
        QVERIFY(limit.ok());
        error = errorOf(path, big);
    }
    QCOMPARE(error, QStringLiteral("Stream write error"));
    QCOMPARE(readFile(path), old);
    // Nothing but the two files is left in the folder (no temporary file of the failed save).
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

QTEST_GUILESS_MAIN(TestLogExport)
#include "tst_logexport.moc"
