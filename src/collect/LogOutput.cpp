#include "collect/LogOutput.h"

#include "capture/ErrorList.h"

namespace vellumark::collect {

void appendLogEntry(std::string& out, const TEntryView& entry) {
    appendLogLine(out, entry.fields);
    out += "\r\n";
}

} // namespace vellumark::collect
