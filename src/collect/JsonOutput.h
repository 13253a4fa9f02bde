#pragma once

#include "collect/Entry.h"
#include "collect/FileOutput.h"

#include <string>

namespace vellumark::collect {

// One JSON object and LF in the form of capture/JsonLines.h: time, host, pid, peer, type, file,
// line, message, stack, datetime, and callstack where the frames do not give the stack back.
void appendJsonEntry(std::string& out, const TEntryView& entry);

// --json: JSON Lines, one object per entry.
class TJsonOutput final : public TFileOutput {
public:
    using TFileOutput::TFileOutput;

private:
    void appendEntry(std::string& out, const TEntryView& entry) const override {
        appendJsonEntry(out, entry);
    }
};

} // namespace vellumark::collect
