#pragma once

#include "collect/Entry.h"
#include "platform/EventLoop.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vellumark::collect {

// Says one line to the administrator (standard error), without the program's name.
using TReport = std::function<void(const std::string& line)>;

// "1 entry", "2 entries": for what Report says.
inline std::string entriesText(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// What an output is made with.
struct TOutputContext {
    platform::TEventLoop& loop;
    TReport report;         // safe to call from the file writer's thread too
    std::size_t queueLimit; // the entries an output keeps while its receiver is away
};

// One place the entries go, made from a row of the table of outputs.
//
// open() comes first and close() last, both on the loop's thread. In between, add() gets every
// entry in the order it finished, afterPass() follows the entries of each pass of the loop,
// everySecond() comes once a second and reopen() at SIGHUP. An output onWriterThread() gets
// those four on the file writer's thread, a pass's entries as one batch, so that the loop never
// waits for its disk; the others get them on the loop and must never block.
class TOutput {
public:
    virtual ~TOutput() = default;

    // Throws EVellumarkError naming what cannot be opened or found.
    virtual void open() = 0;
    virtual void add(const TEntryView& entry) = 0;
    virtual void afterPass() = 0;
    virtual void everySecond() {}
    // What came before goes where the output wrote until now.
    virtual void reopen() = 0;
    // At exit, after the last entry: hands on what is left, waiting for a receiver until
    // deadline at most, and says on the report what it could not.
    virtual void close(std::chrono::steady_clock::time_point deadline) = 0;
    // For the summary at exit: "12 written to 'FILE'".
    virtual std::string summary() const = 0;

    virtual bool onWriterThread() const = 0;
};

} // namespace vellumark::collect
