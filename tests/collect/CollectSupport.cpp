/*
 * Runs a stream of report text through a TTraceConnection into a sink that keeps each finished
 * record together with its extras.
 */
#include "CollectSupport.h"

#include "capture/TraceConnection.h"

namespace vellumark::testing {

namespace {

class TKeepingSink : public TRecordSink {
public:
    std::vector<TFinished> finished;
    bool wantsExtras() const override { return true; }
    // A record that comes without extras is kept with empty ones, so both calls fill the same
    // list.
    void finish(const TErrorDetails& record) override { finished.push_back({record, {}}); }
    void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) override {
        finished.push_back({record, extras});
    }
};

} // namespace

std::vector<TFinished> finishedOf(std::string_view stream) {
    TKeepingSink sink;
    TTraceConnection connection(sink);
    connection.feed(stream);
    connection.close();
    return std::move(sink.finished);
}

} // namespace vellumark::testing
