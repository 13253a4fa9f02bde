#pragma once

#include "capture/ErrorDetails.h"
#include "capture/RecordExtras.h"
#include "common/PeerAddress.h"

#include <optional>

namespace vellumark {

// Where the interpreter hands each finished record: the window's error list, or a stream that
// keeps nothing in memory. Called on the thread that reads the reports.
class TRecordSink {
public:
    virtual ~TRecordSink() = default;

    // Takes one finished record, in the order its end line arrived. Throws EVellumarkError when
    // it cannot ("Unable to insert a line" from a full list); the record then stays open.
    virtual void finish(const TErrorDetails& record) = 0;

    // A sink that answers true gets every record through finishWithExtras instead, with what the
    // interpreter keeps beside the six fields. Asked once, when an interpreter is made for it; the
    // others cost the interpreter nothing for the extras.
    virtual bool wantsExtras() const { return false; }
    virtual void finishWithExtras(const TErrorDetails& record, const TRecordExtras& extras) {
        (void)extras;
        finish(record);
    }

    // The address the records finished from now on came from (nothing: not known), told before
    // every read of a connection is interpreted. A sink that gets extras finds it there too
    // (TRecordExtras::Peer).
    virtual void fromPeer(const std::optional<TPeerAddress>& peer) { (void)peer; }
};

} // namespace vellumark
