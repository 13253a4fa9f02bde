#pragma once

#include "collect/OutputTable.h"
#include "collect/SyslogQueue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::collect {

inline constexpr const char* kProgramName = "vellumark-collect";

// An output option given on the command line.
struct TChosenOutput {
    const TOutputRow* row;
    std::string value;
    TOutputMaker make;
};

struct TCollectOptions {
    std::string listenAddress = "0.0.0.0";
    std::uint16_t listenPort;           // kTracePort unless --listen says otherwise
    std::vector<std::string> allow;     // --allow, in the order given: empty lets anyone in
    std::vector<TChosenOutput> outputs; // in the table's order
    std::size_t syslogQueue = kDefaultSyslogQueue;
    std::size_t maxPending = std::size_t(256) << 20; // --max-pending, bytes
    std::size_t maxPerPeer = 1024;                   // --max-per-peer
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

// A size in bytes: decimal digits, optionally followed by K, M or G (KiB, MiB, GiB).
bool parseSize(const std::string& text, std::size_t& bytes);

// ADDR:PORT, or [ADDR]:PORT for an IPv6 address.
std::string hostPortText(const std::string& address, std::uint16_t port);

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; a bare IPv6 address (more than one colon) has no port.
bool splitHostPort(const std::string& text, std::string& host, std::optional<std::string>& port);

} // namespace vellumark::collect
