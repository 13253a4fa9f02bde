#pragma once

// The collector and rsyslogd as the tests start them, and reports to send them.

#include "support/Child.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::testing {

// vellumark-collect on 127.0.0.1 (or the address given) with a port of the kernel's choosing, and
// the given options.
class TCollectorProcess {
public:
    // setup's argv is left out: the program and its options come first.
    explicit TCollectorProcess(const std::vector<std::string>& options, TChildSetup setup = {},
                               const std::string& address = "127.0.0.1");
    // Whether it said it listens; port() is then its port.
    bool listening() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    TChild& process() { return *m_process; }
    // SIGTERM, then its exit status; nothing when it did not end in time.
    std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The summary it gives at exit ("stopped: ..."), once it has stopped.
    std::string summary() const;

private:
    std::unique_ptr<TChild> m_process;
    std::uint16_t m_port = 0;
};

// The collector's program and its whole run for a command line that ends it at once.
std::string collectorPath();
struct TRun {
    std::optional<int> status;
    std::vector<std::string> errorLines;
    std::string output;
};
TRun runCollector(const std::vector<std::string>& args, TChildSetup setup = {});

// rsyslogd -n with a configuration of its own in folder: a TCP input on 127.0.0.1 (port 0 lets
// the kernel choose) and every message as one line of `received`: severity, facility, hostname,
// app-name, procid, msgid, structured data and message, separated by "|". It writes control
// characters as it receives them.
class TRsyslogd {
public:
    TRsyslogd(const std::string& folder, std::uint16_t port = 0);
    bool running() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    // SIGTERM, and the wait until it is gone.
    bool stop();
    std::vector<std::string> received() const;
    // Waits until at least count lines were received.
    bool waitReceived(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::vector<std::string> errorLines() const {
        return m_process ? m_process->errorLines() : std::vector<std::string>{};
    }

private:
    std::string m_folder;
    std::unique_ptr<TChild> m_process;
    std::uint16_t m_port = 0;
};

// Sends a stream over a connection of its own, one write per line, then closes it.
bool sendReport(std::uint16_t port, const std::string& stream);

// A report whose message tells the sender and its number: "flood c=<sender> n=<n>".
std::string senderReport(int sender, int n);

// Waits until the file holds at least count lines.
bool waitForLines(const std::string& path, std::size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace vellumark::testing
