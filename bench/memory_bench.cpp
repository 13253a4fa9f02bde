// Resident memory of 1,000,000 entries in the error list, per entry, next to the bytes of the
// entry's six fields.
#include "ReportStream.h"

#include "support/Process.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <cstdio>
#include <string>

namespace {

using vellumark::testing::residentBytes;

} // namespace

int main() {
    constexpr int kEntries = 1'000'000;
    constexpr int kChunk = 10'000;
    const std::string chunk = vellumark::bench::makeReportStream(kChunk);

    const long before = residentBytes();
    {
        vellumark::TErrorList list;
        vellumark::TTraceConnection conn(list);
        for (int i = 0; i < kEntries / kChunk; ++i)
            conn.feed(chunk);
        const long after = residentBytes();
        const double perEntry = static_cast<double>(after - before) / kEntries;
        const double fieldBytes = static_cast<double>(list.fieldBytes()) / static_cast<double>(list.count());
        std::printf("memory: %zu entries, resident %.1f bytes/entry, field bytes %.1f/entry\n", list.count(),
                    perEntry, fieldBytes);
        std::printf(
            "memory: limit 1.5 x fields + 64 = %.1f bytes/entry; ratio to limit %.2f (target <= 1.0)\n",
            1.5 * fieldBytes + 64, perEntry / (1.5 * fieldBytes + 64));
    }
    return 0;
}
