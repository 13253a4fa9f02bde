/*
 * Gives a TCollector two recording outputs, one for the loop's thread and one for the writer's,
 * calls it by hand and compares which calls each output got, in what order and on which thread.
 * The event loop is not run here; the test's own thread plays its part. The call lists and the
 * mutex belong to the test and are declared before the collector, so they outlive it.
 */
#include "collect/Collector.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vellumark;
using namespace vellumark::collect;

namespace {

// Writes down every call it gets, and whether it came on another thread than the test's.
class TRecordingOutput : public TOutput {
public:
    TRecordingOutput(bool onWriterThread, std::vector<std::string>& calls, std::mutex& mutex)
        : m_onWriterThread(onWriterThread), m_calls(calls), m_mutex(mutex) {}

    void open() override { record("open"); }
    void add(const TEntryView& entry) override { record("add " + std::string(entry.fields.ErrorMessage)); }
    void afterPass() override { record("afterPass"); }
    void everySecond() override { record("everySecond"); }
    void reopen() override { record("reopen"); }
    void close(std::chrono::steady_clock::time_point) override { record("close"); }
    std::string summary() const override { return {}; }
    bool onWriterThread() const override { return m_onWriterThread; }

private:
    void record(const std::string& call) {
        const std::lock_guard lock(m_mutex);
        m_calls.push_back(std::this_thread::get_id() == m_testThread ? call : call + " (other thread)");
    }

    bool m_onWriterThread;
    std::vector<std::string>& m_calls;
    std::mutex& m_mutex;
    // Taken at construction, so the output has to be made on the test's thread for the marks to be
    // right.
    std::thread::id m_testThread = std::this_thread::get_id();
};

TErrorDetails entry(const char* message) {
    TErrorDetails r;
    r.ErrorMessage = message;
    return r;
}

// An output on the loop gets each entry as it finishes; one on the writer's thread gets a pass's
// entries there, then its afterPass(), and SIGHUP only after what came before. Both are opened
// and closed on the loop's thread.
TEST(Collector, DrivesEachOutputWhereItWorks) {
    platform::TEventLoop loop;
    std::mutex mutex;
    std::vector<std::string> writerCalls, loopCalls;
    TCollectOptions options;
    // The factory captures onWriter by value, because the variable ends with its round while the
    // factory is kept in the options.
    for (const bool onWriter : {true, false})
        options.outputs.push_back({nullptr, {}, [&, onWriter](const TOutputContext&) {
                                       return std::make_unique<TRecordingOutput>(
                                           onWriter, onWriter ? writerCalls : loopCalls, mutex);
                                   }});
    TCollector collector(loop, options, [](const std::string&) {});
    collector.open();
    collector.finish(entry("1"));
    collector.finish(entry("2"));
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(loopCalls, (std::vector<std::string>{"open", "add 1", "add 2"}));
    }
    collector.afterPass();
    collector.finish(entry("3"));
    collector.reopen();
    collector.finish(entry("4"));
    collector.close(std::chrono::steady_clock::now());

    // From here on the lists are read without the mutex, which relies on close() having ended the
    // writer's work.
    EXPECT_EQ(loopCalls, (std::vector<std::string>{"open", "add 1", "add 2", "afterPass", "add 3", "reopen",
                                                   "add 4", "close"}));
    // The test calls afterPass() once, yet three are expected: reopen() and close() first pass on
    // the entry still waiting, 3 and 4, each followed by an afterPass of its own.
    EXPECT_EQ(writerCalls,
              (std::vector<std::string>{"open", "add 1 (other thread)", "add 2 (other thread)",
                                        "afterPass (other thread)", "add 3 (other thread)",
                                        "afterPass (other thread)", "reopen (other thread)",
                                        "add 4 (other thread)", "afterPass (other thread)", "close"}));
    // Each entry counts once, though two outputs got it.
    EXPECT_EQ(collector.entriesReceived(), 4u);
}

} // namespace
