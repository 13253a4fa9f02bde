#pragma once

#include "common/TracePort.h"
#include "common/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// vellumark-replay: sends report files to Vellumark the way the PHP 3 interpreter's debugger does,
// each file over its own connection, one write per line, then close.
namespace vellumark::replay {

inline constexpr const char* kProgramName = "vellumark-replay";
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = kTracePort;
inline constexpr unsigned kMaxDelayMs = 3'600'000;

struct TReplayOptions {
    std::string host = kDefaultHost;
    std::uint16_t port = kDefaultPort;
    std::chrono::milliseconds delay{0};
    std::vector<std::string> files; // empty: the installed example reports
    bool help = false;
};

// The command line without the program name. A non-empty error is a usage error (an unknown
// option, a missing or bad value); options are then not to be used.
struct TParsedArguments {
    TReplayOptions options;
    std::string error;
};
TParsedArguments parseArguments(const std::vector<std::string>& args);

std::string usageText();

// Writes one piece to the receiver; throws EVellumarkError when it fails.
using TPieceSender = std::function<void(std::string_view piece)>;

// Calls send once per line of text, in order, each line with its LF; a last line without LF is
// sent as it stands, and an empty text sends nothing. betweenLines, when set, runs between two
// sends. An exception from send ends the run and passes on.
void sendLines(std::string_view text, const TPieceSender& send,
               const std::function<void()>& betweenLines = {});

// The whole content of a file; throws EVellumarkError naming the file when it cannot be read.
std::string readReport(const std::string& path);

// The folder of the example reports: share/vellumark/examples beside the bin folder of the
// running executable, or, when that does not exist (a build tree), the examples in the sources.
std::string examplesFolder();

// The regular files of a folder sorted by name; throws EVellumarkError when there are none.
std::vector<std::string> reportFilesIn(const std::string& folder);

// One TCP connection to the receiver, closed by the destructor without waiting for the peer.
class TReplayConnection {
public:
    // Resolves host and connects to the first address that accepts; throws EVellumarkError.
    TReplayConnection(const std::string& host, std::uint16_t port);
    ~TReplayConnection();
    TReplayConnection(const TReplayConnection&) = delete;
    TReplayConnection& operator=(const TReplayConnection&) = delete;

    // Sends all of piece (one send() unless the kernel takes less) with MSG_NOSIGNAL, so a
    // receiver that has closed gives an error here instead of a SIGPIPE.
    void send(std::string_view piece);

private:
    TUniqueFd m_fd;
    std::string m_peer; // "host port N", for messages
};

// The whole program: returns the exit status (0 done, 1 a failure, 2 a usage error) and writes
// the usage to out and one line per error to err.
int runReplay(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace vellumark::replay
