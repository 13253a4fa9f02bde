/*
 * Puts the entries of the sample reports into a TEntryBatch and compares what forEach() hands back
 * with views made directly from the same records, using the JSON and log text that each gives.
 */
#include "CollectSupport.h"
#include "collect/Entry.h"
#include "collect/JsonOutput.h"
#include "collect/LogOutput.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

using namespace vellumark;
using namespace vellumark::collect;
namespace vt = vellumark::testing;

namespace {

// Laid end to end and read back on the writer's side, every entry gives the same text as the
// record it came from; clearing keeps nothing.
TEST(EntryBatch, GivesBackEveryEntryAsItCame) {
    std::vector<vt::TFinished> finished;
    for (const char* sample : vt::kReportSamples)
        for (vt::TFinished& f : vt::finishedOf(vt::readSample(sample)))
            finished.push_back(std::move(f));
    // Fixes the number of sample records, so that an empty list cannot pass with nothing compared.
    ASSERT_EQ(finished.size(), 9u);

    TEntryBatch batch;
    // The second round fills the same batch after clear(), which would show anything left over
    // from the first.
    for (int round = 0; round < 2; ++round) {
        for (const vt::TFinished& f : finished)
            batch.add(f.record, f.extras);
        EXPECT_EQ(batch.count(), finished.size());
        std::size_t i = 0;
        batch.forEach([&](const TEntryView& entry) {
            ASSERT_LT(i, finished.size());
            std::string fromBatch, fromRecord;
            appendJsonEntry(fromBatch, entry);
            appendLogEntry(fromBatch, entry);
            const TEntryView direct = entryViewOf(finished[i].record, finished[i].extras);
            appendJsonEntry(fromRecord, direct);
            appendLogEntry(fromRecord, direct);
            EXPECT_EQ(fromBatch, fromRecord);
            EXPECT_EQ(entry.fields.CallStack, finished[i].record.CallStack);
            EXPECT_EQ(entry.Frames.size(), finished[i].extras.Frames.size());
            ++i;
        });
        // Catches entries that the batch dropped, which the checks inside the callback cannot see.
        EXPECT_EQ(i, finished.size());
        batch.clear();
        EXPECT_TRUE(batch.empty());
        EXPECT_EQ(batch.bytes(), 0u);
        batch.forEach([](const TEntryView&) { ADD_FAILURE() << "an entry after clear()"; });
    }
}

} // namespace
