/*
 * Turns the command line into TCollectOptions and builds the help text, both from the same table
 * of outputs, so that a new row there is parsed, listed and described without a change here.
 * parseOptions() works in two stages: a loop that checks each argument by itself and stops at the
 * first error, then checks that need the whole line, such as whether an output was chosen. Errors
 * come back as text in the result, and the order of the chosen outputs follows the table, not the
 * command line.
 */
#include "collect/Options.h"

#include "common/CommandLine.h"
#include "common/PeerAddress.h"
#include "common/TracePort.h"
#include "platform/AllowList.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

namespace vellumark::collect {

namespace {

constexpr std::size_t kMaxSyslogQueue = 100'000'000;
// 1 MiB, the "at least 1M" of the error message; the two have to change together.
constexpr std::size_t kMinPending = std::size_t(1) << 20;
constexpr unsigned long kMaxPerPeer = 1'048'576;
// Where the text of an option's help starts.
constexpr std::size_t kHelpColumn = 29;

// "a", "a or b", "a, b or c": the options of the rows that pass.
template <class Pass> std::string alternatives(Pass pass) {
    std::vector<std::string_view> names;
    for (const TOutputRow& row : outputTable())
        if (pass(row))
            names.push_back(row.option);
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Of three names, the second is preceded by a comma and the third, being the last, by
        // "or"; a single name gets neither.
        if (i > 0)
            text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

void appendHelp(std::string& out, std::string_view option, std::string_view text) {
    const std::size_t start = out.size();
    out += "  ";
    out += option;
    // Pads to the help column, or by one space when the option reaches past it. "--listen
    // ADDR[:PORT]" takes 2 + 20 characters, so 7 spaces follow to reach 29.
    out.resize(std::max(start + kHelpColumn, out.size() + 1), ' ');
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        // On the last line end is npos, and substr cuts the huge count down to what remains.
        out += text.substr(at, end - at);
        out += '\n';
        if (end == std::string_view::npos)
            break;
        out.append(kHelpColumn, ' ');
        at = end + 1;
    }
}

} // namespace

bool splitHostPort(const std::string& text, std::string& host, std::optional<std::string>& port) {
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            // After the bracket only a colon may follow, so "[::1]90" is refused.
            if (rest.front() != ':')
                return false;
            port = rest.substr(1);
        }
        return !host.empty();
    }
    const std::size_t colon = text.find(':');
    // Exactly one colon separates a port. Two or more mean a bare IPv6 address, so "::1" becomes
    // the host whole.
    if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
    }
    return !host.empty();
}

// Takes plain bytes or a capital K, M or G as a power of 1024: "256M" leaves the digits "256" and
// a shift of 20, which gives 268435456. On failure bytes keeps its old value.
bool parseSize(const std::string& text, std::size_t& bytes) {
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        const char unit = digits.back();
        shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
        if (shift != 0)
            digits.pop_back();
    }
    unsigned long number = 0;
    // The upper limit is shifted down by the unit, so that shifting the number up again cannot
    // push bits out of an unsigned long.
    if (!parseDecimal(digits, 0, (~0ul) >> shift, number))
        return false;
    bytes = static_cast<std::size_t>(number) << shift;
    return true;
}

std::string hostPortText(const std::string& address, std::uint16_t port) {
    // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
    // port's: "::1" and 80 give "[::1]:80".
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    return host + ":" + std::to_string(port);
}

TCollectOptions::TCollectOptions() : listenPort(kTracePort) {}

// When error is set, options holds only what was read up to that point, so callers must look at
// error first.
TParsedOptions parseOptions(const std::vector<std::string>& args) {
    TParsedOptions parsed;
    TCollectOptions& options = parsed.options;
    // Returns a copy of parsed, so that a check can set the message and leave in one statement.
    const auto fail = [&parsed](std::string message) {
        parsed.error = std::move(message);
        return parsed;
    };
    const std::vector<TOutputRow>& rows = outputTable();

    bool listenGiven = false, queueGiven = false, pendingGiven = false, perPeerGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad argument later in the line is still reported as
            // an error.
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        const TOptionArgument split = splitOptionArgument(arg);
        const std::string& name = split.name;
        std::string value = split.value.value_or("");
        // Kept apart from value, because an empty value that was given must not make the next
        // argument be taken instead.
        const bool hasValue = split.value.has_value();
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const TOutputRow& r) { return r.option == name; });
        // Names are checked before a value is looked for, so a mistyped last option is called
        // unknown rather than short of a value.
        if (row == rows.end() && name != "--listen" && name != "--syslog-queue" && name != "--allow" &&
            name != "--max-pending" && name != "--max-per-peer")
            return fail(arg.starts_with('-') ? "unknown option " + inQuotes(arg) + " (see --help)"
                                             : "unexpected argument " + inQuotes(arg) + " (see --help)");
        if (!hasValue) {
            if (i + 1 == args.size())
                return fail("option " + inQuotes(name) + " needs a value (see --help)");
            // The next argument is taken whatever it looks like. That lets a FILE of "-" through,
            // and also means that "--allow --help" reads "--help" as the network.
            value = args[++i];
        }
        const auto twice = [&] { return fail("option " + inQuotes(name) + " is given twice"); };

        if (row != rows.end()) {
            // Rows are compared by address, so each row can be chosen once. The options keep that
            // pointer, and the table must outlive them.
            if (std::any_of(options.outputs.begin(), options.outputs.end(),
                            [&](const TChosenOutput& c) { return c.row == &*row; }))
                return twice();
            // The row's factory judges the value. The make function it returns is kept here and
            // called by TCollector's constructor.
            TOutputPlan plan = row->factory(row->option, value);
            if (!plan.error.empty())
                return fail(std::move(plan.error));
            options.outputs.push_back({&*row, value, std::move(plan.make)});
        } else if (name == "--listen") {
            if (listenGiven)
                return twice();
            listenGiven = true;
            std::string host;
            std::optional<std::string> port;
            if (!splitHostPort(value, host, port) || !parsePeerAddress(host))
                return fail("bad listen address " + inQuotes(value) +
                            ": expected an IPv4 address or [IPv6 address] and an optional :PORT");
            unsigned long number = 0;
            // Port 0 is accepted. The limit of 65535 also makes the cast below lossless, and
            // without a port the default from the constructor stays.
            if (port && !parseDecimal(*port, 0, 65535, number))
                return fail("bad listen port " + inQuotes(*port) + ": expected a number from 0 to 65535");
            options.listenAddress = host;
            if (port)
                options.listenPort = static_cast<std::uint16_t>(number);
        } else if (name == "--allow") {
            // Parsed only as a check; the text itself is stored. This option may be repeated, so
            // it has no test for being given twice.
            if (!platform::parseNetwork(value))
                return fail("bad address or network " + inQuotes(value) +
                            ": expected ADDR or ADDR/BITS, IPv4 or IPv6");
            options.allow.push_back(value);
        } else if (name == "--max-pending") {
            if (pendingGiven)
                return twice();
            pendingGiven = true;
            // "1023K" is 1047552 bytes and refused, "1024K" is exactly the minimum and passes.
            if (!parseSize(value, options.maxPending) || options.maxPending < kMinPending)
                return fail("bad size " + inQuotes(value) +
                            ": expected at least 1M, as bytes or with K, M or G");
        } else if (name == "--max-per-peer") {
            if (perPeerGiven)
                return twice();
            perPeerGiven = true;
            unsigned long number = 0;
            if (!parseDecimal(value, 1, kMaxPerPeer, number))
                return fail("bad connection count " + inQuotes(value) + ": expected a number from 1 to " +
                            std::to_string(kMaxPerPeer));
            options.maxPerPeer = number;
        } else {
            // Only --syslog-queue can get here, as the check of names above has returned for
            // everything unknown. A new option needs its name there as well as a branch here.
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
    // Comes before the checks of the whole line, so that "--help" alone does not fail for want of
    // an output.
    if (options.help || options.version)
        return parsed;
    if (options.outputs.empty())
        return fail("no output chosen: give " + alternatives([](const TOutputRow&) { return true; }) +
                    " (see --help)");
    // Only a queue size that was given is an error without a syslog output; the default does no
    // harm.
    if (queueGiven && std::none_of(options.outputs.begin(), options.outputs.end(),
                                   [](const TChosenOutput& c) { return c.row->takesQueue; }))
        return fail("option '--syslog-queue' needs " +
                    alternatives([](const TOutputRow& row) { return row.takesQueue; }));
    // The rows lie in one vector, so the order of their addresses is the table's order. std::less
    // is used because it orders pointers in every case.
    std::stable_sort(
        options.outputs.begin(), options.outputs.end(),
        [](const TChosenOutput& a, const TChosenOutput& b) { return std::less<>()(a.row, b.row); });
    return parsed;
}

std::string usageText() {
    std::string text =
        std::string("Usage: ") + kProgramName +
        " [--listen ADDR[:PORT]] [--allow ADDR[/BITS]]... [--max-pending SIZE] [--max-per-peer N]";
    for (const TOutputRow& row : outputTable())
        text += " [" + std::string(row.option) + " " + std::string(row.value) + "]";
    text += "\n"
            "Receives the reports of PHP 3's remote debugger, as Vellumark does, and writes every entry\n"
            "to the outputs chosen, in the order its report ended. Give at least one output.\n"
            "\n";
    appendHelp(text, "--listen ADDR[:PORT]",
               "the address and port to listen on (default 0.0.0.0:" + std::to_string(kTracePort) +
                   ");\n"
                   "an IPv6 address as [ADDR]:PORT, [::] for every IPv6 address;\n"
                   "it says \"listening on ADDR:PORT\" on standard error");
    appendHelp(text, "--allow ADDR[/BITS]",
               "accept connections only from this address or network, IPv4 or\n"
               "IPv6 (repeatable; without it, from anyone); others are closed\n"
               "unread, noted once a minute per address and counted");
    // The defaults 256M and 1024 and the 30 s are plain words in these texts, unlike the port and
    // the queue size, which come from constants. Whoever changes such a value must change the text
    // too.
    appendHelp(text, "--max-pending SIZE",
               "hold at most SIZE bytes of unfinished lines and reports over all\n"
               "connections (default 256M; K, M, G); past it the connection that\n"
               "holds the most is closed. One silent for 30 s with an unfinished\n"
               "line or report is closed too");
    appendHelp(text, "--max-per-peer N",
               "at most N open connections from one address (default 1024);\n"
               "more are closed as they come and counted");
    // A row may bring several help items. They stand before --syslog-queue, which applies to some
    // of those outputs.
    for (const TOutputRow& row : outputTable())
        for (const TOptionHelp& help : row.help)
            appendHelp(text, help.option, help.text);
    appendHelp(text, "--syslog-queue N",
               "keep at most N entries while syslog is away (default " + std::to_string(kDefaultSyslogQueue) +
                   ");\n"
                   "the oldest are dropped and counted when it is full");
    appendHelp(text, "--help", "show this help and exit");
    appendHelp(text, "--version", "show the version and exit");
    text += "\n"
            "A FILE of - is standard output. SIGHUP opens the files again (after logrotate moved them);\n"
            "SIGTERM and SIGINT stop it after the open connections have closed (5 s at most).\n"
            "Exit status: 0 after SIGTERM or SIGINT, 1 when the address cannot be listened on,\n"
            "2 for a bad command line or an output that cannot be opened.\n";
    return text;
}

std::string versionText() {
    return std::string(kProgramName) + " " + VELLUMARK_VERSION + "\n";
}

} // namespace vellumark::collect
