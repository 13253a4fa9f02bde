/*
 * Feeds the bytes of each connection to its own assembler, which passes records to the sink, and
 * bounds the unfinished data held. Socket events arrive through guarded handlers that add, feed
 * and remove entries of m_connections. m_pendingBytes is the sum of the entries' pending fields,
 * so whatever changes or erases an entry must adjust both. Connections are given up from two
 * places: the budget check after a read and the stall check on a timer.
 */
#include "listener/TraceListener.h"

#include "common/VellumarkError.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace vellumark {

namespace {

constexpr std::chrono::seconds kStallCheckInterval{1};

} // namespace

TTraceListener::TTraceListener(platform::TEventLoop& loop, TRecordSink& sink, std::string address,
                               std::uint16_t port, TSocketWords words, TListenerBounds bounds)
    : m_loop(loop), m_sink(sink), m_words(words), m_bounds(bounds), m_socket(loop, std::move(address), port) {
    m_socket.setMaxPerPeer(m_bounds.perPeer);
    m_socket.onClientConnect = [this](TConnectionId id) { guarded([&] { ServerSocket1ClientConnect(id); }); };
    m_socket.onClientRead = [this](TConnectionId id, std::string_view bytes) {
        guarded([&] { ServerSocket1ClientRead(id, bytes); });
    };
    m_socket.onClientDisconnect = [this](TConnectionId id) {
        guarded([&] { ServerSocket1ClientDisconnect(id); });
    };
    m_socket.onError = [this](const platform::TSocketError& error) { ServerSocket1Error(error); };
    scheduleStallCheck();
}

// The timer and the callbacks capture this, so they are detached before any member goes; closing
// the socket then reaches no handler.
TTraceListener::~TTraceListener() {
    m_loop.stopTimer(m_stallTimer);
    m_socket.onClientConnect = nullptr;
    m_socket.onClientRead = nullptr;
    m_socket.onClientDisconnect = nullptr;
    m_socket.onError = nullptr;
}

// Keeps a handler's exception, such as the sink's on a full list, from unwinding into the socket's
// code that called it.
template <class Handler> void TTraceListener::guarded(Handler&& handler) {
    try {
        handler();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("Unknown error");
    }
}

void TTraceListener::report(const std::string& message) {
    if (onError)
        onError(message);
}

void TTraceListener::setListening(bool on) {
    try {
        m_socket.setActive(on);
    } catch (const platform::ESocketFailure& failure) {
        throw EVellumarkError(m_words(failure.error()));
    }
    // The assemblers of the connections kept open go: what they still send is dropped.
    if (!on) {
        // With its entry gone, a connection's later bytes find no id in ServerSocket1ClientRead
        // and are ignored there.
        m_connections.clear();
        m_pendingBytes = 0;
    }
}

void TTraceListener::moveListener(std::string address, std::uint16_t port) {
    try {
        m_socket.moveListener(std::move(address), port);
    } catch (const platform::ESocketFailure& failure) {
        throw EVellumarkError(m_words(failure.error()));
    }
}

void TTraceListener::closeAll() {
    // Cleared before the sockets close, so that a disconnect event would find no entry and finish
    // no half-read record into the sink.
    m_connections.clear();
    m_pendingBytes = 0;
    m_socket.setActive(false);
    m_socket.closeAllConnections();
}

std::size_t TTraceListener::largestTail() const {
    std::size_t largest = 0;
    for (const auto& [id, connection] : m_connections)
        largest = std::max(largest, connection.assembler.tailSize());
    return largest;
}

void TTraceListener::recount(TConnection& connection) {
    const std::size_t pending = connection.assembler.pendingBytes();
    // The old share goes out before the new one comes in: with 1000 in total and a connection
    // going from 300 to 120, the result is 820. The subtraction can't wrap while the total
    // includes that share.
    m_pendingBytes = m_pendingBytes - connection.pending + pending;
    connection.pending = pending;
}

// The id is taken by value, which matters: keepWithinBudget passes the key of the very entry
// erased here. The assembler is dropped without close(), so its unfinished line is not completed.
void TTraceListener::giveUp(TConnectionId id) {
    const auto it = m_connections.find(id);
    if (it != m_connections.end()) {
        m_pendingBytes -= it->second.pending;
        m_connections.erase(it);
    }
    m_socket.closeConnection(id);
}

void TTraceListener::keepWithinBudget() {
    // Each round erases an entry, so the loop ends. With a budget of 64 MiB and connections
    // holding 30, 25 and 20, the one with 30 goes and 45 remain.
    while (m_pendingBytes > m_bounds.pendingBudget && !m_connections.empty()) {
        const auto most =
            std::max_element(m_connections.begin(), m_connections.end(), [](const auto& a, const auto& b) {
                return a.second.pending < b.second.pending;
            });
        giveUp(most->first);
        ++m_closedOverBudget;
    }
}

void TTraceListener::scheduleStallCheck() {
    // Each firing checks, then arms the next, and m_stallTimer holds the newest id for the
    // destructor to stop.
    m_stallTimer = m_loop.startTimer(kStallCheckInterval, [this] {
        checkStalls();
        scheduleStallCheck();
    });
}

// With checks on whole seconds and a stall time of 30, a last byte at 10.2 s is noted at 11 s and
// the connection goes at 41 s. The ids are collected first because giveUp erases from the map
// being walked.
void TTraceListener::checkStalls() {
    const TClock::time_point now = m_now();
    std::vector<TConnectionId> stalled;
    for (auto& [id, connection] : m_connections) {
        if (connection.readSinceCheck) {
            connection.readSinceCheck = false;
            connection.lastByte = now;
        } else if (connection.pending > 0 && now - connection.lastByte >= m_bounds.stall) {
            stalled.push_back(id);
        }
    }
    for (const TConnectionId id : stalled)
        giveUp(id);
    m_closedStalled += stalled.size();
}

void TTraceListener::ServerSocket1ClientConnect(TConnectionId id) {
    m_connections.try_emplace(id,
                              TConnection{TTraceConnection(m_sink, m_socket.peerOf(id)), 0, m_now(), false});
}

void TTraceListener::ServerSocket1ClientRead(TConnectionId id, std::string_view bytes) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    TConnection& connection = it->second;
    connection.readSinceCheck = true;
    try {
        connection.assembler.feed(bytes);
    } catch (...) {
        // feed may have changed the unfinished bytes before it threw; without this recount the
        // total would drift from what is held.
        recount(connection);
        throw;
    }
    recount(connection);
    // Must stay last: it may erase this very connection and leave the reference dangling.
    if (m_pendingBytes > m_bounds.pendingBudget)
        keepWithinBudget();
}

void TTraceListener::ServerSocket1ClientDisconnect(TConnectionId id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    // Its last unfinished line may finish a record into a full list: the error is reported, and
    // the assembler goes all the same.
    m_pendingBytes -= it->second.pending;
    // Moved out and erased before close(), which may throw: the map and the total are already in
    // step by then.
    TTraceConnection closing = std::move(it->second.assembler);
    m_connections.erase(it);
    closing.close();
}

void TTraceListener::ServerSocket1Error(const platform::TSocketError& error) {
    report(m_words(error));
}

} // namespace vellumark
