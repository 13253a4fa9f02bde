/*
 * Checks how parseOptions turns a command line into settings and a list of chosen outputs, or into
 * one error text. The bad command lines are a table compared with the exact wording. For the good
 * ones the tests read the settings, then build each chosen output through its make function and
 * cast it to the expected class, which shows that the option leads to the right kind. The outputs
 * are made but not opened, so no file or connection is needed.
 */
#include "collect/JsonOutput.h"
#include "collect/LocalSyslogOutput.h"
#include "collect/LogOutput.h"
#include "collect/Options.h"
#include "collect/TcpSyslogOutput.h"
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace vellumark::collect;

namespace {

struct TBadCase {
    std::vector<std::string> args;
    std::string error;
};

// The error text serves as the label of a failing case, since the rows have no names of their own.
void PrintTo(const TBadCase& c, std::ostream* os) {
    *os << c.error;
}

class BadOptions : public ::testing::TestWithParam<TBadCase> {};

TEST_P(BadOptions, GiveOneLineThatSaysWhy) {
    EXPECT_EQ(parseOptions(GetParam().args).error, GetParam().error);
}

// An option counts as given twice even with the same value or in the other spelling, so --log=a
// --log=a is refused. In --json= x the value is the empty text after the equals sign, and the next
// word is not taken in its place. 512K is 524288 bytes, below the least size of 1M, and /33 is
// more than the 32 bits of an IPv4 address. Port 0 is an error for --syslog, but the good command
// lines show that --listen takes it.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadOptions,
    ::testing::Values(
        TBadCase{{}, "no output chosen: give --log, --json or --syslog (see --help)"},
        TBadCase{{"--listen", "0.0.0.0:7870"},
                 "no output chosen: give --log, --json or --syslog (see --help)"},
        TBadCase{{"--jsn", "x"}, "unknown option '--jsn' (see --help)"},
        TBadCase{{"--json", "a", "stray"}, "unexpected argument 'stray' (see --help)"},
        TBadCase{{"--json"}, "option '--json' needs a value (see --help)"},
        TBadCase{{"--json", "a", "--json", "b"}, "option '--json' is given twice"},
        TBadCase{{"--log=a", "--log=a"}, "option '--log' is given twice"},
        TBadCase{{"--syslog", "local", "--syslog=h"}, "option '--syslog' is given twice"},
        TBadCase{{"--json=", "x"}, "option '--json' needs a file name, or - for standard output"},
        TBadCase{{"--json", "a", "--listen", "localhost"},
                 "bad listen address 'localhost': expected an IPv4 address or [IPv6 address] and an "
                 "optional :PORT"},
        TBadCase{{"--json", "a", "--listen", "[::1:7869"},
                 "bad listen address '[::1:7869': expected an IPv4 address or [IPv6 address] and an "
                 "optional :PORT"},
        TBadCase{{"--json", "a", "--allow", "10.0.0.0/33"},
                 "bad address or network '10.0.0.0/33': expected ADDR or ADDR/BITS, IPv4 or IPv6"},
        TBadCase{{"--json", "a", "--max-pending", "512K"},
                 "bad size '512K': expected at least 1M, as bytes or with K, M or G"},
        TBadCase{{"--json", "a", "--max-pending", "1T"},
                 "bad size '1T': expected at least 1M, as bytes or with K, M or G"},
        TBadCase{{"--json", "a", "--max-per-peer", "0"},
                 "bad connection count '0': expected a number from 1 to 1048576"},
        TBadCase{{"--json", "a", "--max-per-peer", "2", "--max-per-peer", "3"},
                 "option '--max-per-peer' is given twice"},
        TBadCase{{"--json", "a", "--allow", "web1.example"},
                 "bad address or network 'web1.example': expected ADDR or ADDR/BITS, IPv4 or IPv6"},
        TBadCase{{"--json", "a", "--listen", "1.2.3.4:70000"},
                 "bad listen port '70000': expected a number from 0 to 65535"},
        TBadCase{{"--json", "a", "--listen", "1.2.3.4:"},
                 "bad listen port '': expected a number from 0 to 65535"},
        TBadCase{{"--json", "a", "--listen", "1.2.3.4:1", "--listen", "1.2.3.4:2"},
                 "option '--listen' is given twice"},
        TBadCase{{"--syslog", "h:0"}, "bad syslog port '0': expected a number from 1 to 65535"},
        TBadCase{{"--syslog", "[::1"}, "bad syslog host '[::1': expected local, HOST or HOST:PORT"},
        TBadCase{{"--syslog", "h", "--syslog-queue", "0"},
                 "bad queue size '0': expected a number of entries from 1 to 100000000"},
        TBadCase{{"--syslog", "h", "--syslog-queue", "-5"},
                 "bad queue size '-5': expected a number of entries from 1 to 100000000"},
        TBadCase{{"--json", "a", "--syslog-queue", "5"}, "option '--syslog-queue' needs --syslog"}));

// The outputs chosen, as "option value".
std::vector<std::string> chosenOf(const TCollectOptions& options) {
    std::vector<std::string> chosen;
    for (const TChosenOutput& c : options.outputs)
        chosen.push_back(std::string(c.row->option) + " " + c.value);
    return chosen;
}

class GoodOptions : public ::testing::Test {
protected:
    // The chosen output made, for a loop that never runs: it connects to nothing until opened.
    std::unique_ptr<TOutput> made(const TChosenOutput& chosen) {
        // The queue size here is the default, not the parsed one, so the tests check
        // --syslog-queue on the options and not on the output.
        return chosen.make({loop, [](const std::string&) {}, kDefaultSyslogQueue});
    }
    // The fixture owns the output, and the pointer returned is good only until the next call,
    // which destroys the output made before. It is null when the output is of another class.
    template <class TKind> TKind* madeAs(const TChosenOutput& chosen) {
        m_made = made(chosen);
        return dynamic_cast<TKind*>(m_made.get());
    }

    // Declared before m_made, so it is destroyed after it: an output made for this loop does not
    // outlive it.
    vellumark::platform::TEventLoop loop;

private:
    std::unique_ptr<TOutput> m_made;
};

TEST_F(GoodOptions, CommandLines) {
    const TParsedOptions plain = parseOptions({"--json", "/var/lib/vellumark/reports.jsonl"});
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(plain.options.listenAddress, "0.0.0.0");
    EXPECT_EQ(plain.options.listenPort, 7869);
    EXPECT_EQ(chosenOf(plain.options), std::vector<std::string>{"--json /var/lib/vellumark/reports.jsonl"});
    EXPECT_NE(madeAs<TJsonOutput>(plain.options.outputs[0]), nullptr);
    EXPECT_EQ(plain.options.syslogQueue, 100'000u);

    // Both spellings are mixed, with the value after an equals sign or as the next word. A lone
    // hyphen is taken as a value, not as an option.
    const TParsedOptions all = parseOptions({"--listen=127.0.0.1:0", "--log", "-", "--json=-", "--syslog",
                                             "logs.example:6514", "--syslog-queue=10"});
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.options.listenAddress, "127.0.0.1");
    EXPECT_EQ(all.options.listenPort, 0);
    EXPECT_EQ(chosenOf(all.options),
              (std::vector<std::string>{"--log -", "--json -", "--syslog logs.example:6514"}));
    EXPECT_NE(madeAs<TLogOutput>(all.options.outputs[0]), nullptr);
    EXPECT_NE(madeAs<TJsonOutput>(all.options.outputs[1]), nullptr);
    const TTcpSyslogOutput* tcp = madeAs<TTcpSyslogOutput>(all.options.outputs[2]);
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->host(), "logs.example");
    EXPECT_EQ(tcp->port(), 6514);
    EXPECT_EQ(all.options.syslogQueue, 10u);

    // A name or address without a port gets 514. fe80::1 has several colons and no brackets, so
    // all of it is the host; a port after an IPv6 address needs the brackets, as in [::1]:600. The
    // receiver's name puts them back.
    for (const auto& [arg, host, port, name] :
         {std::tuple<std::string, std::string, int, std::string>{"logs", "logs", 514, "logs:514"},
          {"[::1]:600", "::1", 600, "[::1]:600"},
          {"fe80::1", "fe80::1", 514, "[fe80::1]:514"},
          {"10.0.0.1:515", "10.0.0.1", 515, "10.0.0.1:515"}}) {
        const TParsedOptions parsed = parseOptions({"--syslog", arg});
        ASSERT_EQ(parsed.error, "") << arg;
        const TTcpSyslogOutput* output = madeAs<TTcpSyslogOutput>(parsed.options.outputs.at(0));
        ASSERT_NE(output, nullptr) << arg;
        EXPECT_EQ(output->host(), host);
        EXPECT_EQ(output->port(), port);
        EXPECT_EQ(output->receiver(), "syslog " + name);
    }
    // The same reading for the listen address, where the default port is 7869 and the host is
    // stored without brackets.
    for (const auto& [arg, host, port] : {std::tuple<std::string, std::string, int>{"[::1]:0", "::1", 0},
                                          {"[::]", "::", 7869},
                                          {"::ffff:127.0.0.1", "::ffff:127.0.0.1", 7869}}) {
        const TParsedOptions parsed = parseOptions({"--json", "-", "--listen", arg});
        ASSERT_EQ(parsed.error, "") << arg;
        EXPECT_EQ(parsed.options.listenAddress, host);
        EXPECT_EQ(parsed.options.listenPort, port);
        // The expected text has brackets only for a host with a colon in it: :: and 7869 give
        // [::]:7869.
        EXPECT_EQ(vellumark::collect::hostPortText(host, static_cast<std::uint16_t>(port)),
                  (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                      std::to_string(port));
    }
    // Unlike the options that may be given only once, --allow adds up, and its values keep their
    // order.
    const TParsedOptions allowing = parseOptions(
        {"--json", "-", "--allow", "192.0.2.0/24", "--allow=2001:db8::7", "--allow", "10.1.2.3"});
    ASSERT_EQ(allowing.error, "");
    EXPECT_EQ(allowing.options.allow, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::7", "10.1.2.3"}));
    EXPECT_TRUE(plain.options.allow.empty());
    EXPECT_EQ(plain.options.maxPending, std::size_t(256) << 20);
    EXPECT_EQ(plain.options.maxPerPeer, 1024u);
    const TParsedOptions bounded = parseOptions({"--json", "-", "--max-pending=2G", "--max-per-peer", "8"});
    ASSERT_EQ(bounded.error, "");
    // K, M and G count in powers of 1024, so 2G is 2147483648. That is one more than a 32-bit int
    // holds, so the shift is done in std::size_t.
    EXPECT_EQ(bounded.options.maxPending, std::size_t(2) << 30);
    EXPECT_EQ(bounded.options.maxPerPeer, 8u);
    EXPECT_EQ(parseOptions({"--json", "-", "--max-pending", "3000000"}).options.maxPending, 3'000'000u);

    const TParsedOptions local = parseOptions({"--syslog", "local"});
    ASSERT_EQ(local.options.outputs.size(), 1u);
    const TLocalSyslogOutput* socket = madeAs<TLocalSyslogOutput>(local.options.outputs[0]);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(socket->receiver(), "syslog /dev/log");

    // Neither line chooses an output, which would be an error by itself: --help sets its flag, and
    // --version passes without an error.
    EXPECT_TRUE(parseOptions({"--help"}).options.help);
    EXPECT_EQ(parseOptions({"--version"}).error, "");
}

// Whatever the command line's order, the outputs come in the table's, which is the order of the
// summary at exit.
TEST_F(GoodOptions, OutputsInTheTablesOrder) {
    const TParsedOptions parsed = parseOptions({"--syslog=local", "--json", "b", "--log", "a"});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(chosenOf(parsed.options), (std::vector<std::string>{"--log a", "--json b", "--syslog local"}));
    std::vector<std::string> summaries;
    // Each output lives only to the end of this statement, after its summary has been stored. It
    // was never opened, so the counts are 0.
    for (const TChosenOutput& chosen : parsed.options.outputs)
        summaries.push_back(made(chosen)->summary());
    EXPECT_EQ(summaries, (std::vector<std::string>{"0 written to 'a'", "0 written to 'b'",
                                                   "0 sent to syslog /dev/log"}));
}

} // namespace
