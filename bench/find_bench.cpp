// Filter, grouping and next error at 1,000,000 entries, in two lists: reports that repeat (10,000
// distinct ones, 100 times each) and reports that are all distinct. Every figure is the median of
// several runs, next to the time memchr takes to read every field byte of the same list once.
// Grouping on includes making the groups, which exist only while grouping is on.
#include "BenchSupport.h"
#include "ReportStream.h"

#include "support/Process.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"
#include "find/ShownRows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vellumark::bench::median;
using vellumark::bench::seconds;
using vellumark::testing::residentBytes;

constexpr int kEntries = 1'000'000;
constexpr int kRuns = 7;
// Arrivals timed one by one at the end; a list leaves room for them.
constexpr int kArrivals = 101;
constexpr int kSmallEntries = 10'000;

bool g_failed = false;

void fail(const char* what) {
    std::printf("find: ERROR %s\n", what);
    std::fflush(stdout);
    g_failed = true;
}

class TNoObserver : public vellumark::TRowObserver {
public:
    void beginInsertRows(std::size_t, std::size_t) override {}
    void endInsertRows() override {}
    void beginRemoveRows(std::size_t, std::size_t) override {}
    void endRemoveRows() override {}
    void rowsChanged(std::size_t, std::size_t) override {}
};

// Median milliseconds of `run`, each run after `prepare` (not timed).
double medianMs(const std::function<void()>& prepare, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
        prepare();
        const auto start = Clock::now();
        run();
        ms.push_back(seconds(Clock::now() - start) * 1000);
    }
    return median(ms);
}

// Reading every field byte once: the floor of any pass over the list.
double scanMs(const vellumark::TErrorList& list) {
    std::size_t found = 0;
    const double ms =
        medianMs([] {},
                 [&] {
                     for (std::size_t e = 0; e < list.count(); ++e) {
                         const vellumark::TErrorEntryView v = list.entry(e);
                         for (std::string_view field :
                              {v.FileName, v.LineNumber, v.ErrorType, v.ErrorMessage, v.CallStack})
                             found += std::memchr(field.data(), '\x01', field.size()) != nullptr;
                     }
                 });
    if (found != 0)
        fail("the scan found a byte that is not there");
    return ms;
}

// `count` entries, the same `distinct` reports over and over (all distinct when it is count).
void fill(vellumark::TErrorList& list, int count, int distinct) {
    vellumark::TTraceConnection connection(list);
    const int chunk = std::min(distinct, 10'000);
    const std::string repeated = vellumark::bench::makeReportStream(chunk);
    for (int done = 0; done < count; done += chunk) {
        const int n = std::min(chunk, count - done);
        if (distinct == chunk && n == chunk)
            connection.feed(repeated);
        else
            connection.feed(vellumark::bench::makeReportStream(n, distinct == chunk ? 0 : done));
    }
}

vellumark::TErrorDetails errorRecord() {
    vellumark::TErrorDetails error;
    error.DateTime = "22/12/2026 04:52";
    error.FileName = "/home/www/scripts/fatal.php3";
    error.LineNumber = "3";
    error.ErrorType = "Error";
    error.ErrorMessage = "Call to unsupported or undefined function no_such_function()";
    return error;
}

// The median time of one arriving entry with grouping and a filter on, over `kArrivals` of them:
// each fed into the list and taken into the rows.
double arrivalMs(vellumark::TErrorList& list, vellumark::TRowObserver& observer) {
    vellumark::TShownRows rows(list);
    rows.absorb(list.count(), observer);
    rows.setGrouped(true);
    rows.setFilter(vellumark::TTextFilter({"zero"}));
    std::vector<double> arrival;
    const std::string one = vellumark::bench::makeReportStream(1, 7);
    vellumark::TTraceConnection connection(list);
    for (int i = 0; i < kArrivals; ++i) {
        connection.feed(one);
        const auto start = Clock::now();
        rows.absorb(list.count(), observer);
        arrival.push_back(seconds(Clock::now() - start) * 1000);
    }
    if (rows.entryCount() != list.count())
        fail("the rows did not take in every arrival");
    return median(arrival);
}

void figure(const char* list, const char* step, double ms, double scan, const char* target) {
    std::printf("find: %-9s %-44s %8.2f ms  %5.2f x scan  (target %s)\n", list, step, ms, ms / scan, target);
}

void measure(const char* name, int distinct) {
    const long before = residentBytes();
    vellumark::TErrorList list;
    // Room is left for the arrivals timed at the end; the last entry now is the only error.
    fill(list, kEntries - kArrivals - 1, distinct);
    list.finish(errorRecord());
    const double scan = scanMs(list);
    std::printf("find: %-9s %zu entries, %.1f field bytes each; scan %.2f ms\n", name, list.count(),
                static_cast<double>(list.fieldBytes()) / static_cast<double>(list.count()), scan);

    TNoObserver observer;
    using vellumark::TTextFilter;
    auto words = [](std::vector<std::string> w) { return TTextFilter(std::move(w)); };
    // Every entry arriving, as the window takes them in: kind, group and row (with a filter, the
    // row's test too).
    for (const bool filtered : {false, true}) {
        const double ms = medianMs([] {},
                                   [&] {
                                       vellumark::TShownRows fresh(list);
                                       if (filtered)
                                           fresh.setFilter(words({"zero"}));
                                       fresh.absorb(list.count(), observer);
                                   });
        std::printf("find: %-9s taking in every entry%s: %.1f ms, %.0f ns per entry\n", name,
                    filtered ? ", filtered" : "", ms, ms * 1e6 / static_cast<double>(list.count()));
    }
    vellumark::TShownRows rows(list);
    rows.absorb(list.count(), observer);

    // Typing: the first character tests every row; each further one only the rows still shown.
    for (const unsigned threads : {1u, 0u}) {
        rows.setThreads(threads);
        const std::string how = threads == 1 ? ", one thread" : ", all threads";
        figure(name, ("first character \"z\"" + how).c_str(),
               medianMs([&] { rows.setFilter(TTextFilter()); }, [&] { rows.setFilter(words({"z"})); }), scan,
               "<= 50 ms");
        figure(name, ("\"zer\" to \"zero\"" + how).c_str(),
               medianMs([&] { rows.setFilter(words({"zer"})); }, [&] { rows.setFilter(words({"zero"})); }),
               scan, "<= 50 ms");
        figure(name, ("two words, no row left" + how).c_str(),
               medianMs([&] { rows.setFilter(TTextFilter()); },
                        [&] {
                            rows.setFilter(words({"middle", "nowhere"}));
                        }),
               scan, "<= 50 ms");
    }
    rows.setThreads(0);
    figure(name, "grouping on, filtered",
           medianMs([&] { rows.setGrouped(false); }, [&] { rows.setGrouped(true); }), scan, "<= 100 ms");
    figure(name, "grouping off, filtered",
           medianMs([&] { rows.setGrouped(true); }, [&] { rows.setGrouped(false); }), scan, "<= 100 ms");
    rows.setFilter(TTextFilter());

    figure(name, "grouping on", medianMs([&] { rows.setGrouped(false); }, [&] { rows.setGrouped(true); }),
           scan, "<= 100 ms");
    const std::size_t groups = rows.totalRows();
    const double groupBytes = static_cast<double>(rows.groupingBytes()) / static_cast<double>(list.count());
    // The same in resident memory: a fresh index over the list, grouped once.
    double residentGroupBytes = 0;
    {
        vellumark::TShownRows fresh(list);
        fresh.absorb(list.count(), observer);
        const long ungrouped = residentBytes();
        fresh.setGrouped(true);
        residentGroupBytes =
            static_cast<double>(residentBytes() - ungrouped) / static_cast<double>(list.count());
    }
    figure(name, "grouping off", medianMs([&] { rows.setGrouped(true); }, [&] { rows.setGrouped(false); }),
           scan, "<= 100 ms");
    std::printf(
        "find: %-9s grouping holds %.1f bytes per entry for %zu groups, %.1f resident (target <= %s)\n", name,
        groupBytes, groups, residentGroupBytes, distinct < kEntries ? "16" : "48");

    for (const bool grouped : {false, true}) {
        rows.setGrouped(grouped);
        std::vector<double> f8;
        for (int i = 0; i < kRuns; ++i) {
            const auto start = Clock::now();
            const auto next = rows.nextErrorRow(std::nullopt, true);
            f8.push_back(seconds(Clock::now() - start) * 1000);
            if (next != rows.rowCount() - 1)
                fail("F8 did not find the last row");
        }
        figure(name, grouped ? "F8 to the last row, grouped" : "F8 to the last row", median(f8), scan,
               "<= 5 ms");
    }

    // The first F8 after the entries arrived under the default choices: their kinds are learnt then.
    for (const unsigned threads : {1u, 0u}) {
        std::vector<double> first;
        for (int i = 0; i < kRuns; ++i) {
            vellumark::TShownRows fresh(list);
            fresh.setThreads(threads);
            fresh.absorb(list.count(), observer);
            const auto start = Clock::now();
            const auto next = fresh.nextErrorRow(std::nullopt, true);
            first.push_back(seconds(Clock::now() - start) * 1000);
            if (next != fresh.rowCount() - 1)
                fail("the first F8 did not find the last row");
        }
        figure(name,
               threads == 1 ? "first F8, the kinds learnt, one thread"
                            : "first F8, the kinds learnt, all threads",
               median(first), scan, "<= 5 ms");
    }

    // One arriving entry with grouping and a filter on, at 1,000,000 entries and, as the reference,
    // at 10,000 of the same kind (a hundred times fewer distinct reports when they repeat).
    const double arrival = arrivalMs(list, observer);
    double smallArrival = 0;
    {
        vellumark::TErrorList small;
        fill(small, kSmallEntries - kArrivals, distinct >= kEntries ? kSmallEntries : distinct / 100);
        smallArrival = arrivalMs(small, observer);
    }
    std::printf("find: %-9s one arriving entry, grouped and filtered: %.0f ns at %zu entries, %.0f ns at %d; "
                "ratio %.2f (median of %d; target O(1): about 1)\n",
                name, arrival * 1e6, list.count(), smallArrival * 1e6, kSmallEntries, arrival / smallArrival,
                kArrivals);

    std::printf("find: %-9s resident %.1f bytes per entry with the list and everything\n", name,
                static_cast<double>(residentBytes() - before) / static_cast<double>(list.count()));
}

} // namespace

int main() {
    measure("repeating", 10'000);
    measure("distinct", kEntries);
    return g_failed ? 1 : 0;
}
