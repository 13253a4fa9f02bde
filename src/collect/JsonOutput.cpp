#include "collect/JsonOutput.h"

#include "capture/RecordExtras.h"
#include "collect/Text.h"

namespace vellumark::collect {

void appendJsonEntry(std::string& out, const TEntryView& entry) {
    const TErrorEntryView& record = entry.fields;
    out += "{\"time\":";
    appendJsonText(out, entry.Stamp);
    out += ",\"host\":";
    appendJsonText(out, entry.Host);
    out += ",\"pid\":";
    appendJsonNumberOrText(out, entry.Pid);
    out += ",\"type\":";
    appendJsonText(out, record.ErrorType);
    out += ",\"file\":";
    appendJsonText(out, record.FileName);
    out += ",\"line\":";
    appendJsonNumberOrText(out, record.LineNumber);
    out += ",\"message\":";
    appendJsonText(out, record.ErrorMessage);
    out += ",\"stack\":[";
    bool first = true;
    forEachFrame(record.CallStack, entry.Frames, [&](const TStackFrame& frame) {
        out += first ? "{\"function\":" : ",{\"function\":";
        first = false;
        appendJsonText(out, frame.Function);
        if (frame.HasLocation) {
            out += ",\"file\":";
            appendJsonText(out, frame.File);
            out += ",\"line\":";
            appendJsonNumberOrText(out, frame.Line);
            out += '}';
        } else {
            out += ",\"file\":null,\"line\":null}";
        }
    });
    out += "]}\n";
}

} // namespace vellumark::collect
