#include "collect/Options.h"

#include <gtest/gtest.h>

using namespace vellumark::collect;

namespace {

struct BadCase {
    std::vector<std::string> args;
    std::string error;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.error;
}

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, GiveOneLineThatSaysWhy) {
    EXPECT_EQ(parseOptions(GetParam().args).error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, BadOptions,
    ::testing::Values(
        BadCase{{}, "no output chosen: give --log, --json or --syslog (see --help)"},
        BadCase{{"--listen", "0.0.0.0:7870"},
                "no output chosen: give --log, --json or --syslog (see --help)"},
        BadCase{{"--jsn", "x"}, "unknown option '--jsn' (see --help)"},
        BadCase{{"--json", "a", "stray"}, "unexpected argument 'stray' (see --help)"},
        BadCase{{"--json"}, "option '--json' needs a value (see --help)"},
        BadCase{{"--json", "a", "--json", "b"}, "option '--json' is given twice"},
        BadCase{{"--log=a", "--log=a"}, "option '--log' is given twice"},
        BadCase{{"--syslog", "local", "--syslog=h"}, "option '--syslog' is given twice"},
        BadCase{{"--json=", "x"}, "option '--json' needs a file name, or - for standard output"},
        BadCase{{"--json", "a", "--listen", "localhost"},
                "bad listen address 'localhost': expected an IPv4 address and an optional :PORT"},
        BadCase{{"--json", "a", "--listen", "1.2.3.4:70000"},
                "bad listen port '70000': expected a number from 0 to 65535"},
        BadCase{{"--json", "a", "--listen", "1.2.3.4:"},
                "bad listen port '': expected a number from 0 to 65535"},
        BadCase{{"--json", "a", "--listen", "1.2.3.4:1", "--listen", "1.2.3.4:2"},
                "option '--listen' is given twice"},
        BadCase{{"--syslog", "h:0"}, "bad syslog port '0': expected a number from 1 to 65535"},
        BadCase{{"--syslog", "[::1"}, "bad syslog host '[::1': expected local, HOST or HOST:PORT"},
        BadCase{{"--syslog", "h", "--syslog-queue", "0"},
                "bad queue size '0': expected a number of entries from 1 to 100000000"},
        BadCase{{"--syslog", "h", "--syslog-queue", "-5"},
                "bad queue size '-5': expected a number of entries from 1 to 100000000"},
        BadCase{{"--json", "a", "--syslog-queue", "5"}, "option '--syslog-queue' needs --syslog"}));

TEST(Options, GoodCommandLines) {
    const TParsedOptions plain = parseOptions({"--json", "/var/lib/vellumark/reports.jsonl"});
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(plain.options.listenAddress, "0.0.0.0");
    EXPECT_EQ(plain.options.listenPort, 7869);
    EXPECT_EQ(plain.options.jsonFile, "/var/lib/vellumark/reports.jsonl");
    EXPECT_FALSE(plain.options.logFile);
    EXPECT_FALSE(plain.options.syslog);
    EXPECT_EQ(plain.options.syslogQueue, 100'000u);

    const TParsedOptions all = parseOptions({"--listen=127.0.0.1:0", "--log", "-", "--json=-", "--syslog",
                                             "logs.example:6514", "--syslog-queue=10"});
    ASSERT_EQ(all.error, "");
    EXPECT_EQ(all.options.listenAddress, "127.0.0.1");
    EXPECT_EQ(all.options.listenPort, 0);
    EXPECT_EQ(all.options.logFile, "-");
    EXPECT_EQ(all.options.jsonFile, "-");
    ASSERT_TRUE(all.options.syslog);
    EXPECT_FALSE(all.options.syslog->local);
    EXPECT_EQ(all.options.syslog->host, "logs.example");
    EXPECT_EQ(all.options.syslog->port, 6514);
    EXPECT_EQ(all.options.syslogQueue, 10u);

    for (const auto& [arg, host, port, name] :
         {std::tuple<std::string, std::string, int, std::string>{"logs", "logs", 514, "logs:514"},
          {"[::1]:600", "::1", 600, "[::1]:600"},
          {"fe80::1", "fe80::1", 514, "[fe80::1]:514"},
          {"10.0.0.1:515", "10.0.0.1", 515, "10.0.0.1:515"}}) {
        const TParsedOptions parsed = parseOptions({"--syslog", arg});
        ASSERT_EQ(parsed.error, "") << arg;
        EXPECT_EQ(parsed.options.syslog->host, host);
        EXPECT_EQ(parsed.options.syslog->port, port);
        EXPECT_EQ(parsed.options.syslog->name(), name);
    }
    const TParsedOptions local = parseOptions({"--syslog", "local"});
    ASSERT_TRUE(local.options.syslog);
    EXPECT_TRUE(local.options.syslog->local);
    EXPECT_EQ(local.options.syslog->name(), "/dev/log");

    EXPECT_TRUE(parseOptions({"--help"}).options.help);
    EXPECT_EQ(parseOptions({"--version"}).error, "");
}

} // namespace
