/*
 * Passes each finished entry, once messageOf() has formed it, to the transport's queue, which
 * afterPass() sends from; the summary counts the entries the socket took whole, not those still
 * waiting.
 */
#include "collect/SyslogOutput.h"

#include <utility>

namespace vellumark::collect {

TSyslogOutput::TSyslogOutput(std::unique_ptr<TSyslogTransport> transport)
    : m_transport(std::move(transport)) {}

void TSyslogOutput::add(const TEntryView& entry) {
    m_transport->push(messageOf(entry));
}

void TSyslogOutput::afterPass() {
    m_transport->send();
}

void TSyslogOutput::close(std::chrono::steady_clock::time_point deadline) {
    m_transport->close(deadline);
}

std::string TSyslogOutput::summary() const {
    return std::to_string(handedOn()) + " sent to " + receiver();
}

} // namespace vellumark::collect
