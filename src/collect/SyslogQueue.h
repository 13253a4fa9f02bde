#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace vellumark::collect {

inline constexpr std::size_t kDefaultSyslogQueue = 100'000;

// The messages that wait for a syslog receiver, in the order they go. It holds at most limit()
// entries: for a new one a full queue drops its oldest and counts it. Notes of the collector's
// own stand in front of the entries; they may go above the limit and are never dropped nor
// counted. Part of the front message may be on a stream already: that message is not dropped
// either, since one cut short would break the framing of all that follow.
class TSyslogQueue {
public:
    explicit TSyslogQueue(std::size_t limit); // at least 1

    std::size_t limit() const { return m_limit; }
    bool empty() const { return m_messages.empty(); }
    // The messages, notes included.
    std::size_t size() const { return m_messages.size(); }
    std::size_t entries() const { return m_messages.size() - m_notes; }
    bool full() const { return entries() >= m_limit; }

    void push(std::string message);
    // On a new connection, once rewound: the note goes before everything else.
    void pushNote(std::string note);

    // Message i's bytes still to go: the front one's without what is on the stream already.
    std::string_view unsent(std::size_t i) const;
    // That many more bytes went on a stream: the messages they finish leave the queue, and what
    // they took of the next one is remembered. False when they ended inside a message.
    bool sent(std::size_t bytes);
    // The front message went whole, as a datagram.
    void popFront();
    // The front message cannot go at all (refused as too long): it leaves, counted as nothing.
    void discardFront();
    // A new connection: a message cut short goes again whole.
    void rewind() { m_frontSent = 0; }

    // The entries dropped since the last call, which starts the count again.
    std::uint64_t takeDropped();
    std::uint64_t droppedTotal() const { return m_droppedTotal; }
    // The entries that went whole.
    std::uint64_t handedOn() const { return m_handedOn; }

    // Forgets every message, and the count of the dropped ones not yet taken.
    void clear();

private:
    // Whether the message was a note.
    bool removeFront();

    std::size_t m_limit;
    std::deque<std::string> m_messages;
    std::size_t m_notes = 0;     // at the front
    std::size_t m_frontSent = 0; // bytes of the front message already on the stream
    std::uint64_t m_dropped = 0;
    std::uint64_t m_droppedTotal = 0;
    std::uint64_t m_handedOn = 0;
};

} // namespace vellumark::collect
