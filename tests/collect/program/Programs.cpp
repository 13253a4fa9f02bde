/*
 * Starts vellumark-collect and rsyslogd as child programs, learns the port each listens on, and
 * ends them with SIGTERM. The collector's port is read from its standard error, rsyslogd's from a
 * file it writes or, for a port given, by connecting to it. A port still 0 after construction
 * means the start failed, so a test checks that before it sends. Output is written by another
 * process, so tests poll a file's line count before they read it.
 */
#include "Programs.h"

#include "../CollectSupport.h"
#include "support/Loopback.h"
#include "support/Polling.h"
#include "support/Reports.h"

#include <algorithm>
#include <csignal>
#include <fstream>

namespace vellumark::testing {

namespace {

constexpr std::chrono::seconds kStartTimeout{20};

// Counts line ends: a last line still without its '\n' is left out, so the lines a test waited for
// are whole.
std::size_t lineCount(const std::string& path) {
    const std::string text = readFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace

std::string collectorPath() {
    return VELLUMARK_COLLECT_EXE;
}

TCollectorProcess::TCollectorProcess(const std::vector<std::string>& options, TChildSetup setup,
                                     const std::string& address) {
    // An IPv6 address has colons of its own and needs brackets before a port: "::1" becomes
    // "[::1]" and is passed as "[::1]:0".
    const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
    const std::string kListening = "vellumark-collect: listening on " + host + ":";
    setup.argv = {collectorPath(), "--listen", host + ":0"};
    setup.argv.insert(setup.argv.end(), options.begin(), options.end());
    m_process = std::make_unique<TChild>(std::move(setup));
    // kListening ends with the colon before the port, so the rest of the line begins with the
    // number, and stoul stops at the first character that is no digit. Without such a line in time
    // m_port stays 0.
    if (const auto line = m_process->waitForErrorLineStartingWith(kListening, kStartTimeout))
        m_port = static_cast<std::uint16_t>(std::stoul(line->substr(kListening.size())));
}

std::optional<int> TCollectorProcess::stop(std::chrono::milliseconds timeout) {
    m_process->signal(SIGTERM);
    return m_process->wait(timeout);
}

std::string TCollectorProcess::summary() const {
    // The text matched is longer than the text cut off, so "stopped: " stays: "vellumark-collect:
    // stopped: 1 entry received" gives "stopped: 1 entry received".
    for (const std::string& line : m_process->errorLines())
        if (line.starts_with("vellumark-collect: stopped: "))
            return line.substr(std::string("vellumark-collect: ").size());
    return {};
}

TRun runCollector(const std::vector<std::string>& args, TChildSetup setup) {
    setup.argv = {collectorPath()};
    setup.argv.insert(setup.argv.end(), args.begin(), args.end());
    TChild process(std::move(setup));
    TRun run;
    // Waited for before the lines and the output are taken, so that they are those of the whole
    // run. A run longer than 30 seconds leaves status empty.
    run.status = process.wait(std::chrono::seconds(30));
    run.errorLines = process.errorLines();
    run.output = process.output();
    return run;
}

TRsyslogd::TRsyslogd(const std::string& folder, std::uint16_t port) : m_folder(folder) {
    const std::string portFile = folder + "/rsyslogd.port";
    // A port file left by an earlier run in this folder would be taken for this run's port.
    std::remove(portFile.c_str());
    {
        std::ofstream config(folder + "/rsyslogd.conf");
        // rsyslogd's own escaping of control characters is off: what the collector sends reaches
        // the file as it came, so the tests see the collector's escaping and not rsyslogd's.
        config << "global(workDirectory=\"" << folder
               << "\" parser.escapeControlCharactersOnReceive=\"off\")\n"
               << "module(load=\"imtcp\")\n"
               << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << port << "\" listenPortFileName=\""
               << portFile << "\")\n"
               << "template(name=\"fields\" type=\"string\" "
                  "string=\"%syslogseverity-text%|%syslogfacility-text%|"
                  "%hostname%|%app-name%|%procid%|%msgid%|%structured-data%|%msg%\\n\")\n"
               << "action(type=\"omfile\" file=\"" << folder << "/received\" template=\"fields\")\n";
    }
    // -n keeps rsyslogd in the foreground, so the child is the daemon itself and gets the signal
    // in stop().
    m_process = std::make_unique<TChild>(
        TChildSetup{.argv = {"/usr/sbin/rsyslogd", "-n", "-f", folder + "/rsyslogd.conf", "-i",
                             folder + "/rsyslogd.pid"}});
    pollUntil(
        [&] {
            // A program that has ended will never listen: polling stops at once, with m_port still
            // 0.
            if (m_process->exitStatus())
                return true;
            if (port == 0) {
                // Written, without a line end, once the input listens.
                const std::string text = readFile(portFile);
                if (!text.empty() && text.find_first_not_of("0123456789\n") == std::string::npos)
                    m_port = static_cast<std::uint16_t>(std::stoul(text));
            } else if (TClient().connectTo(port)) {
                m_port = port; // a port given is written nowhere: it listens once it takes one
            }
            return m_port != 0;
        },
        kStartTimeout, std::chrono::milliseconds(10));
}

bool TRsyslogd::stop() {
    if (!m_process)
        return true;
    m_process->signal(SIGTERM);
    const bool stopped = m_process->wait(std::chrono::seconds(20)).has_value();
    // From here on errorLines() is empty and a further stop() returns true at once.
    m_process.reset();
    return stopped;
}

std::vector<std::string> TRsyslogd::received() const {
    return splitLines(readFile(m_folder + "/received"));
}

bool TRsyslogd::waitReceived(std::size_t count, std::chrono::milliseconds timeout) const {
    return waitForLines(m_folder + "/received", count, timeout);
}

// True says that each send succeeded, not that the receiver has read the lines.
bool sendReport(std::uint16_t port, const std::string& stream) {
    TClient client;
    if (!client.connectTo(port))
        return false;
    for (const std::string& line : linesOf(stream))
        if (!client.send(line))
            return false;
    return true;
}

std::string senderReport(int sender, int n) {
    // The fraction keeps six digits for any n from 0 up: 0 gives 100000, 899999 gives 999999, and
    // 900000 starts again at 100000.
    const std::string stamp = "2026-12-22 09:21:" + std::to_string(100000 + n % 900000) + " web" +
                              std::to_string(sender) + "(" + std::to_string(1000 + sender) + ") ";
    return stamp + "start: warning\n" + stamp + "message: flood c=" + std::to_string(sender) +
           " n=" + std::to_string(n) + "\n" + stamp + "location: /www/flood.php3:" + std::to_string(n) +
           "\n" + stamp + "function: f\n" + stamp + "location: /www/flood.php3:1\n" + stamp +
           "end: warning\n";
}

bool waitForLines(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) {
    // Each poll reads the whole file again, so this suits small files. More lines than count
    // satisfy it too; a test that needs an exact number checks that itself.
    return pollUntil([&] { return lineCount(path) >= count; }, timeout, std::chrono::milliseconds(10));
}

} // namespace vellumark::testing
