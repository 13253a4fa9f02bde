#pragma once

#include "collect/SyslogOutput.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark::collect {

inline constexpr std::uint16_t kSyslogPort = 514;

// --syslog HOST[:PORT]: RFC 5424 with octet counting over TCP to a log host, stamped with the
// moment each entry finished.
class TTcpSyslogOutput final : public TSyslogOutput {
public:
    TTcpSyslogOutput(const TOutputContext& context, std::string host, std::uint16_t port = kSyslogPort);

    // Looks the host up once: its addresses serve every connection after.
    void open() override;

    const std::string& host() const { return m_host; }
    std::uint16_t port() const { return m_port; }

private:
    std::string messageOf(const TEntryView& entry) override;
    std::string noteOf(std::string_view text) const;

    std::string m_host;
    std::uint16_t m_port;
    long m_ourPid;
    std::string m_ourHost;
    std::string m_message; // the one being framed, for its capacity
};

} // namespace vellumark::collect
