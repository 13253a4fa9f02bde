// Syslog into a real rsyslogd that the test starts on a port of its own.
#include "../CollectSupport.h"
#include "Programs.h"
#include "support/Reports.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

using namespace vellumark;
namespace vt = vellumark::testing;
using namespace std::chrono_literals;

namespace {

// What rsyslogd wrote of one message, split at "|": severity, facility, hostname, app-name,
// procid, msgid, structured data, message.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (int i = 0; i < 7; ++i) {
        const std::size_t bar = line.find('|', start);
        if (bar == std::string::npos)
            break;
        out.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
    out.push_back(line.substr(start));
    return out;
}

// Every report comes from 127.0.0.1, which the peer parameter says beside the report's own host.
std::string sd(const std::string& file, const std::string& line, const std::string& type,
               const std::string& stamp) {
    return "[php3@32473 file=\"" + file + "\" line=\"" + line + "\" type=\"" + type + "\" stamp=\"" + stamp +
           "\" peer=\"127.0.0.1\"]";
}

TEST(Rsyslog, EveryEntryWithItsSeverityAndStructuredData) {
    vt::TTempFolder folder;
    vt::TRsyslogd rsyslogd(folder.path());
    ASSERT_TRUE(rsyslogd.running()) << ::testing::PrintToString(rsyslogd.errorLines());
    vt::TCollectorProcess collector({"--syslog", "127.0.0.1:" + std::to_string(rsyslogd.port())});
    ASSERT_TRUE(collector.listening());

    // One report at a time, so that they arrive in this order.
    const std::string s = "2026-12-22 09:21:000042 db(77) ";
    const std::vector<std::string> reports = {
        vt::readSample("nested_warning.txt"),
        vt::readSample("fatal_in_function.txt"),
        vt::readSample("parse_error.txt"),
        s + "start: core-error\n" + s + "message: a \"q\" ] \\ caf\xe9\n" + s + "location: /w/x].php3:9\n" +
            s + "end: core-error\n",
        s + "start: notice\n" + s + "message: n\n" + s + "end: notice\n",
        s + "start: unknown\n" + s + "end: unknown\n",
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        ASSERT_TRUE(vt::sendReport(collector.port(), reports[i]));
        ASSERT_TRUE(rsyslogd.waitReceived(i + 1)) << "report " << i;
    }
    const std::vector<std::vector<std::string>> expected = {
        {"warning", "user", "vm", "php3", "11467", "warning",
         sd("/home/www/scripts/nested_warning.php3", "3", "Warning", "2026-12-22 04:52:155736"),
         "[Warning] /home/www/scripts/nested_warning.php3 (3):Division by zero"},
        {"err", "user", "vm", "php3", "11509", "error",
         sd("/home/www/scripts/fatal_in_function.php3", "3", "Error", "2026-12-22 04:52:052615"),
         // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one message, split to fit the line
         "[Error] /home/www/scripts/fatal_in_function.php3 (3):Call to unsupported or undefined function "
         "no_such_function()"},
        {"err", "user", "vm", "php3", "11474", "error",
         sd("/home/www/scripts/parse_error.php3", "3", "Parse", "2026-12-22 04:52:472252"),
         "[Parse] /home/www/scripts/parse_error.php3 (3):parse error"},
        {"crit", "user", "db", "php3", "77", "error",
         sd("/w/x\\].php3", "9", "Core-error", "2026-12-22 09:21:000042"),
         "[Core-error] /w/x].php3 (9):a \"q\" ] \\ caf\xc3\xa9"},
        {"notice", "user", "db", "php3", "77", "notice", sd("", "", "Notice", "2026-12-22 09:21:000042"),
         "[Notice]  ():n"},
        {"info", "user", "-", "php3", "-", "other", sd("", "", "Unknown", ""), "[Unknown]  ():"},
    };
    const std::vector<std::string> received = rsyslogd.received();
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(fields(received[i]), expected[i]) << received[i];
    EXPECT_EQ(collector.stop(), 0);
    EXPECT_EQ(collector.summary(),
              "stopped: 6 entries received, 6 sent to syslog 127.0.0.1:" + std::to_string(rsyslogd.port()));
}

// A sender's control characters reach the log host escaped, in the header, the parameters and
// the message, as the collector writes them; rsyslogd's own escaping is off. The message's last CR
// (the line came with CR LF) stays; a Latin-1 byte 0x9B has become the C1 control U+009B.
TEST(Rsyslog, ControlCharactersArriveEscaped) {
    vt::TTempFolder folder;
    vt::TRsyslogd rsyslogd(folder.path());
    ASSERT_TRUE(rsyslogd.running()) << ::testing::PrintToString(rsyslogd.errorLines());
    vt::TCollectorProcess collector({"--syslog", "127.0.0.1:" + std::to_string(rsyslogd.port())});
    ASSERT_TRUE(collector.listening());
    const std::string s = "2026-12-22 09:21:000042 d\x1b[2Jb(77) ";
    ASSERT_TRUE(vt::sendReport(collector.port(),
                               s + "start: warning\n" + s + "message: x\rfake \x1b]0;t\x07 \x9b\x7f\r\n" + s +
                                   "location: /w/\x1b[31m.php3:9\n" + s + "end: warning\n"));
    ASSERT_TRUE(rsyslogd.waitReceived(1));
    const std::vector<std::string> received = rsyslogd.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(fields(received[0]),
              (std::vector<std::string>{"warning", "user", "d_[2Jb", "php3", "77", "warning",
                                        sd("/w/#033[31m.php3", "9", "Warning", "2026-12-22 09:21:000042"),
                                        "[Warning] /w/#033[31m.php3 (9):x#015fake #033]0;t#007 #233#177\r"}))
        << received[0];
    EXPECT_EQ(collector.stop(), 0);
}

// The messages of the rsyslogd that the numbered reports of sender 1 gave, by number.
std::vector<std::string> floodMessages(const vt::TRsyslogd& rsyslogd) {
    std::vector<std::string> out;
    for (const std::string& line : rsyslogd.received())
        out.push_back(fields(line).back());
    return out;
}

std::string floodMessage(int n) {
    return "[Warning] /www/flood.php3 (" + std::to_string(n) + "):flood c=1 n=" + std::to_string(n);
}

// rsyslogd stopped and started again on the same port: what the collector took after it saw the
// disconnect comes after the restart; from a full queue the oldest go, and the count comes too.
TEST(Rsyslog, RestartedReceiverGetsWhatWaitedAndTheCountOfWhatWasDropped) {
    vt::TTempFolder folder;
    auto rsyslogd = std::make_unique<vt::TRsyslogd>(folder.path());
    ASSERT_TRUE(rsyslogd->running());
    const std::uint16_t port = rsyslogd->port();
    const std::string name = "127.0.0.1:" + std::to_string(port);
    vt::TCollectorProcess collector({"--syslog", name, "--syslog-queue", "5"});
    ASSERT_TRUE(collector.listening());
    ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, 0)));
    ASSERT_TRUE(rsyslogd->waitReceived(1));

    // Away, then back with everything that waited.
    ASSERT_TRUE(rsyslogd->stop());
    ASSERT_TRUE(
        collector.process().waitForErrorLineStartingWith("vellumark-collect: syslog " + name + ": ", 20s));
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, n)));
    rsyslogd = std::make_unique<vt::TRsyslogd>(folder.path(), port);
    ASSERT_TRUE(rsyslogd->running()) << ::testing::PrintToString(rsyslogd->errorLines());
    ASSERT_TRUE(rsyslogd->waitReceived(4, 40s));
    ASSERT_TRUE(collector.process().waitForErrorLine(
        [&](const std::string& l) { return l == "vellumark-collect: syslog " + name + " is there again"; },
        20s));

    // Away again, with more than the queue holds.
    ASSERT_TRUE(rsyslogd->stop());
    int outages = 0; // the lines are looked at once each, in order
    ASSERT_TRUE(collector.process().waitForErrorLine(
        [&](const std::string& l) {
            return l.starts_with("vellumark-collect: syslog " + name + ": ") && ++outages == 2;
        },
        20s));
    for (int n = 4; n <= 11; ++n)
        ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, n)));
    rsyslogd = std::make_unique<vt::TRsyslogd>(folder.path(), port);
    ASSERT_TRUE(rsyslogd->running());
    ASSERT_TRUE(rsyslogd->waitReceived(4 + 1 + 5, 40s));
    const std::string dropped =
        "3 entries dropped while syslog " + name + " was away or slow (the queue holds 5 entries)";
    ASSERT_TRUE(collector.process().waitForErrorLine(
        [&](const std::string& l) { return l == "vellumark-collect: " + dropped; }, 20s));

    const std::vector<std::string> received = rsyslogd->received();
    ASSERT_EQ(received.size(), 10u);
    const std::vector<std::string> note = fields(received[4]);
    EXPECT_EQ(note[0], "warning");
    EXPECT_EQ(note[3], "vellumark-collect");
    EXPECT_EQ(note[4], std::to_string(collector.process().pid()));
    EXPECT_EQ(note.back(), dropped);
    std::vector<std::string> expected;
    for (int n : {0, 1, 2, 3})
        expected.push_back(floodMessage(n));
    expected.push_back(dropped);
    for (int n = 7; n <= 11; ++n)
        expected.push_back(floodMessage(n));
    EXPECT_EQ(floodMessages(*rsyslogd), expected);
    EXPECT_EQ(collector.stop(), 0);
}

// At exit, what the receiver never took is counted.
TEST(Rsyslog, WhatWasNotDeliveredAtExitIsCounted) {
    vt::TTempFolder folder;
    auto rsyslogd = std::make_unique<vt::TRsyslogd>(folder.path());
    ASSERT_TRUE(rsyslogd->running());
    const std::string name = "127.0.0.1:" + std::to_string(rsyslogd->port());
    // The file is the witness that all four were taken: the collector hands each entry to syslog
    // before the file's writer sees it.
    const std::string witness = folder.file("reports.jsonl");
    vt::TCollectorProcess collector({"--syslog", name, "--json", witness});
    ASSERT_TRUE(collector.listening());
    ASSERT_TRUE(rsyslogd->stop());
    ASSERT_TRUE(
        collector.process().waitForErrorLineStartingWith("vellumark-collect: syslog " + name + ": ", 20s));
    for (int n = 0; n < 4; ++n)
        ASSERT_TRUE(vt::sendReport(collector.port(), vt::senderReport(1, n)));
    ASSERT_TRUE(vt::waitForLines(witness, 4));
    EXPECT_EQ(collector.stop(), 0);
    const auto lines = collector.process().errorLines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "vellumark-collect: 4 entries not delivered to syslog " + name),
        lines.end())
        << ::testing::PrintToString(lines);
}

} // namespace
