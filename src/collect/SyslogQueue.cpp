/*
 * Keeps the waiting messages in one deque, notes first, and tracks how far the front one has got
 * onto a stream. Sending or discarding the front message goes through removeFront(), which
 * restarts that offset and tells a note from an entry, so that only entries count as handed on.
 */
#include "collect/SyslogQueue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vellumark::collect {

TSyslogQueue::TSyslogQueue(std::size_t limit) : m_limit(std::max<std::size_t>(limit, 1)) {}

void TSyslogQueue::push(std::string message) {
    if (full()) {
        // Passes over the notes and a front message already begun: with two notes in front, the
        // third message is the one dropped.
        const std::size_t skip = std::max<std::size_t>(m_notes, m_frontSent > 0 ? 1 : 0);
        const auto oldest = std::next(m_messages.begin(), static_cast<std::ptrdiff_t>(skip));
        if (oldest != m_messages.end()) {
            m_messages.erase(oldest);
            ++m_dropped;
            ++m_droppedTotal;
        }
    }
    m_messages.push_back(std::move(message));
}

void TSyslogQueue::pushNote(std::string note) {
    m_messages.push_front(std::move(note));
    m_frontSent = 0;
    ++m_notes;
}

std::string_view TSyslogQueue::unsent(std::size_t i) const {
    const std::string_view message = m_messages[i];
    return i == 0 ? message.substr(m_frontSent) : message;
}

bool TSyslogQueue::sent(std::size_t bytes) {
    // With 4 bytes of a 10-byte front message gone and a 20-byte one behind it, 16 more finish the
    // first and leave m_frontSent at 10: false.
    while (bytes > 0) {
        const std::size_t rest = m_messages.front().size() - m_frontSent;
        if (bytes < rest) {
            m_frontSent += bytes;
            return false;
        }
        bytes -= rest;
        popFront();
    }
    return true;
}

void TSyslogQueue::popFront() {
    if (!removeFront())
        ++m_handedOn;
}

void TSyslogQueue::discardFront() {
    removeFront();
}

bool TSyslogQueue::removeFront() {
    m_messages.pop_front();
    m_frontSent = 0;
    if (m_notes == 0)
        return false;
    --m_notes;
    return true;
}

std::uint64_t TSyslogQueue::takeDropped() {
    return std::exchange(m_dropped, 0);
}

void TSyslogQueue::clear() {
    m_messages.clear();
    m_notes = 0;
    m_frontSent = 0;
    m_dropped = 0;
}

} // namespace vellumark::collect
