// The JSON Lines reader on arbitrary bytes. A line it takes, written again by the window's writer
// and read once more, gives the same fields; the fields it gives stay within the listener's bounds.
#include "capture/JsonLines.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace vellumark;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    TJsonEntry entry;
    if (readJsonEntry(line, entry) != TJsonFault::None)
        return 0;
    const TErrorDetails& r = entry.record;
    check(r.ErrorType.size() <= kMaxErrorTypeLength && r.FileName.size() <= kMaxValueLength &&
          r.LineNumber.size() <= kMaxValueLength && r.ErrorMessage.size() <= kMaxValueLength &&
          r.DateTime.size() <= kMaxValueLength && r.CallStack.size() <= kMaxJsonCallStackLength);

    TErrorEntryView view = viewOf(r);
    view.Peer = entry.extras.Peer;
    std::vector<TRecordExtras::TFrameLengths> frames;
    if (!framesOf(r.CallStack, frames))
        frames.clear();
    else
        check(framesRebuild(r.CallStack, frames));
    std::string again;
    appendJsonEntry(again, view, frames, TJsonWriter::Window);
    check(again.ends_with('\n') && again.find('\n') == again.size() - 1);
    again.pop_back();
    TJsonEntry back;
    check(readJsonEntry(again, back) == TJsonFault::None);
    check(back.record == r && back.extras.Peer == entry.extras.Peer);
    return 0;
}
