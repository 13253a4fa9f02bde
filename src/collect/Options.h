#pragma once

#include "collect/SyslogOutput.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::collect {

inline constexpr const char* kProgramName = "vellumark-collect";

struct TCollectOptions {
    std::string listenAddress = "0.0.0.0";
    std::uint16_t listenPort;            // kTracePort unless --listen says otherwise
    std::optional<std::string> logFile;  // --log, "-" for standard output
    std::optional<std::string> jsonFile; // --json
    std::optional<TSyslogTarget> syslog;
    std::size_t syslogQueue = kDefaultSyslogQueue;
    bool help = false;
    bool version = false;

    TCollectOptions();
};

// The command line without the program name. A non-empty error is a usage error (exit status 2).
struct TParsedOptions {
    TCollectOptions options;
    std::string error;
};
TParsedOptions parseOptions(const std::vector<std::string>& args);

std::string usageText();
std::string versionText();

} // namespace vellumark::collect
