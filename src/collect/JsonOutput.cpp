#include "collect/JsonOutput.h"

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"
#include "collect/Text.h"

#include <span>

namespace vellumark::collect {

namespace {

// The frames of a call stack as an array of {function, file, line} objects.
void appendJsonFrames(std::string& out, std::string_view callStack,
                      std::span<const TRecordExtras::TFrameLengths> frames) {
    out += '[';
    bool first = true;
    forEachFrame(callStack, frames, [&](const TStackFrame& frame) {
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
    out += ']';
}

} // namespace

void appendJsonEntry(std::string& out, const TEntryView& entry) {
    char separator = '{';
    forEachRow<kEntryFields>([&](auto i) {
        constexpr const TEntryField& field = kEntryFields[i];
        if constexpr (!field.jsonKey.empty()) {
            out += separator;
            separator = ',';
            out += '"';
            out += field.jsonKey;
            out += "\":";
            const std::string_view text = entry.fields.*field.view;
            if constexpr (field.json == TJsonForm::Text)
                appendJsonText(out, text);
            else if constexpr (field.json == TJsonForm::NumberOrText)
                appendJsonNumberOrText(out, text);
            else
                appendJsonFrames(out, text, entry.Frames);
        }
    });
    out += "}\n";
}

} // namespace vellumark::collect
