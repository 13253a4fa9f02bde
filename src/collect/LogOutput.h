#pragma once

#include "collect/Entry.h"
#include "collect/FileOutput.h"

#include <string>

namespace vellumark::collect {

// The window's log line with CR LF, its control characters escaped as the window's Save log
// writes them.
void appendLogEntry(std::string& out, const TEntryView& entry);

// --log: the lines that the window's Save log as writes.
class TLogOutput final : public TFileOutput {
public:
    using TFileOutput::TFileOutput;

private:
    void appendEntry(std::string& out, const TEntryView& entry) const override { appendLogEntry(out, entry); }
};

} // namespace vellumark::collect
