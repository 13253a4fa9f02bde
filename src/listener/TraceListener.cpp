#include "listener/TraceListener.h"

#include "common/VellumarkError.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace vellumark {

TTraceListener::TTraceListener(platform::TEventLoop& loop, TRecordSink& sink, std::string address,
                               std::uint16_t port, TSocketWords words)
    : m_sink(sink), m_words(words), m_socket(loop, std::move(address), port) {
    m_socket.onClientConnect = [this](TConnectionId id) { guarded([&] { ServerSocket1ClientConnect(id); }); };
    m_socket.onClientRead = [this](TConnectionId id, std::string_view bytes) {
        guarded([&] { ServerSocket1ClientRead(id, bytes); });
    };
    m_socket.onClientDisconnect = [this](TConnectionId id) {
        guarded([&] { ServerSocket1ClientDisconnect(id); });
    };
    m_socket.onError = [this](const platform::TSocketError& error) { ServerSocket1Error(error); };
}

TTraceListener::~TTraceListener() {
    m_socket.onClientConnect = nullptr;
    m_socket.onClientRead = nullptr;
    m_socket.onClientDisconnect = nullptr;
    m_socket.onError = nullptr;
}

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
    if (!on)
        m_connections.clear();
}

void TTraceListener::moveListener(std::string address, std::uint16_t port) {
    try {
        m_socket.moveListener(std::move(address), port);
    } catch (const platform::ESocketFailure& failure) {
        throw EVellumarkError(m_words(failure.error()));
    }
}

void TTraceListener::closeAll() {
    m_connections.clear();
    m_socket.setActive(false);
    m_socket.closeAllConnections();
}

std::size_t TTraceListener::largestTail() const {
    std::size_t largest = 0;
    for (const auto& [id, connection] : m_connections)
        largest = std::max(largest, connection.tailSize());
    return largest;
}

void TTraceListener::ServerSocket1ClientConnect(TConnectionId id) {
    m_connections.try_emplace(id, m_sink, m_socket.peerOf(id));
}

void TTraceListener::ServerSocket1ClientRead(TConnectionId id, std::string_view bytes) {
    const auto it = m_connections.find(id);
    if (it != m_connections.end())
        it->second.feed(bytes);
}

void TTraceListener::ServerSocket1ClientDisconnect(TConnectionId id) {
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    // Its last unfinished line may finish a record into a full list: the error is reported, and
    // the assembler goes all the same.
    TTraceConnection closing = std::move(it->second);
    m_connections.erase(it);
    closing.close();
}

void TTraceListener::ServerSocket1Error(const platform::TSocketError& error) {
    report(m_words(error));
}

} // namespace vellumark
