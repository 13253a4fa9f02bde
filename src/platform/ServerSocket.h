#pragma once

#include "common/PeerAddress.h"
#include "common/UniqueFd.h"
#include "common/VellumarkError.h"
#include "platform/AllowList.h"
#include "platform/EventLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vellumark::platform {

// What the socket layer met.
enum class TSocketErrorKind {
    FailedCall, // a call failed: code is its errno, call its name ("bind", "accept", "recv")
    Connection, // the system delivered an error on an open connection (a reset): code is that error
    NoSocket,   // no socket could be made at all: code is the errno of socket()
    Other,      // anything else (the event loop refused a descriptor): text says what
};

// An error of the socket layer, as data: each program puts it into words of its own.
struct TSocketError {
    TSocketErrorKind kind = TSocketErrorKind::Other;
    int code = 0;
    std::string call;
    std::string text;

    bool operator==(const TSocketError&) const = default;
};

// What switching on throws. Its message is a plain technical one ("bind: Address already in use");
// what a program shows is its own words for error().
class ESocketFailure : public EVellumarkError {
public:
    explicit ESocketFailure(TSocketError error);
    const TSocketError& error() const { return m_error; }

private:
    TSocketError m_error;
};

// Why a connection was closed as soon as it was accepted, before any of its bytes was read.
enum class TRefusal {
    NotAllowed, // its address is not on the allow-list
    TooMany,    // its address already holds the most connections one address may hold
};

// A listening TCP socket over POSIX sockets whose accept and read readiness arrive through the
// event loop it is given, on that loop's thread; everything here belongs to that thread. Nothing
// is ever written to a connection.
class TServerSocket {
public:
    using TConnectionId = std::uint64_t; // unique for the life of the object, never reused

    // address: a numeric IPv4 or IPv6 address; an IPv6 one gets a socket of its own (IPv6 only,
    // so that "::" and "0.0.0.0" are two listeners).
    TServerSocket(TEventLoop& loop, std::string address, std::uint16_t port);
    ~TServerSocket(); // closes the listener and every connection, calling nothing
    TServerSocket(const TServerSocket&) = delete;
    TServerSocket& operator=(const TServerSocket&) = delete;

    // Switching on: socket, SO_REUSEADDR, bind, listen (backlog SOMAXCONN, so that interpreters
    // connecting at the same moment are all held until they are accepted). Throws ESocketFailure;
    // the socket is then closed again and the object stays inactive. Switching off closes the listening
    // socket only: open connections are still read until their peers close them, but their bytes are dropped
    // (no onClientRead) and they stay dropped after switching on again; their closing calls nothing either.
    // Setting the state it already has does nothing.
    void setActive(bool active);
    bool isActive() const { return m_listener.valid(); }
    // Closes the listening socket only, and leaves the open connections as they are: they are
    // still read and passed on until their peers close them (a program that stops reads what
    // they still send). Switching on again starts to accept anew.
    void stopAccepting() { closeListener(); }

    // Moves the listening socket to another address (and port), keeping every open connection as
    // it is: they are read and handed on as before. While inactive it only sets where the next
    // switch-on binds. Throws ESocketFailure when the new address cannot be listened on; the
    // object is inactive then, and its connections are still read and handed on.
    void moveListener(std::string address, std::uint16_t port);
    const std::string& address() const { return m_address; }

    // Who may connect, from the next accept on; the connections already open stay.
    void setAllowList(TAllowList allowList) { m_allowList = std::move(allowList); }
    // At most this many open connections per address (at least 1); more are closed as they come.
    void setMaxPerPeer(std::size_t count) { m_maxPerPeer = count < 1 ? 1 : count; }
    // Connections closed as they came, for either reason, since the object was made.
    std::uint64_t refusedCount() const { return m_refused; }
    // The open connections of that address.
    std::size_t connectionsOf(const TPeerAddress& peer) const;
    // The address a connection came from; the unspecified address (::) for an unknown id.
    TPeerAddress peerOf(TConnectionId id) const;
    // Closes one connection at once, calling nothing (the program gave up on it); its unread
    // bytes are dropped.
    void closeConnection(TConnectionId id);

    // The port actually bound (differs from the constructor's when that was 0). 0 when inactive.
    std::uint16_t localPort() const;

    // Open connections, those still drained after switching off included.
    std::size_t connectionCount() const { return m_connections.size(); }
    // Whether accepting is paused because the process ran out of descriptors (or another
    // resource); it is retried by a timer and resumes by itself.
    bool acceptPaused() const { return m_acceptPaused; }
    // Whether the loop reports waiting connections now (not while accepting is paused: the
    // listener stays readable then, and would wake the loop without end).
    bool acceptWatched() const { return m_acceptWatched; }

    // Closes every open connection at once (quitting the program), without calling
    // onClientDisconnect. Listening is not changed.
    void closeAllConnections();

    // Called on the loop's thread. onClientRead gets the bytes of one read of a connection that
    // was accepted while listening; onClientDisconnect when such a connection's peer closed or
    // its read failed. Exceptions must not escape these callbacks. A callback may call back into
    // the object (switch it off, close the connections, even delete it).
    std::function<void(TConnectionId)> onClientConnect;
    std::function<void(TConnectionId, std::string_view)> onClientRead;
    std::function<void(TConnectionId)> onClientDisconnect;
    // An error raised by the socket layer inside a notification (a failed "recv" or "accept", a
    // connection's SO_ERROR, a descriptor the loop refused).
    std::function<void(const TSocketError&)> onError;
    // A connection closed as it came (it is gone when this is called).
    std::function<void(const TPeerAddress&, TRefusal)> onRefused;

private:
    struct Connection;
    void acceptReady();
    void pauseAccept();
    // Returns false when a callback it made deleted the object.
    bool resumeAccept();
    void watchAccept(bool on);
    void readReady(TConnectionId id);
    // Closes and forgets the connection; reports `error` (when there is one) and the disconnect
    // unless the connection was being drained.
    void dropConnection(TConnectionId id, const std::optional<TSocketError>& error);
    void closeListener();
    void openListener();
    // Why an accepted peer may not stay; nothing when it may.
    std::optional<TRefusal> refusalOf(const TPeerAddress& peer) const;

    TEventLoop& m_loop;
    std::string m_address;
    std::uint16_t m_port;
    TUniqueFd m_listener;
    std::uint16_t m_boundPort = 0;
    bool m_acceptWatched = false;
    TEventLoop::TTimerId m_acceptRetry = 0; // 0: no retry due
    int m_acceptRetryDelayMs = 0;
    bool m_acceptPaused = false;
    bool m_resumeFailed = false; // the last attempt to watch the listener again failed
    TConnectionId m_nextId = 1;
    TAllowList m_allowList;
    std::size_t m_maxPerPeer = SIZE_MAX;
    std::uint64_t m_refused = 0;
    // Before the connections, which take themselves out of it as they go.
    std::unordered_map<TPeerAddress, std::size_t, TPeerAddressHash> m_perPeer;
    std::unordered_map<TConnectionId, std::unique_ptr<Connection>> m_connections;
    std::vector<char> m_buffer;
    // Expires with the object, so that code after a callback can tell whether it still exists.
    std::shared_ptr<char> m_life = std::make_shared<char>();
};

} // namespace vellumark::platform
