// Files of reports (JSON Lines) at a million entries, side by side in one run, medians of three
// runs, the kinds alternating:
//   open: File > Open's load through the real window (offscreen), from openFiles until the last
//         entry is in the model, next to one pass of memchr counting the file's lines (read in
//         4 MiB pieces, the loader's reads), and next to the list's writer alone taking the same
//         entries from memory into a new list (finished from their views, as the loader's entries
//         are, on memory the list was not told ahead of), the floor that the list's memory sets
//         without the load's preparation; with how late a 5 ms UI
//         timer and events posted to the UI thread run during the load, next to an idle stretch
//         as long;
//   save: Save log as with the reports' file type, next to the text log's save of the same list.
#include "BenchSupport.h"
#include "ReportStream.h"
#include "UiLateness.h"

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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using vellumark::bench::median;
using vellumark::bench::TUiLateness;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 3;

void pool(std::vector<double>& all, const std::vector<double>& run) {
    all.insert(all.end(), run.begin(), run.end());
}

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
    vellumark::TErrorList list;
    {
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
    std::vector<double> open, count, fill, timerLoad, postLoad, timerIdle, postIdle;
    {
        vellumark::TVellumarkForm form("127.0.0.1", 0);
        form.show();
        runEventsFor(100);
        for (int run = 0; run < kRuns && status == 0; ++run) {
            // Kept until after the open, so that the window's list does not take its memory.
            auto taker = std::make_unique<vellumark::TErrorList>(vellumark::TErrorList::TMemory::Reserved);
            {
                const auto f0 = Clock::now();
                for (std::size_t i = 0; i < list.count(); ++i)
                    taker->finishEntry(list.entry(i));
                fill.push_back(ms(Clock::now() - f0));
            }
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
            TUiLateness load;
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
            taker.reset();
            pool(timerLoad, load.timerLate());
            pool(postLoad, load.postLate());
            runEventsFor(200);
            TUiLateness idle;
            idle.start();
            runEventsFor(static_cast<int>(ms(t1 - t0)));
            idle.stop();
            pool(timerIdle, idle.timerLate());
            pool(postIdle, idle.postLate());
        }
    }
    if (status == 0) {
        std::printf(
            "reports: Open of %d entries (%.1f MiB) until the last is in the model %.1f ms, one memchr "
            "pass counting its lines %.1f ms; ratio %.2f (target <= 4)\n",
            kEntries, reportsMiB, median(open), median(count), median(open) / median(count));
        std::printf(
            "reports: the list's writer alone taking the same entries from memory %.1f ms; the open's "
            "ratio to it %.2f, its own ratio to the memchr pass %.2f\n",
            median(fill), median(open) / median(fill), median(fill) / median(count));
        std::printf(
            "reports: UI during the load (%d runs pooled): timer late p99 %.1f ms, max %.1f ms; posted "
            "events late p99 %.1f ms, max %.1f ms (target p99 <= 30 ms, max <= 100 ms); idle stretches "
            "as long: timer p99 %.2f ms, posted p99 %.2f ms\n",
            kRuns, TUiLateness::p99(timerLoad), TUiLateness::max(timerLoad), TUiLateness::p99(postLoad),
            TUiLateness::max(postLoad), TUiLateness::p99(timerIdle), TUiLateness::p99(postIdle));
    }
    std::filesystem::remove_all(dir);
    return status;
}
