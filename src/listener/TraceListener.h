#pragma once

#include "capture/RecordSink.h"
#include "capture/TraceConnection.h"
#include "listener/SocketWords.h"
#include "platform/EventLoop.h"
#include "platform/ServerSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vellumark {

// What no sender may make it hold. Unfinished data (lines without their LF and records
// without their end, over all connections): past the budget the connection holding the most
// is closed. A connection that holds some and sends no byte for the stall time is closed too
// (an interpreter writes a report's lines back to back); one idle between reports stays.
// Open connections per address: more are closed as they come.
struct TListenerBounds {
    std::size_t pendingBudget = std::size_t(64) << 20;
    std::chrono::seconds stall{30};
    std::size_t perPeer = 1024;
};

// The trace port's listener: the server socket and the line assembler of every connection it
// reads, on an event loop it is given. Everything here belongs to that loop's thread. Finished
// records go to the sink; errors of the reading side go to onError, and the listener goes on with
// the next event. It knows nothing of what the sink does with the records. The socket's errors
// are put in the words it is given.
class TTraceListener {
public:
    using TConnectionId = platform::TServerSocket::TConnectionId;
    using TClock = std::chrono::steady_clock;

    TTraceListener(platform::TEventLoop& loop, TRecordSink& sink, std::string address, std::uint16_t port,
                   TSocketWords words, TListenerBounds bounds = {});
    // Closes the listener and every connection, calling nothing.
    ~TTraceListener();
    TTraceListener(const TTraceListener&) = delete;
    TTraceListener& operator=(const TTraceListener&) = delete;

    // Listen on: throws EVellumarkError with the words for the socket's error, and stays off.
    // Listen off: no new connection is accepted, and what the open ones send is dropped; they stay
    // open until their peers close them, since an interpreter whose receiver closes first is
    // killed by SIGPIPE.
    void setListening(bool on);
    bool listening() const { return m_socket.isActive(); }
    // No new connection is accepted, and the open ones are read and interpreted as before until
    // their peers close them (a collector that stops).
    void stopAccepting() { m_socket.stopAccepting(); }
    std::uint16_t localPort() const { return m_socket.localPort(); }
    // Moves listening to another address (and port); the open connections stay and are read as
    // before. Throws EVellumarkError with the words for the socket's error, and is off then,
    // its connections still read.
    void moveListener(std::string address, std::uint16_t port);
    // Who may connect, from the next connection on.
    void setAllowList(platform::TAllowList allowList) { m_socket.setAllowList(std::move(allowList)); }

    // Closes the listener and every open connection, drained ones too (quitting). Records under
    // construction are released.
    void closeAll();

    // The line assemblers of the connections that are read.
    std::size_t assemblerCount() const { return m_connections.size(); }
    std::size_t largestTail() const;
    // The unfinished bytes all connections hold now.
    std::size_t pendingBytes() const { return m_pendingBytes; }
    // Connections closed for holding the most when the budget was passed, and for stalling.
    std::uint64_t closedOverBudget() const { return m_closedOverBudget; }
    std::uint64_t closedStalled() const { return m_closedStalled; }

    // Where the stall check takes the time from (a test's own clock); steady_clock by default.
    void setClock(std::function<TClock::time_point()> now) { m_now = std::move(now); }
    // Closes the connections that stalled; runs every second by itself. A byte counts as read at
    // the first check after it, so a connection goes between the stall time and one check
    // interval more after its last byte.
    void checkStalls();
    platform::TServerSocket& serverSocket() { return m_socket; }
    const platform::TServerSocket& serverSocket() const { return m_socket; }

    // Gets the message of every error of the reading side: the words for the socket's errors, and
    // the sink's messages ("Unable to insert a line").
    std::function<void(const std::string&)> onError;

private:
    // The server socket's events.
    void ServerSocket1ClientConnect(TConnectionId id);
    void ServerSocket1ClientRead(TConnectionId id, std::string_view bytes);
    void ServerSocket1ClientDisconnect(TConnectionId id);
    void ServerSocket1Error(const platform::TSocketError& error);

    // Runs a handler; an error it raises ends it and goes to onError.
    template <class Handler> void guarded(Handler&& handler);
    void report(const std::string& message);

    // The stall check runs once a second: instead of the time of every read (a clock call per
    // read), a connection notes that it read, and the check takes that as a byte at its own time.
    struct TConnection {
        TTraceConnection assembler;
        std::size_t pending = 0; // as last counted into m_pendingBytes
        TClock::time_point lastByte;
        bool readSinceCheck = false;
    };
    // Counts the connection's unfinished bytes anew.
    void recount(TConnection& connection);
    // Closes a connection the program gives up on: its unfinished data is dropped.
    void giveUp(TConnectionId id);
    void keepWithinBudget();
    void scheduleStallCheck();

    platform::TEventLoop& m_loop;
    TRecordSink& m_sink;
    TSocketWords m_words;
    TListenerBounds m_bounds;
    std::function<TClock::time_point()> m_now = [] { return TClock::now(); };
    platform::TEventLoop::TTimerId m_stallTimer = 0;
    std::size_t m_pendingBytes = 0;
    std::uint64_t m_closedOverBudget = 0;
    std::uint64_t m_closedStalled = 0;
    std::unordered_map<TConnectionId, TConnection> m_connections;
    platform::TServerSocket m_socket; // last: it goes first, so no event reaches what is gone
};

} // namespace vellumark
