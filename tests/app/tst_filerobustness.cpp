// The window's files under hostile content and a disk that fills up: settings files that are huge,
// binary, unterminated or a FIFO, and settings and log writes that stop part way.

#include "support/Process.h"
#include "support/WindowTests.h"

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/LogExport.h"
#include "app/Main.h"
#include "app/Options.h"
#include "capture/ErrorList.h"
#include "settings/Settings.h"

#include <QAction>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellumark;
using namespace vellumark::testing;
using namespace std::chrono_literals;

namespace {

// Once the deadline has passed, opens a FIFO from the other end again and again, so that code
// blocked on opening, reading or writing it wakes up: a hang becomes a failure the test reports.
class TFifoWatchdog {
public:
    TFifoWatchdog(std::string path, std::chrono::milliseconds deadline)
        : m_path(std::move(path)), m_deadline(deadline), m_thread([this] { watch(); }) {}
    ~TFifoWatchdog() { stop(); }
    TFifoWatchdog(const TFifoWatchdog&) = delete;
    TFifoWatchdog& operator=(const TFifoWatchdog&) = delete;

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

constexpr qint64 kHugeFile = qint64(100) << 20;

// The keys every settings file below starts with, but the garbage and the FIFO.
const QByteArray kKeys = "[General]\nErrorsRed=0\n[Position]\nStyle=1\nLastX=40\nLastY=30\nLastHeight=300\n"
                         "LastWidth=400";

TSettings keysLoaded() {
    TSettings s = defaultSettings();
    s.PositionStyle = 1;
    s.ErrorsRed = false;
    s.LastX = 40;
    s.LastY = 30;
    s.LastHeight = 300;
    s.LastWidth = 400;
    return s;
}

// The keys as the window leaves them once it has stored its frame.
QByteArray keysWithFrame(const QRect& frame) {
    return QStringLiteral("[General]\nErrorsRed=0\n[Position]\nStyle=1\nLastX=%1\nLastY=%2\nLastHeight=%3\n"
                          "LastWidth=%4")
        .arg(frame.x())
        .arg(frame.y())
        .arg(frame.height())
        .arg(frame.width())
        .toLatin1();
}

// What must hold once the window has closed: of the file at path, the frame it stored and the
// error boxes it showed.
using SettingsFileCheck =
    std::function<void(const QString& path, const QRect& frame, const QStringList& errors)>;

// A settings file: how it is made, what the window loads from it, and what must hold afterwards.
// make() sets the check, which keeps what it needs of the file as made.
struct TSettingsFileCase {
    std::function<void(const QString& path, SettingsFileCheck& check)> make;
    TSettings loaded;
};

// The errors and the stored frame of a window that could store its frame.
void storedTheFrame(const QRect& frame, const QStringList& errors) {
    QCOMPARE(errors, QStringList());
    const TSettings stored = storedSettings();
    QCOMPARE(QRect(stored.LastX, stored.LastY, stored.LastWidth, stored.LastHeight), frame);
}

TSettingsFileCase binaryGarbage() {
    const auto make = [](const QString& filePath, SettingsFileCheck& check) {
        {
            QFile file(filePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            TRandomBytes random(0xBAD5EED);
            QByteArray chunk(1 << 20, '\0');
            for (qint64 written = 0; written < kHugeFile; written += chunk.size()) {
                random.fill(chunk.data(), std::size_t(chunk.size()));
                QCOMPARE(file.write(chunk), chunk.size());
            }
        }
        const qint64 oldSize = QFileInfo(filePath).size();
        const QByteArray oldHash = fileHash(filePath);
        check = [oldSize, oldHash](const QString& path, const QRect& frame, const QStringList& errors) {
            storedTheFrame(frame, errors);
            if (QTest::currentTestFailed())
                return;
            // Every old byte stays; the geometry follows them in a section of its own.
            const qint64 newSize = QFileInfo(path).size();
            QVERIFY2(newSize > oldSize && newSize < oldSize + 200,
                     qPrintable(QString::number(newSize - oldSize)));
            QCOMPARE(fileHash(path, 0, oldSize), oldHash);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly) && file.seek(oldSize));
            const QByteArray added = file.readAll();
            QVERIFY2(added.contains("[Position]") && added.contains("LastWidth="), added.constData());
        };
    };
    return {make, defaultSettings()};
}

TSettingsFileCase largeAfterTheKeys() {
    const auto make = [](const QString& filePath, SettingsFileCheck& check) {
        {
            // Sparse: one line of zero bytes, without a line feed, up to 100 MB after the keys.
            QFile file(filePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(kKeys + '\n'), kKeys.size() + 1);
            QVERIFY(file.resize(kKeys.size() + 1 + kHugeFile));
        }
        const QByteArray oldBodyHash = fileHash(filePath, kKeys.size() + 1);
        check = [oldBodyHash](const QString& path, const QRect& frame, const QStringList& errors) {
            storedTheFrame(frame, errors);
            if (QTest::currentTestFailed())
                return;
            // The keys are rewritten; the 100 MB after them are the same bytes.
            const QByteArray newKeys = keysWithFrame(frame);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.read(newKeys.size() + 1), newKeys + '\n');
            QCOMPARE(file.size(), newKeys.size() + 1 + kHugeFile);
            QCOMPARE(fileHash(path, newKeys.size() + 1), oldBodyHash);
        };
    };
    return {make, keysLoaded()};
}

TSettingsFileCase noFinalLineFeed() {
    const auto make = [](const QString& filePath, SettingsFileCheck& check) {
        QVERIFY(writeFile(filePath, kKeys));
        check = [](const QString& path, const QRect& frame, const QStringList& errors) {
            storedTheFrame(frame, errors);
            if (QTest::currentTestFailed())
                return;
            QCOMPARE(readFile(path), keysWithFrame(frame));
        };
    };
    return {make, keysLoaded()};
}

TSettingsFileCase fifo() {
    const auto make = [](const QString& filePath, SettingsFileCheck& check) {
        QCOMPARE(::mkfifo(QFile::encodeName(filePath).constData(), 0600), 0);
        auto watchdog = std::make_shared<TFifoWatchdog>(filePath.toStdString(), 5s);
        check = [watchdog](const QString& path, const QRect&, const QStringList& errors) {
            watchdog->stop();
            QVERIFY2(!watchdog->fired(), "the window blocked on the FIFO");
            QCOMPARE(errors, QStringList({QStringLiteral("Unable to write to %1.").arg(path)}));
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
            QVERIFY(S_ISFIFO(st.st_mode));
        };
    };
    return {make, defaultSettings()};
}

} // namespace

Q_DECLARE_METATYPE(TSettingsFileCase)

class TestFileRobustness : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void settingsFileContent_data();
    void settingsFileContent();
    void settingsStoreStopsPartWay_data();
    void settingsStoreStopsPartWay();
    void logSaveStopsPartWay();

private:
    std::unique_ptr<QTemporaryDir> m_config;
    QStringList m_errors;
};

void TestFileRobustness::initTestCase() {
    initWindowTestCase(m_errors);
    // A FIFO whose reader went away must fail a write, not end the test run.
    std::signal(SIGPIPE, SIG_IGN);
}

void TestFileRobustness::init() {
    initWindowTest(m_config, m_errors);
    QVERIFY(QDir().mkpath(QFileInfo(settingsPath()).path()));
}

void TestFileRobustness::cleanup() {
    cleanupWindowTest(m_config);
}

void TestFileRobustness::settingsFileContent_data() {
    QTest::addColumn<TSettingsFileCase>("file");
    QTest::newRow("100 MB of binary garbage") << binaryGarbage();
    QTest::newRow("the keys, then 100 MB without a line feed") << largeAfterTheKeys();
    QTest::newRow("no final line feed") << noFinalLineFeed();
    QTest::newRow("a FIFO") << fifo();
}

void TestFileRobustness::settingsFileContent() {
    QFETCH(TSettingsFileCase, file);
    const QString path = settingsPath();
    SettingsFileCheck check;
    file.make(path, check);
    if (QTest::currentTestFailed())
        return;

    QRect frame;
    {
        TVellumarkForm form("127.0.0.1", 0);
        QCOMPARE(Settings, file.loaded);
        QCOMPARE(m_errors, QStringList());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        frame = form.frameGeometry();
        form.close();
    }
    check(path, frame, m_errors);
}

void TestFileRobustness::settingsStoreStopsPartWay_data() {
    QTest::addColumn<bool>("optionsDialog");
    QTest::newRow("closing the window") << false;
    QTest::newRow("Apply in the options dialog") << true;
}

void TestFileRobustness::settingsStoreStopsPartWay() {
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
            TFileSizeLimit limit(64 * 1024);
            QVERIFY(limit.ok());
            apply->click();
        }
        QVERIFY(dialog.isVisible());
        QVERIFY(apply->isEnabled());
    } else {
        TFileSizeLimit limit(64 * 1024);
        QVERIFY(limit.ok());
        form.close();
    }
    QCOMPARE(m_errors, QStringList({QStringLiteral("Unable to write to %1.").arg(path)}));
    QVERIFY(readFile(path) == old);
    // No temporary file of the failed rewrite is left beside it.
    QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("Vellumark.ini")}));
}

void TestFileRobustness::logSaveStopsPartWay() {
    auto form = listeningForm(m_errors);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    {
        TClient client(form->listener().localPort());
        QVERIFY(client.send(readSample("two_errors.txt")));
    }
    QVERIFY(waitUntil([&] { return form->errorModel().rowCount() == 3; }));
    // Enough entries for a log several times larger than the disk lets a file grow.
    const TErrorDetails filler{.DateTime = "22/12/2026 04:52",
                               .FileName = "/home/www/scripts/filler.php3",
                               .LineNumber = "7",
                               .ErrorType = "Notice",
                               .ErrorMessage = "Undefined variable"};
    form->listener().call([&](TTraceListener&) {
        for (int i = 0; i < 5000; ++i)
            form->errorList().finish(filler);
    });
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
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(path); // typed: selectFile() leaves the name field alone while it has the focus
        static_cast<QDialog*>(dialog)->accept(); // QFileDialog hides accept()
    });
    {
        TFileSizeLimit limit(64 * 1024);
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

QTEST_MAIN(TestFileRobustness)
#include "tst_filerobustness.moc"
