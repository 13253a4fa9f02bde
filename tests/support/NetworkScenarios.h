#pragma once

// The real window's listener under hostile and heavy peers, in one process: the robustness test
// runs these scenarios small and asserts on what they saw, the network benchmark runs them large
// and prints it. Each starts on a listening window with an empty list and returns once its
// connections are gone (the entries stay). A step that does not happen in time ends the scenario
// with `failure` saying which; every loop is bounded in count and time.

#include "support/Stretch.h"
#include "support/WindowTests.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vellumark::testing {

// --- many peers at once --------------------------------------------------------------------

struct TCrowdPlan {
    int peers = 1000;
    std::size_t pieceBytes = 23; // each report in writes of this size, cut without regard to the lines
    int timeoutMs = 30000;
};

// All peers connect one at a time before any sends; then each sends the next piece of its report
// in turn, the window reading between the rounds; all close once every report is listed.
struct TCrowdOutcome {
    std::string failure;
    std::vector<TEntry> expected; // sorted
    std::vector<TEntry> shown;    // sorted
    std::size_t held = 0;         // connections, once every peer had connected
    std::size_t assemblersWhileOpen = 0;
    TStretch connecting;
    TStretch reporting; // until every report was listed
    TStretch closing;   // until every connection was gone
};

TCrowdOutcome runCrowd(TVellumarkForm& form, const TCrowdPlan& plan);

// --- a flood of random bytes beside well-behaved peers -------------------------------------

enum class TFloodLineFeeds {
    AsRandom,            // as many as random bytes hold
    NoneInEveryOtherMiB, // every other MiB one line far past the length kept
    None,
};

struct TFloodPlan {
    std::uint64_t bytes = std::uint64_t(128) << 20;
    // Made before the flood starts, so that the peer sends faster than the window can read, and
    // sent again and again; a multiple of 2 MiB.
    std::size_t madeUpFront = std::size_t(128) << 20;
    TFloodLineFeeds lineFeeds = TFloodLineFeeds::NoneInEveryOtherMiB;
    // Reports sent while the flood goes on, each once its share of the flood is sent; every other
    // one on a connection of its own, the rest on one connection opened at the start.
    int reports = 48;
    int timeoutMs = 120000;
};

struct TFloodOutcome {
    std::string failure;
    bool floodFailed = false;
    bool reportFailed = false;
    int reportsSent = 0;
    std::size_t largestTail = 0; // the longest unfinished line kept, looked at after every read
    int rowsBeforeTheLastQuarter = -1;
    double floodSeconds = 0;      // until the flood's last byte was handed to the kernel
    TStretch flooding;            // until both senders had sent everything
    std::vector<TEntry> expected; // sorted
    std::vector<TEntry> shown;    // sorted
};

TFloodOutcome runFlood(TVellumarkForm& form, const TFloodPlan& plan);

// --- one slow peer beside quick ones -------------------------------------------------------

struct TSlowPeerPlan {
    int slowReports = 1;
    std::chrono::microseconds byteInterval{1500};
    int others = 12;
};

// The slow peer sends its reports a byte at a time; its last bytes wait until the others, each on
// a connection of its own, are listed, so a window that waited for it would never list them.
struct TSlowPeerOutcome {
    std::string failure;
    bool slowFailed = false;
    std::vector<TEntry> slowExpected;       // in order
    std::vector<TEntry> othersExpected;     // sorted
    std::vector<TEntry> shownWhileSlowOpen; // sorted
    std::vector<TEntry> shownAtEnd;         // in order
    TStretch sending;                       // from the slow peer's first byte until its last
};

TSlowPeerOutcome runSlowPeer(TVellumarkForm& form, const TSlowPeerPlan& plan);

// --- resets mid-report ---------------------------------------------------------------------

struct TResetPlan {
    int pairs = 40;
    bool insideALine = false; // reset after a whole line, or in the middle of one
};

// Pairs of peers: one sends a whole report, the other the start, message and part of the location
// of its own, then resets the connection; the lines of all go in turns.
struct TResetOutcome {
    std::string failure;
    std::vector<TEntry> expected; // sorted: the whole reports only
    std::vector<TEntry> shown;    // sorted
    TStretch sending;             // from the first line until every connection was gone
};

TResetOutcome runResets(TVellumarkForm& form, const TResetPlan& plan);

// --- descriptors run out -------------------------------------------------------------------

struct TDescriptorPlan {
    int holders = 3; // take the last free descriptors, each half way through its report
    int waiting = 5; // wait in the listen backlog meanwhile, their reports sent
    int exhaustedMs = 300;
};

// After a first report, the descriptor limit drops so that the holders take the last ones; while
// nothing can be accepted the loop runs for exhaustedMs; then the holders finish and close, the
// backlog is taken, and a late peer connects under the same limit.
struct TDescriptorOutcome {
    std::string failure;
    bool acceptOffWhilePaused = false;
    std::size_t assemblersWhilePaused = 0;
    TStretch exhausted;
    bool stillPaused = false;
    std::size_t assemblersAfterTheWait = 0;
    int rowsWhilePaused = 0;
    bool acceptOnAgain = false;
    TStretch recovering;          // from the holders' finishing until the backlog's reports were listed
    std::vector<TEntry> expected; // sorted
    std::vector<TEntry> shown;    // sorted
};

TDescriptorOutcome runDescriptorsRunOut(TVellumarkForm& form, const TDescriptorPlan& plan);

} // namespace vellumark::testing
