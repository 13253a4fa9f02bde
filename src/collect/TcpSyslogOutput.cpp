/*
 * Sends entries to a log host as RFC 5424 messages over TCP, each with its length in front so that
 * the receiver can split the stream. Notes get the same framing, as they travel on the same
 * connection.
 */
#include "collect/TcpSyslogOutput.h"

#include "collect/SyslogFormats.h"

#include <memory>
#include <utility>

#include <unistd.h>

namespace vellumark::collect {

namespace {

std::string ourHostName() {
    char name[256] = {};
    // The last byte stays zero, so a name cut short still ends; a failure gives an empty name.
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// HOST:PORT, an IPv6 address in brackets.
std::string hostAndPort(const std::string& host, std::uint16_t port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

// The lambda is only stored here: the transport calls it on connecting, after open(), when the
// members that noteOf() reads are set.
TTcpSyslogOutput::TTcpSyslogOutput(const TOutputContext& context, std::string host, std::uint16_t port)
    : TSyslogOutput(
          std::make_unique<TStreamTransport>(context, "syslog " + hostAndPort(host, port),
                                             [this](std::string_view text) { return noteOf(text); })),
      m_host(std::move(host)), m_port(port), m_ourPid(static_cast<long>(::getpid())),
      m_ourHost(ourHostName()) {}

void TTcpSyslogOutput::open() {
    transport().start(syslogHostAddresses(m_host, m_port));
}

std::string TTcpSyslogOutput::messageOf(const TEntryView& entry) {
    m_message.clear();
    appendRfc5424(m_message, entry, std::chrono::system_clock::now());
    std::string framed;
    // Eight more bytes hold a length of up to seven digits and the blank.
    framed.reserve(m_message.size() + 8);
    appendOctetCounted(framed, m_message);
    return framed;
}

std::string TTcpSyslogOutput::noteOf(std::string_view text) const {
    std::string message, framed;
    appendRfc5424Note(message, TSeverity::Warning, text, m_ourHost, m_ourPid,
                      std::chrono::system_clock::now());
    appendOctetCounted(framed, message);
    return framed;
}

} // namespace vellumark::collect
