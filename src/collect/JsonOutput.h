#pragma once

#include "collect/Entry.h"
#include "collect/FileOutput.h"

#include <string>

namespace vellumark::collect {

// One JSON object and LF: a member for every field of kEntryFields with a JSON key, in their
// order (time, host, pid, type, file, line, message, stack).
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
