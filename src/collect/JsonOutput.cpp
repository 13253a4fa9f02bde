/*
 * Forwards to the function of the same name in the outer namespace, fields and frames apart.
 */
#include "collect/JsonOutput.h"

#include "capture/JsonLines.h"

namespace vellumark::collect {

void appendJsonEntry(std::string& out, const TEntryView& entry) {
    vellumark::appendJsonEntry(out, entry.fields, entry.Frames, TJsonWriter::Collector);
}

} // namespace vellumark::collect
