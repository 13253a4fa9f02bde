// Files of reports (JSON Lines) at a million entries, side by side in one run, medians of three
// runs, the kinds alternating:
//   open: File > Open's load through the real window (offscreen), from openFiles until the last
//         entry is in the model, next to one pass of memchr counting the file's lines (read in
//         4 MiB pieces, the loader's reads); with how late a 5 ms UI timer and events posted to the
//         UI thread run during the load, next to an idle stretch as long;
//   save: Save log as with the reports' file type, next to the text log's save of the same list.
#include "BenchSupport.h"
#include "ReportStream.h"

#include "app/ErrorListModel.h"
#include "app/LogExport.h"
#include "app/Main.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using vellumark::bench::median;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 3;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The lines of a file, counted with memchr over 4 MiB reads; -1 when it cannot be read.
long long countLines(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::vector<char> buffer(std::size_t(4) << 20);
    long long lines = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        const char* p = buffer.data();
        const char* const end = p + n;
        while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) !=
               nullptr) {
            ++lines;
            ++p;
        }
    }
    ::close(fd);
    return lines;
}

// Lateness samples of the UI thread: a 5 ms timer, and events posted to it every 5 ms by a thread
// of its own, each stamped with the moment it was posted.
class TUiSamples : public QObject {
public:
    void start() {
        m_last = Clock::now();
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kIntervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const auto now = Clock::now();
            timerLate.push_back(std::max(0.0, ms(now - m_last) - kIntervalMs));
            m_last = now;
        });
        m_timer.start();
        m_stop = false;
        m_poster = std::thread([this] {
            while (!m_stop.load()) {
                QCoreApplication::postEvent(this, new TStamped(Clock::now()));
                std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
            }
        });
    }
    void stop() {
        m_timer.stop();
        QObject::disconnect(&m_timer, nullptr, this, nullptr);
        m_stop = true;
        m_poster.join();
        QCoreApplication::removePostedEvents(this);
    }
    static double p99(std::vector<double> v) {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * 99 / 100)];
    }
    static double max(const std::vector<double>& v) {
        return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
    }

    std::vector<double> timerLate;
    std::vector<double> postLate;

protected:
    bool event(QEvent* e) override {
        if (e->type() != kStampedType)
            return QObject::event(e);
        postLate.push_back(ms(Clock::now() - static_cast<TStamped*>(e)->posted));
        return true;
    }

private:
    static constexpr int kIntervalMs = 5;
    static constexpr QEvent::Type kStampedType = QEvent::Type(QEvent::User + 19);
    struct TStamped : QEvent {
        explicit TStamped(Clock::time_point at) : QEvent(kStampedType), posted(at) {}
        Clock::time_point posted;
    };
    QTimer m_timer;
    Clock::time_point m_last;
    std::atomic<bool> m_stop{false};
    std::thread m_poster;
};

void runEventsFor(int milliseconds) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    char dir[] = "/tmp/vellumark-reports-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string reportsPath = std::string(dir) + "/saved.jsonl";
    const std::string logPath = std::string(dir) + "/saved.log";
    int status = 0;

    // Save: the same list of a million entries both ways.
    std::vector<double> saveReports, saveLog;
    {
        vellumark::TErrorList list;
        {
            const std::string chunk = vellumark::bench::makeReportStream(10'000);
            vellumark::TTraceConnection conn(list);
            for (int i = 0; i < kEntries / 10'000; ++i)
                conn.feed(chunk);
        }
        for (int run = 0; run < kRuns; ++run) {
            std::filesystem::remove(reportsPath);
            std::filesystem::remove(logPath);
            ::sync();
            auto t0 = Clock::now();
            vellumark::saveLog(QString::fromStdString(reportsPath), list, vellumark::TLogForm::Reports);
            saveReports.push_back(ms(Clock::now() - t0));
            ::sync();
            t0 = Clock::now();
            vellumark::saveLog(QString::fromStdString(logPath), list, vellumark::TLogForm::Text);
            saveLog.push_back(ms(Clock::now() - t0));
        }
    }
    const double reportsMiB = static_cast<double>(std::filesystem::file_size(reportsPath)) / (1 << 20);
    const double logMiB = static_cast<double>(std::filesystem::file_size(logPath)) / (1 << 20);
    std::printf(
        "reports: Save of %d entries as reports (%.1f MiB) %.1f ms, as the text log (%.1f MiB) %.1f ms; "
        "ratio %.2f\n",
        kEntries, reportsMiB, median(saveReports), logMiB, median(saveLog),
        median(saveReports) / median(saveLog));
    std::fflush(stdout);

    // Open: through the window, next to counting the lines.
    std::vector<double> open, count, timerLoad, postLoad, timerIdle, postIdle;
    {
        vellumark::TVellumarkForm form("127.0.0.1", 0);
        form.show();
        runEventsFor(100);
        for (int run = 0; run < kRuns && status == 0; ++run) {
            form.findChild<QAction*>(QStringLiteral("Newlog1"))->trigger();
            runEventsFor(100);
            const auto c0 = Clock::now();
            const long long lines = countLines(reportsPath);
            count.push_back(ms(Clock::now() - c0));
            if (lines != kEntries) {
                std::printf("reports: ERROR the file has %lld lines\n", lines);
                status = 1;
                break;
            }
            TUiSamples load;
            load.start();
            const auto t0 = Clock::now();
            form.openFiles({QString::fromStdString(reportsPath)});
            while (form.loading() || form.errorModel().entryCount() < std::size_t(kEntries)) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                if (Clock::now() - t0 > std::chrono::minutes(5))
                    break;
            }
            const auto t1 = Clock::now();
            load.stop();
            if (form.errorModel().entryCount() != std::size_t(kEntries)) {
                std::printf("reports: ERROR %zu entries loaded\n", form.errorModel().entryCount());
                status = 1;
                break;
            }
            open.push_back(ms(t1 - t0));
            timerLoad.insert(timerLoad.end(), load.timerLate.begin(), load.timerLate.end());
            postLoad.insert(postLoad.end(), load.postLate.begin(), load.postLate.end());
            runEventsFor(200);
            TUiSamples idle;
            idle.start();
            runEventsFor(static_cast<int>(ms(t1 - t0)));
            idle.stop();
            timerIdle.insert(timerIdle.end(), idle.timerLate.begin(), idle.timerLate.end());
            postIdle.insert(postIdle.end(), idle.postLate.begin(), idle.postLate.end());
        }
    }
    if (status == 0) {
        std::printf(
            "reports: Open of %d entries (%.1f MiB) until the last is in the model %.1f ms, one memchr "
            "pass counting its lines %.1f ms; ratio %.2f (target <= 4)\n",
            kEntries, reportsMiB, median(open), median(count), median(open) / median(count));
        std::printf(
            "reports: UI during the load (%d runs pooled): timer late p99 %.1f ms, max %.1f ms; posted "
            "events late p99 %.1f ms, max %.1f ms (target p99 <= 30 ms, max <= 100 ms); idle stretches "
            "as long: timer p99 %.2f ms, posted p99 %.2f ms\n",
            kRuns, TUiSamples::p99(timerLoad), TUiSamples::max(timerLoad), TUiSamples::p99(postLoad),
            TUiSamples::max(postLoad), TUiSamples::p99(timerIdle), TUiSamples::p99(postIdle));
    }
    std::filesystem::remove_all(dir);
    return status;
}
