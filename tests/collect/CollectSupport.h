#pragma once

// What the collector's tests share: a record with extras made from report lines. The temporary
// folders and whole files they use come with it, from support/Files.h.

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"
#include "support/Files.h"

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::testing {

struct TFinished {
    TErrorDetails record;
    TRecordExtras extras;
};
// The entries that a stream gives a sink that wants the extras, in the order they finished.
std::vector<TFinished> finishedOf(std::string_view stream);

} // namespace vellumark::testing
