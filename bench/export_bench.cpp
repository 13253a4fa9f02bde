// Save log with 1,000,000 entries: what Savelogas1Click does once the dialog has given the path
// (saveLog: the lines through a reused buffer into a QSaveFile, which writes an unnamed temporary
// file, fdatasyncs it and links it in as the target), next to writing the same, already built bytes with
// one plain write loop (open, write, fdatasync, close), like with like as far as the disk is
// concerned. Both targets are removed before every run, so both create a new file. Medians of five
// runs, the two kinds alternating.
#include "BenchSupport.h"
#include "ReportStream.h"

#include "app/LogExport.h"
#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using vellumark::bench::median;

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 5;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// open, one write loop, fdatasync, close. False on any failure.
bool plainWrite(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    const bool synced = ::fdatasync(fd) == 0;
    return ::close(fd) == 0 && synced;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void printRuns(const char* what, const std::vector<double>& runs) {
    std::printf("export: %s runs", what);
    vellumark::bench::printRuns(runs, 1);
    std::printf(" ms\n");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    char dir[] = "/tmp/vellumark-export-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string logPath = std::string(dir) + "/saved.log";
    const std::string plainPath = std::string(dir) + "/plain.log";
    int status = 0;

    vellumark::TErrorList list;
    {
        const std::string chunk = vellumark::bench::makeReportStream(10'000);
        vellumark::TTraceConnection conn(list);
        for (int i = 0; i < kEntries / 10'000; ++i)
            conn.feed(chunk);
    }
    // The bytes the plain loop writes: the same log, built once outside the timing.
    std::string reference;
    vellumark::writeLogLines(list, [&reference](std::string_view bytes) { reference += bytes; });

    std::vector<double> save, plain;
    try {
        for (int run = 0; run < kRuns; ++run) {
            std::filesystem::remove(logPath);
            std::filesystem::remove(plainPath);
            ::sync(); // neither run pays for the other's dirty pages

            const auto t0 = Clock::now();
            vellumark::saveLog(QString::fromStdString(logPath), list);
            save.push_back(ms(Clock::now() - t0));

            ::sync();
            const auto t3 = Clock::now();
            if (!plainWrite(plainPath, reference)) {
                std::printf("export: ERROR plain write failed: %s\n", std::strerror(errno));
                status = 1;
                break;
            }
            plain.push_back(ms(Clock::now() - t3));
            if (readFile(logPath) != reference) {
                std::printf("export: ERROR the saved file does not hold the log bytes\n");
                status = 1;
                break;
            }
        }
    } catch (const std::exception& e) {
        std::printf("export: ERROR %s\n", e.what());
        status = 1;
    }

    if (status == 0) {
        const double s = median(save);
        const double p = median(plain);
        const double mib = static_cast<double>(reference.size()) / (1 << 20);
        std::printf("export: Save log of %d entries (%.1f MiB): saveLog %.1f ms, plain "
                    "open/write/fdatasync/close %.1f ms; ratio %.2f (target <= 2.0)\n",
                    kEntries, mib, s, p, s / p);
        printRuns("save", save);
        printRuns("plain", plain);
    }
    std::filesystem::remove_all(dir);
    return status;
}
