#pragma once

#include "capture/ErrorDetails.h"

namespace vellumark {

// Where the interpreter hands each finished record: the window's error list, or a stream that
// keeps nothing in memory. Called on the thread that reads the reports.
class TRecordSink {
public:
    virtual ~TRecordSink() = default;

    // Takes one finished record, in the order its end line arrived. Throws EVellumarkError when
    // it cannot ("Unable to insert a line" from a full list); the record then stays open.
    virtual void finish(const TErrorDetails& record) = 0;
};

} // namespace vellumark
