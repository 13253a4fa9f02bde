/*
 * Carries news from the listener's thread to the window's through one notice under a mutex and a
 * wake-up. Whatever touches the list is run on the listener's thread by m_thread.call, while
 * afterPass and listenerError, called there, fill the notice and signal. takeNotice is the other
 * end: it drains the errors and copies the figures. The m_announced fields need no lock, since
 * only code on the listener's thread uses them.
 */
#include "listener/ListenerRelay.h"

#include "common/PeerAddress.h"
#include "common/VellumarkError.h"
#include "listener/SocketWords.h"

#include <algorithm>
#include <utility>

namespace vellumark {

TListenerRelay::TListenerRelay(TErrorList& list, std::string address, std::uint16_t port)
    : m_list(list), m_thread(list, std::move(address), port, windowSocketWords,
                             {[this](const std::string& message) { listenerError(message); },
                              [this](const TTraceListener& listener) { afterPass(listener); }}) {}

TListenerNotice TListenerRelay::takeNotice() {
    // Acknowledged before the notice is read: a signal raised from here on stays pending. The
    // other order could swallow the wake-up of a message added in between.
    m_wake.acknowledge();
    const std::lock_guard lock(m_noticeMutex);
    std::vector<std::string> errors;
    // Only the errors are used up. The figures stay in m_notice, so a notice raised by an error
    // alone still carries the last announced counts.
    errors.swap(m_notice.errors);
    TListenerNotice notice = m_notice;
    notice.errors = std::move(errors);
    return notice;
}

void TListenerRelay::clearList() {
    m_thread.call([this](TTraceListener&) { m_list.clear(); });
}

std::size_t TListenerRelay::appendEntries(std::span<const TJsonEntries> batches) {
    return m_thread.call([&](TTraceListener& listener) {
        std::size_t taken = 0;
        // Entries of a file mostly share their peer: its text is read once per run of them.
        std::string peerText;
        // An empty peerText can't stand for "none yet": a first entry with an empty Peer would
        // match it and keep the peer set before this call.
        bool first = true;
        try {
            for (const TJsonEntries& entries : batches)
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    const TErrorEntryView entry = entries[i];
                    if (first || entry.Peer != peerText) {
                        m_list.fromPeer(parsePeerAddress(entry.Peer));
                        peerText = entry.Peer;
                        first = false;
                    }
                    m_list.finishEntry(entry);
                    ++taken;
                }
        } catch (const EVellumarkError& e) {
            // The catch is outside both loops, so one refusal ends all batches: if the fifth
            // finishEntry throws, taken stays 4.
            listenerError(e.what());
        }
        // Puts the new count into the notice before the caller resumes. A later pass that finds
        // the same figures returns without signalling.
        afterPass(listener);
        return taken;
    });
}

void TListenerRelay::expectEntries(std::size_t entries, std::size_t fieldBytes) {
    m_thread.call([&](TTraceListener&) { m_list.expect(entries, fieldBytes); });
}

void TListenerRelay::afterPass(const TTraceListener& listener) {
    const std::size_t count = m_list.count();
    const std::uint64_t generation = m_list.generation();
    const std::size_t connections = listener.serverSocket().connectionCount();
    const std::uint64_t refused = listener.serverSocket().refusedCount();
    const std::uint64_t notTaken = m_list.notTaken();
    if (count == m_announcedCount && generation == m_announcedGeneration &&
        connections == m_announcedConnections && refused == m_announcedRefused &&
        notTaken == m_announcedNotTaken)
        return;
    m_announcedNotTaken = notTaken;
    m_announcedCount = count;
    m_announcedGeneration = generation;
    m_announcedConnections = connections;
    m_announcedRefused = refused;
    {
        const std::lock_guard lock(m_noticeMutex);
        m_notice.count = count;
        m_notice.generation = generation;
        m_notice.connections = connections;
        m_notice.refused = refused;
        m_notice.notTaken = notTaken;
    }
    // Signalled after the figures are stored, so the woken thread finds them, and outside the
    // lock, so it need not wait for it.
    m_wake.signal();
}

void TListenerRelay::listenerError(const std::string& message) {
    // A flood into a full list says so once; the status bar counts the rest.
    if (message == kListFullMessage) {
        // An empty optional equals no generation, so the first full list is announced even at
        // generation 0.
        if (m_fullAnnouncedIn == m_list.generation())
            return;
        m_fullAnnouncedIn = m_list.generation();
    }
    {
        const std::lock_guard lock(m_noticeMutex);
        // A flood of one error waits as one.
        std::vector<std::string>& errors = m_notice.errors;
        if (std::find(errors.begin(), errors.end(), message) != errors.end())
            return;
        errors.push_back(message);
    }
    m_wake.signal();
}

} // namespace vellumark
