#pragma once

#include "capture/ErrorList.h"
#include "capture/JsonLines.h"
#include "listener/ListenerThread.h"
#include "platform/Wakeup.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellumark {

// What the listener's thread announced to the window's thread, taken in one piece at a wake-up.
struct TListenerNotice {
    // The list's count and generation and the open connections, as last announced.
    std::size_t count = 0;
    std::uint64_t generation = 0;
    std::size_t connections = 0;
    // Connections closed as they came (not allowed, or too many from one address).
    std::uint64_t refused = 0;
    // Reports a full list did not take since it was last cleared.
    std::uint64_t notTaken = 0;
    // The errors of the reading side since the last notice, in order, each message once; a full
    // list's once until the list is cleared.
    std::vector<std::string> errors;
};

// The listener on a thread of its own, as the window uses it: the reports go to the list, and
// the window's thread learns through one wake-up what changed. After every pass of its loop that
// did something, the listener's thread compares the list's count and generation and the open
// connections with what it announced last, and signals when any of them changed; an error of the
// reading side signals too. The listener's thread never waits for the window's.
class TListenerRelay {
public:
    // Starts the listener's thread, not listening yet; the socket's errors are in the window's
    // words.
    TListenerRelay(TErrorList& list, std::string address, std::uint16_t port);

    TListenerThread& thread() { return m_thread; }

    // The descriptor to watch for reading: readable while a notice waits.
    int wakeFd() const { return m_wake.fd(); }
    // On the woken thread: acknowledges the wake-up and takes the notice. What is announced
    // afterwards wakes it again.
    TListenerNotice takeNotice();

    // Empties the list on the listener's thread, between two of its reads, while the caller
    // waits: what the list holds afterwards finished after the clear.
    void clearList();

    // Appends entries read from elsewhere (a file), in order, on the listener's thread between
    // two of its reads, so that the list keeps its one writer; the caller waits. Each entry comes
    // from the peer its Peer names (none when that is no address). Stops at the first entry a
    // full list refuses, which raises the full list's error as a report's would; returns how
    // many were taken.
    std::size_t appendEntries(std::span<const TJsonEntries> batches);
    // Tells the list, on the listener's thread, how many entries and bytes of field text a load
    // expects to append still (TErrorList::expect); the caller waits, briefly: the
    // list only asks its memory for blocks.
    void expectEntries(std::size_t entries, std::size_t fieldBytes);

private:
    // On the listener's thread.
    void afterPass(const TTraceListener& listener);
    void listenerError(const std::string& message);

    TErrorList& m_list;
    platform::TWakeup m_wake;
    std::mutex m_noticeMutex;
    TListenerNotice m_notice; // guarded by m_noticeMutex
    // The listener thread's own: what it announced last.
    std::size_t m_announcedCount = 0;
    std::uint64_t m_announcedGeneration = 0;
    std::size_t m_announcedConnections = 0;
    std::uint64_t m_announcedRefused = 0;
    std::uint64_t m_announcedNotTaken = 0;
    // The list's generation when its being full was last announced.
    std::optional<std::uint64_t> m_fullAnnouncedIn;
    TListenerThread m_thread; // last: it starts once the rest exists, and stops first
};

} // namespace vellumark
