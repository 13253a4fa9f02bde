// The source pane on a file of 1,000,000 lines (about 60 MB), shown at its last line: the time
// from the user's selection of the entry until the pane shows the line and has painted it, next to
// one read() of the whole file in the same run (both from the page cache), with the UI thread's
// own CPU time over the same span. The file is touched before every run, so that the readers'
// cache never serves it. Then showWindow of 1,000 lines of growing length, next to 1,000 short
// ones, each until painted.
#include "BenchSupport.h"
#include "GuiBenchSupport.h"

#include "app/ErrorListModel.h"
#include "app/ErrorListView.h"
#include "app/Main.h"
#include "app/SourcePane.h"
#include "capture/ErrorList.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QTest>
#include <QTextBlock>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vellumark::bench::median;
using vellumark::bench::ms;
using vellumark::bench::threadCpuMs;

constexpr int kLines = 1'000'000;
constexpr int kRuns = 9;
constexpr int kWindowRuns = 5;
constexpr double kUiTargetMs = 5;
constexpr int kWaitMs = 30'000;

bool g_failed = false;

void fail(const std::string& what) {
    std::printf("source: ERROR %s\n", what.c_str());
    std::fflush(stdout);
    g_failed = true;
}

// Line n of the file, about 60 bytes with its LF.
std::string sourceLine(int n) {
    char line[80];
    std::snprintf(line, sizeof line, "    $total[%07d] = $price * $quantity + $shipping; // %06d\n", n,
                  n % 1'000'000);
    return line;
}

void writeSource(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (int n = 1; n <= kLines; ++n) {
        block += sourceLine(n);
        if (block.size() > (1 << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
}

// One read() of the whole file into a buffer of its size.
double readWhole(const std::string& path, std::vector<char>& buffer) {
    QElapsedTimer t;
    t.start();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd < 0 ? -1 : ::read(fd, buffer.data(), buffer.size());
    if (fd >= 0)
        ::close(fd);
    const double elapsed = ms(t);
    if (got != static_cast<ssize_t>(buffer.size()))
        fail("one read() did not read the whole file");
    return elapsed;
}

// A new modification time, so that the next selection reads the file again.
void touch(const std::string& path, int run) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + run, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        fail("the file could not be touched");
}

// Counts the paints of a widget made while shown() holds.
class TPaintWatch : public QObject {
public:
    TPaintWatch(QWidget* widget, std::function<bool()> shown) : m_shown(std::move(shown)) {
        widget->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_shown())
            ++paints;
        return false;
    }

private:
    std::function<bool()> m_shown;
};

void paintPane(vellumark::TSourcePane& pane) {
    QCoreApplication::processEvents();
    pane.text()->viewport()->repaint();
}

void report(const char* what, const std::vector<double>& runs, double reference, const char* referenceName,
            double target = 0) {
    const double m = median(runs);
    std::printf("source: %s: %.2f ms, %.2f x %s (median of %zu", what, m, m / reference, referenceName,
                runs.size());
    if (target > 0)
        std::printf("; target < %g ms", target);
    std::printf("); runs");
    for (const double r : runs)
        std::printf(" %.2f", r);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    vellumark::bench::TGuiBenchApplication application("source", argc, argv);
    char folderName[] = "/tmp/vellumark-source-tree-XXXXXX";
    if (!::mkdtemp(folderName)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderName;
    const std::string path = folder + "/big.php3";
    writeSource(path);
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
    std::printf("source: a file of %d lines, %.1f MB\n", kLines, static_cast<double>(size) / 1e6);

    // The window's settings map the server's /srv/shop to the folder of the file.
    const std::string ini = std::string(std::getenv("XDG_CONFIG_HOME")) + "/vellumark/Vellumark.ini";
    std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
    std::ofstream(ini) << "[Source]\nServer1=/srv/shop\nLocal1=" << folder << "\n";

    {
        vellumark::TVellumarkForm form("127.0.0.1", 0);
        form.resize(1000, 700);
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            fail("the window was not exposed");
        vellumark::TErrorList& list = form.errorList();
        const vellumark::TErrorDetails entry{.FileName = "/srv/shop/big.php3",
                                             .LineNumber = std::to_string(kLines),
                                             .ErrorType = "Warning",
                                             .ErrorMessage = "Undefined variable: shipping"};
        form.listener().call([&](vellumark::TTraceListener&) { list.finish(entry); });
        form.errorModel().flush();
        vellumark::TSourcePane& pane = *form.sourcePane();
        vellumark::TErrorListView& view = *form.errorView();

        const auto shownLast = [&] { return pane.shownLine() == static_cast<std::uint64_t>(kLines); };
        TPaintWatch watch(pane.text()->viewport(), shownLast);
        std::vector<char> buffer(size);
        readWhole(path, buffer); // the page cache holds the file for both from here on
        std::vector<double> shown, reads, uiCpu;
        for (int run = 0; run < kRuns; ++run) {
            touch(path, run);
            pane.showMessage({});
            view.selectionModel()->clearSelection();
            paintPane(pane);
            reads.push_back(readWhole(path, buffer));

            QElapsedTimer t;
            t.start();
            const double cpuBefore = threadCpuMs();
            view.selectionModel()->setCurrentIndex(form.errorModel().index(0),
                                                   QItemSelectionModel::ClearAndSelect);
            watch.paints = 0;
            form.lbxErrorsClick();
            // Until the window has painted the line, once: the paint that the new text asks for.
            vellumark::bench::runEventsUntil([&] { return watch.paints > 0; }, kWaitMs);
            uiCpu.push_back(threadCpuMs() - cpuBefore);
            shown.push_back(ms(t));
            const QString expected = QString::fromLatin1(sourceLine(kLines)).chopped(1);
            if (!shownLast() || watch.paints == 0 || pane.text()->textCursor().block().text() != expected)
                fail("the pane did not show the last line: " +
                     pane.text()->toPlainText().left(200).toStdString());
        }
        const double read = median(reads);
        std::printf("source: one read() of the whole file: %.2f ms (median of %d)\n", read, kRuns);
        report("select an entry at the last line of the file until the pane shows it (read, paint)", shown,
               read, "one read() of the whole file");
        report("the UI thread's CPU time of it", uiCpu, read, "one read() of the whole file", kUiTargetMs);

        // showWindow of 1,000 lines: short ones, as the reference, then longer ones up to the
        // reader's cut.
        const auto showing = [&](std::size_t length) {
            vellumark::TSourceWindow window;
            window.firstLine = 1;
            for (int i = 0; i < 1000; ++i)
                window.lines.push_back(std::string(length, static_cast<char>('a' + i % 26)));
            window.cut.assign(window.lines.size(), false);
            std::vector<double> times;
            for (int run = 0; run < kWindowRuns; ++run) {
                pane.showMessage({});
                paintPane(pane);
                QElapsedTimer t;
                t.start();
                pane.showWindow(QStringLiteral("/a.php3"), window, 500);
                paintPane(pane);
                times.push_back(ms(t));
            }
            return times;
        };
        const std::vector<double> shortLines = showing(60);
        const double reference = median(shortLines);
        std::printf("source: showWindow of 1,000 lines of 60 bytes (paint): %.2f ms (median of %d)\n",
                    reference, kWindowRuns);
        for (const std::size_t length : {std::size_t(1024), std::size_t(16 * 1024), std::size_t(64 * 1024)}) {
            report(("showWindow of 1,000 lines of " + std::to_string(length / 1024) + " KiB (paint)").c_str(),
                   showing(length), reference, "1,000 lines of 60 bytes");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!application.boxes.empty())
        fail(std::to_string(application.boxes.size()) +
             " error boxes, the first: " + application.boxes.front().toStdString());
    return g_failed ? 1 : 0;
}
