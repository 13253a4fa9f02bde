// Resident memory of 1,000,000 entries in the error list, per entry, next to the bytes of the
// entry's six fields.
#include "ReportStream.h"

#include "support/Process.h"

#include "capture/ErrorList.h"
#include "capture/TraceConnection.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

using vellumark::testing::residentBytes;

} // namespace

int main() {
    constexpr int kEntries = 1'000'000;
    constexpr int kChunk = 10'000;
    const std::string chunk = vellumark::bench::makeReportStream(kChunk);

    // The field bytes of the stream, as a load that read part of it would tell the list ahead.
    std::size_t streamFieldBytes = 0;
    {
        vellumark::TErrorList sample;
        vellumark::TTraceConnection(sample).feed(chunk);
        streamFieldBytes = sample.fieldBytes() * (kEntries / kChunk);
    }
    // As the window keeps it (its memory faulted in ahead by a reserve), the same told ahead what
    // comes (as a file's load tells it: what is prepared and not used stays resident), and plain.
    enum class TKind { Reserved, Told, Direct };
    for (const TKind kindOf : {TKind::Reserved, TKind::Told, TKind::Direct}) {
        const char* kind = kindOf == TKind::Reserved ? "reserved"
                           : kindOf == TKind::Told   ? "told ahead"
                                                     : "direct";
        const auto memory = kindOf == TKind::Direct ? vellumark::TErrorList::TMemory::Direct
                                                    : vellumark::TErrorList::TMemory::Reserved;
        const long before = residentBytes();
        vellumark::TErrorList list(memory);
        if (kindOf == TKind::Told) {
            list.expect(kEntries, streamFieldBytes);
            std::this_thread::sleep_for(std::chrono::seconds(2)); // the blocks are made meanwhile
        }
        vellumark::TTraceConnection conn(list);
        for (int i = 0; i < kEntries / kChunk; ++i)
            conn.feed(chunk);
        const long after = residentBytes();
        const double perEntry = static_cast<double>(after - before) / kEntries;
        const double fieldBytes = static_cast<double>(list.fieldBytes()) / static_cast<double>(list.count());
        std::printf("memory: %s: %zu entries, resident %.1f bytes/entry, field bytes %.1f/entry\n", kind,
                    list.count(), perEntry, fieldBytes);
        std::printf(
            "memory: %s: limit 1.5 x fields + 64 = %.1f bytes/entry; ratio to limit %.2f (target <= 1.0)\n",
            kind, 1.5 * fieldBytes + 64, perEntry / (1.5 * fieldBytes + 64));
        // What a clear leaves resident: a reserved list keeps blocks for the list that fills again.
        list.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the reserve's thread frees the rest
        std::printf("memory: %s: after a clear, %.1f MiB stay resident of %.1f MiB\n", kind,
                    static_cast<double>(residentBytes() - before) / (1 << 20),
                    static_cast<double>(after - before) / (1 << 20));
    }
    return 0;
}
