/*
 * Turns the value of an output option into a maker, or into the one line that says why the value
 * is refused. The table pairs option names with factories; a factory checks only the form of its
 * value, and the output object is constructed later, when the maker is called with a context. A
 * plan therefore carries either a callable maker or a non-empty error.
 */
#include "collect/OutputTable.h"

#include "collect/JsonOutput.h"
#include "collect/LocalSyslogOutput.h"
#include "collect/LogOutput.h"
#include "collect/Options.h"
#include "collect/TcpSyslogOutput.h"
#include "common/CommandLine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vellumark::collect {

namespace {

TOutputPlan refused(std::string error) {
    return {nullptr, std::move(error)};
}

template <class TFileOutputKind> TOutputPlan fileOutput(std::string_view option, const std::string& path) {
    if (path.empty())
        return refused("option " + inQuotes(option) + " needs a file name, or - for standard output");
    // The path is captured by value because the maker runs after this call has returned.
    return {[path](const TOutputContext& context) -> std::unique_ptr<TOutput> {
                return std::make_unique<TFileOutputKind>(path, context.report);
            },
            {}};
}

// local, or a host with an optional port.
TOutputPlan syslogOutput(std::string_view, const std::string& value) {
    if (value == "local")
        return {[](const TOutputContext& context) -> std::unique_ptr<TOutput> {
                    return std::make_unique<TLocalSyslogOutput>(context);
                },
                {}};
    std::string host;
    std::optional<std::string> port;
    if (!splitHostPort(value, host, port))
        return refused("bad syslog host " + inQuotes(value) + ": expected local, HOST or HOST:PORT");
    // Stays in force when the value names no port: "loghost" keeps kSyslogPort, "loghost:6514"
    // gives 6514, and "loghost:0" is refused by the range.
    unsigned long number = kSyslogPort;
    if (port && !parseDecimal(*port, 1, 65535, number))
        return refused("bad syslog port " + inQuotes(*port) + ": expected a number from 1 to 65535");
    // The check against 65535 above keeps a given port from being truncated by the cast.
    return {[host, number](const TOutputContext& context) -> std::unique_ptr<TOutput> {
                return std::make_unique<TTcpSyslogOutput>(context, host, static_cast<std::uint16_t>(number));
            },
            {}};
}

} // namespace

const std::vector<TOutputRow>& outputTable() {
    // Built once and kept until exit, so a pointer to a row, such as TChosenOutput holds, stays
    // valid. Moving a row changes the order in which outputs are opened and closed.
    static const std::vector<TOutputRow> kRows = {
        {"--log",
         "FILE",
         &fileOutput<TLogOutput>,
         {{"--log FILE", "append the entries to FILE as Vellumark's log lines"}}},
        {"--json",
         "FILE",
         &fileOutput<TJsonOutput>,
         {{"--json FILE", "append the entries to FILE as JSON Lines, one object each\n"
                          "(a field that is not valid UTF-8 as an array of its bytes)"}}},
        {"--syslog",
         "local|HOST[:PORT]",
         &syslogOutput,
         {{"--syslog local", "send each entry to the local syslog socket /dev/log"},
          {"--syslog HOST[:PORT]", "send each entry to HOST over TCP (port 514 unless given) as\n"
                                   "RFC 5424 with octet counting; a byte that is not part of\n"
                                   "valid UTF-8 goes as the Latin-1 character of that value"}},
         true},
    };
    return kRows;
}

} // namespace vellumark::collect
