// Line cutting and interpretation of a realistic report stream, next to finding its line feeds
// with memchr alone. Prints reports per second for both and their ratio.
#include "ReportStream.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// Sizes the stream and also serves as the item count per iteration and the number of entries the
// list must hold, so the three benchmarks give rates in the same unit.
constexpr int kReports = 10'000;
constexpr std::size_t kReadSize = 4096;

// Built on the first call and shared afterwards. The benchmarks call it before their timed loops,
// so generating the text is not measured.
const std::string& stream() {
    static const std::string s = vellumark::bench::makeReportStream(kReports);
    return s;
}

void BM_MemchrLineFeeds(benchmark::State& state) {
    const std::string& s = stream();
    std::size_t lines = 0;
    for (auto _ : state) {
        const char* p = s.data();
        const char* end = p + s.size();
        // After a line feed at the very end, p equals end and memchr gets length 0, which returns
        // null and ends the loop. For "a\nb\n", p moves from offset 0 to 2 to 4 and stops with two
        // lines counted.
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(lf) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * kReports);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_MemchrLineFeeds);

// The assembler and interpreter fed in reads of kReadSize bytes, as a socket would hand them on.
void BM_AssembleAndInterpret(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        // Building the list is kept off the clock, as is emptying it below; the connection's
        // construction, feeding and closing are timed.
        state.PauseTiming();
        vellumark::TErrorList list;
        state.ResumeTiming();
        vellumark::TTraceConnection conn(list);
        // Pieces are cut without regard to line ends, so a line can span two feeds. substr
        // shortens the last piece: 10,000 bytes would go in as 4096, 4096 and 1808.
        for (std::size_t pos = 0; pos < s.size(); pos += kReadSize)
            conn.feed(std::string_view(s).substr(pos, kReadSize));
        conn.close();
        if (list.count() != static_cast<std::size_t>(kReports))
            state.SkipWithError("wrong number of entries");
        state.PauseTiming();
        list.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kReports);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_AssembleAndInterpret);

// The same into a sink that keeps nothing: what the list's share of the core is.
class TNoSink : public vellumark::TRecordSink {
public:
    void finish(const vellumark::TErrorDetails& record) override { benchmark::DoNotOptimize(record); }
};

void BM_AssembleAndInterpretNoList(benchmark::State& state) {
    const std::string& s = stream();
    for (auto _ : state) {
        TNoSink sink;
        vellumark::TTraceConnection conn(sink);
        for (std::size_t pos = 0; pos < s.size(); pos += kReadSize)
            conn.feed(std::string_view(s).substr(pos, kReadSize));
        conn.close();
    }
    state.SetItemsProcessed(state.iterations() * kReports);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_AssembleAndInterpretNoList);

class TRatioReporter : public benchmark::ConsoleReporter {
public:
    TRatioReporter() : ConsoleReporter(OO_Tabular) {} // no colour codes: the figures are grepped
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Single runs are taken, and of the aggregates only the median; mean or deviation
            // would otherwise overwrite the rate stored under the same function name.
            if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median")
                continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end())
                m_rate[r.run_name.function_name] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // operator[] yields 0 for a benchmark that did not run, for instance when a filter left it
        // out; the checks below then skip the division by it.
        const double base = m_rate["BM_MemchrLineFeeds"];
        const double core = m_rate["BM_AssembleAndInterpret"];
        std::printf("core: memchr line-finding %.0f reports/s\n", base);
        std::printf("core: assembler + interpreter %.0f reports/s\n", core);
        // Both rates cover the same reports, so time is the inverse of rate: 10 million reports/s
        // against 5 million gives 2.00, the core taking twice as long.
        if (core > 0)
            std::printf("core: ratio (time of core / time of memchr) %.2f (target <= 2.5)\n", base / core);
        const double noList = m_rate["BM_AssembleAndInterpretNoList"];
        if (noList > 0)
            std::printf("core: without the list (a sink that keeps nothing) %.0f reports/s; ratio to memchr "
                        "%.2f\n",
                        noList, base / noList);
    }

private:
    std::map<std::string, double> m_rate;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TRatioReporter reporter;
    // Passing the reporter replaces the default console one; its Finalize prints the ratios once
    // the benchmarks are done.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
