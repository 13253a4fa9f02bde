/*
 * Appends the shared log line with its field bytes escaped, then ends it.
 */
#include "collect/LogOutput.h"

#include "capture/ErrorList.h"

namespace vellumark::collect {

void appendLogEntry(std::string& out, const TEntryView& entry) {
    appendLogLine(out, entry.fields, TFieldBytes::Escaped);
    out += "\r\n";
}

} // namespace vellumark::collect
