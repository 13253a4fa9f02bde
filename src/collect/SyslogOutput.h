#pragma once

#include "collect/Output.h"
#include "collect/SyslogTransport.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vellumark::collect {

// One message per entry to a syslog receiver, on the loop: the message is made at once and
// queued, and the transport hands on what its socket takes after every pass. TLocalSyslogOutput
// and TTcpSyslogOutput differ in the transport, the receiver's address and the form of the
// messages.
class TSyslogOutput : public TOutput {
public:
    void add(const TEntryView& entry) override;
    void afterPass() override;
    void reopen() override {} // a socket has nothing to open again
    void close(std::chrono::steady_clock::time_point deadline) override;
    std::string summary() const override;
    bool onWriterThread() const override { return false; }

    const std::string& receiver() const { return m_transport->receiver(); }
    bool connected() const { return m_transport->connected(); }
    // Messages waiting: the entries, and a note of what was dropped before them.
    std::size_t queued() const { return m_transport->queue().size(); }
    std::uint64_t dropped() const { return m_transport->queue().droppedTotal(); }
    std::uint64_t handedOn() const { return m_transport->queue().handedOn(); }

protected:
    explicit TSyslogOutput(std::unique_ptr<TSyslogTransport> transport);

    TSyslogTransport& transport() { return *m_transport; }
    // The entry's message, framed as the transport sends it.
    virtual std::string messageOf(const TEntryView& entry) = 0;

private:
    std::unique_ptr<TSyslogTransport> m_transport;
};

} // namespace vellumark::collect
