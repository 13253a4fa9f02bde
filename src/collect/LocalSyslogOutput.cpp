/*
 * Turns entries and the transport's notes into local syslog messages, both carrying this process's
 * pid, and leaves the sending to the datagram transport.
 */
#include "collect/LocalSyslogOutput.h"

#include "collect/SyslogFormats.h"

#include <memory>
#include <utility>

#include <unistd.h>

namespace vellumark::collect {

// The base is built first, so socketPath is still whole for the label and is moved only
// afterwards. The note callback reads m_ourPid, so it must not run before construction ends.
TLocalSyslogOutput::TLocalSyslogOutput(const TOutputContext& context, std::string socketPath)
    : TSyslogOutput(std::make_unique<TDatagramTransport>(
          context, "syslog " + socketPath, [this](std::string_view text) { return noteOf(text); })),
      m_socketPath(std::move(socketPath)), m_ourPid(static_cast<long>(::getpid())) {}

void TLocalSyslogOutput::open() {
    transport().start({localSocketAddress(m_socketPath)});
}

std::string TLocalSyslogOutput::messageOf(const TEntryView& entry) {
    std::string message;
    appendLocalSyslog(message, entry, m_ourPid);
    return message;
}

std::string TLocalSyslogOutput::noteOf(std::string_view text) const {
    std::string note;
    appendLocalSyslogNote(note, TSeverity::Warning, text, m_ourPid);
    return note;
}

} // namespace vellumark::collect
