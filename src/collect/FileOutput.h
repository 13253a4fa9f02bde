#pragma once

#include "collect/Output.h"
#include "collect/OutputFile.h"

#include <chrono>
#include <string>

namespace vellumark::collect {

// An output that appends every entry to a file, or standard output, as lines of a text form of
// its own. It works on the file writer's thread: the entries of a pass go in one write, and the
// file's losses are reported once a second.
class TFileOutput : public TOutput {
public:
    TFileOutput(std::string path, TReport report);

    void open() override;
    void add(const TEntryView& entry) override;
    void afterPass() override;
    // The retry of a batch that failed, and the report of what was lost since the last one.
    void everySecond() override;
    void reopen() override;
    void close(std::chrono::steady_clock::time_point deadline) override;
    std::string summary() const override;
    bool onWriterThread() const override { return true; }

protected:
    // The entry's text: whole lines, each ended by LF.
    virtual void appendEntry(std::string& out, const TEntryView& entry) const = 0;

private:
    TOutputFile m_file;
};

} // namespace vellumark::collect
