#pragma once

#include "common/UniqueFd.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
class QTimer;

namespace vellumark::platform {

// A listening TCP socket over POSIX sockets whose accept and read readiness arrive through
// QSocketNotifier on the thread that owns it. Nothing is ever written to a connection.
class TServerSocket : public QObject {
    Q_OBJECT
public:
    using ConnectionId = std::uint64_t; // unique for the life of the object, never reused

    TServerSocket(std::string address, std::uint16_t port, QObject* parent = nullptr);
    ~TServerSocket() override; // closes the listener and every connection, calling nothing

    // Switching on: socket, SO_REUSEADDR, bind, listen (backlog 5). Throws EVellumarkError
    // "Windows socket error: %s (%d), on API '%s'" or "Can't create new socket"; the socket is
    // then closed again and the object stays inactive. Switching off closes the listening socket
    // only: open connections are still read until their peers close them, but their bytes are
    // dropped (no onClientRead) and they stay dropped after switching on again; their closing
    // calls nothing either. Setting the state it already has does nothing.
    void setActive(bool active);
    bool isActive() const { return m_listener.valid(); }

    // The port actually bound (differs from the constructor's when that was 0). 0 when inactive.
    std::uint16_t localPort() const;

    // Open connections, those still drained after switching off included.
    std::size_t connectionCount() const { return m_connections.size(); }
    // Whether accepting is paused because the process ran out of descriptors (or another
    // resource); it is retried by a timer and resumes by itself.
    bool acceptPaused() const { return m_acceptPaused; }

    // Closes every open connection at once (quitting the program), without calling
    // onClientDisconnect. Listening is not changed.
    void closeAllConnections();

    // Called on the owning thread. onClientRead gets the bytes of one read of a connection that
    // was accepted while listening; onClientDisconnect when such a connection's peer closed or
    // its read failed. Exceptions must not escape these callbacks. A callback may call back into
    // the object (switch it off, close the connections, even delete it).
    std::function<void(ConnectionId)> onClientConnect;
    std::function<void(ConnectionId, std::string_view)> onClientRead;
    std::function<void(ConnectionId)> onClientDisconnect;
    // An error raised by the socket layer inside a notification ("recv" failure, SO_ERROR).
    std::function<void(const std::string&)> onError;

private:
    struct Connection;
    void acceptReady();
    void pauseAccept();
    void resumeAccept();
    void readReady(ConnectionId id);
    // Closes and forgets the connection; reports `message` (when not empty) and the disconnect
    // unless the connection was being drained.
    void dropConnection(ConnectionId id, const std::string& message);
    void closeListener();

    std::string m_address;
    std::uint16_t m_port;
    UniqueFd m_listener;
    std::uint16_t m_boundPort = 0;
    QSocketNotifier* m_acceptNotifier = nullptr;
    QTimer* m_acceptRetry = nullptr;
    int m_acceptRetryDelay = 0;
    bool m_acceptPaused = false;
    ConnectionId m_nextId = 1;
    std::unordered_map<ConnectionId, std::unique_ptr<Connection>> m_connections;
    std::vector<char> m_buffer;
};

} // namespace vellumark::platform
