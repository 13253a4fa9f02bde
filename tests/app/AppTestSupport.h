#pragma once

// Helpers that the window tests share: samples and expected entries, a loopback peer, waiting
// with deadlines, modal windows, and the files a test sets up or reads back.

#include "app/ErrorBox.h"
#include "app/ErrorListModel.h"
#include "app/LogExport.h"
#include "app/Main.h"
#include "app/Text.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "common/VellumarkError.h"
#include "platform/Folders.h"
#include "settings/Settings.h"

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vellumark::testing {

// --- reports -------------------------------------------------------------------------------

inline QByteArray readSample(const char* name) {
    QFile file(QStringLiteral(VELLUMARK_SAMPLES_DIR "/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing sample %s", name);
    return file.readAll();
}

// The stamp the interpreter puts before every line it sends.
inline const std::string kTraceStamp = "1999-10-05 19:22:000001 vm(1) ";

// One stamped line of a report, with its LF.
inline std::string traceLine(const std::string& rest) {
    return kTraceStamp + rest + "\n";
}

// The lines of a stream, each with its LF, as the interpreter writes them (one write per line).
inline std::vector<std::string> linesOf(const std::string& stream) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t lf = stream.find('\n', start);
        const std::size_t end = lf == std::string::npos ? stream.size() : lf + 1;
        lines.push_back(stream.substr(start, end - start));
        start = end;
    }
    return lines;
}

inline std::vector<std::string> linesOf(const QByteArray& stream) {
    return linesOf(stream.toStdString());
}

// --- entries -------------------------------------------------------------------------------

struct Entry {
    QString display;
    QByteArray callStack;
    bool operator<(const Entry& other) const {
        return std::tie(display, callStack) < std::tie(other.display, other.callStack);
    }
    bool operator==(const Entry& other) const = default;
};

inline Entry entryOf(const TErrorEntryView& entry) {
    return {fromBytes(displayLine(entry)),
            QByteArray(entry.CallStack.data(), qsizetype(entry.CallStack.size()))};
}

// What the capture core makes of one peer's stream fed to it alone, in one piece.
inline void appendInterpreted(std::vector<Entry>& out, std::string_view stream) {
    TErrorList list;
    {
        TTraceConnection connection(list);
        connection.feed(stream);
        connection.close();
    }
    for (std::size_t i = 0; i < list.count(); ++i)
        out.push_back(entryOf(list.entry(i)));
}

// The rows the window shows, with the call stacks of their records.
inline std::vector<Entry> shownEntries(TVellumarkForm& form) {
    std::vector<Entry> entries;
    TErrorListModel& model = form.errorModel();
    for (int row = 0; row < model.rowCount(); ++row) {
        const TErrorEntryView entry = form.errorList().entry(std::size_t(row));
        entries.push_back({model.index(row).data().toString(),
                           QByteArray(entry.CallStack.data(), qsizetype(entry.CallStack.size()))});
    }
    return entries;
}

// --- the event loop ------------------------------------------------------------------------

// Runs the event loop in passes until pred holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        usleep(200);
    }
    return true;
}

// --- the window ----------------------------------------------------------------------------

inline QAction* action(QWidget& form, const char* name) {
    return form.findChild<QAction*>(QString::fromLatin1(name));
}

// Acts on the next modal window once it is open (the nested event loop of exec() runs it). A
// dialog that the action leaves open is rejected, so that no test can hang on it.
inline void onNextModal(std::function<void(QWidget*)> act, int timeoutMs = 10000) {
    auto* timer = new QTimer;
    auto elapsed = std::make_shared<QElapsedTimer>();
    elapsed->start();
    QObject::connect(timer, &QTimer::timeout, [timer, elapsed, act = std::move(act), timeoutMs] {
        QWidget* modal = QApplication::activeModalWidget();
        const bool open = modal && modal->isVisible();
        if (!open && elapsed->elapsed() <= timeoutMs)
            return;
        timer->stop();
        timer->deleteLater();
        if (!open)
            return;
        act(modal);
        if (QApplication::activeModalWidget() == modal)
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
    });
    timer->start(10);
}

// Error boxes are recorded in errors instead of being shown.
inline void recordErrorBoxes(QStringList& errors) {
    ErrorBox::setRecorder([&errors](const QString& text) { errors << text; });
}

// A window listening on a loopback port the system picks; errors (the boxes recorded so far) are
// printed if it could not listen.
inline std::unique_ptr<TVellumarkForm> listeningForm(const QStringList& errors) {
    auto form = std::make_unique<TVellumarkForm>("127.0.0.1", 0);
    action(*form, "Listen1")->trigger();
    if (!form->serverSocket().isActive())
        qWarning("not listening: %s", qPrintable(errors.join(QLatin1Char('|'))));
    return form;
}

// --- the network ---------------------------------------------------------------------------

// A loopback peer that writes as the interpreter does and never reads. Sends give up after a
// short timeout when told to stop, so that no sender thread outlives a failed test.
class Client {
public:
    Client() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    explicit Client(std::uint16_t port) : Client() { connectTo(port); }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connectTo(std::uint16_t port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The send timeout bounds connect too: long enough for the SYN retries of a full backlog.
        setSendTimeout(std::chrono::seconds(10));
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        setSendTimeout(std::chrono::milliseconds(100));
        return m_connected;
    }
    bool connected() const { return m_connected; }

    bool send(std::string_view bytes, const std::atomic<bool>* stop = nullptr) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                if (stop && stop->load())
                    return false;
                continue;
            }
            if (n <= 0)
                return false;
            bytes.remove_prefix(std::size_t(n));
        }
        return true;
    }

    // Sends what the socket takes now without blocking; returns the bytes taken, -1 on error.
    ssize_t sendSome(std::string_view bytes) {
        const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return n;
    }

    // Whether the receiver closed its end (a read returns end of file).
    bool peerClosed() {
        char c;
        const ssize_t n = ::recv(m_fd, &c, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void setSendTimeout(std::chrono::microseconds timeout) {
        const timeval value{timeout.count() / 1000000, timeout.count() % 1000000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
    }

    // Ends the stream as a close does, but keeps the descriptor.
    void finish() { ::shutdown(m_fd, SHUT_WR); }

    // Closes with a reset (RST) instead of the orderly end.
    void reset() {
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// --- files ---------------------------------------------------------------------------------

// What readFile gives for a file that cannot be opened.
constexpr char kUnreadable[] = "<unreadable>";

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray(kUnreadable);
    return file.readAll();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The log of the list, whole.
inline std::string logOf(const TErrorList& list) {
    std::string bytes;
    writeLogLines(list, [&bytes](std::string_view piece) { bytes += piece; });
    return bytes;
}

// The error text of saving the list's log to path, empty when the save succeeded.
inline QString logSaveError(const QString& path, const TErrorList& list) {
    try {
        saveLog(path, list);
    } catch (const EVellumarkError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Lowers the file size limit for the scope, as a full disk would stop a write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

// --- settings ------------------------------------------------------------------------------

// Points XDG_CONFIG_HOME to a new empty folder, so that the test finds no settings file and stores
// its own where no other test sees it. The folder goes when home is reset.
inline void useTemporaryConfigHome(std::unique_ptr<QTemporaryDir>& home) {
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home->path()));
}

inline QString settingsPath() {
    return QString::fromStdString(platform::settingsFilePath());
}

// Writes the settings file, making its folder first.
inline void writeSettings(const QByteArray& ini) {
    const QString path = settingsPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QVERIFY2(writeFile(path, ini), qPrintable(path));
}

inline TSettings storedSettings() {
    TSettings stored;
    LoadSettings(stored, platform::settingsFilePath());
    return stored;
}

} // namespace vellumark::testing
