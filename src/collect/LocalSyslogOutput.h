#pragma once

#include "collect/SyslogOutput.h"

#include <string>
#include <string_view>

namespace vellumark::collect {

inline constexpr const char* kLocalSyslogSocket = "/dev/log";

// --syslog local: a datagram per entry to the local syslog socket, in the plain form that
// journald reads too.
class TLocalSyslogOutput final : public TSyslogOutput {
public:
    TLocalSyslogOutput(const TOutputContext& context, std::string socketPath = kLocalSyslogSocket);

    void open() override;

private:
    std::string messageOf(const TEntryView& entry) override;
    std::string noteOf(std::string_view text) const;

    std::string m_socketPath;
    long m_ourPid;
};

} // namespace vellumark::collect
