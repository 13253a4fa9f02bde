// Saving the log as an ordinary user: files in folders one may not write, devices, FIFOs, and
// names typed in the save dialog. CTest starts this program through run-unprivileged.sh, which
// drops to an unprivileged user when the suite runs as root.

#include "support/Process.h"
#include "support/WindowTests.h"

#include "app/LogExport.h"
#include "app/Main.h"
#include "capture/ErrorList.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellumark;
using namespace vellumark::testing;

namespace {

// What nodeOf learns about a path. The defaults stand for a path that could not be examined. The
// field device is the number of the device that the node itself represents (st_rdev), not of the
// file system it lies on.
struct TNode {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    dev_t device = 0;
};

// Without followLinks the link itself is examined, so a dangling link exists too. Any failure of
// the call, not just a missing name, gives a node with exists false.
TNode nodeOf(const QString& path, bool followLinks = true) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if ((followLinks ? ::stat(name.constData(), &st) : ::lstat(name.constData(), &st)) != 0)
        return {};
    // The type bits and the permission bits are split, so that a mode can be compared directly
    // with a value such as 0640.
    return {true, mode_t(st.st_mode & S_IFMT), mode_t(st.st_mode & 07777), st.st_ino, st.st_rdev};
}

// Gives a folder a mode for the scope; afterwards it is the owner's to change and empty again.
class TFolderMode {
public:
    // A constructor cannot report through QVERIFY, so the result of chmod is kept for ok(), which
    // the tests check before they save.
    TFolderMode(const QString& folder, mode_t mode) : m_name(QFile::encodeName(folder)) {
        m_ok = ::chmod(m_name.constData(), mode) == 0;
    }
    // Sets 0700 rather than the earlier mode. This has to happen before the QTemporaryDir is
    // destroyed, because files cannot be removed from a 0555 folder; the tests therefore create
    // this object after the directory, in an inner block.
    ~TFolderMode() { ::chmod(m_name.constData(), 0700); }
    TFolderMode(const TFolderMode&) = delete;
    TFolderMode& operator=(const TFolderMode&) = delete;
    bool ok() const { return m_ok; }

private:
    QByteArray m_name;
    bool m_ok = false;
};

// Runs the save on a thread of its own, so that a save blocked on a FIFO fails the test instead of
// hanging it; a reader opened and closed then releases it.
QString saveErrorWithin(const QString& fifo, const TErrorList& list) {
    // The thread uses the caller's arguments by reference. That holds because the future of
    // std::async waits for its thread when destroyed, so this function cannot return while the
    // save still runs.
    auto pending = std::async(std::launch::async, [&] { return logSaveError(fifo, list); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A non-blocking open for reading succeeds without a writer and lets a save that waits in
        // its own open go on. Without it, the return below would wait for that thread forever.
        const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        if (reader >= 0)
            ::close(reader);
        return QStringLiteral("<blocked>");
    }
    return pending.get();
}

// Being longer than kNewLog matters: a save that wrote over the file without emptying it would
// leave the tail of this text behind.
const QByteArray kOldLog("05/10/1999 19:20 [/www/old.php3, 7] - the old log, longer than the new one\r\n");
constexpr std::string_view kNewLog = "05/10/1999 19:22 [/www/x.php3, 1] - new\r\n";

// The list whose log is kNewLog.
const TErrorList& newList() {
    // Filled on the first call only; the count check keeps later calls, one for each table row,
    // from adding a second entry.
    static TErrorList list;
    if (list.count() == 0)
        list.finish({"05/10/1999 19:22", "/www/x.php3", "1", "Warning", "new", ""});
    return list;
}

} // namespace

// The first three tests call the save function directly and compare its error text and the files
// left on disk. The last one goes through the window's action and its file dialog, where the typed
// name may still gain an extension.
class TestSaveInPlace : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once, and init and cleanup around each row of each test.
    void initTestCase();
    void init();
    void cleanup();

    void regularFiles_data();
    void regularFiles();
    void failedSaveInPlaceKeepsWhatWasWritten();
    void devicesAndFifos();
    void dialogUsesExistingNamesAsTyped_data();
    void dialogUsesExistingNamesAsTyped();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
};

void TestSaveInPlace::initTestCase() {
    // As root, writing to a 0444 file or into a 0555 folder succeeds, so the rows that expect a
    // refusal would fail. A skip in initTestCase skips the whole program's tests.
    if (::geteuid() == 0)
        QSKIP("root passes every permission check; CTest runs this program as an ordinary user");
    initWindowTestCase(m_errors);
}

void TestSaveInPlace::init() {
    initWindowTest(m_config, m_errors);
}

void TestSaveInPlace::cleanup() {
    cleanupWindowTest(m_config);
}

// The folder's mode decides whether a new file can be put in place of the old one; the file's own
// mode decides whether the log may be saved over it at all.
void TestSaveInPlace::regularFiles_data() {
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<int>("fileMode"); // -1: no file yet
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("sameFile"); // the old file itself, not a replacement

    QTest::newRow("writable file in a writable folder: replaced") << 0755 << 0640 << true << false;
    QTest::newRow("writable file in a read-only folder: in place") << 0555 << 0640 << true << true;
    // Renaming a new file over this one needs only the folder's permission, so the system would
    // allow it; the save is still expected to refuse and leave the old file.
    QTest::newRow("read-only file in a writable folder") << 0755 << 0444 << false << true;
    QTest::newRow("read-only file in a read-only folder") << 0555 << 0444 << false << true;
    QTest::newRow("new file in a read-only folder") << 0555 << -1 << false << false;
}

void TestSaveInPlace::regularFiles() {
    QFETCH(int, folderMode);
    QFETCH(int, fileMode);
    QFETCH(bool, saved);
    QFETCH(bool, sameFile);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.log"));
    int held = -1;
    if (fileMode >= 0) {
        QVERIFY(writeFile(path, kOldLog));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(fileMode)), 0);
        // Held open, the old file keeps its inode number from going to a replacement.
        held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        // Both 0640 and 0444 let the owner read, so this open works for the read-only rows too.
        QVERIFY(held >= 0);
    }
    const TNode before = nodeOf(path);

    QString error;
    {
        // The mode holds only for the save. At the end of the block the folder is 0700 again, in
        // time for the listing below and for the removal of the directory, also when QVERIFY
        // returns early.
        TFolderMode mode(dir.path(), mode_t(folderMode));
        QVERIFY(mode.ok());
        error = logSaveError(path, newList());
    }
    if (held >= 0)
        ::close(held);

    QCOMPARE(error, saved ? QString() : QStringLiteral("Cannot create file ") + path);
    const TNode after = nodeOf(path);
    // Only the last row, a new file that could not be created, ends with no file.
    QCOMPARE(after.exists, fileMode >= 0 || saved);
    if (fileMode >= 0) {
        QCOMPARE(readFile(path), saved ? QByteArray(kNewLog.data(), qsizetype(kNewLog.size())) : kOldLog);
        // A replacement has to take over the old file's mode, 0640 here, instead of getting one
        // from the umask.
        QCOMPARE(int(after.mode), fileMode);
        QCOMPARE(after.inode == before.inode, sameFile);
    }
    // No temporary file is left behind.
    QCOMPARE(
        QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
        after.exists ? QStringList{QStringLiteral("app.log")} : QStringList());
}

void TestSaveInPlace::failedSaveInPlaceKeepsWhatWasWritten() {
    // In place the old log is emptied first: a save that stops short cannot keep it.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("app.log"));
    QVERIFY(writeFile(path, kOldLog));
    TErrorList list;
    // Each line comes to 295 bytes, 256 of them the message, so the log has 295,000 bytes, well
    // beyond the 262,144 checked below and the limit of 4096.
    for (int i = 0; i < 1000; ++i)
        list.finish({"05/10/1999 19:22", "/www/x.php3", "12", "Warning", std::string(256, 'x'), ""});
    const std::string big = logOf(list);
    QVERIFY(big.size() > 256 * 1024);
    QString error;
    {
        // The read-only folder rules out a replacement and so forces the save into the existing
        // file.
        TFolderMode mode(dir.path(), 0555);
        QVERIFY(mode.ok());
        TFileSizeLimit limit(4096);
        QVERIFY(limit.ok());
        error = logSaveError(path, list);
    }
    // The file could be opened, so the error is that of writing, not "Cannot create file".
    QCOMPARE(error, QStringLiteral("Stream write error"));
    const QByteArray left = readFile(path);
    // Also keeps the next line in bounds, which reads left.size() bytes from the much longer log.
    QVERIFY(left.size() <= 4096);
    // What is left must be the beginning of the new log, with nothing of the old one in it.
    QCOMPARE(left, QByteArray(big.data(), left.size()));
}

void TestSaveInPlace::devicesAndFifos() {
    // The device itself is written, and nothing beside it.
    const TNode null = nodeOf(QStringLiteral("/dev/null"));
    QCOMPARE(null.type, mode_t(S_IFCHR));
    QCOMPARE(logSaveError(QStringLiteral("/dev/null"), newList()), QString());
    // A save that put a new file in place of the device would leave a regular file here.
    QCOMPARE(nodeOf(QStringLiteral("/dev/null")).type, mode_t(S_IFCHR));
    QCOMPARE(nodeOf(QStringLiteral("/dev/null")).device, null.device);
    // The pattern asks for at least one character after "null", so the device itself is not listed
    // but a temporary file named after it would be.
    QCOMPARE(QDir(QStringLiteral("/dev"))
                 .entryList({QStringLiteral("null?*")}, QDir::AllEntries | QDir::Hidden | QDir::System),
             QStringList());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString link = dir.filePath(QStringLiteral("to-null.log"));
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), link));
    QCOMPARE(logSaveError(link, newList()), QString());
    // Examined without following the link: the save must write through it and not replace it with
    // a file.
    QCOMPARE(nodeOf(link, false).type, mode_t(S_IFLNK));

    // A FIFO with no reader cannot be created, at once.
    const QString fifo = dir.filePath(QStringLiteral("pipe.log"));
    const QByteArray fifoName = QFile::encodeName(fifo);
    QCOMPARE(::mkfifo(fifoName.constData(), 0600), 0);
    // An ordinary open for writing would wait here for a reader, hence the call with a time limit.
    QCOMPARE(saveErrorWithin(fifo, newList()), QStringLiteral("Cannot create file ") + fifo);

    // With a reader it takes the whole log, more than a pipe holds at once. The test keeps a writer
    // of its own open, so that the reader sees the end only after the save and the test are done.
    const int reader = ::open(fifoName.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    QVERIFY(reader >= 0);
    // The reader must be open already, or this open would block the test. The reader in turn was
    // opened non-blocking because no writer existed then.
    const int keepOpen = ::open(fifoName.constData(), O_WRONLY | O_CLOEXEC);
    QVERIFY(keepOpen >= 0);
    // Back to blocking reads: otherwise a read from the empty pipe would fail with EAGAIN and end
    // the loop below too soon.
    QCOMPARE(::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);
    QByteArray received;
    // Reads until every writer has closed the pipe, trying again after a signal. Up to the join
    // below there must be no check that can return from the test, since destroying a thread that
    // was not joined ends the program.
    std::thread reading([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                received.append(buffer, n);
    });
    TErrorList list;
    std::string log;
    // The lines have 47 to 51 bytes, about 2 MB together, so the save has to cope with a full pipe
    // many times. The expected log is put together by hand, independently of the export code.
    for (int i = 0; i < 40000; ++i) {
        list.finish({"05/10/1999 19:22", "/www/x.php3", std::to_string(i), "Warning", "Bad thing", ""});
        log += "05/10/1999 19:22 [/www/x.php3, " + std::to_string(i) + "] - Bad thing\r\n";
    }
    const QString error = saveErrorWithin(fifo, list);
    ::close(keepOpen);
    // The reader gets its end of file only now that the test's own writer is closed. After the
    // join, received can be read without a race.
    reading.join();
    ::close(reader);
    QCOMPARE(error, QString());
    QVERIFY(received == QByteArray::fromStdString(log));
    QCOMPARE(nodeOf(fifo).type, mode_t(S_IFIFO));
}

// The column "absent" holds the name that a wrong decision about the extension would have
// produced. A name that exists is kept as typed; a new one gets .log only if it has no extension.
void TestSaveInPlace::dialogUsesExistingNamesAsTyped_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("absent");

    QTest::newRow("the null device") << "/dev/null" << true << "/dev/null"
                                     << "/dev/null.log";
    QTest::newRow("existing file without extension") << "notes" << true << "notes"
                                                     << "notes.log";
    QTest::newRow("new name without extension") << "fresh" << false << "fresh.log"
                                                << "fresh";
    QTest::newRow("new name with an extension") << "fresh.txt" << false << "fresh.txt"
                                                << "fresh.txt.log";
}

void TestSaveInPlace::dialogUsesExistingNamesAsTyped() {
    QFETCH(QString, typed);
    QFETCH(bool, exists);
    QFETCH(QString, written);
    QFETCH(QString, absent);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir folder(dir.path());
    // An absolute name such as /dev/null comes back unchanged; the others land in the temporary
    // folder.
    written = folder.absoluteFilePath(written);
    absent = folder.absoluteFilePath(absent);
    // Only the "notes" row writes a file here; the device exists already and is left alone.
    if (exists && !QFileInfo::exists(written))
        QVERIFY(writeFile(written, kOldLog));

    auto form = std::make_unique<TVellumarkForm>("127.0.0.1", 0);
    form->errorList().finish({"05/10/1999 19:22", "/www/x.php3", "12", "Warning", "Bad thing", ""});
    form->errorList().finish({"05/10/1999 19:23", "/www/y.php3", "3", "Notice", "Second", ""});
    const QByteArray log("05/10/1999 19:22 [/www/x.php3, 12] - Bad thing\r\n"
                         "05/10/1999 19:23 [/www/y.php3, 3] - Second\r\n");

    bool typedIn = false;
    // Has to be set up before the action is triggered, because the dialog is handled while trigger
    // runs. A failed QVERIFY in here leaves only the lambda, so typedIn tells the test whether it
    // got to the end.
    onNextModal([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        QVERIFY(dialog);
        dialog->setDirectory(dir.path());
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setFocus();
        name->setText(typed);
        QTest::keyClick(name, Qt::Key_Return);
        // A dialog that does not accept the name stays open, so only a hidden one counts as done.
        typedIn = !dialog->isVisible();
    });
    action(*form, "Savelogas1")->trigger();
    QVERIFY2(typedIn, "Return in the name field did not save");
    QCOMPARE(m_errors, QStringList());
    QCOMPARE(form->lastSavePath(), written);
    // Nothing can be read back from the null device, so it is only checked to be a device still.
    if (written.startsWith(QStringLiteral("/dev/")))
        QCOMPARE(nodeOf(written).type, mode_t(S_IFCHR));
    else
        QCOMPARE(readFile(written), log);
    // Links are not followed, so even a dangling link under the unwanted name would be noticed.
    QVERIFY2(!nodeOf(absent, false).exists, qPrintable(absent));
}

// Unlike a GUI-less main, this creates the application object that the form and the file dialog
// need.
QTEST_MAIN(TestSaveInPlace)
#include "tst_saveinplace.moc"
