#include "collect/Options.h"

#include "common/CommandLine.h"
#include "common/TracePort.h"

#include <arpa/inet.h>

namespace vellumark::collect {

namespace {

constexpr std::size_t kMaxSyslogQueue = 100'000'000;

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; a bare IPv6 address (more than one colon) has no port.
bool splitHostPort(const std::string& text, std::string& host, std::optional<std::string>& port) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
        }
        return !host.empty();
    }
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
    }
    return !host.empty();
}

} // namespace

TCollectOptions::TCollectOptions() : listenPort(kTracePort) {}

TParsedOptions parseOptions(const std::vector<std::string>& args) {
    TParsedOptions parsed;
    TCollectOptions& options = parsed.options;
    const auto fail = [&parsed](std::string message) {
        parsed.error = std::move(message);
        return parsed;
    };

    bool listenGiven = false, queueGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        const auto [name, given] = splitOptionArgument(arg);
        std::string value = given.value_or("");
        const bool hasValue = given.has_value();
        if (name != "--listen" && name != "--log" && name != "--json" && name != "--syslog" &&
            name != "--syslog-queue")
            return fail(arg.starts_with('-') ? "unknown option " + inQuotes(arg) + " (see --help)"
                                             : "unexpected argument " + inQuotes(arg) + " (see --help)");
        if (!hasValue) {
            if (i + 1 == args.size())
                return fail("option " + inQuotes(name) + " needs a value (see --help)");
            value = args[++i];
        }
        const auto twice = [&] { return fail("option " + inQuotes(name) + " is given twice"); };

        if (name == "--listen") {
            if (listenGiven)
                return twice();
            listenGiven = true;
            std::string host;
            std::optional<std::string> port;
            in_addr address{};
            if (!splitHostPort(value, host, port) || ::inet_pton(AF_INET, host.c_str(), &address) != 1)
                return fail("bad listen address " + inQuotes(value) +
                            ": expected an IPv4 address and an optional :PORT");
            unsigned long number = 0;
            if (port && !parseDecimal(*port, 0, 65535, number))
                return fail("bad listen port " + inQuotes(*port) + ": expected a number from 0 to 65535");
            options.listenAddress = host;
            if (port)
                options.listenPort = static_cast<std::uint16_t>(number);
        } else if (name == "--log" || name == "--json") {
            std::optional<std::string>& file = name == "--log" ? options.logFile : options.jsonFile;
            if (file)
                return twice();
            if (value.empty())
                return fail("option " + inQuotes(name) + " needs a file name, or - for standard output");
            file = value;
        } else if (name == "--syslog") {
            if (options.syslog)
                return twice();
            TSyslogTarget target;
            if (value == "local") {
                target.local = true;
            } else {
                std::optional<std::string> port;
                if (!splitHostPort(value, target.host, port))
                    return fail("bad syslog host " + inQuotes(value) + ": expected local, HOST or HOST:PORT");
                unsigned long number = 0;
                if (port && !parseDecimal(*port, 1, 65535, number))
                    return fail("bad syslog port " + inQuotes(*port) + ": expected a number from 1 to 65535");
                if (port)
                    target.port = static_cast<std::uint16_t>(number);
            }
            options.syslog = target;
        } else {
            if (queueGiven)
                return twice();
            queueGiven = true;
            unsigned long number = 0;
            if (!parseDecimal(value, 1, kMaxSyslogQueue, number))
                return fail("bad queue size " + inQuotes(value) +
                            ": expected a number of entries from 1 to " + std::to_string(kMaxSyslogQueue));
            options.syslogQueue = number;
        }
    }
    if (options.help || options.version)
        return parsed;
    if (!options.logFile && !options.jsonFile && !options.syslog)
        return fail("no output chosen: give --log, --json or --syslog (see --help)");
    if (queueGiven && !options.syslog)
        return fail("option '--syslog-queue' needs --syslog");
    return parsed;
}

std::string usageText() {
    return std::string("Usage: ") + kProgramName +
           " [--listen ADDR[:PORT]] [--log FILE] [--json FILE] [--syslog local|HOST[:PORT]]\n"
           "Receives the reports of PHP 3's remote debugger, as Vellumark does, and writes every entry\n"
           "to the outputs chosen, in the order its report ended. Give at least one output.\n"
           "\n"
           "  --listen ADDR[:PORT]       the IPv4 address and port to listen on (default 0.0.0.0:" +
           std::to_string(kTracePort) +
           ");\n"
           "                             it says \"listening on ADDR:PORT\" on standard error\n"
           "  --log FILE                 append the entries to FILE as Vellumark's log lines\n"
           "  --json FILE                append the entries to FILE as JSON Lines, one object each\n"
           "                             (a field that is not valid UTF-8 as an array of its bytes)\n"
           "  --syslog local             send each entry to the local syslog socket /dev/log\n"
           "  --syslog HOST[:PORT]       send each entry to HOST over TCP (port 514 unless given) as\n"
           "                             RFC 5424 with octet counting; a byte that is not part of\n"
           "                             valid UTF-8 goes as the Latin-1 character of that value\n"
           "  --syslog-queue N           keep at most N entries while syslog is away (default " +
           std::to_string(kDefaultSyslogQueue) +
           ");\n"
           "                             the oldest are dropped and counted when it is full\n"
           "  --help                     show this help and exit\n"
           "  --version                  show the version and exit\n"
           "\n"
           "A FILE of - is standard output. SIGHUP opens the files again (after logrotate moved them);\n"
           "SIGTERM and SIGINT stop it after the open connections have closed (5 s at most).\n"
           "Exit status: 0 after SIGTERM or SIGINT, 1 when the address cannot be listened on,\n"
           "2 for a bad command line or an output that cannot be opened.\n";
}

std::string versionText() {
    return std::string(kProgramName) + " " + VELLUMARK_VERSION + "\n";
}

} // namespace vellumark::collect
